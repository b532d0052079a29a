#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "attack_tables.h"
#include "types.h"

namespace Velkor {

class Position;

// An opening book in the Polyglot format, held whole in memory. Only the main search thread
// (at the start of a search) and the command thread (through init) use a book, never both at once.
class PolyBook {
public:
    // One book entry in native byte order (big-endian in the file, 16 bytes each).
    struct Entry {
        std::uint64_t key;
        std::uint16_t move;
        std::uint16_t weight;
        std::uint32_t learn;
    };

    // Loads the file at path. The empty text changes nothing; "<empty>" disables the book
    // silently; a file that is not a regular file, cannot be opened, read whole or held in
    // memory, holds no entry or is not sorted by key disables it with "info string Could not
    // open <path>: <reason>". Reseeds the random choice from the calendar time.
    void init(const std::string& path);
    // Loads a book from a stream as init(path) does from a file; name stands for the path in
    // the messages.
    void init(std::istream& in, const std::string& name);

    // The book move for pos, or MOVE_NONE. Counts book moves and misses of the current game;
    // the move may be illegal (corrupt entry), so callers check it against the root moves.
    // pos must own its state chain (a move is made and taken back in drawn positions).
    Move probe(Position& pos);

    // Looks up key and returns how many entries it has (0 when none); fills the lookup fields
    // below and advances the random generator by one step when the key is found.
    int find_first_key(std::uint64_t key);

    bool enabled() const { return isEnabled; }
    int size() const { return int(entries.size()); }
    const Entry& entry(int i) const { return entries[std::size_t(i)]; }

    // Results of the last successful lookup: first entry of the key, highest weight (first on
    // ties), the weighted random choice, and the sum of the key's weights.
    int first_index() const { return firstIndex; }
    int best_index() const { return bestIndex; }
    int random_index() const { return randomIndex; }
    std::int64_t weight_sum() const { return weightSum; }

    // The Polyglot key of pos: pieces, castling rights, an en-passant file only when a capture
    // there is possible, and the side to move.
    static std::uint64_t polyglot_key(const Position& pos);

    // The engine move for a Polyglot move in pos: a promotion is taken as written; any other
    // move is the legal move with the same origin and destination (so king-takes-rook castling
    // and en passant match), or MOVE_NONE.
    static Move convert_book_move(const Position& pos, std::uint16_t pm);

    // Choose the highest-weight move ("BestBookMove") rather than a weighted random one.
    bool useBestMove = true;
    // Book moves allowed per game ("BookDepth").
    int maxBookMoves = 255;
    // The generator of the weighted random choice; tests seed it to fix the choice.
    PRNG rng{1};

private:
    // Disables the book with the "Could not open" line and the reason.
    void refuse(const std::string& name, const std::string& why);
    bool check_do_search(const Position& pos);
    int get_key_data();
    bool check_draw(Move m, Position& pos);

    std::vector<Entry> entries;
    bool isEnabled = false;

    int bookMoveCount = 0;
    int missCount = 0;
    bool keepSearching = true;
    Bitboard lastPieces = 0;
    int lastPieceCount = 0;

    int firstIndex = -1, matchCount = 0, bestIndex = -1, randomIndex = -1;
    std::int64_t weightSum = 0;
};

// The books of "BookFile" and "BookFile2"; the driver asks polybook first.
extern PolyBook polybook;
extern PolyBook polybook2;

} // namespace Velkor
