#pragma once

// One training position in 32 bytes, as the data generator writes it and the trainer reads
// it. Files are plain concatenations of records, so shards and runs can be joined with cat.

#include <cstdint>
#include <cstring>
#include <string>

namespace Velkor {
class Position;
}

namespace Velkor::Training {

struct Record {
    std::uint64_t occupied;  // bit s set: a piece stands on square s (a1 = 0 ... h8 = 63)
    std::uint8_t pieces[16]; // piece codes of the occupied squares in ascending square order,
                             // two per byte, the first in the low nibble
    std::int16_t score;      // search score for the side to move, internal units (208 per pawn)
    std::uint16_t ply;       // game ply of the position
    std::int8_t result;      // game result for the side to move: 1 win, 0 draw, -1 loss
    std::uint8_t stm;        // side to move: 0 White, 1 Black
    std::uint8_t rule50;     // fifty-move counter
    std::uint8_t reserved;
};
static_assert(sizeof(Record) == 32);

// Piece codes are the engine's: 1..6 white pawn..king, 9..14 black pawn..king.
inline int piece_at_index(const Record& r, int i) { return (r.pieces[i / 2] >> (4 * (i & 1))) & 0xF; }

inline void set_piece_at_index(Record& r, int i, int pc) {
    r.pieces[i / 2] = std::uint8_t((r.pieces[i / 2] & ~(0xF << (4 * (i & 1)))) | (pc << (4 * (i & 1))));
}

inline int piece_count(const Record& r) { return __builtin_popcountll(r.occupied); }

// Calls f(square, piece) for every piece of the record, in square order.
template<typename F>
void for_each_piece(const Record& r, F&& f) {
    std::uint64_t b = r.occupied;
    for (int i = 0; b; ++i, b &= b - 1) f(__builtin_ctzll(b), piece_at_index(r, i));
}

// The record of a board position: its pieces, side to move and fifty-move count (capped at 255);
// score, ply and result are left zero for the caller.
Record record_of(const Position& pos);

// The record's position as FEN: no castling or en-passant rights, the record's fifty-move count.
std::string fen_of(const Record& r);

} // namespace Velkor::Training
