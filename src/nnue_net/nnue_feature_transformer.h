#pragma once

// The input layer: for each perspective, the sum of the weight columns of the active features
// plus a bias (kept in the state records and updated move by move), clipped to bytes. It also
// sums the PSQT weights, the material-like shortcut of the output.

#include <cstdint>
#include <istream>
#include <ostream>

#include "../types.h"
#include "nnue_architecture.h"
#include "simd.h"

namespace Velkor {
class Position;
} // namespace Velkor

namespace Velkor::Eval::NNUE {

// Everything an update reads for one feature, in one run of cache lines: its weights in 8 bits
// (when they all fit, FeatureTransformer::narrowColumn set; a trained network's nearly all do)
// and its PSQT weights. An update then reads half the memory of the 16-bit weights, and no line
// apart for the PSQT sums. Vector code that reads 16-bit columns (Simd::NarrowColumns false)
// keeps only the PSQT weights here.
template<bool Narrow>
struct alignas(64) TransformerColumn {
    std::int8_t narrow[TransformedFeatureDimensions];
    std::int32_t psqt[PsqtBuckets];
};
template<>
struct alignas(32) TransformerColumn<false> {
    std::int32_t psqt[PsqtBuckets];
};

struct FeatureTransformer {
    static constexpr int HalfDimensions = TransformedFeatureDimensions;
    static constexpr int OutputDimensions = 2 * HalfDimensions;

    using Column = TransformerColumn<Simd::NarrowColumns>;

    alignas(64) std::int16_t biases[HalfDimensions];
    // Feature-major: the 1024 weights of feature 0, then of feature 1, ... Read for the columns
    // that do not fit in 8 bits, and for export.
    alignas(64) std::int16_t weights[std::size_t(InputDimensions) * HalfDimensions];
    alignas(64) Column columns[InputDimensions];
    bool narrowColumn[InputDimensions];
    // Set anew by every read, so that the threads' refresh caches notice another network.
    std::uint64_t id;

    // Brings both perspectives' accumulators of the current state up to date, writes the 2048
    // transformed bytes (side to move first, each half in the vector pack's order,
    // Simd::packed_lane, which the first layer's weights follow; out must be 64-byte aligned)
    // and returns the PSQT term of the bucket. Writes only the position's own state records.
    std::int32_t transform(const Position& pos, std::uint8_t* out, int bucket) const;

    // Recomputes the current state's accumulator of perspective p from the board alone: the
    // biases plus the weights of every active feature. The definition the other routes (the
    // incremental update from the last computed state on the path, and the refresh through the
    // thread's cache of accumulators by king square) are checked against.
    void refresh_accumulator(const Position& pos, Color p) const;

    // Debug builds: asserts that the current state's accumulator of p equals a refresh.
    void check_against_refresh(const Position& pos, Color p) const;

    // The hash word, then biases, weights and PSQT weights; false on a wrong hash or stream error.
    bool read_parameters(std::istream& stream);
    bool write_parameters(std::ostream& stream) const;
};

} // namespace Velkor::Eval::NNUE
