#pragma once

// The network as the trainer sees it: float parameters whose every step maps exactly onto the
// engine's integer arithmetic, their quantisation to the file's integers, and an integer forward
// pass that computes what the engine computes from those integers.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iosfwd>
#include <memory>
#include <string>

#include "nnue_net/nnue_architecture.h"
#include "sample.h"

namespace Velkor::Trainer {

using namespace Eval::NNUE;

constexpr int FtOut = TransformedFeatureDimensions; // 1024 per perspective

// A float of the network output layer and of the PSQT weights counts this many internal units:
// byte activations are 127 times the float, layer weights 64 times, and the engine divides the
// final sum by 16, so one unit of output weight is 127 * 64 / 16 internal units.
constexpr float OutputUnit = float(ClippedMax) * (1 << WeightScaleBits) / OutputScale; // 508

// Largest magnitudes the integers can hold: int8 layer weights, and transformer weights small
// enough that a bias plus 32 active weights can never leave int16.
constexpr float MaxLayerWeight = 127.0f / (1 << WeightScaleBits);
constexpr float MaxFtWeight = 32767.0f / (ClippedMax * (MaxActiveFeatures + 1));

// Each feature's transformer and PSQT weights are trained as the sum of its own row and a row
// shared by the same piece on the same square under every king bucket, so what is learnt about
// a piece in one king position helps all the others; the file gets the sums.
constexpr int ModelRows = InputDimensions + FeaturesPerBucket;
constexpr int shared_row(int feature) { return InputDimensions + feature % FeaturesPerBucket; }
constexpr float MaxRowWeight = MaxFtWeight / 2; // so that the sum stays within MaxFtWeight

// An owned float array aligned for vector loads.
class FloatArray {
public:
    FloatArray() = default;
    explicit FloatArray(std::size_t n);
    float* data() { return p.get(); }
    const float* data() const { return p.get(); }
    float& operator[](std::size_t i) { return p[i]; }
    float operator[](std::size_t i) const { return p[i]; }
    std::size_t size() const { return n; }
    void fill(float v);

private:
    struct Free {
        void operator()(float* q) const { std::free(q); }
    };
    std::unique_ptr<float[], Free> p;
    std::size_t n = 0;
};

// Offsets of one layer stack inside the dense parameter block.
struct StackLayout {
    static constexpr int L1W = 0;                           // [8][2048]
    static constexpr int L1B = L1W + L1Outputs * L1Inputs;  // [8]
    static constexpr int L2W = L1B + L1Outputs;             // [32][8]
    static constexpr int L2B = L2W + L2Outputs * L1Outputs; // [32]
    static constexpr int OutW = L2B + L2Outputs;            // [32]
    static constexpr int OutB = OutW + L2Outputs;           // [1]
    static constexpr int Size = OutB + 1;
};
// The dense block: the transformer biases, then the eight stacks.
constexpr int DenseFtBias = 0;
constexpr int DenseStacks = FtOut;
constexpr int DenseSize = DenseStacks + LayerStacks * StackLayout::Size;

// Float parameters. Units: transformer values are activations (1.0 = byte 127); the PSQT
// weights and the output layer are in OutputUnit internal units.
struct Model {
    FloatArray ftW;   // [ModelRows][FtOut], feature-major like the file, then the shared rows
    FloatArray psqtW; // [ModelRows][PsqtBuckets]
    FloatArray dense; // DenseSize, see the offsets above

    Model();
    float* stack(int b) { return dense.data() + DenseStacks + b * StackLayout::Size; }
    const float* stack(int b) const { return dense.data() + DenseStacks + b * StackLayout::Size; }

    // Random layers and a PSQT started from material, so a fresh network already counts pieces.
    void init(std::uint64_t seed);
    // The clipping bound of dense parameter i (layer weights only; biases are free).
    static float dense_limit(int i);
};

// What the backward pass needs from the forward pass of one sample.
struct Activations {
    alignas(64) float acc[2][FtOut]; // transformer sums before clipping, side to move first
    alignas(64) float x[2 * FtOut];  // clipped transformer output
    float y1[L1Outputs], a1[L1Outputs];
    float y2[L2Outputs], a2[L2Outputs];
    float psqt, z; // internal units
};

// Forward pass of one sample: the value of the network in internal units, side to move's view,
// with the blend the engine applies to balanced material. onGrid rounds every weight, sum and
// activation to the file's integers as the engine will (the quantisation-aware pass; the
// gradient then treats each rounding as the identity).
// rows, when given, is the bfloat16 table of build_rows, read in place of the float rows.
float forward(const Model& m, const Sample& s, Activations& a, bool onGrid = false,
              const std::uint16_t* rows = nullptr);
float predict(const Model& m, const Sample& s, bool onGrid = false);

// The training pass reads each feature's transformer row (own plus shared) from a bfloat16
// table of InputDimensions x FtOut: a quarter of the memory traffic of the two float rows. This
// rewrites the 32 rows built on shared row sharedIndex.
void build_rows(const Model& m, int sharedIndex, std::uint16_t* rows);

// bfloat16: the upper half of a float, rounded to nearest even.
inline std::uint16_t to_bf16(float f) {
    const std::uint32_t u = std::bit_cast<std::uint32_t>(f);
    return std::uint16_t((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}
inline float from_bf16(std::uint16_t h) { return std::bit_cast<float>(std::uint32_t(h) << 16); }

// Asks for a whole bfloat16 row ahead of its use: the rows are read in an order no hardware
// prefetcher can guess.
inline void prefetch_row(const std::uint16_t* row) {
    for (int j = 0; j < FtOut; j += 32) __builtin_prefetch(row + j);
}

// Backward pass after forward(m, s, a), given dValue = dLoss/dValue: writes dAcc[2][FtOut]
// (side to move, then the other side), adds the dense gradients into denseGrad and sets dPsqt
// to the gradient of the side to move's PSQT sum in the sample's bucket (the other side's is
// its negative).
void backward(const Model& m, const Sample& s, const Activations& a, float dValue, float* dAcc,
              float* denseGrad, float& dPsqt);

// The loss of a prediction in final units against the sample's target, and its derivative.
struct LossTerms {
    float loss, dPrediction;
};
LossTerms sigmoid_loss(float prediction, float target, float k);

// The file's integers.
struct QuantisedNet {
    struct Stack {
        std::int32_t l1B[L1Outputs];
        alignas(64) std::int8_t l1W[L1Outputs][L1Inputs];
        std::int32_t l2B[L2Outputs];
        alignas(64) std::int8_t l2W[L2Outputs][L2PaddedInputs];
        std::int32_t outB;
        alignas(64) std::int8_t outW[OutputPaddedInputs];
    };
    std::string description;
    std::unique_ptr<std::int16_t[]> ftB, ftW;
    std::unique_ptr<std::int32_t[]> psqtW;
    Stack stacks[LayerStacks];

    QuantisedNet();
};

void quantise(const Model& m, QuantisedNet& q);
// The inverse of quantise: the file's integers divided back into float units, all in the
// feature's own rows (the shared rows zero), so that quantise gives the same integers again.
// Returns how many values lie beyond the trainer's clipping bounds (the first update clips them).
std::size_t dequantise(const QuantisedNet& q, Model& m);
bool write_network(std::ostream& out, const QuantisedNet& q);
// Reads a file of the engine's layout; false (and q unspecified) on any mismatch or short file.
bool read_network(std::istream& in, QuantisedNet& q);

// What the engine's network evaluation returns for this position: psqt and positional sum,
// blended when `adjusted` and material is balanced, divided by 16 (side to move's view).
int evaluate_quantised(const QuantisedNet& q, const Sample& s, bool adjusted = true);

} // namespace Velkor::Trainer
