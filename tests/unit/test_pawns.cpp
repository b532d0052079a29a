#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "attack_tables.h"
#include "engine_tables.h"
#include "pawn_table.h"
#include "position.h"
#include "startup.h"

using namespace Velkor;
using QuorvexTest::Board;

namespace {

Bitboard squares(std::initializer_list<Square> list) {
    Bitboard b = 0;
    for (Square s : list) b |= square_bb(s);
    return b;
}

} // namespace

// Values derived by hand from the structure rules, one characteristic structure per row.
TEST(PawnTable, CharacteristicStructures) {
    Startup::init_tables();
    struct Case {
        const char* fen;
        int wMg, wEg, bMg, bEg;
        Bitboard passersW, passersB;
        int blocked;
    };
    const Case cases[] = {
        // Eight opposed phalanx pawns each: 8 x (10, 10 * -1 / 4 = -2).
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 80, -16, 80, -16, 0, 0, 0},
        // d3 isolated (3,15); d4 doubled early (20,7), opposed doubled isolani (13,51), unsupported
        // doubled (13,51); d6 opposed isolani (3,15).
        {"4k3/8/3p4/8/3P4/3P4/8/4K3 w - - 0 1", -49, -124, -3, -15, 0, 0, 0},
        // d3 backward and unopposed (9,22)+(13,24); e4 supported by d3: 11*(2-1)+22 = 33, eg 33/4;
        // e5 opposed isolani. e4/e5 block each other.
        {"4k3/8/8/4p3/4P3/3P4/8/4K3 w - - 0 1", 11, -38, -3, -15, 0, 0, 2},
        // d5/e5 phalanx on the fifth: 23*3 = 69, eg 69*2/4; e5 passes because the phalanx answers
        // the lever push of f7, which is an unopposed isolani.
        {"4k3/5p2/8/3PP3/8/8/8/4K3 w - - 0 1", 138, 68, -16, -39, squares({SQ_D5, SQ_E5}), 0, 0},
        // e5 blocked on the fifth but supported by d4 whose push is safe: a passer candidate.
        // e5: 23*(2-1)+22 = 45, eg 22, blocked (-17,-6); d4 backward (22,46).
        {"4k3/8/4p3/4P3/3P4/8/8/4K3 w - - 0 1", 6, -30, -3, -15, squares({SQ_E5}), 0, 2},
        // A pawn with an own pawn ahead is never passed: only d5 is.
        {"4k3/8/8/3P4/3P4/8/8/4K3 w - - 0 1", -65, -136, 0, 0, squares({SQ_D5}), 0, 0},
    };

    auto table = std::make_unique<Pawns::Table>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fen);
        Board b(c.fen);
        const Pawns::Entry* e = Pawns::probe(b.pos, *table);
        EXPECT_EQ(e->key, b.pos.pawn_key());
        EXPECT_EQ(mg_value(e->scores[WHITE]), c.wMg);
        EXPECT_EQ(eg_value(e->scores[WHITE]), c.wEg);
        EXPECT_EQ(mg_value(e->scores[BLACK]), c.bMg);
        EXPECT_EQ(eg_value(e->scores[BLACK]), c.bEg);
        EXPECT_EQ(e->passers[WHITE], c.passersW);
        EXPECT_EQ(e->passers[BLACK], c.passersB);
        EXPECT_EQ(e->blockedPawnCount, c.blocked);
        EXPECT_EQ(e->shelterKingSquare[WHITE], SQ_NONE);
        EXPECT_EQ(e->pawnAttackMap[WHITE], pawn_attacks_bb<WHITE>(b.pos.pieces(WHITE, PAWN)));
    }
}

TEST(PawnTable, AttackSpanSkipsBackwardAndBlockedPawns) {
    Startup::init_tables();
    auto table = std::make_unique<Pawns::Table>();

    // d3 is backward and e4 blocked: only their present attacks count.
    Board backward("4k3/8/8/4p3/4P3/3P4/8/4K3 w - - 0 1");
    const Pawns::Entry* e = Pawns::probe(backward.pos, *table);
    EXPECT_EQ(e->attackSpan[WHITE], squares({SQ_C4, SQ_E4, SQ_D5, SQ_F5}));

    // Free pawns add every square they may attack after advancing.
    Board free("4k3/5p2/8/3PP3/8/8/8/4K3 w - - 0 1");
    e = Pawns::probe(free.pos, *table);
    const Bitboard expected = (FileCBB | FileDBB | FileEBB | FileFBB) & (Rank6BB | Rank7BB | Rank8BB);
    EXPECT_EQ(e->attackSpan[WHITE], expected);
}

TEST(PawnTable, ShelterAndStorm) {
    Startup::init_tables();
    auto table = std::make_unique<Pawns::Table>();

    // White: f2 g2 h2 in front of g1: 5 + (77+8) + (63-42) + (82-87) = 106, king file (-7,1), pawn
    // adjacent (0,16). Black has no pawns: storm by rank-2 pawns, open file and the full (0, 96).
    Board castled("6k1/8/8/8/8/8/5PPP/6K1 w - - 0 1");
    Pawns::Entry* e = Pawns::probe(castled.pos, *table);
    const Score w = e->king_safety<WHITE>(castled.pos);
    const Score b = e->king_safety<BLACK>(castled.pos);
    EXPECT_EQ(mg_value(w), 113);
    EXPECT_EQ(eg_value(w), -12);
    EXPECT_EQ(mg_value(b), -113);
    EXPECT_EQ(eg_value(b), -88);
    EXPECT_EQ(e->shelterKingSquare[WHITE], SQ_G1);

    // King on e1 with the king-side right: the g1 shelter (113, 4) is strictly better than e1's
    // own (37, 9), so it is taken; without the right the king keeps its own.
    Board withRight("4k3/8/8/8/8/8/5PPP/4K2R w K - 0 1");
    e = Pawns::probe(withRight.pos, *table);
    EXPECT_EQ(e->king_safety<WHITE>(withRight.pos), make_score(113, 4 - 16));
    Board noRight("4k3/8/8/8/8/8/5PPP/4K2R w - - 0 1");
    e = Pawns::probe(noRight.pos, *table);
    EXPECT_EQ(e, Pawns::probe(withRight.pos, *table));
    EXPECT_EQ(e->king_safety<WHITE>(noRight.pos), make_score(37, 9 - 16));
    EXPECT_EQ(e->shelterCastling[WHITE], 0);

    // Here the g1 shelter ties e1's in the midgame half and differs in the endgame half: a tie is
    // not an improvement, so the king keeps its own shelter (minus distance 2 to g2/g3).
    Board tie("4k3/8/p1p2p2/8/6p1/6P1/6P1/4K2R w K - 0 1");
    e = Pawns::probe(tie.pos, *table);
    const Score own = e->evaluate_shelter<WHITE>(tie.pos, SQ_E1);
    const Score onG1 = e->evaluate_shelter<WHITE>(tie.pos, SQ_G1);
    ASSERT_EQ(mg_value(own), mg_value(onG1));
    ASSERT_NE(eg_value(own), eg_value(onG1));
    EXPECT_EQ(e->king_safety<WHITE>(tie.pos), own - make_score(0, 32));
}

TEST(PawnTable, ShelterCacheFollowsKingAndRefill) {
    Startup::init_tables();
    auto table = std::make_unique<Pawns::Table>();
    Board a("6k1/8/8/8/8/8/5PPP/6K1 w - - 0 1");
    Pawns::Entry* e = Pawns::probe(a.pos, *table);
    const Score first = e->king_safety<WHITE>(a.pos);

    // A marker in the cache is returned while king square and rights are unchanged...
    e->shelterScore[WHITE] = make_score(1, 2);
    EXPECT_EQ(e->king_safety<WHITE>(a.pos), make_score(1, 2));
    // ...and replaced when the king stands elsewhere.
    Board moved("6k1/8/8/8/8/8/5PPP/7K w - - 0 1");
    EXPECT_EQ(Pawns::probe(moved.pos, *table), e);
    EXPECT_NE(e->king_safety<WHITE>(moved.pos), make_score(1, 2));
    EXPECT_EQ(e->king_safety<WHITE>(a.pos), first);
}
