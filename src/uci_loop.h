#pragma once

#include <cstdint>
#include <istream>
#include <sstream>
#include <string>
#include <vector>

#include "position.h"
#include "search.h"
#include "types.h"

namespace Velkor {

namespace UCI {

// Reads commands from standard input (or runs the one command given on the command line) until
// "quit" or end of input.
void loop(int argc, char* argv[]);

// Command handlers, shared with the benchmark, which replays a list of command lines.
// `is` holds the rest of the line after the command word.
// `go` measures its time from readTime (when the line came in), or from now; a command needing an
// idle engine first lets the running search end (ThreadPool::finish_search).
void go(Position& pos, std::istringstream& is, StateListHandle& states);
void go(Position& pos, std::istringstream& is, StateListHandle& states, std::int64_t readTime);

// The words of one `go` line read into limits, without starting anything. A missing, non-numeric,
// negative or zero depth, nodes, movetime, perft, movestogo or mate value (and a missing or
// non-numeric clock) gets one "info string Invalid go value: ..." line in `complaints`; depth,
// nodes and movetime then take their smallest limit, movestogo and mate are left out, and a bad
// perft sets `perftRejected` (nothing is to be started). Negative clocks count as 0.
struct GoCommand {
    Search::LimitsType limits;
    bool ponder = false, perftRejected = false;
    std::vector<std::string> complaints;
};
GoCommand parse_go(const Position& pos, std::istream& is);
void position(Position& pos, std::istringstream& is, StateListHandle& states);
void setoption(std::istringstream& is);

// Text formats of the protocol.
std::string value(Value v);              // "cp N" or "mate N"
std::string wdl(Value v, int ply);       // " wdl W D L", per mille
std::string square(Square s);            // "e4"
std::string move(Move m, bool chess960); // "e2e4", "e7e8q", "(none)", "0000"
// One "info" line per principal variation of the thread that owns pos, joined by newlines.
std::string pv(const Position& pos, Depth depth, Value alpha, Value beta);

// The legal move of pos whose coordinate text is str, or MOVE_NONE; a five-letter str has its
// promotion letter lowered in place.
Move to_move(const Position& pos, std::string& str);

// The text of the `help` command (and of `quorvex --help`): the commands, one line each.
const char* help_text();

// Expected win share in per mille of a score at a game ply.
int win_rate_model(Value v, int ply);

} // namespace UCI

} // namespace Velkor
