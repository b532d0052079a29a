#pragma once

#include <string>

#include "types.h"

namespace Velkor {

class Position;

// The base address of the web service until "Live Book URL" is set; queries are appended to it.
inline constexpr const char* LIVEBOOK_DEFAULT_URL = "http://127.0.0.1:8080/livebook/query.php";

// The live book's state. g_inBook counts down the searches without a book answer; the live book
// is asked while it is not 0, so after reaching 0 it goes on into negative values (and the book
// is asked again then). livebook_depth_count counts the answers of the current game,
// max_book_depth caps them.
extern std::string g_livebookURL;
extern int g_inBook;
extern int livebook_depth_count;
extern int max_book_depth;

// The client of a remote opening database over HTTP. Transfers run only on the main search
// thread, before its search starts and after its bestmove; the option handlers run on the
// command thread while no search runs.
namespace LiveBook {

// Prepares the one HTTP handle of the process (created on the first call) with a 1000 ms
// time-out, and reloads g_inBook and max_book_depth from the options. Run at every rebuild of
// the thread pool.
void init();
// Reloads g_inBook and max_book_depth from the options (a new game).
void clear();

// The option handlers' targets. A time-out of 0 counts as 1 ms: a transfer never waits without end.
void set_url(const std::string& url);
void set_timeout(int ms);

// The live book's move for the root position, or MOVE_NONE: asked only when "Live Book" is on,
// g_inBook is not 0 and the game has had fewer than max_book_depth answers. The move may be
// outside the search's root moves. Blocks for at most the time-out; a stop ends it at once.
Move probe(const Position& root);

// The search found a book move (g_inBook reloaded) or runs a search (g_inBook counts down).
void book_move_found();
void search_started();

// After bestmove: with "Live Book" and "Live Book Contribute" on and g_inBook at 0, sends the
// reported move of the root position to the database; the reply is ignored.
void contribute(const Position& root, Move best);

// Ends a running transfer at once and lets no new one start: the program is about to exit.
void cancel_transfers();

} // namespace LiveBook

} // namespace Velkor
