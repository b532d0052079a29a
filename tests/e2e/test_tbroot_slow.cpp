// Tablebase play through the real executable: from won positions of the 3-5 piece tables (half of
// them with the fifty-move counter close to spoiling the win) the engine, playing both sides at
// "go movetime 100", mates before the fifty-move rule can draw;
// from drawn positions it keeps the draw; and every move it plays, for the winner and the loser
// alike, has the best tablebase rank among the root moves (ranked here with the engine's own
// tables code on the game's history).
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_process.h"
#include "move_generation.h"
#include "position.h"
#include "startup.h"
#include "tb_positions.h"
#include "tbprobe.h"
#include "test_data.h"

using namespace QuorvexTest;
using namespace Velkor;
using namespace std::chrono_literals;

namespace {

const std::string SyzygyDir = std::string(QUORVEX_SHARED_DIR) + "/syzygy";

// Positions of the given value for the side to move, two per table.
std::vector<std::string> positions(const std::vector<std::string>& codes, Tablebases::WDLScore wdl,
                                   std::uint64_t seed) {
    Rng rng{seed};
    std::vector<std::string> fens;
    for (const std::string& code : codes)
        for (int found = 0; found < 2;) {
            const std::string fen = random_position(code, rng);
            StateInfo st;
            Position pos;
            pos.set(fen, false, &st, nullptr);
            Tablebases::ProbeState r;
            if (Tablebases::probe_wdl_score(pos, r) != wdl || r == Tablebases::PROBE_FAIL) continue;
            // Wins that reach their next zeroing move soon keep the games short. The second win of
            // each table starts with the fifty-move counter so far on that only the fastest moves
            // to the next zeroing move (within a ply) still win.
            const int dtz = wdl == Tablebases::WDL_WIN ? Tablebases::probe_dtz(pos, r) : 0;
            if (dtz > 40) continue;
            const int counter = found == 1 && dtz ? std::max(0, 98 - dtz) : 0;
            fens.push_back(fen.substr(0, fen.size() - 3) + std::to_string(counter) + " 1");
            ++found;
        }
    return fens;
}

enum class Outcome {
    Mate,
    Draw,
    Going
};

// Plays up to maxPlies from fen, the engine moving for both sides; every move must have the best
// tablebase rank of its position. Returns how the game stood at the end.
Outcome play(EngineProcess& e, const std::string& fen, int maxPlies, Color& mated) {
    std::deque<StateInfo> states(1);
    Position pos;
    pos.set(fen, false, &states.back(), nullptr);
    std::string moves;

    for (int ply = 0; ply < maxPlies; ++ply) {
        const MoveBuffer<LEGAL> legal(pos);
        if (!legal.size()) {
            mated = pos.side_to_move();
            return pos.checkers() ? Outcome::Mate : Outcome::Draw;
        }
        if (pos.is_draw(0) || popcount(pos.pieces()) == 2) return Outcome::Draw;

        Search::RootMoves rootMoves;
        for (const ExtMove& m : legal) rootMoves.emplace_back(m.move);
        Tablebases::rank_root_moves(pos, rootMoves, 7, 1);
        EXPECT_TRUE(Tablebases::RootInTB) << pos.fen();

        e.send("position fen " + fen + (moves.empty() ? "" : " moves" + moves));
        e.send("go movetime 100");
        const auto best = e.read_until_prefix("bestmove ", 30s);
        if (!best) {
            ADD_FAILURE() << "no bestmove in " << pos.fen();
            return Outcome::Going;
        }
        const std::string text = best->substr(9, best->find(' ', 9) - 9);
        const auto played = std::find_if(rootMoves.begin(), rootMoves.end(), [&](const Search::RootMove& m) {
            return move_text(m.pv[0], false) == text;
        });
        if (played == rootMoves.end()) {
            ADD_FAILURE() << "illegal " << text << " in " << pos.fen();
            return Outcome::Going;
        }
        EXPECT_EQ(played->tbRank, rootMoves.front().tbRank)
            << text << " in " << pos.fen() << " (after" << moves << " from " << fen << ")";

        moves += " " + text;
        states.emplace_back();
        pos.do_move(played->pv[0], states.back());
    }
    return Outcome::Going;
}

} // namespace

TEST(TablebaseRootSlow, WinsAreConvertedAndDrawsKept) {
    if (!std::filesystem::exists(SyzygyDir + "/KQvK.rtbw"))
        GTEST_SKIP() << "Syzygy tables are missing in " << SyzygyDir;
    Startup::init_tables();
    Tablebases::init(SyzygyDir);

    EngineProcess e;
    e.read_line(); // banner
    e.send("setoption name SyzygyPath value " + SyzygyDir);
    ASSERT_TRUE(e.read_until_prefix("info string Found 45 tablebases", 10s));

    const std::vector<std::string> wins =
        positions({"KQvK", "KRvK", "KPvK", "KBNvK", "KBBvK", "KQvKR", "KRvKN", "KPvKP", "KRvKP", "KQvKP",
                   "KBPvK", "KRPvKR", "KQPvKQ", "KQRvKR", "KRBvKR"},
                  Tablebases::WDL_WIN, 0x9E3779B97F4A7C15ULL);
    ASSERT_EQ(wins.size(), 30u);
    for (const std::string& fen : wins) {
        e.send("ucinewgame");
        Color mated = WHITE;
        const Color winner = fen.find(" w ") != std::string::npos ? WHITE : BLACK;
        EXPECT_EQ(play(e, fen, 400, mated), Outcome::Mate) << fen;
        EXPECT_EQ(mated, ~winner) << fen;
        if (HasFatalFailure()) return;
    }

    // Twenty plies of each drawn position: no move may turn the draw into a loss.
    const std::vector<std::string> draws = positions({"KRPvKR", "KQPvKQ", "KPvKP", "KRvKB", "KRBvKR"},
                                                     Tablebases::WDL_DRAW, 0xD1B54A32D192ED03ULL);
    for (const std::string& fen : draws) {
        e.send("ucinewgame");
        Color mated = WHITE;
        EXPECT_NE(play(e, fen, 20, mated), Outcome::Mate) << fen;
    }

    e.send("quit");
    EXPECT_TRUE(e.wait_exit());
}
