// The time the engine gives one move, from the engine's own time allocation: reads lines
// "clock increment movestogo ply overhead" (milliseconds as a GUI sends them, movestogo 0 for
// sudden death, ply the game ply of the root) and writes each line followed by the optimum and
// the maximum time, with "Slow Mover" 100 and "Ponder" off. A move log of tools/match.py turns
// into such lines with awk; see tools/README.md.
// Usage: time_budget < clocks.txt

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "search.h"
#include "time_management.h"

using namespace Velkor;

int main() {
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream is(line);
        std::int64_t clock, inc;
        int movestogo, ply, overhead;
        if (!(is >> clock >> inc >> movestogo >> ply >> overhead)) {
            std::cerr << "not a clock line: " << line << std::endl;
            return 1;
        }
        Search::LimitsType limits;
        limits.time[WHITE] = limits.time[BLACK] = clock;
        limits.inc[WHITE] = limits.inc[BLACK] = inc;
        limits.movestogo = movestogo;
        limits.clockGiven = true;
        TimeManagement tm;
        tm.init(limits, WHITE, ply, overhead, 100, false);
        std::cout << line << ' ' << tm.optimum() << ' ' << tm.maximum() << '\n';
    }
}
