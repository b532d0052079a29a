// Text formats of the protocol: scores, win/draw/loss shares, moves, and reading moves back.
#include <gtest/gtest.h>

#include <string>

#include "attack_tables.h"
#include "engine_tables.h"
#include "move_generation.h"
#include "position.h"
#include "startup.h"
#include "uci_loop.h"

using namespace Velkor;

TEST(UciFormat, Scores) {
    // Mate scores count plies but print in moves, rounded up for the winning side: 3 plies from
    // mate is "mate 2". On the losing side 2 plies give "mate -1", while 1 and 0 plies both give
    // "mate 0". Other scores are scaled by 100/208 and cut toward zero, so -1 prints as "cp 0".
    // The last two rows sit on either side of the boundary between the two formats.
    struct {
        Value v;
        const char* text;
    } cases[] = {
        {VALUE_MATE - 1, "mate 1"},
        {VALUE_MATE - 2, "mate 1"},
        {VALUE_MATE - 3, "mate 2"},
        {-VALUE_MATE + 2, "mate -1"},
        {-VALUE_MATE + 1, "mate 0"},
        {-VALUE_MATE, "mate 0"},
        {208, "cp 100"},
        {-208, "cp -100"},
        {-1, "cp 0"},
        {0, "cp 0"},
        {VALUE_MATE_IN_MAX_PLY - 1, "cp 15265"},
        {VALUE_MATE_IN_MAX_PLY, "mate 123"},
    };
    for (const auto& c : cases) EXPECT_EQ(UCI::value(c.v), c.text) << c.v;
}

TEST(UciFormat, WinDrawLossSharesAddUp) {
    EXPECT_EQ(UCI::wdl(0, 0), " wdl " + std::to_string(UCI::win_rate_model(0, 0)) + " " +
                                  std::to_string(1000 - 2 * UCI::win_rate_model(0, 0)) + " " +
                                  std::to_string(UCI::win_rate_model(0, 0)));
    for (int ply : {0, 30, 64, 120, 240, 400})
        for (Value v : {-40000, -3000, -208, -1, 0, 1, 208, 3000, 40000}) {
            // The loss share is the win share of the negated score. The two may not add up to more
            // than 1000, or the draw share left over would be negative.
            int w = UCI::win_rate_model(v, ply), l = UCI::win_rate_model(-v, ply);
            EXPECT_GE(w, 0);
            EXPECT_LE(w + l, 1000) << v << " " << ply;
            if (v > 0) {
                EXPECT_GE(w, l);
            }
        }
    // A pawn and a half up in the middlegame is mostly a win, never a certain one.
    int w = UCI::win_rate_model(312, 60);
    EXPECT_GT(w, 300);
    EXPECT_LT(w, 1000);
    // Scores beyond the clamp give the same shares as the clamp itself.
    EXPECT_EQ(UCI::win_rate_model(20000, 50), UCI::win_rate_model(30000, 50));
}

TEST(UciFormat, MovesInBothCastlingModes) {
    EXPECT_EQ(UCI::move(MOVE_NONE, false), "(none)");
    EXPECT_EQ(UCI::move(MOVE_NULL, false), "0000");
    EXPECT_EQ(UCI::square(SQ_A1), "a1");
    EXPECT_EQ(UCI::square(SQ_H8), "h8");

    // A castling move holds the king's square and the rook's square, not the king's target, so the
    // standard format has to turn e1h1 into e1g1 and e8a8 into e8c8.
    Move whiteShort = make<CASTLING>(SQ_E1, SQ_H1);
    Move blackLong = make<CASTLING>(SQ_E8, SQ_A8);
    EXPECT_EQ(UCI::move(whiteShort, false), "e1g1");
    EXPECT_EQ(UCI::move(whiteShort, true), "e1h1");
    EXPECT_EQ(UCI::move(blackLong, false), "e8c8");
    EXPECT_EQ(UCI::move(blackLong, true), "e8a8");
    EXPECT_EQ(UCI::move(make<PROMOTION>(SQ_B7, SQ_A8, KNIGHT), false), "b7a8n");
    EXPECT_EQ(UCI::move(make<PROMOTION>(SQ_E2, SQ_E1, QUEEN), false), "e2e1q");
    EXPECT_EQ(UCI::move(make<EN_PASSANT>(SQ_E5, SQ_D6), false), "e5d6");
}

TEST(UciFormat, ReadingMovesBack) {
    StateInfo st;
    Position pos;
    pos.set("r3k2r/1P6/8/8/8/8/8/R3K2R w KQkq - 0 1", false, &st, nullptr);

    // Among the rejected texts, "b7b8" lacks the letter a pawn reaching the last rank needs, e2 is
    // empty, and "e1g1x" shows that a legal move followed by an extra character does not match.
    struct {
        std::string text;
        bool legal;
        std::string after; // the text once read (promotion letters are lowered)
    } cases[] = {
        {"e1g1", true, "e1g1"},   {"e1c1", true, "e1c1"},   {"e1h1", false, "e1h1"},
        {"b7b8Q", true, "b7b8q"}, {"b7a8N", true, "b7a8n"}, {"b7b8", false, "b7b8"},
        {"e2e4", false, "e2e4"},  {"", false, ""},          {"e1g1x", false, "e1g1x"},
    };
    for (auto c : cases) {
        // to_move lowers the promotion letter in the string it is given, so it gets a copy and
        // c.text stays as written for the failure message.
        std::string text = c.text;
        Move m = UCI::to_move(pos, text);
        EXPECT_EQ(m != MOVE_NONE, c.legal) << c.text;
        EXPECT_EQ(text, c.after);
        if (c.legal) {
            EXPECT_EQ(UCI::move(m, false), c.after);
        }
    }

    // In Chess960 mode the same castling is read only as king takes rook.
    StateInfo st960;
    Position pos960;
    pos960.set("r3k2r/8/8/8/8/8/8/R3K2R w HAha - 0 1", true, &st960, nullptr);
    std::string kingTakesRook = "e1h1", kingToTarget = "e1g1";
    EXPECT_NE(UCI::to_move(pos960, kingTakesRook), MOVE_NONE);
    EXPECT_EQ(UCI::to_move(pos960, kingToTarget), MOVE_NONE);
}
