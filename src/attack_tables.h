#pragma once

#include <cstdint>
#include <string>

#include "types.h"

namespace Velkor {

namespace Bitboards {
// Fills every table below; runs once at start-up before anything reads them.
void init();
// An 8x8 text diagram of the set, rank 8 first (for debugging output).
std::string pretty(Bitboard b);
} // namespace Bitboards

constexpr Bitboard AllSquares = ~Bitboard(0);
constexpr Bitboard DarkSquares = 0xAA55AA55AA55AA55ULL;

constexpr Bitboard FileABB = 0x0101010101010101ULL;
constexpr Bitboard FileBBB = FileABB << 1;
constexpr Bitboard FileCBB = FileABB << 2;
constexpr Bitboard FileDBB = FileABB << 3;
constexpr Bitboard FileEBB = FileABB << 4;
constexpr Bitboard FileFBB = FileABB << 5;
constexpr Bitboard FileGBB = FileABB << 6;
constexpr Bitboard FileHBB = FileABB << 7;

constexpr Bitboard Rank1BB = 0xFF;
constexpr Bitboard Rank2BB = Rank1BB << (8 * 1);
constexpr Bitboard Rank3BB = Rank1BB << (8 * 2);
constexpr Bitboard Rank4BB = Rank1BB << (8 * 3);
constexpr Bitboard Rank5BB = Rank1BB << (8 * 4);
constexpr Bitboard Rank6BB = Rank1BB << (8 * 5);
constexpr Bitboard Rank7BB = Rank1BB << (8 * 6);
constexpr Bitboard Rank8BB = Rank1BB << (8 * 7);

constexpr Bitboard QueenSide = FileABB | FileBBB | FileCBB | FileDBB;
constexpr Bitboard CenterFiles = FileCBB | FileDBB | FileEBB | FileFBB;
constexpr Bitboard KingSide = FileEBB | FileFBB | FileGBB | FileHBB;
constexpr Bitboard Center = (FileDBB | FileEBB) & (Rank4BB | Rank5BB);

extern std::uint8_t SquareDistance[SQUARE_NB][SQUARE_NB];

extern Bitboard SquareBB[SQUARE_NB];
extern Bitboard BetweenBB[SQUARE_NB][SQUARE_NB];
extern Bitboard LineBB[SQUARE_NB][SQUARE_NB];
extern Bitboard PseudoAttacks[PIECE_TYPE_NB][SQUARE_NB];
extern Bitboard PawnAttacks[COLOR_NB][SQUARE_NB];

// Magic-multiplication lookup record of one slider on one square.
struct Magic {
    Bitboard mask;
    Bitboard magic;
    Bitboard* attacks;
    unsigned shift;

    unsigned index(Bitboard occupied) const { return unsigned(((occupied & mask) * magic) >> shift); }
};

extern Magic RookMagics[SQUARE_NB];
extern Magic BishopMagics[SQUARE_NB];
extern Bitboard RookTable[0x19000];  // 102400 entries
extern Bitboard BishopTable[0x1480]; // 5248 entries

// xorshift64* generator; the seed must not be 0.
class PRNG {
    std::uint64_t s;

    std::uint64_t rand64() {
        s ^= s >> 12, s ^= s << 25, s ^= s >> 27;
        return s * 2685821657736338717ULL;
    }

public:
    explicit PRNG(std::uint64_t seed) : s(seed) {}

    template<typename T>
    T rand() {
        return T(rand64());
    }

    // Roughly one bit in eight set: the AND of three draws.
    template<typename T>
    T sparse_rand() {
        return T(rand64() & rand64() & rand64());
    }
};

inline Bitboard square_bb(Square s) { return SquareBB[s]; }

inline Bitboard operator&(Bitboard b, Square s) { return b & square_bb(s); }
inline Bitboard operator|(Bitboard b, Square s) { return b | square_bb(s); }
inline Bitboard operator^(Bitboard b, Square s) { return b ^ square_bb(s); }
inline Bitboard& operator|=(Bitboard& b, Square s) { return b |= square_bb(s); }
inline Bitboard& operator^=(Bitboard& b, Square s) { return b ^= square_bb(s); }
inline Bitboard operator&(Square s, Bitboard b) { return b & s; }
inline Bitboard operator|(Square s, Bitboard b) { return b | s; }
inline Bitboard operator^(Square s, Bitboard b) { return b ^ s; }
inline Bitboard operator|(Square s1, Square s2) { return square_bb(s1) | s2; }

constexpr bool more_than_one(Bitboard b) { return b & (b - 1); }

constexpr Bitboard rank_bb(Rank r) { return Rank1BB << (8 * r); }
constexpr Bitboard rank_bb(Square s) { return rank_bb(rank_of(s)); }
constexpr Bitboard file_bb(File f) { return FileABB << f; }
constexpr Bitboard file_bb(Square s) { return file_bb(file_of(s)); }

// Shifts the set one step (or two for NORTH+NORTH / SOUTH+SOUTH) without wrapping across the a/h files.
template<Direction D>
constexpr Bitboard shift(Bitboard b) {
    return D == NORTH           ? b << 8
           : D == SOUTH         ? b >> 8
           : D == NORTH + NORTH ? b << 16
           : D == SOUTH + SOUTH ? b >> 16
           : D == EAST          ? (b & ~FileHBB) << 1
           : D == WEST          ? (b & ~FileABB) >> 1
           : D == NORTH_EAST    ? (b & ~FileHBB) << 9
           : D == NORTH_WEST    ? (b & ~FileABB) << 7
           : D == SOUTH_EAST    ? (b & ~FileHBB) >> 7
           : D == SOUTH_WEST    ? (b & ~FileABB) >> 9
                                : 0;
}

// Squares attacked by a set of pawns of colour C.
template<Color C>
constexpr Bitboard pawn_attacks_bb(Bitboard b) {
    return C == WHITE ? shift<NORTH_WEST>(b) | shift<NORTH_EAST>(b)
                      : shift<SOUTH_WEST>(b) | shift<SOUTH_EAST>(b);
}

inline Bitboard pawn_attacks_bb(Color c, Bitboard b) {
    return c == WHITE ? pawn_attacks_bb<WHITE>(b) : pawn_attacks_bb<BLACK>(b);
}

inline Bitboard pawn_attacks_bb(Color c, Square s) { return PawnAttacks[c][s]; }

// Squares attacked twice by a set of pawns of colour C.
template<Color C>
constexpr Bitboard pawn_double_attacks_bb(Bitboard b) {
    return C == WHITE ? shift<NORTH_WEST>(b) & shift<NORTH_EAST>(b)
                      : shift<SOUTH_WEST>(b) & shift<SOUTH_EAST>(b);
}

constexpr Bitboard adjacent_files_bb(Square s) { return shift<EAST>(file_bb(s)) | shift<WEST>(file_bb(s)); }

inline Bitboard line_bb(Square s1, Square s2) { return LineBB[s1][s2]; }

// Squares strictly between two aligned squares plus s2; s2 alone when not aligned.
inline Bitboard between_bb(Square s1, Square s2) { return BetweenBB[s1][s2]; }

// All ranks strictly in front of the square from c's point of view.
constexpr Bitboard forward_ranks_bb(Color c, Square s) {
    return c == WHITE ? ~Rank1BB << 8 * relative_rank(WHITE, s) : ~Rank8BB >> 8 * relative_rank(BLACK, s);
}

constexpr Bitboard forward_file_bb(Color c, Square s) { return forward_ranks_bb(c, s) & file_bb(s); }

constexpr Bitboard pawn_attack_span(Color c, Square s) {
    return forward_ranks_bb(c, s) & adjacent_files_bb(s);
}

constexpr Bitboard passed_pawn_span(Color c, Square s) {
    return pawn_attack_span(c, s) | forward_file_bb(c, s);
}

inline bool aligned(Square s1, Square s2, Square s3) { return line_bb(s1, s2) & s3; }

inline int distance(Square x, Square y) { return SquareDistance[x][y]; }

template<typename T>
inline int distance(Square x, Square y);
template<>
inline int distance<File>(Square x, Square y) {
    int d = file_of(x) - file_of(y);
    return d < 0 ? -d : d;
}
template<>
inline int distance<Rank>(Square x, Square y) {
    int d = rank_of(x) - rank_of(y);
    return d < 0 ? -d : d;
}
template<>
inline int distance<Square>(Square x, Square y) {
    return SquareDistance[x][y];
}

inline int edge_distance(File f) { return f < FILE_H - f ? int(f) : int(FILE_H - f); }
inline int edge_distance(Rank r) { return r < RANK_8 - r ? int(r) : int(RANK_8 - r); }

// Empty-board attacks of a knight, bishop, rook, queen or king.
template<PieceType Pt>
inline Bitboard attacks_bb(Square s) {
    static_assert(Pt != PAWN);
    return PseudoAttacks[Pt][s];
}

// Attacks with the given occupancy; a slider ray ends on the first occupied square, included.
template<PieceType Pt>
inline Bitboard attacks_bb(Square s, Bitboard occupied) {
    static_assert(Pt != PAWN);
    switch (Pt) {
        case BISHOP: return BishopMagics[s].attacks[BishopMagics[s].index(occupied)];
        case ROOK: return RookMagics[s].attacks[RookMagics[s].index(occupied)];
        case QUEEN: return attacks_bb<BISHOP>(s, occupied) | attacks_bb<ROOK>(s, occupied);
        default: return PseudoAttacks[Pt][s];
    }
}

// Run-time typed form of attacks_bb<Pt>(s, occupied); pt must not be a pawn.
inline Bitboard attacks_bb(PieceType pt, Square s, Bitboard occupied) {
    switch (pt) {
        case BISHOP: return attacks_bb<BISHOP>(s, occupied);
        case ROOK: return attacks_bb<ROOK>(s, occupied);
        case QUEEN: return attacks_bb<BISHOP>(s, occupied) | attacks_bb<ROOK>(s, occupied);
        default: return PseudoAttacks[pt][s];
    }
}

inline int popcount(Bitboard b) { return __builtin_popcountll(b); }

// Lowest / highest set square; b must not be empty.
inline Square lsb(Bitboard b) { return Square(__builtin_ctzll(b)); }
inline Square msb(Bitboard b) { return Square(63 ^ __builtin_clzll(b)); }

// Returns the lowest set square and clears it; b must not be empty.
inline Square pop_lsb(Bitboard& b) {
    const Square s = lsb(b);
    b &= b - 1;
    return s;
}

// The most advanced square of the set from c's point of view; b must not be empty.
inline Square frontmost_sq(Color c, Bitboard b) { return c == WHITE ? msb(b) : lsb(b); }

} // namespace Velkor
