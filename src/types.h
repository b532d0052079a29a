/*
 * Defines the integer encodings for squares, pieces, moves, values and scores, with the small
 * constexpr helpers that pack and unpack them. The numbering is chosen so that conversions are
 * shifts, masks and XORs, which means that changing an enumerator's value breaks the helpers that
 * rely on its bits. The helpers do not check ranges, so callers pass valid squares, pieces and
 * moves and test with is_ok where a value may be off the board or no real move. Two plain
 * containers for scored moves and short lists close the header.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Velkor {

using Bitboard = std::uint64_t;
using Key = std::uint64_t;
using Depth = int;
using Value = int;
using Score = int;

constexpr int MAX_MOVES = 256;
constexpr int MAX_PLY = 246;

enum Color : int {
    WHITE = 0,
    BLACK = 1,
    COLOR_NB = 2
};

enum PieceType : int {
    NO_PIECE_TYPE = 0,
    PAWN = 1,
    KNIGHT = 2,
    BISHOP = 3,
    ROOK = 4,
    QUEEN = 5,
    KING = 6,
    // Shares the value 0 with NO_PIECE_TYPE, so an array indexed by piece type can use slot 0 for
    // the union of all types.
    ALL_PIECES = 0,
    PIECE_TYPE_NB = 8
};

enum Piece : int {
    NO_PIECE = 0,
    W_PAWN = 1,
    W_KNIGHT,
    W_BISHOP,
    W_ROOK,
    W_QUEEN,
    W_KING,
    // Starts at 9 so that bit 3 holds the colour and the low three bits the type: B_KNIGHT is 8 +
    // 2 = 10. Codes 7 and 8 stay unused.
    B_PAWN = 9,
    B_KNIGHT,
    B_BISHOP,
    B_ROOK,
    B_QUEEN,
    B_KING,
    PIECE_NB = 16
};

// Numbered rank by rank from a1 = 0, so a square is rank * 8 + file, which file_of and rank_of
// rely on.
enum Square : int {
    SQ_A1,
    SQ_B1,
    SQ_C1,
    SQ_D1,
    SQ_E1,
    SQ_F1,
    SQ_G1,
    SQ_H1,
    SQ_A2,
    SQ_B2,
    SQ_C2,
    SQ_D2,
    SQ_E2,
    SQ_F2,
    SQ_G2,
    SQ_H2,
    SQ_A3,
    SQ_B3,
    SQ_C3,
    SQ_D3,
    SQ_E3,
    SQ_F3,
    SQ_G3,
    SQ_H3,
    SQ_A4,
    SQ_B4,
    SQ_C4,
    SQ_D4,
    SQ_E4,
    SQ_F4,
    SQ_G4,
    SQ_H4,
    SQ_A5,
    SQ_B5,
    SQ_C5,
    SQ_D5,
    SQ_E5,
    SQ_F5,
    SQ_G5,
    SQ_H5,
    SQ_A6,
    SQ_B6,
    SQ_C6,
    SQ_D6,
    SQ_E6,
    SQ_F6,
    SQ_G6,
    SQ_H6,
    SQ_A7,
    SQ_B7,
    SQ_C7,
    SQ_D7,
    SQ_E7,
    SQ_F7,
    SQ_G7,
    SQ_H7,
    SQ_A8,
    SQ_B8,
    SQ_C8,
    SQ_D8,
    SQ_E8,
    SQ_F8,
    SQ_G8,
    SQ_H8,
    // One past the last square, so is_ok rejects it, and an array of SQUARE_NB elements has no
    // slot for it.
    SQ_NONE = 64,
    SQUARE_ZERO = 0,
    SQUARE_NB = 64
};

enum File : int {
    FILE_A,
    FILE_B,
    FILE_C,
    FILE_D,
    FILE_E,
    FILE_F,
    FILE_G,
    FILE_H,
    FILE_NB
};
enum Rank : int {
    RANK_1,
    RANK_2,
    RANK_3,
    RANK_4,
    RANK_5,
    RANK_6,
    RANK_7,
    RANK_8,
    RANK_NB
};

// Offsets between square numbers. Adding one does not detect the board edge: SQ_H1 + EAST is
// SQ_A2.
enum Direction : int {
    NORTH = 8,
    EAST = 1,
    SOUTH = -NORTH,
    WEST = -EAST,
    NORTH_EAST = NORTH + EAST,
    SOUTH_EAST = SOUTH + EAST,
    SOUTH_WEST = SOUTH + WEST,
    NORTH_WEST = NORTH + WEST
};

// One bit per right, so any combination fits in 0 to 15 and can index an array of
// CASTLING_RIGHT_NB elements.
enum CastlingRights : int {
    NO_CASTLING = 0,
    WHITE_OO = 1,
    WHITE_OOO = 2,
    BLACK_OO = 4,
    BLACK_OOO = 8,
    KING_SIDE = WHITE_OO | BLACK_OO,
    QUEEN_SIDE = WHITE_OOO | BLACK_OOO,
    WHITE_CASTLING = WHITE_OO | WHITE_OOO,
    BLACK_CASTLING = BLACK_OO | BLACK_OOO,
    ANY_CASTLING = WHITE_CASTLING | BLACK_CASTLING,
    CASTLING_RIGHT_NB = 16
};

enum Bound : int {
    BOUND_NONE = 0,
    BOUND_UPPER = 1,
    BOUND_LOWER = 2,
    // Equals BOUND_UPPER | BOUND_LOWER, so a bit test for either bound also accepts an exact
    // value.
    BOUND_EXACT = 3
};

enum Phase : int {
    PHASE_ENDGAME = 0,
    PHASE_MIDGAME = 128,
    MG = 0,
    EG = 1,
    // Counts the two indices MG and EG, not the phase range 0 to 128.
    PHASE_NB = 2
};

enum ScaleFactor : int {
    SCALE_FACTOR_DRAW = 0,
    SCALE_FACTOR_NORMAL = 64,
    SCALE_FACTOR_MAX = 128,
    SCALE_FACTOR_NONE = 255
};

// Values already sit in bits 14-15, so they are added to a move without shifting.
enum MoveType : int {
    NORMAL = 0,
    PROMOTION = 1 << 14,
    EN_PASSANT = 2 << 14,
    CASTLING = 3 << 14
};

// Bits 0-5 destination, 6-11 origin, 12-13 promotion type - KNIGHT, 14-15 MoveType.
enum Move : int {
    MOVE_NONE = 0,
    // Origin and destination are both square 1 (1 * 64 + 1), which no real move has, so
    // is_ok(Move) rejects it.
    MOVE_NULL = 65
};

constexpr Value VALUE_ZERO = 0;
constexpr Value VALUE_DRAW = 0;
constexpr Value VALUE_KNOWN_WIN = 10000;
constexpr Value VALUE_MATE = 32000;
constexpr Value VALUE_INFINITE = 32001;
constexpr Value VALUE_NONE = 32002;
// Mate scores within MAX_PLY plies lie at or above 32000 - 246 = 31754.
constexpr Value VALUE_MATE_IN_MAX_PLY = VALUE_MATE - MAX_PLY;
constexpr Value VALUE_MATED_IN_MAX_PLY = -VALUE_MATE_IN_MAX_PLY;
// The tablebase band sits directly below the mate band, from 31508 up to 31753; the ordering of
// these constants lets one comparison tell them apart.
constexpr Value VALUE_TB_WIN_IN_MAX_PLY = VALUE_MATE_IN_MAX_PLY - MAX_PLY;
constexpr Value VALUE_TB_LOSS_IN_MAX_PLY = -VALUE_TB_WIN_IN_MAX_PLY;

constexpr Value PawnValueMg = 126, PawnValueEg = 208;
constexpr Value KnightValueMg = 781, KnightValueEg = 854;
constexpr Value BishopValueMg = 825, BishopValueEg = 915;
constexpr Value RookValueMg = 1276, RookValueEg = 1380;
constexpr Value QueenValueMg = 2538, QueenValueEg = 2682;

// [MG or EG][Piece]; black pieces repeat the white values, kings and unused codes are 0.
constexpr Value PieceValue[PHASE_NB][PIECE_NB] = {
    {VALUE_ZERO, PawnValueMg, KnightValueMg, BishopValueMg, RookValueMg, QueenValueMg, VALUE_ZERO, VALUE_ZERO,
     VALUE_ZERO, PawnValueMg, KnightValueMg, BishopValueMg, RookValueMg, QueenValueMg, VALUE_ZERO,
     VALUE_ZERO},
    {VALUE_ZERO, PawnValueEg, KnightValueEg, BishopValueEg, RookValueEg, QueenValueEg, VALUE_ZERO, VALUE_ZERO,
     VALUE_ZERO, PawnValueEg, KnightValueEg, BishopValueEg, RookValueEg, QueenValueEg, VALUE_ZERO,
     VALUE_ZERO}};

constexpr Depth DEPTH_QS_CHECKS = 0;
constexpr Depth DEPTH_QS_NO_CHECKS = -1;
constexpr Depth DEPTH_QS_RECAPTURES = -5;
constexpr Depth DEPTH_NONE = -6;
// Subtracted from a depth before the table stores it in a byte. DEPTH_NONE becomes -6 + 7 = 1,
// which leaves 0 to mark an empty slot.
constexpr Depth DEPTH_OFFSET = -7;

constexpr Score SCORE_ZERO = 0;

// Position style: a bit mask kept per thread, set by the search, read by the evaluation.
constexpr int STYLE_MURELAST = 1;  // defensive
constexpr int STYLE_SOLVENDRA = 2; // balanced
constexpr int STYLE_KIRUV = 4;     // attacking

// Piece characters for FEN and diagrams, indexed by Piece.
constexpr const char* PieceToChar = " PNBRQK  pnbrqk";

// ---- Arithmetic on the enumerations (restricted to the types that need it) ----

template<typename T>
concept StepEnum = std::is_same_v<T, Square> || std::is_same_v<T, File> || std::is_same_v<T, Rank> ||
    std::is_same_v<T, PieceType> || std::is_same_v<T, Piece> || std::is_same_v<T, Color> ||
    std::is_same_v<T, Direction>;

// The constraint sits in the template parameter list so that a non-enumeration argument fails
// deduction before the operator's signature is formed (some compilers reject the signature
// itself otherwise).
template<typename T, std::enable_if_t<StepEnum<T>, int> = 0>
constexpr T& operator++(T& d) {
    // Steps without a range check, so a loop over squares ends when SQ_H8 turns into 64.
    return d = T(int(d) + 1);
}
template<typename T, std::enable_if_t<StepEnum<T>, int> = 0>
constexpr T& operator--(T& d) {
    return d = T(int(d) - 1);
}
template<typename T, std::enable_if_t<StepEnum<T>, int> = 0>
constexpr T operator+(T d1, int d2) {
    return T(int(d1) + d2);
}
template<typename T, std::enable_if_t<StepEnum<T>, int> = 0>
constexpr T operator-(T d1, int d2) {
    return T(int(d1) - d2);
}
template<typename T, std::enable_if_t<StepEnum<T>, int> = 0>
constexpr T& operator+=(T& d1, int d2) {
    return d1 = T(int(d1) + d2);
}
template<typename T, std::enable_if_t<StepEnum<T>, int> = 0>
constexpr T& operator-=(T& d1, int d2) {
    return d1 = T(int(d1) - d2);
}

// An exact match for two directions, so overload resolution prefers it to the template that takes
// an int.
constexpr Direction operator+(Direction d1, Direction d2) { return Direction(int(d1) + int(d2)); }
constexpr Direction operator*(int i, Direction d) { return Direction(i * int(d)); }

constexpr Square operator+(Square s, Direction d) { return Square(int(s) + int(d)); }
constexpr Square operator-(Square s, Direction d) { return Square(int(s) - int(d)); }
constexpr Square& operator+=(Square& s, Direction d) { return s = s + d; }
constexpr Square& operator-=(Square& s, Direction d) { return s = s - d; }

constexpr Color operator~(Color c) { return Color(c ^ BLACK); }

constexpr CastlingRights operator|(CastlingRights a, CastlingRights b) {
    return CastlingRights(int(a) | int(b));
}
// Keeps the rights in cr that belong to c: BLACK & KING_SIDE is 12 & 5 = 4, which is BLACK_OO.
constexpr CastlingRights operator&(Color c, CastlingRights cr) {
    return CastlingRights((c == WHITE ? WHITE_CASTLING : BLACK_CASTLING) & cr);
}

// ---- Values and scores ----

constexpr Value mate_in(int ply) { return VALUE_MATE - ply; }
constexpr Value mated_in(int ply) { return ply - VALUE_MATE; }

// (eg << 16) + mg, by addition so a negative mg borrows from the upper half.
constexpr Score make_score(int mg, int eg) { return int((unsigned int)eg << 16) + mg; }

// Adding 0x8000 first undoes the borrow of a negative mg. make_score(-5, 10) is 655355, whose
// upper half alone would read 9; with the addition it reads 10.
constexpr Value eg_value(Score s) {
    union {
        std::uint16_t u;
        std::int16_t s;
    } eg = {std::uint16_t(unsigned(s + 0x8000) >> 16)};
    return Value(eg.s);
}

// Reads the low 16 bits as a signed number, so mg must fit in 16 bits: 655355 has the low half
// 0xFFFB, which is -5.
constexpr Value mg_value(Score s) {
    union {
        std::uint16_t u;
        std::int16_t s;
    } mg = {std::uint16_t(unsigned(s))};
    return Value(mg.s);
}

// ---- Squares, pieces ----

constexpr Square make_square(File f, Rank r) { return Square((r << 3) + f); }
constexpr File file_of(Square s) { return File(s & 7); }
constexpr Rank rank_of(Square s) { return Rank(s >> 3); }
constexpr bool is_ok(Square s) { return s >= SQ_A1 && s <= SQ_H8; }

// XOR with 56 inverts the three rank bits and leaves the file, so applying it twice restores the
// square.
constexpr Square flip_rank(Square s) { return Square(s ^ SQ_A8); }
constexpr Square flip_file(Square s) { return Square(s ^ SQ_H1); }

// The mask is 0 for White and 56 for Black: for Black, SQ_E2 (12) becomes SQ_E7 (52).
constexpr Square relative_square(Color c, Square s) { return Square(s ^ (c * 56)); }
constexpr Rank relative_rank(Color c, Rank r) { return Rank(r ^ (c * 7)); }
constexpr Rank relative_rank(Color c, Square s) { return relative_rank(c, rank_of(s)); }

constexpr Direction pawn_push(Color c) { return c == WHITE ? NORTH : SOUTH; }

constexpr Piece make_piece(Color c, PieceType pt) { return Piece((c << 3) + pt); }
constexpr PieceType type_of(Piece pc) { return PieceType(pc & 7); }
// NO_PIECE yields WHITE, so test for an empty square before trusting the colour.
constexpr Color color_of(Piece pc) { return Color(pc >> 3); }
// The same piece type of the other colour.
constexpr Piece operator~(Piece pc) { return Piece(pc ^ 8); }

// Each square plus its rank has the parity of file + rank, so an odd total means different shades:
// SQ_A1 and SQ_B1 give 0 + 1 = 1.
constexpr bool opposite_colors(Square s1, Square s2) {
    return ((s1 + rank_of(s1) + s2 + rank_of(s2)) & 1) != 0;
}

// ---- Moves ----

constexpr Square from_sq(Move m) { return Square((m >> 6) & 0x3F); }
constexpr Square to_sq(Move m) { return Square(m & 0x3F); }
// Yields 0 to 4095 from the two squares alone, so the four promotions of one pawn step share an
// index.
constexpr int from_to(Move m) { return m & 0xFFF; }
constexpr MoveType type_of(Move m) { return MoveType(m & (3 << 14)); }
// Meaningful only for PROMOTION moves; others built with the default piece type read as KNIGHT.
constexpr PieceType promotion_type(Move m) { return PieceType(((m >> 12) & 3) + KNIGHT); }

// Leaves the upper bits 0, which is NORMAL: SQ_E2 to SQ_E4 is 12 * 64 + 28 = 796.
constexpr Move make_move(Square from, Square to) { return Move((from << 6) + to); }

// The default KNIGHT contributes 0, so castling and en passant leave bits 12-13 clear. A queen
// promotion from SQ_E7 to SQ_E8 is 16384 + 12288 + 3328 + 60 = 32060.
template<MoveType T>
constexpr Move make(Square from, Square to, PieceType pt = KNIGHT) {
    return Move(T + ((pt - KNIGHT) << 12) + (from << 6) + to);
}

// False for MOVE_NONE and MOVE_NULL, which have origin equal to destination.
constexpr bool is_ok(Move m) { return from_sq(m) != to_sq(m); }

// A move with its ordering score; sorts by the score, converts to the move.
struct ExtMove {
    Move move;
    int value;

    operator Move() const { return move; }
    // Replaces only the move; value keeps its old content until it is set separately.
    void operator=(Move m) { move = m; }
    // Forbids accidental conversion to a different scalar through Move.
    operator float() const = delete;
};

// Compares scores alone, so two different moves with equal scores count as equivalent when
// sorting.
inline bool operator<(const ExtMove& f, const ExtMove& s) { return f.value < s.value; }

// Fixed-capacity list without bounds checks; callers stay within MaxSize.
template<typename T, std::size_t MaxSize>
class ValueList {
public:
    std::size_t size() const { return size_; }
    void push_back(const T& value) { values_[size_++] = value; }
    const T& operator[](std::size_t index) const { return values_[index]; }
    T& operator[](std::size_t index) { return values_[index]; }
    const T* begin() const { return values_; }
    // Follows size_, not MaxSize, so a range-for visits just the pushed elements.
    const T* end() const { return values_ + size_; }
    T* begin() { return values_; }
    T* end() { return values_ + size_; }

private:
    // Not initialized for plain types, so elements from size_ onwards must not be read before they
    // are written.
    T values_[MaxSize];
    std::size_t size_ = 0;
};

} // namespace Velkor
