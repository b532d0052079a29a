#pragma once

// The fixed shape of the network and the constants of its file format. The engine and the
// trainer both read these, so a network written by one is always the shape the other expects.

#include <cstddef>
#include <cstdint>

namespace Velkor::Eval::NNUE {

// HalfKAv2_hm: 32 king buckets times 11 planes of 64 squares per perspective.
constexpr int KingBuckets = 32;
constexpr int FeaturesPerBucket = 704;
constexpr int InputDimensions = KingBuckets * FeaturesPerBucket; // 22528
// At most every piece on the board is active in one perspective.
constexpr int MaxActiveFeatures = 32;

constexpr int TransformedFeatureDimensions = 1024; // per perspective
constexpr int PsqtBuckets = 8;
constexpr int LayerStacks = 8;

// One layer stack: 2048 -> 8 -> 32 -> 1.
constexpr int L1Inputs = 2 * TransformedFeatureDimensions;
constexpr int L1Outputs = 8;
constexpr int L2Outputs = 32;

// An affine layer's input width is padded to a multiple of 32.
constexpr int padded_inputs(int n) { return (n + 31) / 32 * 32; }
constexpr int L2PaddedInputs = padded_inputs(L1Outputs);     // 32
constexpr int OutputPaddedInputs = padded_inputs(L2Outputs); // 32

// Quantisation: transformer outputs and hidden activations are 0..127; hidden layer sums are
// shifted right by this many bits before clipping; the final sum is divided by OutputScale.
constexpr int ClippedMax = 127;
constexpr int WeightScaleBits = 6;
constexpr int OutputScale = 16;

// File format words.
constexpr std::uint32_t Version = 0x7AF32F20u;
constexpr std::uint32_t NetworkHash = 0x1C102EECu;
constexpr std::uint32_t TransformerHash = 0x7F2344B8u;
constexpr std::uint32_t StackHash = 0x63336A54u;

constexpr std::size_t TransformerBytes =
    sizeof(std::int16_t) * TransformedFeatureDimensions +
    sizeof(std::int16_t) * std::size_t(InputDimensions) * TransformedFeatureDimensions +
    sizeof(std::int32_t) * std::size_t(InputDimensions) * PsqtBuckets;
constexpr std::size_t StackBytes = 4 + (4 * L1Outputs + L1Outputs * L1Inputs) +
                                   (4 * L2Outputs + L2Outputs * L2PaddedInputs) + (4 + OutputPaddedInputs);
// A whole file is this plus the description length.
constexpr std::size_t FileBytesWithoutDescription = 12 + 4 + TransformerBytes + LayerStacks * StackBytes;
static_assert(StackBytes == 17608);
static_assert(FileBytesWithoutDescription == 47001168);

constexpr const char* DefaultEvalFile = "nn-13406b1dcbe0.nnue";

// The layer stack (and PSQT bucket) a position uses: by the number of pieces on the board.
constexpr int bucket_for_piece_count(int pieceCount) { return (pieceCount - 1) / 4; }

} // namespace Velkor::Eval::NNUE
