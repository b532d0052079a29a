// Positions of a tablebase's material for the tests that probe the shared tables: a FEN from
// pieces on squares, and random legal placements of a table code.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "position.h"

namespace QuorvexTest {

// FEN of a position given as pieces on squares, no castling, no en passant.
inline std::string fen_of(const std::vector<std::pair<Velkor::Piece, Velkor::Square>>& pieces,
                          Velkor::Color stm) {
    Velkor::Piece board[Velkor::SQUARE_NB] = {};
    for (auto [pc, s] : pieces) board[s] = pc;
    std::string fen;
    for (int r = Velkor::RANK_8; r >= Velkor::RANK_1; --r) {
        int empty = 0;
        for (int f = Velkor::FILE_A; f <= Velkor::FILE_H; ++f) {
            const Velkor::Piece pc = board[Velkor::make_square(Velkor::File(f), Velkor::Rank(r))];
            if (pc == Velkor::NO_PIECE) {
                ++empty;
                continue;
            }
            if (empty) fen += char('0' + empty);
            empty = 0;
            fen += Velkor::PieceToChar[pc];
        }
        if (empty) fen += char('0' + empty);
        if (r > Velkor::RANK_1) fen += '/';
    }
    return fen + (stm == Velkor::WHITE ? " w - - 0 1" : " b - - 0 1");
}

// xorshift64*, seeded by the caller.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s >> 12, s ^= s << 25, s ^= s >> 27;
        return s * 2685821657736338717ULL;
    }
    int below(int n) { return int(next() % std::uint64_t(n)); }
};

// A random legal position of a table code ("KRPvKR"), with either colour holding the first side and
// either side to move; no castling, no en passant, counters 0.
inline std::string random_position(const std::string& code, Rng& rng) {
    const std::size_t v = code.find('v');
    const bool swap = rng.below(2);
    while (true) {
        std::vector<std::pair<Velkor::Piece, Velkor::Square>> pieces;
        Velkor::Bitboard used = 0;
        for (std::size_t i = 0; i < code.size(); ++i) {
            if (i == v) continue;
            const Velkor::Color c = Velkor::Color((i > v) ^ swap);
            const Velkor::PieceType pt = Velkor::PieceType(std::string(" PNBRQK").find(code[i]));
            Velkor::Square s;
            do s = Velkor::Square(rng.below(64));
            while (used & s);
            used |= s;
            pieces.emplace_back(Velkor::make_piece(c, pt), s);
        }
        const std::string fen = fen_of(pieces, Velkor::Color(rng.below(2)));
        if (Velkor::Position::is_valid_fen(fen, false, nullptr)) return fen;
    }
}

} // namespace QuorvexTest
