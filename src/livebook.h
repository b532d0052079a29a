#pragma once

#include <cstdint>
#include <string>

#include "types.h"

namespace Velkor {

class Position;

// The base address of the web service until "Live Book URL" is set; queries are appended to it.
inline constexpr const char* LIVEBOOK_DEFAULT_URL = "http://127.0.0.1:8080/livebook/query.php";
// The defaults of "Live Book Timeout", "Live Book Retry" and "Live Book Depth", in force until
// the options are set.
inline constexpr int LIVEBOOK_DEFAULT_TIMEOUT_MS = 5000;
inline constexpr int LIVEBOOK_DEFAULT_RETRY = 3;
inline constexpr int LIVEBOOK_DEFAULT_DEPTH = 100;

// The live book's state. g_inBook counts down the searches for which the live book was due and
// brought no playable move; it is asked while the counter is above 0, so after "Live Book Retry"
// misses it stays silent until a new game (or a book answer, or the option) reloads it.
// livebook_depth_count counts the answers of the current game, max_book_depth caps them.
extern std::string g_livebookURL;
extern int g_inBook;
extern int livebook_depth_count;
extern int max_book_depth;

// The client of a remote opening database over HTTP. Queries run only on the main search
// thread, before its search starts; contributions run on a thread of their own after bestmove,
// so that no move ever waits for one. The option handlers run on the command thread while no
// search runs.
namespace LiveBook {

// Prepares the HTTP handles of the process (created on the first call) and reloads g_inBook.
// Run at every rebuild of the thread pool.
void init();
// Reloads g_inBook with the "Live Book Retry" in force (a new game).
void clear();

// The option handlers' targets. A time-out of 0 counts as 1 ms: a transfer never waits without
// end. The retry count reloads g_inBook at once and at every new game or book move; the depth
// is max_book_depth.
void set_url(const std::string& url);
void set_timeout(int ms);
void set_retry(int n);
void set_depth(int n);

// The live book's move for the root position, or MOVE_NONE: asked only when the search's
// settings have "Live Book" on,
// g_inBook is above 0, the game has had fewer than max_book_depth answers and waitMs is at least
// 1. The move may be outside the search's root moves. Blocks for at most the smaller of waitMs
// and "Live Book Timeout"; a stop request (ThreadPool::request_stop) ends the wait within
// milliseconds.
Move probe(const Position& root, std::int64_t waitMs);

// The search found a book move (g_inBook reloaded), or searches: when the live book was due for
// this search (probe got past its switches) and gave nothing playable, that is a miss and
// g_inBook counts down; the search after the last miss takes it from 0 to -1.
void book_move_found();
void search_started();

// After bestmove: with the search's "Live Book" and "Live Book Contribute" on and g_inBook at 0, sends the
// reported move of the root position to the database; the reply is ignored. Returns at once: the
// request is sent on the contribution thread (one waiting at most, the newest).
void contribute(const Position& root, Move best);

// Wakes a waiting query so that it sees a stop request at once. Any thread; never blocks.
void wake();

// Ends every running transfer at once and lets no new one start: the program is about to exit.
void cancel_transfers();

} // namespace LiveBook

} // namespace Velkor
