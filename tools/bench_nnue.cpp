// Network evaluations per second in a search-like walk, beside the classical evaluation on the
// same positions: for every legal move of a fixed set of positions, make the move, evaluate,
// unmake it. The network's accumulator of the parent is computed, so each child is an
// incremental update of one ply, as in the search. For comparison also a refresh at every
// evaluation, once through the thread's cache of accumulators by king square (what a king move
// costs) and once from the board alone. Usage: bench_nnue NETWORK [seconds | --rounds N]. With --rounds every
// kind runs exactly N rounds and no rate is printed: the work is then the same on every run, for counting
// instructions (valgrind --tool=callgrind gives each kind's lambda its inclusive cost).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "evaluate.h"
#include "evaluate_nnue.h"
#include "move_generation.h"
#include "nnue_net/simd.h"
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
    "6k1/6p1/6Pp/ppp5/3pn2P/1P3K2/1PP2P2/3N4 b - - 0 1",
    "3b4/5kp1/1p1p1p1p/pP1PpP1P/P1P1P3/3KN3/8/8 w - - 0 1",
    "8/6pk/1p6/8/PP3p1p/5P2/4KP1q/3Q4 w - - 0 1",
};

struct Walk {
    std::deque<StateInfo> roots;
    std::vector<Position> positions;
    std::vector<std::vector<Move>> moves;
};

// Evaluations and seconds of `eval` over make-evaluate-unmake of every root move, added up, and
// the rate of each slice: the median slice is the figure, since on a shared machine another
// process takes some slices and not others.
struct Tally {
    long long evaluations = 0;
    double seconds = 0;
    std::vector<double> slices;
    double rate() const {
        std::vector<double> sorted = slices;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }
};

void run(Walk& w, const std::function<Value(Position&)>& eval, Tally& tally, long long& sink,
         int rounds = 10) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const long long before = tally.evaluations;
    StateInfo st;
    for (int round = 0; round < rounds; ++round)
        for (std::size_t i = 0; i < w.positions.size(); ++i) {
            Position& pos = w.positions[i];
            sink += eval(pos);
            for (Move m : w.moves[i]) {
                pos.do_move(m, st);
                sink += eval(pos);
                pos.undo_move(m);
                ++tally.evaluations;
            }
        }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    tally.seconds += seconds;
    tally.slices.push_back((tally.evaluations - before) / seconds);
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_nnue NETWORK [seconds | --rounds N]\n");
        return 2;
    }
    const bool counted = argc > 3 && std::string(argv[2]) == "--rounds";
    const int rounds = counted ? std::atoi(argv[3]) : 0;
    const double seconds = argc > 2 && !counted ? std::atof(argv[2]) : 3.0;

    Startup::init_tables();
    std::ifstream file(argv[1], std::ios::binary);
    if (!Eval::NNUE::load_eval(argv[1], file)) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }

    Walk w;
    w.positions.reserve(std::size(Fens));
    for (const char* fen : Fens) {
        w.roots.emplace_back();
        w.positions.emplace_back();
        w.positions.back().set(fen, false, &w.roots.back(), nullptr);
        w.moves.emplace_back();
        for (const ExtMove& m : MoveBuffer<LEGAL>(w.positions.back())) w.moves.back().push_back(m);
    }

    // The kinds take turns in short slices, so that a machine whose speed drifts slows all alike.
    long long sink = 0;
    Tally classical, network, hybrid, refresh, fromBoard;
    const auto classicalEval = [](Position& p) { return Eval::evaluate(p); };
    const auto networkEval = [](Position& p) { return Eval::NNUE::evaluate(p, true); };
    // With no computed state on the chain every evaluation is a refresh.
    const auto refreshEval = [](Position& p) {
        for (StateInfo* st = p.state(); st; st = st->previous)
            st->accumulator.computed[WHITE] = st->accumulator.computed[BLACK] = false;
        return Eval::NNUE::evaluate(p, true);
    };
    const auto fromBoardEval = [](Position& p) {
        Eval::NNUE::refresh_from_board(p);
        return Eval::NNUE::evaluate(p, true);
    };
    if (counted) {
        Eval::useNNUE = false;
        run(w, classicalEval, classical, sink, rounds);
        run(w, networkEval, network, sink, rounds);
        run(w, refreshEval, refresh, sink, rounds);
        run(w, fromBoardEval, fromBoard, sink, rounds);
        Eval::useNNUE = true;
        run(w, classicalEval, hybrid, sink, rounds);
        std::printf("vector code %s: %lld evaluations of each kind (checksum %lld)\n", Eval::NNUE::Simd::Name,
                    network.evaluations, sink);
        return 0;
    }
    while (classical.seconds + network.seconds + hybrid.seconds + refresh.seconds + fromBoard.seconds <
           seconds) {
        Eval::useNNUE = false;
        run(w, classicalEval, classical, sink);
        run(w, networkEval, network, sink);
        run(w, refreshEval, refresh, sink);
        run(w, fromBoardEval, fromBoard, sink);
        Eval::useNNUE = true;
        run(w, classicalEval, hybrid, sink);
    }

    std::printf("vector code %s\n", Eval::NNUE::Simd::Name);
    const auto line = [&](const char* what, const Tally& t) {
        std::printf("%-32s %10.0f  cost %.2fx classical\n", what, t.rate(), classical.rate() / t.rate());
    };
    line("classical evaluations/second", classical);
    line("network (incremental)/second", network);
    line("hybrid evaluations/second", hybrid);
    line("network (refresh, cached)/second", refresh);
    line("network (refresh, board)/second", fromBoard);
    std::printf("(checksum %lld)\n", sink);
    return 0;
}
