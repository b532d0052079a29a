// The KPK bitbase against two independent answers: a retrograde solution of this test's own that
// plays the full rules of king and pawn against king (promotions to every piece included), and the
// published KPvK Syzygy WDL table read by a minimal decoder below.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "attack_tables.h"
#include "kpk_bitbase.h"
#include "startup.h"
#include "test_data.h"

using namespace Velkor;

namespace {

// White king, black king, white pawn (files a-d, ranks 2-7), side to move.
struct Kpk {
    Square wk, bk, p;
    Color stm;
};

int slot(const Kpk& k) { return ((int(k.p) * 64 + k.bk) * 64 + k.wk) * 2 + k.stm; }

bool kings_apart(Square a, Square b) { return distance(a, b) > 1; }

bool legal(const Kpk& k) {
    if (k.wk == k.bk || k.wk == k.p || k.bk == k.p || !kings_apart(k.wk, k.bk)) return false;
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
        if (!kings_apart(to, wk)) continue;
        if (to == q) {
            capture = true;
            hasMove = true;
            continue;
        }
        if (!(attacks_bb(pt, q, occupiedNoBk) & to)) hasMove = true;
    }
    if (capture) return false;
    if (!hasMove) return inCheck;
    return pt == QUEEN || pt == ROOK;
}

// Every record of the bitbase's domain: pawn on files a-d, ranks 2-7, any king squares, either
// side to move (legal or not; callers filter).
template<typename F>
void for_each_record(F f) {
    for (int ps = SQ_A2; ps <= SQ_H7; ++ps) {
        if (file_of(Square(ps)) > FILE_D) continue;
        for (int w = 0; w < 64; ++w)
            for (int bl = 0; bl < 64; ++bl)
                for (Color c : {WHITE, BLACK}) f(Kpk{Square(w), Square(bl), Square(ps), c});
    }
}

// Least fixed point of "White can force a win": iterate until nothing changes.
std::vector<char> solve() {
    std::vector<char> win(64 * 64 * 64 * 2, 0);
    std::vector<Kpk> all;
    for_each_record([&](const Kpk& k) {
        if (legal(k)) all.push_back(k);
    });

    bool changed = true;
    while (changed) {
        changed = false;
        for (const Kpk& k : all) {
            if (win[slot(k)]) continue;
            bool result;
            if (k.stm == WHITE) {
                result = false;
                Bitboard b = attacks_bb<KING>(k.wk);
                while (b && !result) {
                    const Square to = pop_lsb(b);
                    if (to != k.p && kings_apart(to, k.bk)) result = win[slot({to, k.bk, k.p, BLACK})];
                }
                const Square push = k.p + NORTH;
                if (!result && push != k.wk && push != k.bk) {
                    if (rank_of(push) == RANK_8) {
                        for (PieceType pt : {QUEEN, ROOK, BISHOP, KNIGHT})
                            result = result || promotion_wins(k.wk, k.bk, push, pt);
                    } else {
                        result = win[slot({k.wk, k.bk, push, BLACK})];
                        const Square dbl = push + NORTH;
                        if (!result && rank_of(k.p) == RANK_2 && dbl != k.wk && dbl != k.bk)
                            result = win[slot({k.wk, k.bk, dbl, BLACK})];
                    }
                }
            } else {
                bool anyMove = false, allWin = true;
                Bitboard b = attacks_bb<KING>(k.bk);
                while (b) {
                    const Square to = pop_lsb(b);
                    if (!kings_apart(to, k.wk) || (pawn_attacks_bb(WHITE, k.p) & to)) continue;
                    anyMove = true;
                    if (to == k.p || !win[slot({k.wk, to, k.p, WHITE})]) allWin = false;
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

} // namespace

TEST(KpkBitbase, WinsEqualAnIndependentRetrogradeSolution) {
    Startup::init_tables();
    const std::vector<char> win = solve();

    int legalPositions = 0, wins = 0;
    for_each_record([&](const Kpk& k) {
        const bool got = Bitbases::is_win(k.wk, k.p, k.bk, k.stm);
        if (!legal(k)) {
            // Invalid records are never wins, e.g. touching kings or a king on the pawn.
            EXPECT_FALSE(got) << "invalid wk " << k.wk << " bk " << k.bk << " p " << k.p << " stm " << k.stm;
            return;
        }
        ++legalPositions;
        wins += got;
        EXPECT_EQ(got, bool(win[slot(k)]))
            << "wk " << k.wk << " bk " << k.bk << " p " << k.p << " stm " << k.stm;
    });
    // Guards against a solver or loop that silently checks nothing.
    EXPECT_GT(legalPositions, 150000);
    EXPECT_GT(wins, legalPositions / 2);
}

TEST(KpkBitbase, KnownPositions) {
    Startup::init_tables();
    struct Case {
        Square wk, p, bk;
        Color stm;
        bool win;
    };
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

namespace {

// A minimal reader of one WDL table with a single pawn (KPvK): header, sub-table sizes, pair
// dictionaries, sparse index and canonical-Huffman blocks of the published format.
class KPvKTable {
public:
    explicit KPvKTable(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ok = bytes.size() > 64 && parse();
    }

    bool loaded() const { return ok; }

    // WDL from the side to move's view (-2 loss .. 2 win) of the stored value, captures not resolved.
    int stored_wdl(Square wk, Square bk, Square p, Color stm) const {
        const int file = std::min(int(file_of(p)), 7 - int(file_of(p)));
        const Sub& d = sub[file][stm];

        // The pawn leads; the kings follow in the sub-table's piece order.
        Square sq[3] = {p, SQ_NONE, SQ_NONE};
        for (int i = 1; i < 3; ++i) sq[i] = d.pieces[i] == 6 ? wk : bk;
        if (file_of(sq[0]) > FILE_D)
            for (Square& s : sq) s = flip_file(s);

        std::uint64_t idx = std::uint64_t(leadPawnIdx[sq[0]]) * d.groupIdx[0];
        for (int g = 1; g < 3; ++g) {
            int smaller = 0;
            for (int j = 0; j < g; ++j) smaller += sq[j] < sq[g];
            idx += std::uint64_t(sq[g] - smaller) * d.groupIdx[g];
        }
        return decompress(d, idx) - 2;
    }

private:
    struct Sub {
        int pieces[3];
        int order;
        std::uint64_t groupIdx[4];
        std::uint8_t flags;
        std::uint64_t blockSize, span, sparseIndexSize;
        std::size_t numBlocks, blockLengthSize;
        int maxSymLen, minSymLen;
        std::size_t lowestSym, symTree, sparseIndex, blockLength, data;
        std::vector<std::uint64_t> base64;
        std::vector<int> symLen;
    };

    std::uint32_t u16(std::size_t at) const { return bytes[at] | (bytes[at + 1] << 8); }
    std::uint32_t u32(std::size_t at) const { return u16(at) | (u16(at + 2) << 16); }
    std::uint32_t be32(std::size_t at) const {
        return (std::uint32_t(bytes[at]) << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) |
               bytes[at + 3];
    }
    int left(const Sub& d, int sym) const {
        const std::size_t t = d.symTree + 3 * std::size_t(sym);
        return bytes[t] | ((bytes[t + 1] & 15) << 8);
    }
    int right(const Sub& d, int sym) const {
        const std::size_t t = d.symTree + 3 * std::size_t(sym);
        return (bytes[t + 1] >> 4) | (bytes[t + 2] << 4);
    }

    bool parse() {
        // Leading-pawn index of a single pawn on files a-d: ranks 2..7 counted from 0.
        for (int f = 0; f < 4; ++f)
            for (int r = 1; r <= 6; ++r) leadPawnIdx[make_square(File(f), Rank(r))] = r - 1;

        std::size_t at = 5; // magic and flag byte
        for (int f = 0; f < 4; ++f) {
            sub[f][0].order = bytes[at] & 15;
            sub[f][1].order = bytes[at] >> 4;
            ++at;
            for (int i = 0; i < 3; ++i, ++at) {
                sub[f][0].pieces[i] = bytes[at] & 15;
                sub[f][1].pieces[i] = bytes[at] >> 4;
            }
            for (Sub& d : sub[f]) {
                if (d.pieces[0] != 1) return false;
                // Groups: the pawn, then each king alone.
                std::uint64_t product = 1;
                int next = 1, free = 63;
                for (int k = 0; next < 3 || k == d.order; ++k) {
                    if (k == d.order) {
                        d.groupIdx[0] = product;
                        product *= 6;
                    } else {
                        d.groupIdx[next++] = product;
                        product *= std::uint64_t(free--);
                    }
                }
                d.groupIdx[3] = product;
            }
        }
        at += at & 1;

        for (int f = 0; f < 4; ++f)
            for (Sub& d : sub[f]) {
                d.flags = bytes[at];
                if (d.flags & 128) return false; // a constant sub-table never occurs in this file
                d.blockSize = std::uint64_t(1) << bytes[at + 1];
                d.span = std::uint64_t(1) << bytes[at + 2];
                d.sparseIndexSize = (d.groupIdx[3] + d.span - 1) / d.span;
                const int padding = bytes[at + 3];
                d.numBlocks = u32(at + 4);
                d.blockLengthSize = d.numBlocks + padding;
                d.maxSymLen = bytes[at + 8];
                d.minSymLen = bytes[at + 9];
                d.lowestSym = at + 10;
                const int lengths = d.maxSymLen - d.minSymLen + 1;
                d.base64.assign(lengths, 0);
                for (int i = lengths - 2; i >= 0; --i)
                    d.base64[i] =
                        (d.base64[i + 1] + u16(d.lowestSym + 2 * i) - u16(d.lowestSym + 2 * (i + 1))) / 2;
                for (int i = 0; i < lengths; ++i) d.base64[i] <<= 64 - i - d.minSymLen;
                at = d.lowestSym + 2 * lengths;
                const int symbols = int(u16(at));
                d.symTree = at + 2;
                d.symLen.assign(symbols, -1);
                for (int sym = 0; sym < symbols; ++sym) set_symlen(d, sym);
                at = d.symTree + 3 * std::size_t(symbols) + (symbols & 1);
            }

        for (int f = 0; f < 4; ++f)
            for (Sub& d : sub[f]) {
                d.sparseIndex = at;
                at += 6 * d.sparseIndexSize;
            }
        for (int f = 0; f < 4; ++f)
            for (Sub& d : sub[f]) {
                d.blockLength = at;
                at += 2 * d.blockLengthSize;
            }
        for (int f = 0; f < 4; ++f)
            for (Sub& d : sub[f]) {
                at = (at + 63) & ~std::size_t(63);
                d.data = at;
                at += d.numBlocks * d.blockSize;
            }
        return at <= bytes.size();
    }

    int set_symlen(Sub& d, int sym) {
        if (d.symLen[sym] >= 0) return d.symLen[sym];
        const int r = right(d, sym);
        return d.symLen[sym] = (r == 0xFFF) ? 0 : set_symlen(d, left(d, sym)) + set_symlen(d, r) + 1;
    }

    int decompress(const Sub& d, std::uint64_t idx) const {
        const std::size_t k = idx / d.span;
        std::size_t block = u32(d.sparseIndex + 6 * k);
        long long offset = u16(d.sparseIndex + 6 * k + 4);
        offset += (long long)(idx % d.span) - (long long)(d.span / 2);
        while (offset < 0) offset += u16(d.blockLength + 2 * --block) + 1;
        while (offset > (long long)u16(d.blockLength + 2 * block))
            offset -= u16(d.blockLength + 2 * block++) + 1;

        std::size_t ptr = d.data + block * d.blockSize;
        std::uint64_t window = (std::uint64_t(be32(ptr)) << 32) | be32(ptr + 4);
        ptr += 8;
        int bits = 64;
        int sym;
        while (true) {
            int len = 0;
            while (window < d.base64[len]) ++len;
            sym = int(u16(d.lowestSym + 2 * len) + ((window - d.base64[len]) >> (64 - len - d.minSymLen)));
            if (offset < d.symLen[sym] + 1) break;
            offset -= d.symLen[sym] + 1;
            len += d.minSymLen;
            window <<= len;
            bits -= len;
            if (bits <= 32) {
                bits += 32;
                window |= std::uint64_t(be32(ptr)) << (64 - bits);
                ptr += 4;
            }
        }
        while (d.symLen[sym]) {
            const int l = left(d, sym);
            if (offset < d.symLen[l] + 1)
                sym = l;
            else {
                offset -= d.symLen[l] + 1;
                sym = right(d, sym);
            }
        }
        return left(d, sym);
    }

    std::vector<std::uint8_t> bytes;
    bool ok = false;
    int leadPawnIdx[64] = {};
    Sub sub[4][2];
};

} // namespace

TEST(KpkBitbase, WinsEqualTheSyzygyTable) {
    Startup::init_tables();
    const std::string path = std::string(QUORVEX_SHARED_DIR) + "/syzygy/KPvK.rtbw";
    QUORVEX_NEED_SHARED_DATA(bool(std::ifstream(path)), "syzygy/KPvK.rtbw");
    const KPvKTable table(path);
    ASSERT_TRUE(table.loaded()) << path;

    int compared = 0;
    for_each_record([&](const Kpk& k) {
        if (!legal(k)) return;
        int wdl = table.stored_wdl(k.wk, k.bk, k.p, k.stm);
        // The table may store anything where a capture is at least as good: Black taking
        // an undefended pawn is a draw.
        if (k.stm == BLACK && distance(k.bk, k.p) == 1 && distance(k.wk, k.p) > 1) wdl = std::max(wdl, 0);
        const bool whiteWins = k.stm == WHITE ? wdl == 2 : wdl == -2;
        ++compared;
        EXPECT_EQ(Bitbases::is_win(k.wk, k.p, k.bk, k.stm), whiteWins)
            << "wk " << k.wk << " bk " << k.bk << " p " << k.p << " stm " << k.stm << " wdl " << wdl;
    });
    EXPECT_GT(compared, 150000);
}
