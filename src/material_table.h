#pragma once

#include <cstdint>

#include "hash_table.h"
#include "types.h"

namespace Velkor {

class Position;
template<typename T>
struct EndgameBase;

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

// The entry of the position's material key in the given table (never null); the evaluation
// passes the table of the position's thread, or its own for a threadless position.
Entry* probe(const Position& pos, Table& table);

} // namespace Material

} // namespace Velkor
