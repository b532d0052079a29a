// Classical evaluations per second over a fixed set of positions, with the material and pawn
// caches warm (every position is evaluated once before timing). Usage: bench_eval [seconds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <string>
#include <vector>

#include "attack_tables.h"
#include "evaluate.h"
#include "position.h"
#include "startup.h"

using namespace Velkor;

namespace {

const char* Fens[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 10",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 11",
    "4rrk1/pp1n3p/3q2pQ/2p1pb2/2PP4/2P3N1/P2B2PP/4RRK1 b - - 7 19",
    "rq3rk1/ppp2ppp/1bnpb3/3N2B1/3NP3/7P/PPPQ1PP1/2KR3R w - - 7 14",
    "r1bq1r1k/1pp1n1pp/1p1p4/4p2Q/4Pp2/1BNP4/PPP2PPP/3R1RK1 w - - 2 14",
    "r3r1k1/2p2ppp/p1p1bn2/8/1q2P3/2NPQN2/PPP3PP/R4RK1 b - - 2 15",
    "r1bbk1nr/pp3p1p/2n5/1N4p1/2Np1B2/8/PPP2PPP/2KR1B1R w kq - 0 13",
    "r1bq1rk1/ppp1nppp/4n3/3p3Q/3P4/1BP1B3/PP1N2PP/R4RK1 w - - 1 16",
    "4r1k1/r1q2ppp/ppp2n2/4P3/5Rb1/1N1BQ3/PPP3PP/R5K1 w - - 1 17",
    "2rqkb1r/ppp2p2/2npb1p1/1N1Nn2p/2P1PP2/8/PP2B1PP/R1BQK2R b KQ - 0 11",
    "r1bq1rk1/pp2bppp/2n1pn2/2pp4/3P4/2PBPN2/PP1N1PPP/R1BQ1RK1 w - - 0 8",
    "6k1/6p1/6Pp/ppp5/3pn2P/1P3K2/1PP2P2/3N4 b - - 0 1",
    "3b4/5kp1/1p1p1p1p/pP1PpP1P/P1P1P3/3KN3/8/8 w - - 0 1",
    "2K5/p7/7P/5pR1/8/5k2/r7/8 w - - 0 1",
    "8/6pk/1p6/8/PP3p1p/5P2/4KP1q/3Q4 w - - 0 1",
};

} // namespace

int main(int argc, char* argv[]) {
    // An argument of 0, or one atof cannot read as a number, gives 0 seconds; the loop below still
    // runs one full batch, so there is always something to report.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;

    Startup::init_tables();

    // Each position is given a pointer to its state record. A deque does not move its elements
    // when it grows at the end, so the earlier pointers stay valid while records are added.
    std::deque<StateInfo> states;
    std::vector<Position> positions;
    positions.reserve(std::size(Fens));
    for (const char* fen : Fens) {
        states.emplace_back();
        positions.emplace_back();
        positions.back().set(fen, false, &states.back(), nullptr);
    }

    // The sum is printed at the end, so the compiler cannot drop the evaluations as unused work.
    long long sink = 0;
    for (const Position& p : positions) sink += Eval::evaluate(p);

    using Clock = std::chrono::steady_clock;
    long long evaluations = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    // The clock is read once per 1000 rounds to keep its cost out of the result. With 16 positions
    // a batch is 16000 evaluations, and the run goes past the requested time by up to one batch.
    do {
        for (int round = 0; round < 1000; ++round)
            for (const Position& p : positions) sink += Eval::evaluate(p);
        evaluations += 1000LL * (long long)positions.size();
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);

    // The checksum grows with the number of batches (after 3 batches each position has been added
    // 3001 times, warm-up included), so compare it only between runs with equal evaluation counts.
    std::printf("positions %zu\nevaluations %lld\nseconds %.3f\nevaluations/second %.0f\n(checksum %lld)\n",
                positions.size(), evaluations, elapsed, evaluations / elapsed, sink);
    return 0;
}
