// The live book's HTTP client. libcurl is used here and nowhere else, so that the search and
// every other unit build without its headers.
#include "livebook.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "misc.h"
#include "position.h"
#include "thread.h"
#include "uci_text.h"

namespace Velkor {

std::string g_livebookURL = LIVEBOOK_DEFAULT_URL;
int g_inBook = 0;
int livebook_depth_count = 0;
int max_book_depth = LIVEBOOK_DEFAULT_DEPTH;

namespace {

// A book reply is a few bytes; anything longer is not one, and is not held in memory.
constexpr std::size_t MAX_REPLY_BYTES = 64 * 1024;

std::atomic<long> timeoutMs{LIVEBOOK_DEFAULT_TIMEOUT_MS};
int retryLimit = LIVEBOOK_DEFAULT_RETRY;
std::atomic<bool> exiting{false};

// Whether the search now starting counts as a miss if no book answers: the live book was due
// (on, with misses left and time to ask) and gave no playable move.
bool missCounts = false;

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

// One transfer at a time: an easy handle driven through a multi handle, whose wait another
// thread can cut short (curl_multi_wakeup). libcurl's progress callback, the other way to end a
// transfer early, is called only about once a second while a server is silent.
struct Channel {
    CURL* easy = nullptr;
    std::atomic<CURLM*> multi{nullptr};
    std::string received;

    void create() {
        easy = curl_easy_init();
        multi = easy ? curl_multi_init() : nullptr;
        if (!easy) return;
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, cURL_WriteFunc);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
        // Signals would reach the whole process, whose threads do not expect them.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // The address comes from an option: it may name a web service, never a file or anything else.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // An error page is no book answer, whatever its text.
        curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    }

    void wake() {
        if (CURLM* m = multi.load()) curl_multi_wakeup(m);
    }

    // Runs one GET until it ends, `waitMs` pass or `abandon()` holds; true for a whole reply.
    bool perform(const std::string& url, long waitMs, const std::function<bool()>& abandon) {
        CURLM* m = multi.load();
        if (!m || abandon()) return false;
        received.clear();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, waitMs);
        if (curl_multi_add_handle(m, easy) != CURLM_OK) return false;

        const std::int64_t deadline = now() + waitMs;
        bool ok = false;
        while (!abandon()) {
            int running = 0;
            if (curl_multi_perform(m, &running) != CURLM_OK) break;
            if (!running) {
                int queued = 0;
                while (CURLMsg* msg = curl_multi_info_read(m, &queued))
                    if (msg->msg == CURLMSG_DONE) ok = msg->data.result == CURLE_OK;
                break;
            }
            // libcurl ends the transfer at its own time-out; this bound only keeps a lost timer
            // from holding the thread.
            const std::int64_t left = deadline - now();
            if (left < 0) break;
            curl_multi_poll(m, nullptr, 0, int(std::min<std::int64_t>(left + 1, 1000)), nullptr);
        }
        curl_multi_remove_handle(m, easy);
        return ok;
    }
};

Channel queryChannel; // the main search thread's
Channel storeChannel; // the contribution thread's

std::optional<std::string> escaped_fen(const Position& pos) {
    char* escaped = curl_easy_escape(queryChannel.easy, pos.fen().c_str(), 0);
    if (!escaped) return std::nullopt;
    std::string s(escaped);
    curl_free(escaped);
    return s;
}

// Sends contributions one at a time on a thread of its own; a request that has not begun when a
// newer one comes is replaced by it. Started by the first contribution, ended at exit.
class Contributor {
public:
    void post(std::string url) {
        std::lock_guard<std::mutex> lk(mutex);
        if (finished) return;
        pending = std::move(url);
        if (!worker.joinable()) worker = std::thread(&Contributor::run, this);
        cv.notify_one();
    }

    void finish() {
        {
            std::lock_guard<std::mutex> lk(mutex);
            finished = true;
            cv.notify_one();
        }
        storeChannel.wake();
        if (worker.joinable()) worker.join();
    }

private:
    void run() {
        while (true) {
            std::string url;
            {
                std::unique_lock<std::mutex> lk(mutex);
                cv.wait(lk, [&] { return finished || pending; });
                if (finished) return;
                url = std::move(*pending);
                pending.reset();
            }
            storeChannel.perform(url, timeoutMs, [] { return exiting.load(); });
        }
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::string> pending;
    bool finished = false;
    std::thread worker;
};

// Never destroyed: a thread of it may still be joinable when static objects are torn down.
Contributor& contributor() {
    static Contributor* c = new Contributor;
    return *c;
}

} // namespace

namespace LiveBook {

void init() {
    // One pair of handles for the whole process, set up once: the contribution thread may still
    // be using its own when the pool is rebuilt. Each transfer sets its address and time-out.
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_ALL);
        queryChannel.create();
        storeChannel.create();
    });

    clear();
}

void clear() { g_inBook = retryLimit; }

void set_url(const std::string& url) { g_livebookURL = url; }

void set_timeout(int ms) { timeoutMs = std::max(ms, 1); }

void set_retry(int n) { g_inBook = retryLimit = n; }

void set_depth(int n) { max_book_depth = n; }

Move probe(const Position& root, std::int64_t waitMs) {
    missCounts = false;
    if (!Search::Settings.liveBook || g_inBook <= 0) return MOVE_NONE;

    if (root.game_ply() == 0) livebook_depth_count = 0;

    // A move with no time to spare does not ask: no answer could come in time, and the service
    // has not missed.
    const long wait = long(std::min<std::int64_t>(waitMs, timeoutMs.load()));
    if (wait < 1) return MOVE_NONE;
    missCounts = true;

    if (livebook_depth_count >= max_book_depth) return MOVE_NONE;

    const auto board = escaped_fen(root);
    if (!board) return MOVE_NONE;
    const char* action = Search::Settings.liveBookDiversity ? "query" : "querybest";
    if (!queryChannel.perform(g_livebookURL + "?action=" + action + "&board=" + *board, wait,
                              [] { return exiting || Threads.stopRequested; }))
        return MOVE_NONE;

    // The answer is "move:" and one move in coordinate text, nothing else before a zero byte.
    const std::string& received = queryChannel.received;
    std::string reply = received.substr(0, received.find('\0'));
    if (reply.find("move:") == std::string::npos) return MOVE_NONE;

    ++livebook_depth_count;
    std::string text = reply.substr(5);
    return UCI::to_move(root, text);
}

void book_move_found() {
    missCounts = false;
    g_inBook = retryLimit;
}

void search_started() {
    // The search that uses up the last miss contributes its move; the next one takes the counter
    // below 0, so that no later search does.
    if (g_inBook > 0 ? missCounts : g_inBook == 0) --g_inBook;
    missCounts = false;
}

void contribute(const Position& root, Move best) {
    if (!Search::Settings.liveBook || !Search::Settings.liveBookContribute || g_inBook != 0) return;
    // A root without moves has nothing to tell the database.
    if (best == MOVE_NONE || exiting) return;

    const auto board = escaped_fen(root);
    if (!board) return;
    contributor().post(g_livebookURL + "?action=store&board=" + *board +
                       "&move=move:" + UCI::move(best, root.is_chess960()));
}

void wake() { queryChannel.wake(); }

void cancel_transfers() {
    exiting = true;
    queryChannel.wake();
    contributor().finish();
}

} // namespace LiveBook

} // namespace Velkor
