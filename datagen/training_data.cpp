/*
 * Packs a board position into a training record and turns a record back into FEN, both walking the
 * occupied squares in ascending order.
 */
#include "training_data.h"

#include <algorithm>

#include "position.h"

namespace Velkor::Training {

Record record_of(const Position& pos) {
    Record r{};
    r.occupied = pos.pieces();
    int i = 0;
    // Nibble i belongs to the i-th lowest set bit, the pairing for_each_piece relies on.
    for (Bitboard b = r.occupied; b; ++i) set_piece_at_index(r, i, pos.piece_on(pop_lsb(b)));
    r.stm = std::uint8_t(pos.side_to_move());
    // Uncapped, a count of 256 would wrap to 0.
    r.rule50 = std::uint8_t(std::min(pos.rule50_count(), 255));
    return r;
}

std::string fen_of(const Record& r) {
    constexpr const char* PieceChars = " PNBRQK  pnbrqk";
    char board[64] = {};
    for_each_piece(r, [&](int sq, int pc) { board[sq] = PieceChars[pc & 15]; });
    std::string fen;
    for (int rank = 7; rank >= 0; --rank) {
        int empty = 0;
        for (int file = 0; file < 8; ++file) {
            const char c = board[8 * rank + file];
            if (!c || c == ' ') {
                ++empty;
                continue;
            }
            // A lone white king on e1 gives 4K3.
            if (empty) fen += char('0' + empty), empty = 0;
            fen += c;
        }
        if (empty) fen += char('0' + empty);
        if (rank) fen += '/';
    }
    fen += r.stm ? " b - - " : " w - - ";
    // The move number is always 1; r.ply is not used.
    fen += std::to_string(r.rule50) + " 1";
    return fen;
}

} // namespace Velkor::Training
