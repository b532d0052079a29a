// The live book's HTTP client. libcurl is used here and nowhere else, so that the search and
// every other unit build without its headers.
#include "livebook.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <optional>

#include "position.h"
#include "thread.h"
#include "uci_loop.h"
#include "ucioption.h"

namespace Velkor {

std::string g_livebookURL = LIVEBOOK_DEFAULT_URL;
int g_inBook = 0;
int livebook_depth_count = 0;
int max_book_depth = 0;

namespace {

CURL* g_cURL = nullptr;
std::string g_szRecv;

// A book reply is a few bytes; anything longer is not one, and is not held in memory.
constexpr std::size_t MAX_REPLY_BYTES = 64 * 1024;

std::atomic<long> timeoutMs{1000};
std::atomic<bool> exiting{false};

std::size_t cURL_WriteFunc(char* data, std::size_t size, std::size_t nmemb, std::string* s) {
    const std::size_t n = size * nmemb;
    if (n > MAX_REPLY_BYTES - std::min(s->size(), MAX_REPLY_BYTES)) return 0;
    try {
        s->append(data, n);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return n;
}

// A non-zero answer ends the transfer. A query ends with its search's stop; the contribution
// comes after the stop, so only the program's exit ends it.
int on_progress(void* stopsWithSearch, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return exiting || (*static_cast<bool*>(stopsWithSearch) && Threads.stop) ? 1 : 0;
}

bool perform(const std::string& url, bool stopsWithSearch) {
    if (!g_cURL || exiting) return false;
    g_szRecv.clear();
    curl_easy_setopt(g_cURL, CURLOPT_URL, url.c_str());
    curl_easy_setopt(g_cURL, CURLOPT_TIMEOUT_MS, timeoutMs.load());
    curl_easy_setopt(g_cURL, CURLOPT_XFERINFODATA, &stopsWithSearch);
    return curl_easy_perform(g_cURL) == CURLE_OK;
}

std::optional<std::string> escaped_fen(const Position& pos) {
    char* escaped = curl_easy_escape(g_cURL, pos.fen().c_str(), 0);
    if (!escaped) return std::nullopt;
    std::string s(escaped);
    curl_free(escaped);
    return s;
}

} // namespace

namespace LiveBook {

void init() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_ALL);
        g_cURL = curl_easy_init();
    });

    timeoutMs = 1000;
    if (g_cURL) {
        // One handle for the whole process: a rebuild of the pool configures it afresh.
        curl_easy_reset(g_cURL);
        curl_easy_setopt(g_cURL, CURLOPT_WRITEFUNCTION, cURL_WriteFunc);
        curl_easy_setopt(g_cURL, CURLOPT_WRITEDATA, &g_szRecv);
        // Signals would reach the whole process, whose threads do not expect them.
        curl_easy_setopt(g_cURL, CURLOPT_NOSIGNAL, 1L);
        // The address comes from an option: it may name a web service, never a file or anything else.
        curl_easy_setopt(g_cURL, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(g_cURL, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // An error page is no book answer, whatever its text.
        curl_easy_setopt(g_cURL, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(g_cURL, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(g_cURL, CURLOPT_XFERINFOFUNCTION, on_progress);
    }
    clear();
}

void clear() {
    g_inBook = int(Options["Live Book Retry"]);
    max_book_depth = int(Options["Live Book Depth"]);
}

void set_url(const std::string& url) { g_livebookURL = url; }

void set_timeout(int ms) { timeoutMs = std::max(ms, 1); }

Move probe(const Position& root) {
    if (!bool(Options["Live Book"]) || g_inBook == 0) return MOVE_NONE;

    if (root.game_ply() == 0) livebook_depth_count = 0;
    if (livebook_depth_count >= max_book_depth) return MOVE_NONE;

    const auto board = escaped_fen(root);
    if (!board) return MOVE_NONE;
    const char* action = bool(Options["Live Book Diversity"]) ? "query" : "querybest";
    if (!perform(g_livebookURL + "?action=" + action + "&board=" + *board, true)) return MOVE_NONE;

    // The answer is "move:" and one move in coordinate text, nothing else before a zero byte.
    std::string reply = g_szRecv.substr(0, g_szRecv.find('\0'));
    if (reply.find("move:") == std::string::npos) return MOVE_NONE;

    ++livebook_depth_count;
    std::string text = reply.substr(5);
    return UCI::to_move(root, text);
}

void book_move_found() { g_inBook = int(Options["Live Book Retry"]); }

void search_started() { --g_inBook; }

void contribute(const Position& root, Move best) {
    if (!bool(Options["Live Book"]) || !bool(Options["Live Book Contribute"]) || g_inBook != 0) return;
    // A root without moves has nothing to tell the database.
    if (best == MOVE_NONE) return;

    const auto board = escaped_fen(root);
    if (!board) return;
    perform(g_livebookURL + "?action=store&board=" + *board +
                "&move=move:" + UCI::move(best, root.is_chess960()),
            false);
}

void cancel_transfers() { exiting = true; }

} // namespace LiveBook

} // namespace Velkor
