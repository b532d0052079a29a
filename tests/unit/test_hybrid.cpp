// The choice between the network and the classical evaluation, as the options set it up: which
// positions go to the network, its scaling and Chess960 correction, the switches that turn it
// off, and what the start-of-search check says. The networks are the test tool's, given
// through "EvalFile".
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "engine_tables.h"
#include "evaluate.h"
#include "evaluate_nnue.h"
#include "material_table.h"
#include "nnue_net/nnue_architecture.h"
#include "pawn_table.h"
#include "position.h"
#include "startup.h"
#include "ucioption.h"

using namespace Velkor;
using QuorvexTest::Board;

namespace {

const std::string RandomNet = std::string(QUORVEX_TEST_NETS) + "/random.nnue";

class HybridTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Startup::init_tables();
        UCI::init(Options);
    }

    void SetUp() override {
        Options["Use NNUE"] = std::string("true");
        Options["UCI_LimitStrength"] = std::string("false");
        Options["LimitStrength_CB"] = std::string("false");
        Options["EvalFile"] = RandomNet;
        ASSERT_EQ(Eval::currentEvalFileName, RandomNet)
            << "run the tests through ctest, whose fixture writes " << RandomNet;
        ASSERT_TRUE(Eval::useNNUE);
    }

    Value classical(const Position& pos) {
        Eval::Context ctx{material.get(), pawns.get(), SCORE_ZERO, VALUE_ZERO, 0};
        return Eval::finish(Eval::classical(pos, ctx), pos.rule50_count());
    }

    // The network's value as the hybrid scales it, before the final steps.
    static Value scaled_network(const Position& pos) {
        const int scale = 898 + 24 * popcount(pos.pieces(PAWN)) + pos.non_pawn_material() * 33 / 1024;
        return Value(scale * Eval::NNUE::evaluate(pos, true) / 1024);
    }

    static std::string verify_line() {
        testing::internal::CaptureStdout();
        Eval::NNUE::verify();
        return testing::internal::GetCapturedStdout();
    }

    std::unique_ptr<Material::Table> material = std::make_unique<Material::Table>();
    std::unique_ptr<Pawns::Table> pawns = std::make_unique<Pawns::Table>();
};

TEST_F(HybridTest, EndgamesAndLargePieceSquareImbalancesGoToTheClassicalEvaluation) {
    const struct {
        const char* fen;
        bool network;
    } cases[] = {
        // Balanced: the piece-square sum is 0.
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", true},
        // A queen up: 5 x |psq eg| (about 13400) is above (850 + 7000 / 64) x 5 = 4795 ...
        {"rnb1kbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", false},
        // ... but not above (850 + 109) x 55 after 50 reversible plies.
        {"rnb1kbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 50 30", true},
        // Balanced endgames of 16, 15 and 8 pieces take the network from the build's limit up.
        {"2r3k1/p4ppp/2n1b3/8/8/2N1B3/P4PPP/2R3K1 w - - 0 30", Eval::NetworkMinPieces <= 16},
        {"2r3k1/p4ppp/2n1b3/8/8/2N1B3/P4PP1/2R3K1 w - - 0 30", Eval::NetworkMinPieces <= 15},
        {"6k1/5ppp/8/8/8/8/5PPP/6K1 w - - 0 40", Eval::NetworkMinPieces <= 8},
    };
    for (const auto& c : cases) {
        Board board(c.fen);
        const Value network = Eval::finish(scaled_network(board.pos), board.pos.rule50_count());
        const Value classic = classical(board.pos);
        ASSERT_NE(network, classic) << c.fen << ": the case cannot tell the two apart";
        EXPECT_EQ(Eval::prefers_classical(board.pos), !c.network) << c.fen;
        EXPECT_EQ(Eval::evaluate(board.pos), c.network ? network : classic) << c.fen;
    }
}

TEST_F(HybridTest, CorneredBishopsCorrectTheNetworkInChess960Only) {
    // White's bishop on h1 behind its pawn on g2; Black's bishops are not in the corners.
    const char* fen = "rnbqkbrn/pppppppp/8/8/8/8/PPPPPPPP/RNBQKRNB w - - 0 1";
    Board chess960(fen, true), standard(fen, false);
    EXPECT_EQ(Eval::fix_FRC(chess960.pos), Value(-250));
    EXPECT_EQ(Eval::evaluate(chess960.pos), Eval::finish(scaled_network(chess960.pos) - 250, 0));
    EXPECT_EQ(Eval::evaluate(standard.pos), Eval::finish(scaled_network(standard.pos), 0));

    Board blackToMove("rnbqkbrn/pppppppp/8/8/8/8/PPPPPPPP/RNBQKRNB b - - 0 1", true);
    EXPECT_EQ(Eval::fix_FRC(blackToMove.pos), Value(250));
}

TEST_F(HybridTest, StrengthLimitingOrTheSwitchTurnsTheNetworkOff) {
    const struct {
        const char* option;
        const char* value;
    } offs[] = {{"Use NNUE", "false"}, {"UCI_LimitStrength", "true"}, {"LimitStrength_CB", "true"}};
    Board board("r1bq1rk1/ppp1nppp/4n3/3p3Q/3P4/1BP1B3/PP1N2PP/R4RK1 w - - 1 16");
    ASSERT_EQ(verify_line(), "info string NNUE evaluation using " + RandomNet + " enabled\n");
    ASSERT_NE(Eval::trace(board.pos).find("NNUE evaluation "), std::string::npos);

    for (const auto& off : offs) {
        SetUp();
        Options[off.option] = std::string(off.value);
        EXPECT_FALSE(Eval::useNNUE) << off.option;
        EXPECT_EQ(Eval::evaluate(board.pos), classical(board.pos)) << off.option;
        EXPECT_EQ(verify_line(), "info string classical evaluation enabled\n") << off.option;
        const std::string report = Eval::trace(board.pos);
        EXPECT_EQ(report.find("NNUE"), std::string::npos) << off.option;
        EXPECT_NE(report.find("Final evaluation"), std::string::npos) << off.option;
    }
}

#ifndef QUORVEX_HAS_DEFAULT_NETWORK
TEST_F(HybridTest, TheDefaultNameWithoutAnEmbeddedNetworkMeansClassical) {
    // This program embeds no network, and no file of the default name lies in the test folder.
    ASSERT_FALSE(std::ifstream(Eval::NNUE::DefaultEvalFile).good());
    Options["EvalFile"] = std::string(Eval::NNUE::DefaultEvalFile);
    EXPECT_FALSE(Eval::useNNUE);
    EXPECT_EQ(verify_line(), "info string No network embedded in this build; classical evaluation enabled\n");
    EXPECT_EQ(verify_line(), "info string classical evaluation enabled\n");

    // An empty name is the default name.
    Options["EvalFile"] = RandomNet;
    ASSERT_TRUE(Eval::useNNUE);
    Options["EvalFile"] = std::string("");
    EXPECT_FALSE(Eval::useNNUE);
    EXPECT_EQ(verify_line(), "info string classical evaluation enabled\n");

    Board board("r1bq1rk1/ppp1nppp/4n3/3p3Q/3P4/1BP1B3/PP1N2PP/R4RK1 w - - 1 16");
    EXPECT_EQ(Eval::evaluate(board.pos), classical(board.pos));
}
#endif

} // namespace
