/*
 * Turns engine values into the protocol's text and reads move text back. The search output is
 * built by pv, which formats each line's score with value, adds wdl when asked and spells the
 * moves with move. In the other direction, to_move compares a typed move with the same spelling of
 * the legal moves, so reading and writing cannot drift apart.
 */
#include "uci_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>

#include "move_generation.h"
#include "position.h"
#include "tbprobe.h"
#include "thread.h"
#include "time_management.h"
#include "tt.h"

namespace Velkor {

std::string UCI::value(Value v) {
    std::stringstream ss;

    // Scores nearer to zero than the mate range print as hundredths of PawnValueEg. Mate scores
    // count plies and are halved into moves: a win 3 plies away gives (3 + 1) / 2 = 2, a loss 4
    // plies away gives -4 / 2 = -2.
    if (std::abs(v) < VALUE_MATE_IN_MAX_PLY)
        ss << "cp " << v * 100 / PawnValueEg;
    else
        ss << "mate " << (v > 0 ? VALUE_MATE - v + 1 : -VALUE_MATE - v) / 2;

    return ss.str();
}

int UCI::win_rate_model(Value v, int ply) {
    // Ply stops counting at 240, so m stays at or below 3.75 and the cubics are not evaluated
    // beyond that.
    double m = std::min(ply, 240) / 64.0;
    double a = ((-3.68389304 * m + 30.07065921) * m - 60.52878723) * m + 149.53378557;
    double b = ((-2.0181857 * m + 15.85685038) * m - 29.83452023) * m + 47.59078827;
    // In hundredths of a pawn, like a and b. A score equal to a gives 500 per mille, and b sets
    // how slowly the curve rises.
    double x = std::clamp(double(100 * v) / PawnValueEg, -2000.0, 2000.0);

    return int(0.5 + 1000 / (1 + std::exp((a - x) / b)));
}

std::string UCI::wdl(Value v, int ply) {
    std::stringstream ss;

    int wdl_w = win_rate_model(v, ply);
    int wdl_l = win_rate_model(-v, ply);
    // The draw share is the remainder, so the three numbers add up to 1000. A zero score at ply 64
    // gives 25, 950 and 25.
    int wdl_d = 1000 - wdl_w - wdl_l;
    ss << " wdl " << wdl_w << " " << wdl_d << " " << wdl_l;

    return ss.str();
}

std::string UCI::square(Square s) { return square_text(s); }

std::string UCI::move(Move m, bool chess960) { return move_text(m, chess960); }

std::string UCI::pv(const Position& pos, Depth depth, Value alpha, Value beta) {
    std::stringstream ss;
    // The extra millisecond keeps the nps division below from dividing by zero.
    Millis elapsed = Time.elapsed() + 1;
    const Search::RootMoves& rootMoves = pos.this_thread()->rootMoves;
    size_t pvIdx = pos.this_thread()->pvIndex;
    size_t multiPV = std::min(size_t(Search::Settings.multiPV), rootMoves.size());
    uint64_t nodesSearched = Threads.nodes_searched();
    uint64_t tbHits = Threads.tb_hits() + (Tablebases::RootInTB ? rootMoves.size() : 0);

    for (size_t i = 0; i < multiPV; ++i) {
        // A root move still at -VALUE_INFINITE has no score from this iteration, so its line shows
        // the previous score and a depth one lower. At depth 1 there is no earlier iteration, and
        // such lines are dropped except the first.
        bool updated = rootMoves[i].score != -VALUE_INFINITE;

        if (depth == 1 && !updated && i > 0) continue;

        Depth d = updated ? depth : std::max(1, depth - 1);
        Value v = updated ? rootMoves[i].score : rootMoves[i].previousScore;

        if (v == -VALUE_INFINITE) v = VALUE_ZERO;

        // Mate scores found by the search are kept; other scores give way to the tablebase score
        // of the root move.
        bool tb = Tablebases::RootInTB && std::abs(v) < VALUE_MATE_IN_MAX_PLY;
        v = tb ? rootMoves[i].tbScore : v;

        if (ss.rdbuf()->in_avail()) // Not at first line
            ss << "\n";

        ss << "info"
           << " depth " << d << " seldepth " << rootMoves[i].selDepth << " multipv " << i + 1 << " score "
           << UCI::value(v);

        if (Search::Settings.showWDL) ss << UCI::wdl(v, pos.game_ply());

        // Only the line being searched is measured against the window, and not when its score came
        // from the tablebases.
        if (i == pvIdx && !tb) ss << (v >= beta ? " lowerbound" : v <= alpha ? " upperbound" : "");

        ss << " nodes " << nodesSearched << " nps " << nodesSearched * 1000 / uint64_t(elapsed);

        if (elapsed > 1000) ss << " hashfull " << TT.hashfull();

        ss << " tbhits " << tbHits << " time " << elapsed << " pv";

        for (Move m : rootMoves[i].pv) ss << " " << UCI::move(m, pos.is_chess960());
    }

    return ss.str();
}

Move UCI::to_move(const Position& pos, std::string& str) {
    // The cast matters because tolower is undefined for negative char values.
    if (str.length() == 5) str[4] = char(tolower(static_cast<unsigned char>(str[4])));

    for (const auto& m : MoveBuffer<LEGAL>(pos))
        if (str == UCI::move(m, pos.is_chess960())) return m;

    return MOVE_NONE;
}

} // namespace Velkor
