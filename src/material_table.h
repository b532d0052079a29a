#pragma once

#include <cstdint>
#include <vector>

#include "types.h"

namespace Velkor {

class Position;
template<typename T>
struct EndgameBase;

// A fixed-size cache indexed by the low bits of a key. Size must be a power of two.
// The storage lives on the heap so that a table can be a member of any object, even one on the stack.
template<class Entry, int Size>
struct HashTable {
    static_assert(Size > 0 && (Size & (Size - 1)) == 0, "HashTable size must be a power of two");

    // Returns the slot for the key; the caller checks the slot's own key for a hit.
    Entry* operator[](Key key) { return &table[std::size_t(key & Key(Size - 1))]; }

private:
    std::vector<Entry> table = std::vector<Entry>(Size);
};

namespace Material {

// Everything the evaluation needs that depends only on the material of both sides.
struct Entry {
    // True when this material has a specialised evaluator that replaces the whole evaluation.
    bool has_special_eval() const { return specialEval != nullptr; }
    // The specialised value, side to move's point of view; needs has_special_eval().
    Value evaluate(const Position& pos) const;
    // Scale factor (0..128) for colour c as the strong side: its scaling function unless that
    // is absent or returns SCALE_FACTOR_NONE, then the base scale.
    ScaleFactor scale_factor(const Position& pos, Color c) const;

    std::uint64_t key;
    const EndgameBase<Value>* specialEval;
    const EndgameBase<ScaleFactor>* specialScale[COLOR_NB];
    Score imbalance;    // White's point of view
    std::int16_t phase; // 0 (endgame) .. PHASE_MIDGAME
    std::uint8_t baseScale[COLOR_NB];
};

using Table = HashTable<Entry, 8192>;

// The entry of the position's material key in the table of the position's thread (never null).
Entry* probe(const Position& pos);
// The same, in an explicitly given table (threadless positions, tests).
Entry* probe(const Position& pos, Table& table);

} // namespace Material

} // namespace Velkor
