// The KPK bitbase against a retrograde solution of this test's own that plays the full rules of
// king and pawn against king, promotions to every piece included.

#include <gtest/gtest.h>

#include <vector>

#include "attack_tables.h"
#include "kpk_bitbase.h"

using namespace Velkor;

namespace {

struct Init {
    Init() {
        Bitboards::init();
        Bitbases::init();
    }
};

void init_once() { static Init init; }

// White king, black king, white pawn (files a-d, ranks 2-7), side to move.
struct Kpk {
    Square wk, bk, p;
    Color stm;
};

int slot(const Kpk& k) { return ((int(k.p) * 64 + k.bk) * 64 + k.wk) * 2 + k.stm; }

bool kings_apart(Square a, Square b) { return distance(a, b) > 1; }

bool legal(const Kpk& k) {
    if (k.wk == k.bk || k.wk == k.p || k.bk == k.p || !kings_apart(k.wk, k.bk))
        return false;
    // With White to move Black cannot be in check.
    return !(k.stm == WHITE && (pawn_attacks_bb(WHITE, k.p) & k.bk));
}

// Outcome with Black to move after the pawn promoted to pt on q: is it a win for White?
// A queen or rook that survives the move wins unless Black is stalemated; a minor piece draws.
bool promotion_wins(Square wk, Square bk, Square q, PieceType pt) {
    const Bitboard occupiedNoBk = square_bb(wk) | q;
    const Bitboard pieceAttacks = attacks_bb(pt, q, occupiedNoBk);
    const bool inCheck = pieceAttacks & bk;

    bool hasMove = false, capture = false;
    Bitboard b = attacks_bb<KING>(bk);
    while (b) {
        const Square to = pop_lsb(b);
        if (!kings_apart(to, wk))
            continue;
        if (to == q) {
            capture = true;
            hasMove = true;
            continue;
        }
        if (!(attacks_bb(pt, q, occupiedNoBk) & to))
            hasMove = true;
    }
    if (capture)
        return false;
    if (!hasMove)
        return inCheck;
    return pt == QUEEN || pt == ROOK;
}

// Least fixed point of "White can force a win": iterate until nothing changes.
std::vector<char> solve() {
    std::vector<char> win(64 * 64 * 64 * 2, 0);
    std::vector<Kpk> all;
    for (int ps = SQ_A2; ps <= SQ_H7; ++ps) {
        if (file_of(Square(ps)) > FILE_D)
            continue;
        for (int w = 0; w < 64; ++w)
            for (int bl = 0; bl < 64; ++bl)
                for (Color c : {WHITE, BLACK}) {
                    const Kpk k{Square(w), Square(bl), Square(ps), c};
                    if (legal(k))
                        all.push_back(k);
                }
    }

    bool changed = true;
    while (changed) {
        changed = false;
        for (const Kpk& k : all) {
            if (win[slot(k)])
                continue;
            bool result;
            if (k.stm == WHITE) {
                result = false;
                Bitboard b = attacks_bb<KING>(k.wk);
                while (b && !result) {
                    const Square to = pop_lsb(b);
                    if (to != k.p && kings_apart(to, k.bk))
                        result = win[slot({to, k.bk, k.p, BLACK})];
                }
                const Square push = k.p + NORTH;
                if (!result && push != k.wk && push != k.bk) {
                    if (rank_of(push) == RANK_8) {
                        for (PieceType pt : {QUEEN, ROOK, BISHOP, KNIGHT})
                            result = result || promotion_wins(k.wk, k.bk, push, pt);
                    }
                    else {
                        result = win[slot({k.wk, k.bk, push, BLACK})];
                        const Square dbl = push + NORTH;
                        if (!result && rank_of(k.p) == RANK_2 && dbl != k.wk && dbl != k.bk)
                            result = win[slot({k.wk, k.bk, dbl, BLACK})];
                    }
                }
            }
            else {
                bool anyMove = false, allWin = true;
                Bitboard b = attacks_bb<KING>(k.bk);
                while (b) {
                    const Square to = pop_lsb(b);
                    if (!kings_apart(to, k.wk) || (pawn_attacks_bb(WHITE, k.p) & to))
                        continue;
                    anyMove = true;
                    if (to == k.p || !win[slot({k.wk, to, k.p, WHITE})])
                        allWin = false;
                }
                // A pawn can never mate alone, so no legal move here is a stalemate.
                result = anyMove && allWin;
            }
            if (result) {
                win[slot(k)] = 1;
                changed = true;
            }
        }
    }
    return win;
}

}  // namespace

TEST(KpkBitbase, WinsEqualAnIndependentRetrogradeSolution) {
    init_once();
    const std::vector<char> win = solve();

    int legalPositions = 0, wins = 0;
    for (int ps = SQ_A2; ps <= SQ_H7; ++ps) {
        if (file_of(Square(ps)) > FILE_D)
            continue;
        for (int w = 0; w < 64; ++w)
            for (int bl = 0; bl < 64; ++bl)
                for (Color c : {WHITE, BLACK}) {
                    const Kpk k{Square(w), Square(bl), Square(ps), c};
                    const bool got = Bitbases::is_win(k.wk, k.p, k.bk, c);
                    if (!legal(k)) {
                        // Invalid records are never wins, e.g. touching kings or a king on the pawn.
                        EXPECT_FALSE(got) << "invalid wk " << w << " bk " << bl << " p " << ps << " stm " << c;
                        continue;
                    }
                    ++legalPositions;
                    wins += got;
                    EXPECT_EQ(got, bool(win[slot(k)]))
                        << "wk " << w << " bk " << bl << " p " << ps << " stm " << c;
                }
    }
    // Guards against a solver or loop that silently checks nothing.
    EXPECT_GT(legalPositions, 150000);
    EXPECT_GT(wins, legalPositions / 2);
}

TEST(KpkBitbase, KnownPositions) {
    init_once();
    struct Case { Square wk, p, bk; Color stm; bool win; };
    const Case cases[] = {
        // Rook pawn with the defending king in front: always a draw.
        {SQ_A1, SQ_A2, SQ_A8, WHITE, false},
        {SQ_C6, SQ_A5, SQ_A8, WHITE, false},
        // King on the sixth in front of its pawn wins whoever moves.
        {SQ_D6, SQ_D5, SQ_D8, WHITE, true},
        {SQ_D6, SQ_D5, SQ_D8, BLACK, true},
        // Pawn on the seventh, promotion square free and out of the black king's reach.
        {SQ_A1, SQ_B7, SQ_H1, WHITE, true},
        // The black king guards the promotion square alone.
        {SQ_A1, SQ_C7, SQ_B7, WHITE, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Bitbases::is_win(c.wk, c.p, c.bk, c.stm), c.win)
            << "wk " << int(c.wk) << " p " << int(c.p) << " bk " << int(c.bk) << " stm " << c.stm;
}
