#pragma once

// The input layer: for each perspective, the sum of the weight columns of the active features
// plus a bias (kept in the state records and updated move by move), clipped to bytes. It also
// sums the PSQT weights, the material-like shortcut of the output.

#include <cstdint>
#include <istream>
#include <ostream>

#include "../types.h"
#include "nnue_architecture.h"

namespace Velkor {
class Position;
} // namespace Velkor

namespace Velkor::Eval::NNUE {

struct FeatureTransformer {
    static constexpr int HalfDimensions = TransformedFeatureDimensions;
    static constexpr int OutputDimensions = 2 * HalfDimensions;

    alignas(64) std::int16_t biases[HalfDimensions];
    alignas(64) std::int16_t weights[std::size_t(InputDimensions) * HalfDimensions];
    alignas(64) std::int32_t psqtWeights[std::size_t(InputDimensions) * PsqtBuckets];
    // Set anew by every read, so that the threads' refresh caches notice another network.
    std::uint64_t id;

    // Brings both perspectives' accumulators of the current state up to date, writes the 2048
    // transformed bytes (side to move first; out must be 64-byte aligned) and returns the PSQT
    // term of the bucket. Writes only the position's own state records.
    std::int32_t transform(const Position& pos, std::uint8_t* out, int bucket) const;

    // Makes the current state's accumulator of perspective p valid: incrementally from the last
    // computed state on the path when that is cheaper, from the thread's refresh cache otherwise.
    void update_accumulator(const Position& pos, Color p) const;
    // Recomputes the current state's accumulator of p from the board alone: the biases plus the
    // weights of every active feature. The definition the other routes are checked against.
    void refresh_accumulator(const Position& pos, Color p) const;
    // The same values by way of the calling thread's cache of accumulators by king square: the
    // entry of p's king square, corrected by the pieces that differ from its board.
    void refresh_from_cache(const Position& pos, Color p) const;

    // Debug builds: asserts that the current state's accumulator of p equals a refresh.
    void check_against_refresh(const Position& pos, Color p) const;

    // The hash word, then biases, weights and PSQT weights; false on a wrong hash or stream error.
    bool read_parameters(std::istream& stream);
    bool write_parameters(std::ostream& stream) const;
};

} // namespace Velkor::Eval::NNUE
