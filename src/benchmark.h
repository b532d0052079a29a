#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "position.h"

namespace Velkor {

// The command lines of one benchmark run from the words of "bench": [hash] [threads] [limit]
// [default|current|<file>] [limit type] [eval type]. An unopenable file ends the process (exit 1).
std::vector<std::string> setup_bench(const Position& current, std::istream& is);

// The "bench" command: runs the lines of setup_bench and writes the totals to standard error.
// No search may be running; the position and state list are left as the last entry set them.
void bench(Position& pos, std::istream& args, StateListHandle& states);

// The "eval" command: prints the evaluation report of a fresh copy of pos under the console lock.
void trace_eval(Position& pos);

} // namespace Velkor
