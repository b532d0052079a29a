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
    // Feature-major: the 1024 weights of feature 0, then of feature 1, ...
    alignas(64) std::int16_t weights[std::size_t(InputDimensions) * HalfDimensions];
    alignas(64) std::int32_t psqtWeights[std::size_t(InputDimensions) * PsqtBuckets];
    // The same weights in 8 bits for the columns where they all fit (narrowColumn set; a trained
    // network's usually do): an update then reads half the memory, from a block half the size.
    // Filled by read_parameters.
    alignas(64) std::int8_t narrowWeights[std::size_t(InputDimensions) * HalfDimensions];
    bool narrowColumn[InputDimensions];
    // Set anew by every read, so that the threads' refresh caches notice another network.
    std::uint64_t id;

    // Brings both perspectives' accumulators of the current state up to date, writes the 2048
    // transformed bytes (side to move first; out must be 64-byte aligned) and returns the PSQT
    // term of the bucket. Writes only the position's own state records.
    std::int32_t transform(const Position& pos, std::uint8_t* out, int bucket) const;

    // Makes the current state's accumulator of perspective p valid: incrementally from the last
    // computed state on the path when that is cheaper, from the thread's refresh cache otherwise.
    // When it computes the sums and packed is given, it also writes their 1024 clipped bytes
    // there (64-byte aligned) and returns true; false when the data was valid already.
    bool update_accumulator(const Position& pos, Color p, std::uint8_t* packed = nullptr) const;
    // Recomputes the current state's accumulator of p from the board alone: the biases plus the
    // weights of every active feature. The definition the other routes are checked against.
    // Writes the clipped bytes to packed when given.
    void refresh_accumulator(const Position& pos, Color p, std::uint8_t* packed = nullptr) const;
    // The same values by way of the calling thread's cache of accumulators by king square: the
    // entry of p's king square, corrected by the pieces that differ from its board. Writes the
    // clipped bytes to packed when given.
    void refresh_from_cache(const Position& pos, Color p, std::uint8_t* packed = nullptr) const;

    // Debug builds: asserts that the current state's accumulator of p equals a refresh.
    void check_against_refresh(const Position& pos, Color p) const;

    // The hash word, then biases, weights and PSQT weights; false on a wrong hash or stream error.
    bool read_parameters(std::istream& stream);
    bool write_parameters(std::ostream& stream) const;
};

} // namespace Velkor::Eval::NNUE
