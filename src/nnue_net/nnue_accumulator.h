#pragma once

// The transformer's running sums, one per state record, updated along the search path.

#include <cstdint>

#include "../types.h"
#include "nnue_architecture.h"

namespace Velkor::Eval::NNUE {

// values: transformer output before clipping, per perspective (0 White, 1 Black).
// psqtValues: the PSQT sums per perspective and bucket. computed: whether the perspective's
// data is valid for this state; the board clears both flags on every move and null move and
// writes nothing else here.
struct alignas(64) Accumulator {
    std::int16_t values[COLOR_NB][TransformedFeatureDimensions];
    std::int32_t psqtValues[COLOR_NB][PsqtBuckets];
    bool computed[COLOR_NB];
};

} // namespace Velkor::Eval::NNUE
