#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <typeindex>
#include <vector>

#include "attack_tables.h"
#include "endgame.h"
#include "engine_tables.h"
#include "material_table.h"
#include "move_generation.h"
#include "pawn_table.h"
#include "position.h"
#include "startup.h"

using namespace Velkor;
using QuorvexTest::Board;
using QuorvexTest::kind;

namespace {

const std::type_index None = typeid(void);

} // namespace

TEST(MaterialTable, EntriesOfCharacteristicMaterial) {
    Startup::init_tables();
    struct Case {
        const char* fen;
        int phase, imbMg, imbEg, baseW, baseB;
        std::type_index eval;
        Color evalStrong;
        std::type_index scaleW, scaleB;
    };
    const Case cases[] = {
        // Full material clamps to the midgame; without queens and a rook pair: (8976-3915)*128/11343.
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 128, 0, 0, 64, 64, None, WHITE, None,
         None},
        {"1nb1kbnr/pppppppp/8/8/8/8/PPPPPPPP/1NB1KBNR w Kk - 0 1", 57, 0, 0, 64, 64, None, WHITE, None, None},
        // Lone king against a rook: the generic mating evaluator, before anything else is filled in.
        {"4k3/8/8/8/8/8/8/R3K3 w - - 0 1", 0, 0, 0, 64, 64, typeid(Endgame<KXK>), WHITE, None, None},
        {"4k2q/8/8/8/8/8/8/4K3 b - - 0 1", 0, 0, 0, 64, 64, typeid(Endgame<KXK>), BLACK, None, None},
        // A bishop alone cannot win: both base scales drop to zero.
        {"4k3/8/8/8/8/8/8/2B1K3 w - - 0 1", 0, 0, 0, 0, 0, None, WHITE, None, None},
        // Registry value evaluator: returns before scales and imbalance are touched.
        {"4k3/8/8/8/8/8/8/1N1NK3 w - - 0 1", 0, 0, 0, 64, 64, typeid(Endgame<KNNK>), WHITE, None, None},
        // Two knights vs bishop: (-316, -278) / 16 truncates toward zero; scales 4 and 0.
        {"4kb2/8/8/8/8/8/8/1N1NK3 w - - 0 1", 0, -19, -17, 4, 0, None, WHITE, None, None},
        // Rook and knight vs rook: both sides scale to 14; imbalance (13, -20) / 16.
        {"4kr2/8/8/8/8/8/8/R3KN2 w - - 0 1", 0, 0, -1, 14, 14, None, WHITE, None, None},
        // Bishop pair vs knight: (1542, 1529) / 16.
        {"4kn2/8/8/8/8/8/8/2B1KB2 w - - 0 1", 0, 96, 95, 64, 0, None, WHITE, None, None},
        // One pawn each: both colours get the pawn-vs-pawn scaling.
        {"4k3/4p3/8/8/8/8/4P3/4K3 w - - 0 1", 0, 0, 0, 64, 64, None, WHITE, typeid(Endgame<KPKP>),
         typeid(Endgame<KPKP>)},
        // Pawns against a bare king: (148, 156) / 16.
        {"4k3/8/8/8/8/8/PP6/4K3 w - - 0 1", 0, 9, 9, 64, 0, None, WHITE, typeid(Endgame<KPsK>), None},
        // Bishop and pawn: generic bishop-pawns scaling; (155, 176) / 16.
        {"4k3/8/8/8/8/8/P7/2B1K3 w - - 0 1", 0, 9, 11, 64, 0, None, WHITE, typeid(Endgame<KBPsK>), None},
        // Queen vs rook and pawn: (581, 559) / 16.
        {"4k3/4p3/8/8/8/8/r7/3QK3 w - - 0 1", 0, 36, 34, 64, 64, None, WHITE, typeid(Endgame<KQKRPs>), None},
        // Registry scaling evaluator: returns before the base scales and the imbalance.
        {"4k2r/8/8/8/8/8/P7/R3K3 w - - 0 1", 0, 0, 0, 64, 64, None, WHITE, typeid(Endgame<KRPKR>), None},
    };

    auto table = std::make_unique<Material::Table>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fen);
        Board b(c.fen);
        const Material::Entry* e = Material::probe(b.pos, *table);
        EXPECT_EQ(e->key, b.pos.material_key());
        EXPECT_EQ(e->phase, c.phase);
        EXPECT_EQ(mg_value(e->imbalance), c.imbMg);
        EXPECT_EQ(eg_value(e->imbalance), c.imbEg);
        EXPECT_EQ(e->baseScale[WHITE], c.baseW);
        EXPECT_EQ(e->baseScale[BLACK], c.baseB);
        EXPECT_EQ(kind(e->specialEval), c.eval);
        if (e->specialEval) {
            EXPECT_EQ(e->specialEval->strongSide, c.evalStrong);
        }
        EXPECT_EQ(kind(e->specialScale[WHITE]), c.scaleW);
        EXPECT_EQ(kind(e->specialScale[BLACK]), c.scaleB);
    }
}

TEST(MaterialTable, ScaleFactorFallsBackToBaseScaleWhenFunctionAbstains) {
    Startup::init_tables();
    auto table = std::make_unique<Material::Table>();
    // Rook pawn with the bishop not controlling a8 and the king there: the function says draw.
    Board drawn("k7/8/8/8/8/8/P7/2B1K3 w - - 0 1");
    EXPECT_EQ(Material::probe(drawn.pos, *table)->scale_factor(drawn.pos, WHITE), SCALE_FACTOR_DRAW);
    // Same material, king far away: the function returns none and the base scale applies.
    Board open("8/8/8/8/8/7k/P7/2B1K3 w - - 0 1");
    const Material::Entry* e = Material::probe(open.pos, *table);
    EXPECT_EQ(e->scale_factor(open.pos, WHITE), SCALE_FACTOR_NORMAL);
    EXPECT_EQ(e->scale_factor(open.pos, BLACK), SCALE_FACTOR_DRAW);
}

TEST(MaterialTable, SameMaterialHitsTheCachedEntry) {
    Startup::init_tables();
    auto table = std::make_unique<Material::Table>();
    Board a("4k3/8/8/8/8/8/8/R3K3 w - - 0 1");
    Board b("8/3k4/8/8/8/8/5R2/6K1 b - - 0 1");
    Material::Entry* e = Material::probe(a.pos, *table);
    e->phase = 77; // a marker that only survives if the second probe does not refill the slot
    EXPECT_EQ(Material::probe(b.pos, *table), e);
    EXPECT_EQ(e->phase, 77);
}

// Colour symmetry of every material and pawn term: the flipped position gives the same terms with
// the colours exchanged (and bitboards mirrored).
TEST(ColourSymmetry, MaterialAndPawnTermsMirror) {
    Startup::init_tables();

    std::vector<std::string> fens = {
        "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
        "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
        "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
        "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8",
        "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10",
        "4k3/4p3/8/8/8/8/4P3/4K3 w - - 0 1",
        "8/8/8/8/8/7k/P7/2B1K3 w - - 0 1",
        "4k3/4p3/8/8/8/8/r7/3QK3 b - - 0 1",
        "4k2r/8/8/8/8/8/P7/R3K3 w - - 0 1",
        "4k3/8/8/8/8/8/8/R3K3 b - - 0 1",
        "8/8/3k4/8/8/3NB3/8/4K3 w - - 0 1",
        "6k1/5ppp/8/8/8/8/PP3PPP/6K1 w - - 0 1",
        "2k5/1pp5/p7/3P4/4P3/5PP1/7P/6K1 b - - 0 1",
        "8/1p3kp1/p1p4p/P1P1p2P/1P2P1P1/5K2/8/8 w - - 0 1",
    };

    // Positions from random legal games, fixed seed.
    std::mt19937 rng(20240601);
    for (int game = 0; game < 60; ++game) {
        auto states = std::make_unique<std::deque<StateInfo>>(1);
        Position pos;
        pos.set(StartFEN, false, &states->back(), nullptr);
        for (int ply = 0; ply < 160; ++ply) {
            MoveBuffer<LEGAL> moves(pos);
            if (moves.size() == 0 || pos.rule50_count() >= 100) break;
            const Move m = moves.begin()[rng() % moves.size()];
            pos.do_move(m, states->emplace_back());
            if (ply % 5 == 4) fens.push_back(pos.fen());
        }
    }

    auto mA = std::make_unique<Material::Table>(), mB = std::make_unique<Material::Table>();
    auto pA = std::make_unique<Pawns::Table>(), pB = std::make_unique<Pawns::Table>();
    auto mirror = [](Bitboard b) { return __builtin_bswap64(b); };

    int withSpecial = 0;
    for (const std::string& fen : fens) {
        SCOPED_TRACE(fen);
        Board a(fen), f(fen);
        f.pos.flip();

        const Material::Entry* ea = Material::probe(a.pos, *mA);
        const Material::Entry* ef = Material::probe(f.pos, *mB);
        EXPECT_EQ(ea->phase, ef->phase);
        EXPECT_EQ(mg_value(ea->imbalance), -mg_value(ef->imbalance));
        EXPECT_EQ(eg_value(ea->imbalance), -eg_value(ef->imbalance));
        ASSERT_EQ(kind(ea->specialEval), kind(ef->specialEval));
        if (ea->specialEval) {
            ++withSpecial;
            EXPECT_EQ(ea->specialEval->strongSide, ~ef->specialEval->strongSide);
            EXPECT_EQ(ea->evaluate(a.pos), ef->evaluate(f.pos));
        }
        for (Color c : {WHITE, BLACK}) {
            EXPECT_EQ(ea->baseScale[c], ef->baseScale[~c]);
            EXPECT_EQ(kind(ea->specialScale[c]), kind(ef->specialScale[~c]));
            EXPECT_EQ(ea->scale_factor(a.pos, c), ef->scale_factor(f.pos, ~c));
        }

        Pawns::Entry* pa = Pawns::probe(a.pos, *pA);
        Pawns::Entry* pf = Pawns::probe(f.pos, *pB);
        EXPECT_EQ(pa->blockedPawnCount, pf->blockedPawnCount);
        for (Color c : {WHITE, BLACK}) {
            EXPECT_EQ(pa->scores[c], pf->scores[~c]);
            EXPECT_EQ(pa->passers[c], mirror(pf->passers[~c]));
            EXPECT_EQ(pa->pawnAttackMap[c], mirror(pf->pawnAttackMap[~c]));
            EXPECT_EQ(pa->attackSpan[c], mirror(pf->attackSpan[~c]));
        }
        EXPECT_EQ(pa->king_safety<WHITE>(a.pos), pf->king_safety<BLACK>(f.pos));
        EXPECT_EQ(pa->king_safety<BLACK>(a.pos), pf->king_safety<WHITE>(f.pos));
    }
    EXPECT_GT(fens.size(), 1000u);
    EXPECT_GT(withSpecial, 0);
}
