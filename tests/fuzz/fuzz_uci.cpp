// The command handlers that read a GUI's lines: position, setoption, flip, d and the words of go.
// Searches are left out (they belong to their own tests); everything else a line can reach
// must neither crash nor corrupt the position.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <sstream>
#include <string>

#include "attack_tables.h"
#include "position.h"
#include "search.h"
#include "startup.h"
#include "thread.h"
#include "uci_loop.h"
#include "ucioption.h"

using namespace Velkor;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Startup::init_engine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Position pos;
    static StateListHandle states;
    if (!states) {
        states = StateListHandle(new std::deque<StateInfo>(1));
        pos.set(StartFEN, false, &states->back(), Threads.main());
    }

    std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
    std::string line;
    while (std::getline(input, line)) {
        std::istringstream is(line);
        std::string token;
        is >> token;
        if (token == "position")
            UCI::position(pos, is, states);
        else if (token == "setoption") {
            // Options that would open files, resize memory or stop the process are not what
            // this target is about. Option names ignore case, so the test does too.
            std::string lower = line;
            for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
            bool skip = false;
            for (const char* name : {"debug log", "hash", "threads", "learning", "experience"})
                skip |= lower.find(name) != std::string::npos;
            if (skip) continue;
            UCI::setoption(is);
        } else if (token == "flip")
            pos.flip();
        else if (token == "go") {
            // Only the reading of the limits: searches belong to their own tests.
            const UCI::GoCommand go = UCI::parse_go(pos, is);
            // No limit may come out negative, whatever the line said.
            const Search::LimitsType& l = go.limits;
            if (l.depth < 0 || l.nodes < 0 || l.movetime < 0 || l.perft < 0 || l.movestogo < 0 ||
                l.mate < 0 || l.time[WHITE] < 0 || l.time[BLACK] < 0 || l.inc[WHITE] < 0 || l.inc[BLACK] < 0)
                __builtin_trap();
        } else if (token == "d") {
            std::ostringstream os;
            os << pos;
        }
    }
    return 0;
}
