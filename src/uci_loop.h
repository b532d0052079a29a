#pragma once

#include <cstdint>
#include <istream>
#include <sstream>
#include <string>
#include <vector>

#include "position.h"
#include "search.h"
#include "types.h"
#include "uci_text.h"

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

// The text of the `help` command (and of `quorvex --help`): the commands, one line each.
const char* help_text();

} // namespace UCI

} // namespace Velkor
