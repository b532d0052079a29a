#pragma once

#include "hash_table.h"
#include "types.h"

namespace Velkor {

class Position;

namespace Pawns {

// Everything derived from the pawns alone, plus the cached king shelter per colour.
struct Entry {
    // Shelter and storm score of colour Us; recomputed only when Us's king square or castling
    // rights differ from the ones cached.
    template<Color Us>
    Score king_safety(const Position& pos);
    // Computes, caches and returns the shelter of Us (king square, castling bits and score).
    template<Color Us>
    Score do_king_safety(const Position& pos);
    // Shelter and storm score of Us with its king on ksq (no cache, no king-pawn distance).
    template<Color Us>
    Score evaluate_shelter(const Position& pos, Square ksq) const;

    std::uint64_t key;
    Score scores[COLOR_NB]; // structure score, each from its own colour's point of view
    Bitboard passers[COLOR_NB];
    Bitboard pawnAttackMap[COLOR_NB];
    Bitboard attackSpan[COLOR_NB];
    Square shelterKingSquare[COLOR_NB]; // SQ_NONE after a refill
    Score shelterScore[COLOR_NB];
    int shelterCastling[COLOR_NB];
    int blockedPawnCount;
};

using Table = HashTable<Entry, 131072>;

// The entry of the position's pawn key in the given table (never null); the evaluation passes
// the table of the position's thread, or its own for a threadless position.
Entry* probe(const Position& pos, Table& table);

} // namespace Pawns

} // namespace Velkor
