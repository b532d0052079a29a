/*
 * Turns training records into engine positions and back, and holds the trainer's integer
 * evaluation against the engine's. The comparison loads the network bytes into the engine once,
 * then passes each decodable record through its FEN into a position and evaluates it on both
 * sides.
 */
#include "engine_check.h"

#include <deque>
#include <sstream>

#include "evaluate_nnue.h"
#include "position.h"

namespace Velkor::Trainer {

std::string fen_of(const Training::Record& r) {
    // Indexed by piece code: 1 to 6 are White's pieces, 9 to 14 Black's. The mask keeps the index
    // within the 16 characters, counting the closing zero.
    constexpr const char* PieceChars = " PNBRQK  pnbrqk";
    char board[64] = {};
    Training::for_each_piece(r, [&](int sq, int pc) { board[sq] = PieceChars[pc & 15]; });
    std::string fen;
    for (int rank = 7; rank >= 0; --rank) {
        int empty = 0;
        for (int file = 0; file < 8; ++file) {
            const char c = board[8 * rank + file];
            if (!c || c == ' ') {
                ++empty;
                continue;
            }
            // A run of empty squares is written before the piece that ends it: a king on a1 and a
            // rook on d1 give K2R4.
            if (empty) fen += char('0' + empty), empty = 0;
            fen += c;
        }
        if (empty) fen += char('0' + empty);
        if (rank) fen += '/';
    }
    fen += r.stm ? " b - - " : " w - - ";
    fen += std::to_string(r.rule50) + " 1";
    return fen;
}

Training::Record record_of(const Position& pos) {
    Training::Record r{};
    int n = 0;
    for (int sq = 0; sq < 64; ++sq)
        if (const Piece pc = pos.piece_on(Square(sq)); pc != NO_PIECE) {
            r.occupied |= 1ULL << sq;
            Training::set_piece_at_index(r, n++, int(pc));
        }
    r.stm = std::uint8_t(pos.side_to_move());
    r.rule50 = std::uint8_t(pos.rule50_count());
    return r;
}

EngineCheck compare_with_engine(const std::string& name, const std::string& fileBytes, const QuantisedNet& q,
                                const std::vector<Training::Record>& records) {
    EngineCheck result;
    std::istringstream in(fileBytes);
    if (!Eval::NNUE::load_eval(name, in)) return result;
    Sample s;
    for (const Training::Record& r : records) {
        // A record that does not decode is left out of both counts, so compared can be smaller
        // than the number of records.
        if (!decode(r, s)) continue;
        std::deque<StateInfo> states(1);
        Position pos;
        const std::string fen = fen_of(r);
        pos.set(fen, false, &states.back(), nullptr);
        const int engine = Eval::NNUE::evaluate(pos, true), ours = evaluate_quantised(q, s, true);
        ++result.compared;
        if (engine == ours)
            ++result.equal;
        else if (result.firstMismatch.empty())
            result.firstMismatch =
                fen + ": engine " + std::to_string(engine) + ", trainer " + std::to_string(ours);
    }
    return result;
}

} // namespace Velkor::Trainer
