#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeindex>

#include "attack_tables.h"
#include "endgame.h"
#include "engine_tables.h"
#include "material_table.h"
#include "position.h"
#include "startup.h"

using namespace Velkor;
using QuorvexTest::Board;
using QuorvexTest::kind;

namespace {

Key material_key_of(const std::string& code, Color c) {
    StateInfo st;
    Position pos;
    return pos.set(code, c, &st).material_key();
}

} // namespace

TEST(EndgameRegistry, FindsEveryEndgameForBothColours) {
    Startup::init_tables();
    struct Code {
        const char* code;
        std::type_index type;
        bool value;
    };
    const Code codes[] = {
        {"KPK", typeid(Endgame<KPK>), true},          {"KNNK", typeid(Endgame<KNNK>), true},
        {"KBNK", typeid(Endgame<KBNK>), true},        {"KRKP", typeid(Endgame<KRKP>), true},
        {"KRKB", typeid(Endgame<KRKB>), true},        {"KRKN", typeid(Endgame<KRKN>), true},
        {"KQKP", typeid(Endgame<KQKP>), true},        {"KQKR", typeid(Endgame<KQKR>), true},
        {"KNNKP", typeid(Endgame<KNNKP>), true},      {"KRPKR", typeid(Endgame<KRPKR>), false},
        {"KRPKB", typeid(Endgame<KRPKB>), false},     {"KBPKB", typeid(Endgame<KBPKB>), false},
        {"KBPKN", typeid(Endgame<KBPKN>), false},     {"KBPPKB", typeid(Endgame<KBPPKB>), false},
        {"KRPPKRP", typeid(Endgame<KRPPKRP>), false},
    };
    EXPECT_EQ(Endgames::map<Value>().size(), 18u);
    EXPECT_EQ(Endgames::map<ScaleFactor>().size(), 12u);

    for (const Code& c : codes)
        for (Color strong : {WHITE, BLACK}) {
            SCOPED_TRACE(std::string(c.code) + (strong == WHITE ? " white" : " black"));
            const Key key = material_key_of(c.code, strong);
            if (c.value) {
                const EndgameBase<Value>* e = Endgames::probe<Value>(key);
                ASSERT_NE(e, nullptr);
                EXPECT_EQ(kind(e), c.type);
                EXPECT_EQ(e->strongSide, strong);
                EXPECT_EQ(Endgames::probe<ScaleFactor>(key), nullptr);
            } else {
                const EndgameBase<ScaleFactor>* e = Endgames::probe<ScaleFactor>(key);
                ASSERT_NE(e, nullptr);
                EXPECT_EQ(kind(e), c.type);
                EXPECT_EQ(e->strongSide, strong);
                EXPECT_EQ(Endgames::probe<Value>(key), nullptr);
            }
        }
    EXPECT_EQ(Endgames::probe<Value>(material_key_of("KQKQ", WHITE)), nullptr);
}

TEST(EndgameRegistry, RegisteringAgainReplacesTheEvaluator) {
    Startup::init_tables();
    const Key key = material_key_of("KRKP", BLACK);
    const EndgameBase<Value>* before = Endgames::probe<Value>(key);
    const std::size_t size = Endgames::map<Value>().size();
    Endgames::add<KRKP>("KRKP");
    const EndgameBase<Value>* after = Endgames::probe<Value>(key);
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    EXPECT_EQ(after->strongSide, BLACK);
    EXPECT_EQ(Endgames::map<Value>().size(), size);
}

// Every evaluator on positions that show its rule, found through the material table; the
// colour-flipped position must give the same verdict with the colours exchanged.
TEST(EndgameEvaluators, RulesAndColourSymmetry) {
    Startup::init_tables();
    struct Case {
        const char* fen;
        std::type_index type;
        bool value; // value evaluator (result from White's view) or scaling evaluator for White
        int expected;
    };
    const Case cases[] = {
        {"4k3/8/8/8/8/8/8/1N1NK3 w - - 0 1", typeid(Endgame<KNNK>), true, 0},
        // Lone king stalemated and to move.
        {"k7/2Q5/1K6/8/8/8/8/8 b - - 0 1", typeid(Endgame<KXK>), true, 0},
        // 2538 + edge 90 + near 0 + known win.
        {"7k/8/8/8/8/8/8/KQ6 w - - 0 1", typeid(Endgame<KXK>), true, 12628},
        {"7k/8/8/8/8/8/8/KQ6 b - - 0 1", typeid(Endgame<KXK>), true, 12628},
        // Bishop and knight: the corner of the bishop's colour is worth 420 x 7 more.
        {"8/8/8/8/5N2/2K5/8/k1B5 b - - 0 1", typeid(Endgame<KBNK>), true, 16560},
        {"8/8/8/8/5N2/5K2/8/2B4k b - - 0 1", typeid(Endgame<KBNK>), true, 13620},
        {"8/8/8/8/5N2/5K2/8/3B3k b - - 0 1", typeid(Endgame<KBNK>), true, 16560},
        // Rook pawn with the king in front is a draw; king on the sixth in front of its pawn wins.
        {"k7/8/8/8/8/8/P7/K7 w - - 0 1", typeid(Endgame<KPK>), true, 0},
        {"4k3/8/4K3/4P3/8/8/8/8 w - - 0 1", typeid(Endgame<KPK>), true, 10212},
        {"4k3/8/4K3/4P3/8/8/8/8 b - - 0 1", typeid(Endgame<KPK>), true, 10212},
        // Strong king in front of the pawn; far-advanced pawn supported by its king.
        {"7k/8/8/8/4p3/8/4K3/R7 w - - 0 1", typeid(Endgame<KRKP>), true, 1378},
        {"8/8/6K1/8/8/1kp5/8/7R w - - 0 1", typeid(Endgame<KRKP>), true, 48},
        {"7k/8/8/8/8/8/2b5/R3K3 w - - 0 1", typeid(Endgame<KRKB>), true, 90},
        {"4n2k/8/8/8/8/8/8/R3K3 w - - 0 1", typeid(Endgame<KRKN>), true, 130},
        // Bishop pawn on the seventh next to its king holds; a centre pawn does not.
        {"7K/8/8/8/8/8/1kp5/4Q3 w - - 0 1", typeid(Endgame<KQKP>), true, 20},
        {"7K/8/8/8/8/8/2kp4/4Q3 w - - 0 1", typeid(Endgame<KQKP>), true, 2494},
        {"7k/6r1/8/8/8/8/8/KQ6 w - - 0 1", typeid(Endgame<KQKR>), true, 1392},
        {"7k/8/8/8/8/8/p7/1N1NK3 w - - 0 1", typeid(Endgame<KNNKP>), true, 328},

        // Rook pawn on a7 with the rook in front and the defending rook behind: a draw.
        {"R7/P5k1/8/8/8/8/r7/7K w - - 0 1", typeid(Endgame<KRPKR>), false, 0},
        // Pawn far back with the defending king in front of it on its file.
        {"3k4/8/7R/8/8/3P4/r7/3K4 w - - 0 1", typeid(Endgame<KRPKR>), false, 10},
        // Rook pawn on the fifth, bishop of its colour: king near the corner or not.
        {"1k6/2b5/8/P7/8/8/8/R3K3 w - - 0 1", typeid(Endgame<KRPKB>), false, 24},
        {"8/2b5/8/P7/8/8/8/R3K2k w - - 0 1", typeid(Endgame<KRPKB>), false, 48},
        // Blockading king on a square the bishop cannot attack; opposite bishops; no statement.
        {"4k3/8/8/4P3/8/8/3b4/2B1K3 w - - 0 1", typeid(Endgame<KBPKB>), false, 0},
        {"7k/8/8/4P3/8/8/3b4/2B1K3 w - - 0 1", typeid(Endgame<KBPKB>), false, 255},
        {"7k/8/8/4P3/8/8/4b3/2B1K3 w - - 0 1", typeid(Endgame<KBPKB>), false, 0},
        {"4k3/8/8/4P3/8/8/8/2B1K1n1 w - - 0 1", typeid(Endgame<KBPKN>), false, 0},
        {"7k/8/8/4P3/8/8/8/2B1K1n1 w - - 0 1", typeid(Endgame<KBPKN>), false, 255},
        // Doubled pawns blockaded with opposite bishops; same-coloured bishops make no statement.
        {"4k3/8/8/4P2b/4P3/8/8/2B1K3 w - - 0 1", typeid(Endgame<KBPPKB>), false, 0},
        {"4k3/8/8/4P1b1/4P3/8/8/2B1K3 w - - 0 1", typeid(Endgame<KBPPKB>), false, 255},
        // No passer and the king in front of both pawns: 7 x the rank of the more advanced.
        {"r7/5k2/5p2/8/4PP2/8/8/4K2R w - - 0 1", typeid(Endgame<KRPPKRP>), false, 21},
        // Rook pawns with the bare king in front of them; and with the king elsewhere.
        {"7k/8/8/8/8/7P/7P/6K1 w - - 0 1", typeid(Endgame<KPsK>), false, 0},
        {"k7/8/8/8/8/7P/7P/6K1 w - - 0 1", typeid(Endgame<KPsK>), false, 255},
        // Wrong-coloured bishop for the rook pawn; the b-file fortress.
        {"k7/8/8/8/8/8/P7/2B1K3 w - - 0 1", typeid(Endgame<KBPsK>), false, 0},
        {"k7/1p6/1P6/8/8/8/8/2B1K3 w - - 0 1", typeid(Endgame<KBPsK>), false, 0},
        {"k7/8/8/8/8/8/1P6/2B1K3 w - - 0 1", typeid(Endgame<KBPsK>), false, 255},
        // Rook on its third rank defended by a pawn next to the king.
        {"6k1/5p2/4r3/8/8/8/8/3QK3 w - - 0 1", typeid(Endgame<KQKRPs>), false, 0},
        {"6k1/5p2/8/4r3/8/8/8/3QK3 w - - 0 1", typeid(Endgame<KQKRPs>), false, 255},
        // Pawn against pawn: a centre pawn on the fifth is left alone; otherwise the bitbase decides.
        {"8/8/8/3P4/8/k7/p7/4K3 w - - 0 1", typeid(Endgame<KPKP>), false, 255},
        {"k7/8/8/8/8/8/P6p/K7 w - - 0 1", typeid(Endgame<KPKP>), false, 0},
        {"3k4/8/3K4/8/3P4/8/6p1/8 w - - 0 1", typeid(Endgame<KPKP>), false, 255},
    };

    auto table = std::make_unique<Material::Table>();
    auto flippedTable = std::make_unique<Material::Table>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fen);
        Board b(c.fen), f(c.fen);
        f.pos.flip();
        const Material::Entry* e = Material::probe(b.pos, *table);
        const Material::Entry* ef = Material::probe(f.pos, *flippedTable);

        if (c.value) {
            ASSERT_EQ(kind(e->specialEval), c.type);
            ASSERT_EQ(kind(ef->specialEval), c.type);
            EXPECT_EQ(e->specialEval->strongSide, WHITE);
            EXPECT_EQ(ef->specialEval->strongSide, BLACK);
            const Value v = e->evaluate(b.pos);
            EXPECT_EQ(b.pos.side_to_move() == WHITE ? v : -v, c.expected);
            EXPECT_EQ(ef->evaluate(f.pos), v);
        } else {
            ASSERT_EQ(kind(e->specialScale[WHITE]), c.type);
            ASSERT_EQ(kind(ef->specialScale[BLACK]), c.type);
            EXPECT_EQ(int((*e->specialScale[WHITE])(b.pos)), c.expected);
            EXPECT_EQ(int((*ef->specialScale[BLACK])(f.pos)), c.expected);
        }
    }
}

TEST(EndgameEvaluators, BishopKnightMateDrivesTowardsTheBishopsCorner) {
    Startup::init_tables();
    auto table = std::make_unique<Material::Table>();
    // Dark-squared bishop on e5: walking the weak king from a1 to h1, away from the dark corner,
    // the strong side's value falls at every step, even where the strong king gets closer.
    Value previous = VALUE_INFINITE;
    for (int f = FILE_A; f <= FILE_H; ++f) {
        std::string rank1 = (f ? std::to_string(f) : "") + "k" + (f < 7 ? std::to_string(7 - f) : "");
        Board b("7N/8/8/4B3/4K3/8/8/" + rank1 + " w - - 0 1");
        SCOPED_TRACE(b.pos.fen());
        const Value v = Material::probe(b.pos, *table)->evaluate(b.pos);
        EXPECT_LT(v, previous);
        previous = v;
    }
}
