#include <gtest/gtest.h>

#include <algorithm>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "attack_tables.h"
#include "benchmark.h"
#include "endgame.h"
#include "evaluate.h"
#include "material_table.h"
#include "move_generation.h"
#include "pawn_table.h"
#include "position.h"
#include "search.h"
#include "startup.h"
#include "uci_loop.h"

using namespace Velkor;

namespace {

class EvaluateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Startup::init_tables(); }

    void SetUp() override {
        pawnsToEvaluate = winnableToEvaluate = imbalancesToEvaluate = true;
        Eval::useNNUE = false;
    }

    // Explicit caches and search hints, so a test can choose the position style.
    Eval::Context context(int style = 0) {
        return {material.get(), pawns.get(), SCORE_ZERO, VALUE_ZERO, style};
    }

    Position& set(const std::string& fen, bool chess960 = false) {
        states.emplace_back();
        return pos.set(fen, chess960, &states.back(), nullptr);
    }

    // The trace row that starts with the given label, without its newline.
    static std::string row(const std::string& report, const std::string& label) {
        std::istringstream in(report);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(label, 0) == 0) return line;
        return "(no row " + label + ")";
    }

    // The trace of pos and of its colour flip: every term's colour columns swap, and the terms
    // kept only in White's column (material, imbalance, winnability, total) change sign.
    void expect_trace_columns_swap(Position& p, Position& flipped) {
        Eval::trace(p, context());
        Score before[Eval::Trace::TERM_NB][COLOR_NB];
        std::copy(&Eval::Trace::scores[0][0], &Eval::Trace::scores[0][0] + 2 * Eval::Trace::TERM_NB,
                  &before[0][0]);
        Eval::trace(flipped, context());
        for (int term = 0; term < Eval::Trace::TERM_NB; ++term)
            if (term == Eval::Trace::MATERIAL || term == Eval::Trace::IMBALANCE ||
                term == Eval::Trace::WINNABLE || term == Eval::Trace::TOTAL) {
                EXPECT_EQ(Eval::Trace::scores[term][WHITE], -before[term][WHITE])
                    << p.fen() << " term " << term;
            } else {
                EXPECT_EQ(Eval::Trace::scores[term][WHITE], before[term][BLACK])
                    << p.fen() << " term " << term;
                EXPECT_EQ(Eval::Trace::scores[term][BLACK], before[term][WHITE])
                    << p.fen() << " term " << term;
            }
    }

    std::unique_ptr<Material::Table> material = std::make_unique<Material::Table>();
    std::unique_ptr<Pawns::Table> pawns = std::make_unique<Pawns::Table>();
    StateList states;
    Position pos;
};

TEST_F(EvaluateTest, FinalStepsDampClampAndRescale) {
    struct Case {
        Value raw;
        int rule50;
        Value expected;
    };
    const Case cases[] = {
        {208, 0, 107},                          // 208 * 32 / 62
        {208, 100, 55},                         // 208 * 107 / 207 = 107, then 107 * 32 / 62
        {-208, 100, -55},                       // truncation toward zero on both steps
        {0, 99, 0},          {40000, 0, 16261}, // clamped to 31507 first
        {-40000, 0, -16261}, {31507, 0, 16261}, {1000, 207, 0},
        {1000, 300, 0}, // an oversized counter damps to zero instead of flipping the sign
    };
    for (const Case& c : cases)
        EXPECT_EQ(Eval::finish(c.raw, c.rule50), c.expected) << c.raw << " at rule50 " << c.rule50;
}

TEST_F(EvaluateTest, TraceOfStartPositionHasExactLayout) {
    set(StartFEN);
    const std::string report = Eval::trace(pos, context());

    const std::string head = " Contributing terms for the classical eval:\n"
                             "+------------+-------------+-------------+-------------+\n"
                             "|    Term    |    White    |    Black    |    Total    |\n"
                             "|            |   MG    EG  |   MG    EG  |   MG    EG  |\n"
                             "+------------+-------------+-------------+-------------+\n"
                             "|   Material |  ----  ---- |  ----  ---- |  0.00  0.00 |\n"
                             "|  Imbalance |  ----  ---- |  ----  ---- |  0.00  0.00 |\n";
    EXPECT_EQ(report.substr(0, head.size()), head);

    // Knights: shielded by the b2/g2 pawns (+18,+3 each), 3 and 2 squares from the king (-8,-9 each).
    EXPECT_EQ(row(report, "|    Knights"), "|    Knights | -0.02 -0.19 | -0.02 -0.19 |  0.00  0.00 |");
    // Bishops: shielded, king distance 2 and 1, four own pawns on their colour, edge distance 2.
    EXPECT_EQ(row(report, "|    Bishops"), "|    Bishops |  0.01 -0.41 |  0.01 -0.41 |  0.00  0.00 |");
    EXPECT_EQ(row(report, "|     Queens"), "|     Queens |  0.00  0.00 |  0.00  0.00 |  0.00  0.00 |");

    const char* labels[] = {"|   Material | ", "|  Imbalance | ", "|      Pawns | ", "|    Knights | ",
                            "|    Bishops | ", "|      Rooks | ", "|     Queens | ", "|   Mobility | ",
                            "|King safety | ", "|    Threats | ", "|     Passed | ", "|      Space | ",
                            "|   Winnable | "};
    std::size_t at = 0;
    for (const char* label : labels) {
        const std::size_t found = report.find(label, at);
        ASSERT_NE(found, std::string::npos) << label << " missing or out of order";
        at = found;
    }
    EXPECT_NE(report.find("+------------+-------------+-------------+-------------+\n"
                          "|      Total |  ----  ---- |  ----  ---- |  0.00  0.00 |\n"
                          "+------------+-------------+-------------+-------------+\n"
                          "\nClassical evaluation   +0.00 (white side)\n"
                          "Final evaluation       +0.00 (white side)\n"),
              std::string::npos);
    EXPECT_EQ(report.find("NNUE"), std::string::npos);
}

TEST_F(EvaluateTest, TraceInCheckSaysNone) {
    set("4k3/8/8/8/8/8/8/4K2r w - - 0 1");
    EXPECT_EQ(Eval::trace(pos, context()), "Final evaluation: none (in check)");
}

TEST_F(EvaluateTest, TraceFinalLineIsTheDampedScaledClassicalValue) {
    set("r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPPBPPP/RNBQK2R b KQkq - 37 3");
    const std::string report = Eval::trace(pos, context());
    const Value raw = -Eval::classical(pos, context()); // White's view

    std::ostringstream expected;
    expected << std::showpos << std::fixed << std::setprecision(2) << "\nClassical evaluation   "
             << raw / 208.0 << " (white side)\n"
             << "Final evaluation       " << -Eval::finish(-raw, 37) / 208.0 << " (white side)\n";
    EXPECT_NE(report.find(expected.str()), std::string::npos) << report;
}

// A lone passed d4 pawn: rank bonus (17,40), king proximity (0, (14-8)*2 - 5*2), a free path
// squeezed by the black king and rook (k = 7, times w = 2), minus the file penalty (33,24).
TEST_F(EvaluateTest, PassedPawnTerm) {
    set("r3k3/8/8/8/3P4/8/8/4K2R w - - 0 1");
    Eval::trace(pos, context());
    EXPECT_EQ(Eval::Trace::scores[Eval::Trace::PASSED][WHITE], make_score(-2, 32));
    EXPECT_EQ(Eval::Trace::scores[Eval::Trace::PASSED][BLACK], SCORE_ZERO);
}

// Knight c3 attacks the undefended bishop d5: threat by minor (77,56) plus hanging (69,36);
// a2 and e4 are contested squares for both sides (restricted, 2 x (7,7) each).
TEST_F(EvaluateTest, HangingPieceThreats) {
    set("4k3/8/8/3b4/8/2N5/8/4K3 w - - 0 1");
    const std::string report = Eval::trace(pos, context());
    EXPECT_EQ(row(report, "|    Threats"), "|    Threats |  0.77  0.51 |  0.07  0.07 |  0.70  0.44 |");
}

// Free passers on d4 with no unsafe square ahead: rank bonus (17,40), king proximity
// (0, (14-8)*2 - 5*2), k = 36, or 42 when the bishop on h4 covers d8 (times w = 2), minus the
// file penalty (33,24).
TEST_F(EvaluateTest, FreePassedPawnBonus) {
    struct Case {
        const char* fen;
        Score expected;
    };
    const Case cases[] = {
        {"k7/8/8/8/3P4/8/7r/1R2K3 w - - 0 1", make_score(56, 90)},
        {"k7/8/8/8/3P3B/8/7r/4K3 w - - 0 1", make_score(68, 102)},
    };
    for (const Case& c : cases) {
        set(c.fen);
        Eval::trace(pos, context());
        EXPECT_EQ(Eval::Trace::scores[Eval::Trace::PASSED][WHITE], c.expected) << c.fen;
    }
}

// With the complexity adjustment off, the total's endgame half is the input's scaled by sf / 64.
TEST_F(EvaluateTest, EndgameScaleFactors) {
    struct Case {
        const char* fen;
        int sf;
    };
    const Case cases[] = {
        {"r5k1/5pp1/8/8/8/8/5PPP/R5K1 w - - 0 1", 32},      // rook ending, one flank, defender by its pawns
        {"6k1/5ppp/8/8/8/8/5PPP/2N3K1 w - - 0 1", 49},      // one flank: min(7 * 3, 28) + 28
        {"6k1/5ppp/5n2/8/8/8/PPP2PPP/3Q2K1 w - - 0 1", 40}, // lone queen: 37 + 3 * one minor
        {"6k1/3b1ppp/8/8/8/8/PP3PPP/2B3K1 w - - 0 1", 26},  // pure opposite bishops: 18 + 4 * two passers
    };
    winnableToEvaluate = false;
    for (const Case& c : cases) {
        set(c.fen);
        Eval::trace(pos, context());
        const int total = eg_value(Eval::Trace::scores[Eval::Trace::TOTAL][WHITE]);
        const int input = total - eg_value(Eval::Trace::scores[Eval::Trace::WINNABLE][WHITE]);
        ASSERT_GT(input, 0) << c.fen;
        EXPECT_EQ(total, input * c.sf / 64) << c.fen;
    }
}

// Same position, White's king: shelter without pawns (-51,-87), the bishop on f3 in the king zone
// (danger 52 + 183 for the weak zone square, far below 100 after the no-queen discount),
// a pawnless flank (-17,-95) and three flank attacks (-24,0).
TEST_F(EvaluateTest, KingSafetyTerm) {
    set("4k3/8/8/3b4/8/2N5/8/4K3 w - - 0 1");
    Eval::trace(pos, context());
    EXPECT_EQ(Eval::Trace::scores[KING][WHITE], make_score(-92, -182));
}

// A heavy attack on a castled king must cost much more than the same material far away.
TEST_F(EvaluateTest, KingAttackRaisesDanger) {
    set("6k1/5ppp/8/6N1/8/8/5PPP/3Q2K1 w - - 0 1");
    const Score quiet = (Eval::trace(pos, context()), Eval::Trace::scores[KING][BLACK]);
    set("6k1/5ppp/7Q/6N1/8/8/5PPP/6K1 w - - 0 1");
    const Score attacked = (Eval::trace(pos, context()), Eval::Trace::scores[KING][BLACK]);
    EXPECT_LT(mg_value(attacked), mg_value(quiet) - 200);
    EXPECT_LT(eg_value(attacked), eg_value(quiet));
}

TEST_F(EvaluateTest, SpecialisedEndgameValueSkipsGrain) {
    set("8/8/3k4/8/8/8/1R6/4K3 w - - 0 1");
    const Material::Entry* me = Material::probe(pos, *material);
    ASSERT_TRUE(me->has_special_eval());
    EXPECT_EQ(Eval::classical(pos, context()), me->evaluate(pos));
}

// The first lazy exit is taken only in a balanced position (style 2); a queen-up position then
// skips king safety, threats and the other dynamic terms, which stay zero in the trace.
TEST_F(EvaluateTest, FirstLazyExitOnlyInBalancedStyle) {
    set("rnb1kbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
    Eval::trace(pos, context(STYLE_SOLVENDRA));
    EXPECT_EQ(Eval::Trace::scores[KING][WHITE], SCORE_ZERO);
    EXPECT_EQ(Eval::Trace::scores[Eval::Trace::MOBILITY][WHITE], SCORE_ZERO);
    Eval::trace(pos, context(STYLE_KIRUV));
    EXPECT_NE(Eval::Trace::scores[KING][WHITE], SCORE_ZERO);
    EXPECT_NE(Eval::Trace::scores[Eval::Trace::MOBILITY][WHITE], SCORE_ZERO);
}

// The bishop on b2 reaches the king zone only through the knight on d4 (pawns alone block it):
// worth (24,0) unless the position is classified as balanced.
TEST_F(EvaluateTest, BishopKingRingNeedsUnbalancedStyle) {
    set("rn4k1/5ppp/8/8/3N4/8/1B3PPP/6K1 w - - 0 1");
    Eval::trace(pos, context(STYLE_KIRUV));
    const Score attacking = Eval::Trace::scores[BISHOP][WHITE];
    Eval::trace(pos, context(STYLE_SOLVENDRA));
    EXPECT_EQ(attacking - Eval::Trace::scores[BISHOP][WHITE], make_score(24, 0));
}

TEST_F(EvaluateTest, StrengthSwitchesDropTheirTerms) {
    set("r1bq1rk1/ppp2ppp/2np1n2/2b1p3/2B1P3/2NP1N2/PPP2PPP/R1BQ1RK1 w - - 0 7");
    pawnsToEvaluate = false;
    Eval::trace(pos, context());
    EXPECT_EQ(Eval::Trace::scores[KNIGHT][WHITE], SCORE_ZERO);
    EXPECT_EQ(Eval::Trace::scores[Eval::Trace::MOBILITY][WHITE], SCORE_ZERO);
    EXPECT_NE(Eval::Trace::scores[PAWN][WHITE], SCORE_ZERO); // still recorded
    EXPECT_NE(Eval::Trace::scores[KING][WHITE], SCORE_ZERO); // still runs
    pawnsToEvaluate = true;

    // A knight short: the imbalance is shown in the trace but left out of the value.
    set("r1bqkb1r/pppp1ppp/2n2n2/4p3/4P3/8/PPPP1PPP/RNBQKB1R w KQkq - 0 4");
    const Value withImbalance = Eval::classical(pos, context());
    imbalancesToEvaluate = false;
    const Value without = Eval::classical(pos, context());
    Eval::trace(pos, context());
    EXPECT_NE(Eval::Trace::scores[Eval::Trace::IMBALANCE][WHITE], SCORE_ZERO);
    EXPECT_NE(withImbalance, without);
}

// Colour symmetry over hand-picked positions and positions from random legal games: the value
// for the side to move is the same after flip, non-specialised values sit on the 16-unit grain,
// and the trace's colour columns swap.
TEST_F(EvaluateTest, ColourSymmetry) {
    struct Start {
        const char* fen;
        bool chess960;
    };
    const Start starts[] = {
        {StartFEN, false},
        {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", false},
        {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", false},
        {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1", false},
        {"rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8", false},
        {"6k1/5p2/6p1/8/7p/8/6PP/6K1 b - - 0 1", false},
        {"8/8/1p1k4/1P6/2K5/8/8/8 w - - 0 1", false},
        {"2r3k1/5pp1/p3p2p/1p1nP3/3P4/P2B1N2/1P3PPP/2R3K1 b - - 3 24", false},
        {"bqnb1rkr/pp3ppp/3ppn2/2p5/5P2/P2P4/NPP1P1PP/BQ1BNRKR w HFhf - 2 9", true},
        {"2nnrbkr/p1qppppp/8/1ppb4/6PP/3PP3/PPP2P2/BQNNRBKR w HEhe - 1 9", true},
    };

    PRNG rng(20260421);
    int checked = 0;

    auto check = [&](const Position& p) {
        Position flipped;
        StateInfo st;
        flipped.set(p.fen(), p.is_chess960(), &st, nullptr);
        flipped.flip();
        const Value v = Eval::evaluate(p);
        ASSERT_EQ(v, Eval::evaluate(flipped)) << p.fen();
        // The balanced style enables the first lazy exit.
        ASSERT_EQ(Eval::classical(p, context(STYLE_SOLVENDRA)),
                  Eval::classical(flipped, context(STYLE_SOLVENDRA)))
            << p.fen();

        if (!Material::probe(p, *material)->has_special_eval()) {
            ASSERT_EQ(Eval::classical(p, context()) % 16, 0) << p.fen();
        }
        ++checked;
    };

    for (const Start& s : starts) {
        set(s.fen, s.chess960);
        check(pos);
        for (int game = 0; game < 30; ++game) {
            set(s.fen, s.chess960);
            for (int ply = 0; ply < 120; ++ply) {
                MoveBuffer<LEGAL> moves(pos);
                if (moves.size() == 0 || pos.rule50_count() > 99) break;
                states.emplace_back();
                pos.do_move(moves.begin()[rng.rand<std::uint64_t>() % moves.size()], states.back());
                check(pos);
                if (HasFatalFailure()) return;
            }
        }
    }
    EXPECT_GT(checked, 10000);

    for (const Start& s : starts) {
        set(s.fen, s.chess960);
        if (pos.checkers()) continue;
        Position flipped;
        StateInfo st;
        flipped.set(pos.fen(), s.chess960, &st, nullptr);
        flipped.flip();
        expect_trace_columns_swap(pos, flipped);
    }
}

} // namespace

// The benchmark's positions cover openings, middlegames, endgames with specialised evaluators
// and a Chess960 start: each must evaluate the same after flip, term by term.
TEST_F(EvaluateTest, ColourSymmetryOverTheBenchmarkPositions) {
    std::istringstream args("16 1 1 default depth classical");
    bool chess960 = false;
    int positions = 0;
    for (const std::string& line : setup_bench(pos, args)) {
        if (line.find("UCI_Chess960 value") != std::string::npos)
            chess960 = line.find("value true") != std::string::npos;
        if (line.rfind("position fen ", 0) != 0) continue;
        std::istringstream is(line.substr(13));
        std::string fen, token;
        while (is >> token && token != "moves") fen += token + " ";
        set(fen, chess960);
        while (is >> token) {
            Move m = UCI::to_move(pos, token);
            ASSERT_NE(m, MOVE_NONE) << line;
            states.emplace_back();
            pos.do_move(m, states.back());
        }
        ++positions;

        Position flipped;
        StateInfo st;
        flipped.set(pos.fen(), chess960, &st, nullptr);
        flipped.flip();
        EXPECT_EQ(Eval::evaluate(pos), Eval::evaluate(flipped)) << pos.fen();
        if (pos.checkers()) continue;

        expect_trace_columns_swap(pos, flipped);
    }
    EXPECT_EQ(positions, 47);
}
