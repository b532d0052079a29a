#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "types.h"

namespace Velkor {

class Position;

enum GenType : int {
    CAPTURES = 0,
    QUIETS = 1,
    QUIET_CHECKS = 2,
    EVASIONS = 3,
    NON_EVASIONS = 4,
    LEGAL = 5
};

// Writes the moves of type T from moveList on (only the move field) and returns the end pointer.
// CAPTURES, QUIETS, QUIET_CHECKS and NON_EVASIONS need the side to move not in check, EVASIONS in check.
// The order of the moves is fixed and part of the engine's behaviour.
template<GenType T>
ExtMove* generate(const Position& pos, ExtMove* moveList);

// The moves of type T of a position, generated on construction.
template<GenType T>
struct MoveBuffer {
    explicit MoveBuffer(const Position& pos) : last(generate<T>(pos, moveList)) {}
    const ExtMove* begin() const { return moveList; }
    const ExtMove* end() const { return last; }
    ExtMove* begin() { return moveList; }
    ExtMove* end() { return last; }
    std::size_t size() const { return std::size_t(last - moveList); }
    bool contains(Move move) const { return std::find(begin(), end(), move) != end(); }

private:
    ExtMove moveList[MAX_MOVES];
    ExtMove* last;
};

// Leaf count of the legal move tree of the given depth; the Root form prints "move: count" per root move.
// When `stop` is given and becomes true the count ends early: the result is then incomplete, and
// the Root form prints no line for the move it was counting.
template<bool Root>
std::uint64_t perft(Position& pos, Depth depth, const std::atomic<bool>* stop = nullptr);

} // namespace Velkor
