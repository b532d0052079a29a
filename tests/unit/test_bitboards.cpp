/*
 * Checks the engine's board tables and helpers, its packed score, move and value encodings and its
 * piece-square table against results worked out by hand. Slider attacks are also compared with a
 * slow ray walk that uses none of the engine's attack tables, so an error there cannot hide in
 * both sides. The tests share two local helpers, one building expected square sets and one walking
 * the rays, and keep no state between them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "attack_tables.h"
#include "engine_tables.h"
#include "piece_square.h"
#include "startup.h"
#include "types.h"

using namespace Velkor;

namespace {

// The one is widened to Bitboard before the shift, since an int shifted by 32 or more is
// undefined. A square listed twice counts once.
Bitboard squares(std::initializer_list<Square> list) {
    Bitboard b = 0;
    for (Square s : list) b |= Bitboard(1) << s;
    return b;
}

// Independent ray walk on file/rank coordinates.
Bitboard reference_slider(Square s, Bitboard occupied, bool rook) {
    static constexpr int RookSteps[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    static constexpr int BishopSteps[4][2] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
    Bitboard attacks = 0;
    for (const auto& step : rook ? RookSteps : BishopSteps) {
        // Starts one step away, so the slider's own square is never in the result, even when
        // `occupied` contains it.
        int f = file_of(s) + step[0], r = rank_of(s) + step[1];
        // File and rank are bounded separately: a step east from h1 gives f = 8, and 8 * r + f
        // would otherwise name a2.
        for (; f >= 0 && f < 8 && r >= 0 && r < 8; f += step[0], r += step[1]) {
            const Bitboard bit = Bitboard(1) << (8 * r + f);
            attacks |= bit;
            // The blocker's bit is set before the walk stops, so the first occupied square counts
            // as attacked, whatever stands there.
            if (occupied & bit) break;
        }
    }
    return attacks;
}

TEST(Bitboards, BetweenAndLineTables) {
    EXPECT_EQ(between_bb(SQ_A1, SQ_C3), squares({SQ_B2, SQ_C3}));
    // Squares that share no line still give the second square, while line_bb below gives an empty
    // set for the same pair.
    EXPECT_EQ(between_bb(SQ_A1, SQ_B3), squares({SQ_B3}));
    EXPECT_EQ(between_bb(SQ_E4, SQ_E4), squares({SQ_E4}));
    EXPECT_EQ(between_bb(SQ_H1, SQ_H8), (FileHBB & ~Rank1BB));
    EXPECT_EQ(line_bb(SQ_A1, SQ_H8), 0x8040201008040201ULL);
    EXPECT_EQ(line_bb(SQ_A1, SQ_B3), Bitboard(0));
    EXPECT_EQ(line_bb(SQ_C1, SQ_C5), FileCBB);
    EXPECT_TRUE(aligned(SQ_A1, SQ_C3, SQ_H8));
    EXPECT_FALSE(aligned(SQ_A1, SQ_C3, SQ_H7));

    // Symmetry of lines and the "s2 included" rule of BetweenBB for every pair.
    for (Square s1 = SQ_A1; s1 <= SQ_H8; ++s1)
        for (Square s2 = SQ_A1; s2 <= SQ_H8; ++s2) {
            ASSERT_EQ(line_bb(s1, s2), line_bb(s2, s1));
            ASSERT_TRUE(between_bb(s1, s2) & s2);
            // Equal squares are exempt because between_bb(s, s) holds s itself.
            ASSERT_FALSE(s1 != s2 && (between_bb(s1, s2) & s1));
            ASSERT_EQ(SquareDistance[s1][s2], std::max(distance<File>(s1, s2), distance<Rank>(s1, s2)));
        }
}

TEST(Bitboards, LeaperAndPawnAttacks) {
    EXPECT_EQ(attacks_bb<KNIGHT>(SQ_A1), squares({SQ_B3, SQ_C2}));
    EXPECT_EQ(attacks_bb<KING>(SQ_H4), squares({SQ_G3, SQ_G4, SQ_G5, SQ_H3, SQ_H5}));
    EXPECT_EQ(popcount(attacks_bb<KNIGHT>(SQ_D4)), 8);
    EXPECT_EQ(pawn_attacks_bb(WHITE, SQ_A2), squares({SQ_B3}));
    EXPECT_EQ(pawn_attacks_bb(BLACK, SQ_H7), squares({SQ_G6}));
    EXPECT_EQ(pawn_attacks_bb(WHITE, SQ_E8), Bitboard(0));
    EXPECT_EQ(pawn_attacks_bb(BLACK, SQ_E1), Bitboard(0));
    // The whole-set form must not wrap: a2 attacks only b3 and h2 only g3.
    EXPECT_EQ(pawn_attacks_bb<WHITE>(squares({SQ_A2, SQ_H2})), squares({SQ_B3, SQ_G3}));
}

TEST(Bitboards, SliderAttacksMatchRayWalk) {
    EXPECT_EQ(attacks_bb<ROOK>(SQ_A1, squares({SQ_A4, SQ_D1})),
              squares({SQ_A2, SQ_A3, SQ_A4, SQ_B1, SQ_C1, SQ_D1}));

    // The fixed seed repeats the same occupancies on each run, so a failure can be reproduced.
    PRNG rng(12345);
    for (Square s = SQ_A1; s <= SQ_H8; ++s) {
        ASSERT_EQ(attacks_bb<ROOK>(s), reference_slider(s, 0, true));
        ASSERT_EQ(attacks_bb<BISHOP>(s), reference_slider(s, 0, false));
        for (int i = 0; i < 300; ++i) {
            // Alternates sparse boards with denser ones; ANDing two random words leaves about a
            // quarter of the bits, some 16 squares. The slider's own square may be set too and
            // must make no difference.
            const Bitboard occupied =
                i % 2 ? rng.sparse_rand<Bitboard>() : rng.rand<Bitboard>() & rng.rand<Bitboard>();
            ASSERT_EQ(attacks_bb<ROOK>(s, occupied), reference_slider(s, occupied, true)) << int(s);
            ASSERT_EQ(attacks_bb<BISHOP>(s, occupied), reference_slider(s, occupied, false)) << int(s);
            ASSERT_EQ(attacks_bb<QUEEN>(s, occupied), attacks_bb(QUEEN, s, occupied));
        }
    }
}

TEST(Bitboards, BitHelpersAndMasks) {
    EXPECT_EQ(shift<EAST>(FileHBB), Bitboard(0));
    EXPECT_EQ(shift<WEST>(FileABB), Bitboard(0));
    EXPECT_EQ(shift<NORTH_EAST>(square_bb(SQ_H4)), Bitboard(0));
    EXPECT_EQ(shift<SOUTH_WEST>(square_bb(SQ_B2)), square_bb(SQ_A1));
    EXPECT_EQ(shift<NORTH + NORTH>(Rank2BB), Rank4BB);
    EXPECT_EQ(forward_ranks_bb(WHITE, SQ_E7), Rank8BB);
    EXPECT_EQ(forward_ranks_bb(BLACK, SQ_E2), Rank1BB);
    EXPECT_EQ(forward_file_bb(WHITE, SQ_E6), squares({SQ_E7, SQ_E8}));
    EXPECT_EQ(pawn_attack_span(BLACK, SQ_A3), squares({SQ_B2, SQ_B1}));
    EXPECT_EQ(passed_pawn_span(WHITE, SQ_H7), squares({SQ_G8, SQ_H8}));
    EXPECT_EQ(adjacent_files_bb(SQ_A5), FileBBB);

    Bitboard b = squares({SQ_C3, SQ_F6});
    EXPECT_EQ(lsb(b), SQ_C3);
    EXPECT_EQ(msb(b), SQ_F6);
    EXPECT_EQ(frontmost_sq(WHITE, b), SQ_F6);
    EXPECT_EQ(frontmost_sq(BLACK, b), SQ_C3);
    EXPECT_TRUE(more_than_one(b));
    // Removes c3 from b as well as returning it, so the checks that need both squares come before
    // this line.
    EXPECT_EQ(pop_lsb(b), SQ_C3);
    EXPECT_FALSE(more_than_one(b));
    EXPECT_TRUE(opposite_colors(SQ_A1, SQ_B1));
    EXPECT_FALSE(opposite_colors(SQ_A1, SQ_H8));
}

TEST(Types, ScoreMoveAndValueEncoding) {
    // A negative middlegame half borrows from the endgame half: 10 * 65536 - 5 = 655355, whose
    // upper 16 bits read 9, so eg_value has to round back up to 10.
    EXPECT_EQ(mg_value(make_score(-5, 10)), -5);
    EXPECT_EQ(eg_value(make_score(-5, 10)), 10);
    EXPECT_EQ(eg_value(make_score(7, -3)), -3);
    EXPECT_EQ(mg_value(make_score(-32000, -32000)), -32000);
    EXPECT_EQ(eg_value(make_score(-32000, -32000)), -32000);
    // Pins the layout, endgame in the upper half: 208 * 65536 + 126 = 13631614.
    EXPECT_EQ(make_score(126, 208), 13631614);
    EXPECT_EQ(eg_value(make_score(3, 4) - make_score(10, 1)), 3);
    EXPECT_EQ(mg_value(3 * make_score(-2, 5)), -6);

    EXPECT_EQ(make_move(SQ_B1, SQ_B1), MOVE_NULL);
    EXPECT_FALSE(is_ok(MOVE_NULL));
    EXPECT_FALSE(is_ok(MOVE_NONE));
    const Move promo = make<PROMOTION>(SQ_B7, SQ_A8, ROOK);
    EXPECT_EQ(from_sq(promo), SQ_B7);
    EXPECT_EQ(to_sq(promo), SQ_A8);
    EXPECT_EQ(type_of(promo), PROMOTION);
    EXPECT_EQ(promotion_type(promo), ROOK);

    EXPECT_EQ(VALUE_MATE_IN_MAX_PLY, 31754);
    EXPECT_EQ(VALUE_TB_WIN_IN_MAX_PLY, 31508);
    EXPECT_EQ(relative_square(BLACK, SQ_A1), SQ_A8);
    EXPECT_EQ(relative_rank(BLACK, SQ_E2), RANK_7);
    EXPECT_EQ(type_of(B_QUEEN), QUEEN);
    EXPECT_EQ(color_of(B_QUEEN), BLACK);
}

TEST(PieceSquare, EntriesAndSymmetry) {
    EXPECT_EQ(PSQT::psq[W_KNIGHT][SQ_B1], make_score(689, 789));
    EXPECT_EQ(PSQT::psq[W_PAWN][SQ_E2], make_score(142, 224));
    EXPECT_EQ(PSQT::psq[W_KING][SQ_G1], make_score(327, 45));
    EXPECT_EQ(PSQT::psq[B_KING][SQ_G8], make_score(-327, -45));
    EXPECT_EQ(PSQT::psq[W_KNIGHT][SQ_A1], PSQT::psq[W_KNIGHT][SQ_H1]);
    // Pawn values differ between the wings, unlike the knight's above, so files cannot be mirrored
    // for pawns.
    EXPECT_NE(PSQT::psq[W_PAWN][SQ_A2], PSQT::psq[W_PAWN][SQ_H2]);

    for (PieceType pt = PAWN; pt <= KING; ++pt)
        for (Square s = SQ_A1; s <= SQ_H8; ++s) {
            const Score w = PSQT::psq[make_piece(WHITE, pt)][s];
            // Black's entry is read on the rank-mirrored square, e2 against e7, and must be
            // White's with both halves negated.
            const Score b = PSQT::psq[make_piece(BLACK, pt)][flip_rank(s)];
            ASSERT_EQ(mg_value(b), -mg_value(w));
            ASSERT_EQ(eg_value(b), -eg_value(w));
        }

    // These slots must hold zero on every square, so looking one up adds nothing to a score.
    for (int pc : {0, 7, 8, 15})
        for (Square s = SQ_A1; s <= SQ_H8; ++s) ASSERT_EQ(PSQT::psq[pc][s], SCORE_ZERO);
}

} // namespace
