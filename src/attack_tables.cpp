/*
 * Builds the tables that answer chess attack queries by lookup instead of walking the board.
 * Bitboards::init fills them in order of need: single-square sets and distances first, since the
 * step and ray helpers read them, then the magic tables for rooks and bishops, and last the other
 * attack sets, lines and between-sets. A slow ray walk supplies the reference attacks with which
 * the magic search fills the sliding tables.
 */
#include "attack_tables.h"

#include <algorithm>

namespace Velkor {

std::uint8_t SquareDistance[SQUARE_NB][SQUARE_NB];

Bitboard SquareBB[SQUARE_NB];
Bitboard LineBB[SQUARE_NB][SQUARE_NB];
Bitboard BetweenBB[SQUARE_NB][SQUARE_NB];
Bitboard PseudoAttacks[PIECE_TYPE_NB][SQUARE_NB];
Bitboard PawnAttacks[COLOR_NB][SQUARE_NB];

Magic RookMagics[SQUARE_NB];
Magic BishopMagics[SQUARE_NB];
Bitboard RookTable[0x19000];
Bitboard BishopTable[0x1480];

namespace {

// The square reached by one step, or SQ_NONE when the step leaves the board or wraps around a file edge.
Square safe_destination(Square s, int step) {
    const int to = int(s) + step;
    if (to < 0 || to > 63) return SQ_NONE;
    // The limit of 2 admits king and knight steps and rejects wraps: h1 plus 1 is index 8, a2,
    // which lies 7 files away.
    return distance(s, Square(to)) <= 2 ? Square(to) : SQ_NONE;
}

// Reference ray computation used only while building the tables.
Bitboard sliding_attack(PieceType pt, Square sq, Bitboard occupied) {
    constexpr Direction RookDirections[4] = {NORTH, SOUTH, EAST, WEST};
    constexpr Direction BishopDirections[4] = {NORTH_EAST, SOUTH_EAST, SOUTH_WEST, NORTH_WEST};

    Bitboard attacks = 0;
    const auto& directions = pt == ROOK ? RookDirections : BishopDirections;
    for (Direction d : directions) {
        Square s = sq;
        Square next;
        // The test looks at the square being left, so a blocker joins the set before the ray
        // stops. sq itself must not be in occupied, or every ray would be empty.
        while ((next = safe_destination(s, d)) != SQ_NONE && !(occupied & s)) {
            attacks |= next;
            s = next;
        }
    }
    return attacks;
}

void init_magics(PieceType pt, Bitboard table[], Magic magics[]) {
    constexpr int Seeds[RANK_NB] = {728, 10316, 55013, 32803, 12281, 15100, 16645, 255};

    // Heap-free scratch space: the largest rook mask has 12 bits.
    static Bitboard occupancy[4096], reference[4096];
    int epoch[4096] = {};
    int cnt = 0;
    int size = 0;

    for (Square s = SQ_A1; s <= SQ_H8; ++s) {
        // A blocker on the far edge changes nothing, as the ray ends there anyway. A rook on a1
        // keeps b1-g1 and a2-a7: 12 bits, 4096 subsets and a shift of 52.
        const Bitboard edges = ((Rank1BB | Rank8BB) & ~rank_bb(s)) | ((FileABB | FileHBB) & ~file_bb(s));

        Magic& m = magics[s];
        m.mask = sliding_attack(pt, s, 0) & ~edges;
        m.shift = unsigned(64 - popcount(m.mask));
        // size still holds the previous square's subset count here, so the slices lie end to end;
        // resetting it earlier would make them overlap.
        m.attacks = s == SQ_A1 ? table : magics[s - 1].attacks + size;

        Bitboard b = 0;
        size = 0;
        do {
            occupancy[size] = b;
            reference[size] = sliding_attack(pt, s, b);
            size++;
            // Steps through every subset of the mask and ends back at 0: a mask of 5 gives 0, 1,
            // 4, 5, 0.
            b = (b - m.mask) & m.mask;
        } while (b);

        PRNG rng{std::uint64_t(Seeds[rank_of(s)])};

        for (int i = 0; i < size;) {
            for (m.magic = 0; popcount((m.magic * m.mask) >> 56) < 6;) m.magic = rng.sparse_rand<Bitboard>();

            // A new cnt makes entries of failed tries count as empty without clearing the table.
            // Two occupancies may share a slot if their attacks are equal; otherwise another
            // candidate is drawn.
            for (++cnt, i = 0; i < size; ++i) {
                const unsigned idx = m.index(occupancy[i]);
                if (epoch[idx] < cnt) {
                    epoch[idx] = cnt;
                    m.attacks[idx] = reference[i];
                } else if (m.attacks[idx] != reference[i])
                    break;
            }
        }
    }
}

} // namespace

std::string Bitboards::pretty(Bitboard b) {
    std::string s = "+---+---+---+---+---+---+---+---+\n";
    for (Rank r = RANK_8; r >= RANK_1; --r) {
        for (File f = FILE_A; f <= FILE_H; ++f) s += (b & make_square(f, r)) ? "| X " : "|   ";
        s += "| " + std::to_string(1 + r) + "\n+---+---+---+---+---+---+---+---+\n";
    }
    s += "  a   b   c   d   e   f   g   h\n";
    return s;
}

void Bitboards::init() {
    for (Square s = SQ_A1; s <= SQ_H8; ++s) SquareBB[s] = Bitboard(1) << s;

    for (Square s1 = SQ_A1; s1 <= SQ_H8; ++s1)
        for (Square s2 = SQ_A1; s2 <= SQ_H8; ++s2)
            SquareDistance[s1][s2] = std::uint8_t(std::max(distance<File>(s1, s2), distance<Rank>(s1, s2)));

    init_magics(ROOK, RookTable, RookMagics);
    init_magics(BISHOP, BishopTable, BishopMagics);

    for (Square s1 = SQ_A1; s1 <= SQ_H8; ++s1) {
        PawnAttacks[WHITE][s1] = pawn_attacks_bb<WHITE>(square_bb(s1));
        PawnAttacks[BLACK][s1] = pawn_attacks_bb<BLACK>(square_bb(s1));

        for (int step : {-9, -8, -7, -1, 1, 7, 8, 9})
            if (Square to = safe_destination(s1, step); to != SQ_NONE) PseudoAttacks[KING][s1] |= to;

        for (int step : {-17, -15, -10, -6, 6, 10, 15, 17})
            if (Square to = safe_destination(s1, step); to != SQ_NONE) PseudoAttacks[KNIGHT][s1] |= to;

        PseudoAttacks[BISHOP][s1] = attacks_bb<BISHOP>(s1, 0);
        PseudoAttacks[ROOK][s1] = attacks_bb<ROOK>(s1, 0);
        PseudoAttacks[QUEEN][s1] = PseudoAttacks[BISHOP][s1] | PseudoAttacks[ROOK][s1];

        for (PieceType pt : {BISHOP, ROOK})
            for (Square s2 = SQ_A1; s2 <= SQ_H8; ++s2)
                if (PseudoAttacks[pt][s1] & s2) {
                    // For a1 and d1, LineBB becomes the whole first rank and BetweenBB gets b1 and
                    // c1.
                    LineBB[s1][s2] = (attacks_bb(pt, s1, 0) & attacks_bb(pt, s2, 0)) | s1 | s2;
                    BetweenBB[s1][s2] = attacks_bb(pt, s1, square_bb(s2)) & attacks_bb(pt, s2, square_bb(s1));
                }

        for (Square s2 = SQ_A1; s2 <= SQ_H8; ++s2) BetweenBB[s1][s2] |= s2;
    }
}

} // namespace Velkor
