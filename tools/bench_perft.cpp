// Leaf nodes per second of the legal move generator, single thread.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "attack_tables.h"
#include "move_generation.h"
#include "position.h"
#include "startup.h"

using namespace Velkor;

namespace {

struct Case {
    const char* name;
    const char* fen;
    // Depth in plies, and the number of legal move sequences of exactly that length from the
    // position.
    Depth depth;
    std::uint64_t expected;
};

constexpr Case Cases[] = {
    {"startpos", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 6, 119060324},
    {"kiwipete", "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", 5, 193690690},
};

} // namespace

int main() {
    Startup::init_tables();

    int failures = 0;
    for (const Case& c : Cases) {
        // Declared before the position, which is given a pointer to it, so that it is destroyed
        // after it.
        StateInfo si;
        Position pos;
        pos.set(c.fen, false, &si, nullptr);

        const auto start = std::chrono::steady_clock::now();
        const std::uint64_t nodes = perft<false>(pos, c.depth);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        // A rate means little if the generator skips or invents moves, so the leaf count is
        // checked as well. A mismatch is marked on its line and the remaining cases still run.
        const bool ok = nodes == c.expected;
        failures += !ok;
        std::printf("%-9s depth %d: %llu leaves in %.3f s = %.1f M leaves/s%s\n", c.name, c.depth,
                    static_cast<unsigned long long>(nodes), seconds, nodes / seconds / 1e6,
                    ok ? "" : "  WRONG COUNT");
    }
    // One wrong count is enough for a failing exit status, which lets a script use the benchmark
    // as a check.
    return failures ? 1 : 0;
}
