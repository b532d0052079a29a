/*
 * Runs, differentiates and converts a small evaluation network: feature rows are summed into one
 * accumulator per side, clipped, and passed through three dense layers chosen by the sample's
 * bucket, with a separate PSQT sum added at the end. forward fills an Activations record that
 * backward then reads, so both must get the same model and sample. quantise merges the float
 * weights into integer tables, dequantise goes back, and write_network and read_network move those
 * tables through a stream. evaluate_quantised scores a sample from the integer tables alone, while
 * the on-grid forward pass reaches integer results from the float model.
 */
#include "network.h"

#include "nnue_net/nnue_common.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <random>

namespace Velkor::Trainer {

// aligned_alloc wants a size that is a multiple of the alignment, so the byte count is rounded up
// to 64: 17 floats take 68 bytes and get 128. The contents start at zero.
FloatArray::FloatArray(std::size_t count) : n(count) {
    const std::size_t bytes = (count * sizeof(float) + 63) / 64 * 64;
    p.reset(static_cast<float*>(std::aligned_alloc(64, bytes)));
    if (!p) throw std::bad_alloc();
    fill(0.0f);
}

void FloatArray::fill(float v) { std::fill(p.get(), p.get() + n, v); }

// The first InputDimensions rows of ftW and psqtW belong to single features, and the rows after
// them are shared. A feature's effective weight is its own row plus its shared row.
Model::Model()
    : ftW(std::size_t(ModelRows) * FtOut), psqtW(std::size_t(ModelRows) * PsqtBuckets), dense(DenseSize) {}

// Gives the bound on the magnitude of one entry of dense. Indexes from DenseStacks on are reduced
// modulo the stack size, so the stacks share one set of bounds. Layer biases get 1e6, which is in
// practice no bound.
float Model::dense_limit(int i) {
    if (i < DenseStacks) return MaxFtWeight;
    const int o = (i - DenseStacks) % StackLayout::Size;
    const bool weight = o < StackLayout::L1B || (o >= StackLayout::L2W && o < StackLayout::L2B) ||
                        (o >= StackLayout::OutW && o < StackLayout::OutB);
    return weight ? MaxLayerWeight : 1e6f;
}

// The draws come from one generator in a fixed order, so reordering these loops changes the
// weights a given seed produces.
void Model::init(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> ftInit(0.0f, 0.05f);
    // The random fill below covers only the features' own rows. The shared rows stay at zero and
    // at first add nothing to the sum.
    ftW.fill(0.0f);
    for (std::size_t i = 0; i < std::size_t(InputDimensions) * FtOut; ++i) ftW[i] = ftInit(rng);
    // A positive bias starts the accumulators inside the open interval from 0 to 1, where the clip
    // lets gradients through.
    for (int j = 0; j < FtOut; ++j) dense[DenseFtBias + j] = 0.3f;

    // Feature planes alternate own and their piece, pawn to queen, then the kings.
    constexpr float Material[6] = {0.0f,
                                   (126 + 208) / 2.0f,
                                   (781 + 854) / 2.0f,
                                   (825 + 915) / 2.0f,
                                   (1276 + 1380) / 2.0f,
                                   (2538 + 2682) / 2.0f};
    // Plane 3, for example, is odd and gets -Material[2] / OutputUnit, or -817.5 / OutputUnit. A
    // pawn counts +167 for one side and -167 for the other, and since forward takes half the
    // difference of the sides, it is worth 167 again. Planes from 10 on get zero.
    for (int f = 0; f < InputDimensions; ++f) {
        const int plane = (f % FeaturesPerBucket) / 64;
        const float v =
            plane < 10 ? (plane % 2 == 0 ? 1.0f : -1.0f) * Material[plane / 2 + 1] / OutputUnit : 0.0f;
        for (int b = 0; b < PsqtBuckets; ++b) psqtW[std::size_t(f) * PsqtBuckets + b] = v;
    }

    auto uniform = [&](float a) { return std::uniform_real_distribution<float>(-a, a)(rng); };
    for (int b = 0; b < LayerStacks; ++b) {
        float* s = stack(b);
        // The range is about 0.033 either way, kept small because each output sums L1Inputs
        // products.
        for (int i = 0; i < L1Outputs * L1Inputs; ++i)
            s[StackLayout::L1W + i] = uniform(1.5f / std::sqrt(2048.0f));
        // The middle of the clip range, so a unit starts with equal room on both sides before its
        // gradient is cut off.
        for (int i = 0; i < L1Outputs; ++i) s[StackLayout::L1B + i] = 0.5f;
        for (int i = 0; i < L2Outputs * L1Outputs; ++i)
            s[StackLayout::L2W + i] = uniform(1.0f / std::sqrt(8.0f));
        for (int i = 0; i < L2Outputs; ++i) s[StackLayout::L2B + i] = 0.5f;
        for (int i = 0; i < L2Outputs; ++i) s[StackLayout::OutW + i] = uniform(0.05f);
        s[StackLayout::OutB] = 0.0f;
    }
}

namespace {

inline float clip01(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

// The file's grids: with Exact the forward pass computes what the engine computes from the
// rounded weights (gradients pass the roundings unchanged), so the layers learn to live with them.
constexpr float ActScale = ClippedMax, WeightGrid = 1 << WeightScaleBits, BiasGrid = ActScale * WeightGrid;

// Sixteen separate partial sums let the loop be vectorised without the compiler having to reorder
// float additions. n must be a multiple of 16: with n = 20 the last round would read up to index
// 31.
inline float dot(const float* __restrict w, const float* __restrict x, int n) {
    constexpr int Lanes = 16;
    float part[Lanes] = {};
    for (int j = 0; j < n; j += Lanes)
        for (int l = 0; l < Lanes; ++l) part[l] += w[j + l] * x[j + l];
    float s = 0.0f;
    for (int l = 0; l < Lanes; ++l) s += part[l];
    return s;
}

// The engine's blend of PSQT and positional parts when material is balanced.
constexpr float BlendPsqt = 121.0f / 128.0f, BlendPositional = 135.0f / 128.0f;

// The two factors add up to 2, so a balanced sample with 128 in each part gives 121 + 135 = 256,
// the same as the plain sum. Unequal parts shift towards the positional one.
inline float combine(const Sample& s, float psqt, float z) {
    return s.balanced ? BlendPsqt * psqt + BlendPositional * z : psqt + z;
}

// The layers on the file's grid, computed as the engine computes them: int8 weights, int32 sums,
// the flooring shift with the bias's half step, byte activations, and the final integer divisions,
// so that the value returned is the engine's to the unit. The activations kept for the backward
// pass are those integers in float units.
float exact_layers(const float* st, const std::int32_t* x, std::int32_t psqt, const Sample& s,
                   Activations& a) {
    constexpr std::int32_t HalfStep = 1 << (WeightScaleBits - 1);
    // Rounds without saturating, while quantise clamps to int8. The two agree only as long as the
    // scaled weight fits in int8.
    auto weight = [](float w) { return std::int32_t(std::nearbyint(w * WeightGrid)); };
    auto bias = [](float b) { return std::int32_t(std::nearbyint(b * BiasGrid)); };
    // The right shift floors negative sums too, and the clamp then takes them to 0.
    auto byte = [](std::int32_t y) { return std::clamp(y >> WeightScaleBits, 0, ClippedMax); };
    std::int32_t a1[L1Outputs], a2[L2Outputs];
    for (int i = 0; i < L1Outputs; ++i) {
        const float* __restrict w = st + StackLayout::L1W + i * L1Inputs;
        std::int32_t y = bias(st[StackLayout::L1B + i]) + HalfStep;
        for (int j = 0; j < L1Inputs; ++j) y += weight(w[j]) * x[j];
        a1[i] = byte(y);
        // The half step is taken off again so that backward tests the real value before the clip,
        // not the one shifted for rounding.
        a.y1[i] = float(y - HalfStep) / BiasGrid;
        a.a1[i] = float(a1[i]) / ActScale;
    }
    for (int i = 0; i < L2Outputs; ++i) {
        std::int32_t y = bias(st[StackLayout::L2B + i]) + HalfStep;
        for (int j = 0; j < L1Outputs; ++j) y += weight(st[StackLayout::L2W + i * L1Outputs + j]) * a1[j];
        a2[i] = byte(y);
        a.y2[i] = float(y - HalfStep) / BiasGrid;
        a.a2[i] = float(a2[i]) / ActScale;
    }
    // No half step here, because the output sum is never shifted down.
    std::int32_t z = bias(st[StackLayout::OutB]);
    for (int j = 0; j < L2Outputs; ++j) z += weight(st[StackLayout::OutW + j]) * a2[j];
    a.z = OutputUnit * float(z) / BiasGrid;
    // Integer division truncates towards zero, here and again on the next line, so both must stay
    // in integers. With psqt = 100 and z = 50 the blend is 18850 / 128 = 147.
    const std::int32_t v = s.balanced ? (121 * psqt + 135 * z) / 128 : psqt + z;
    return float(v / OutputScale);
}

// Exact selects the file's integer grid and Shadow selects where the rows come from: the presummed
// 16-bit table in rows, or own plus shared rows added on the fly. Both are template parameters, so
// the inner loops carry no branch. rows is read only with Shadow.
template<bool Exact, bool Shadow>
float transform_and_layers(const Model& m, const Sample& s, Activations& a, const std::uint16_t* rows) {
    // With Exact the sums are kept in the file's integer units (exact in float at these sizes).
    const float unit = Exact ? ActScale : 1.0f, psqtUnit = Exact ? float(OutputScale) * OutputUnit : 1.0f;
    const float* __restrict bias = m.dense.data() + DenseFtBias;
    float psqtSum[2];
    std::int32_t psqtInt[2] = {};
    // Only the exact path needs the integer inputs, so the float path shrinks the array to one
    // element.
    alignas(64) std::int32_t xi[Exact ? 2 * FtOut : 1];
    for (int k = 0; k < 2; ++k) {
        float* __restrict acc = a.acc[k];
        for (int j = 0; j < FtOut; ++j) acc[j] = Exact ? std::nearbyint(bias[j] * unit) : bias[j];
        float p = 0.0f;
        for (int i = 0; i < s.count; ++i) {
            const int f = s.features[k][i];
            if constexpr (Shadow) {
                if (i + 2 < s.count) prefetch_row(rows + std::size_t(s.features[k][i + 2]) * FtOut);
                const std::uint16_t* __restrict r = rows + std::size_t(f) * FtOut;
                // Each row is rounded before it is added, since the file stores rounded rows. Two
                // rows worth 0.4 units add up to 0 this way, while rounding their sum would give
                // 1.
                if constexpr (Exact)
                    for (int j = 0; j < FtOut; ++j) acc[j] += std::nearbyint(from_bf16(r[j]) * unit);
                else
                    for (int j = 0; j < FtOut; ++j) acc[j] += from_bf16(r[j]);
            } else {
                if (i + 1 < s.count)
                    __builtin_prefetch(m.ftW.data() + std::size_t(s.features[k][i + 1]) * FtOut);
                const float* __restrict w = m.ftW.data() + std::size_t(f) * FtOut;
                const float* __restrict v = m.ftW.data() + std::size_t(shared_row(f)) * FtOut;
                // Own and shared weights are added before rounding, because quantise merges them
                // into one row and rounds once.
                if constexpr (Exact)
                    for (int j = 0; j < FtOut; ++j) acc[j] += std::nearbyint((w[j] + v[j]) * unit);
                else
                    for (int j = 0; j < FtOut; ++j) acc[j] += w[j] + v[j];
            }
            // The PSQT weights come from the float model even with Shadow, as the table in rows
            // covers only the accumulator weights.
            const float pw = m.psqtW[std::size_t(f) * PsqtBuckets + s.bucket] +
                             m.psqtW[std::size_t(shared_row(f)) * PsqtBuckets + s.bucket];
            p += Exact ? std::nearbyint(pw * psqtUnit) : pw;
        }
        psqtSum[k] = p / psqtUnit;
        if constexpr (Exact) {
            psqtInt[k] = std::int32_t(p);
            for (int j = 0; j < FtOut; ++j) {
                // Must run before the next line, while acc is still in integer units. The values
                // are whole numbers by then, so the cast drops nothing.
                xi[k * FtOut + j] = std::int32_t(std::min(std::max(acc[j], 0.0f), ActScale));
                acc[j] *= 1.0f / ActScale;
            }
        }
        float* __restrict x = a.x + k * FtOut;
        for (int j = 0; j < FtOut; ++j) x[j] = clip01(acc[j]);
    }
    // Half the difference between the sides, so anything both sums have in common cancels out.
    a.psqt = OutputUnit * (psqtSum[0] - psqtSum[1]) * 0.5f;

    const float* st = m.stack(s.bucket);
    // The subtraction is done unsigned so that a wrap is defined, and the halving truncates
    // towards zero: a difference of -3 gives -1.
    if constexpr (Exact)
        return exact_layers(st, xi, std::int32_t(std::uint32_t(psqtInt[0]) - std::uint32_t(psqtInt[1])) / 2,
                            s, a);
    for (int i = 0; i < L1Outputs; ++i) {
        // Both the value before the clip and the clipped one are kept: backward uses the first to
        // decide whether a gradient passes and the second to scale the weight gradients.
        a.y1[i] = st[StackLayout::L1B + i] + dot(st + StackLayout::L1W + i * L1Inputs, a.x, L1Inputs);
        a.a1[i] = clip01(a.y1[i]);
    }
    for (int i = 0; i < L2Outputs; ++i) {
        float y = st[StackLayout::L2B + i];
        for (int j = 0; j < L1Outputs; ++j) y += st[StackLayout::L2W + i * L1Outputs + j] * a.a1[j];
        a.y2[i] = y;
        a.a2[i] = clip01(y);
    }
    float z = st[StackLayout::OutB];
    for (int j = 0; j < L2Outputs; ++j) z += st[StackLayout::OutW + j] * a.a2[j];
    a.z = OutputUnit * z;
    return combine(s, a.psqt, a.z);
}

// The bounds are strict, so a unit sitting exactly at 0 or 1 counts as clipped and passes no
// gradient.
inline bool inside(float v) { return v > 0.0f && v < 1.0f; }

} // namespace

// Turns the two run-time choices into one of four instantiations. A non-null rows must have been
// filled by build_rows from the current weights, otherwise the result reflects older ones. Its
// 16-bit entries may also differ slightly from the full float sums.
float forward(const Model& m, const Sample& s, Activations& a, bool onGrid, const std::uint16_t* rows) {
    if (rows)
        return onGrid ? transform_and_layers<true, true>(m, s, a, rows)
                      : transform_and_layers<false, true>(m, s, a, rows);
    return onGrid ? transform_and_layers<true, false>(m, s, a, rows)
                  : transform_and_layers<false, false>(m, s, a, rows);
}

// Refreshes the table rows of the features that use one shared row, stepping one bucket at a time.
// Calling it for every index from 0 to FeaturesPerBucket - 1 fills the whole table, and calls with
// different indexes in that range write to different rows.
void build_rows(const Model& m, int sharedIndex, std::uint16_t* rows) {
    const float* __restrict v = m.ftW.data() + std::size_t(InputDimensions + sharedIndex) * FtOut;
    for (int f = sharedIndex; f < InputDimensions; f += FeaturesPerBucket) {
        const float* __restrict w = m.ftW.data() + std::size_t(f) * FtOut;
        std::uint16_t* __restrict out = rows + std::size_t(f) * FtOut;
        for (int j = 0; j < FtOut; ++j) out[j] = to_bf16(w[j] + v[j]);
    }
}

// Uses throwaway activations and passes no row table, so it reads the model's own float weights.
float predict(const Model& m, const Sample& s, bool onGrid) {
    Activations a;
    return forward(m, s, a, onGrid);
}

// Applies the chain rule from the output back to the accumulators, with dValue the loss derivative
// by the value forward returned. denseGrad is added to, so it can collect many samples, while dAcc
// (2 * FtOut floats) and dPsqt are overwritten. An accumulator is a plain sum of rows, so its
// gradient is also that of each active row.
void backward(const Model& m, const Sample& s, const Activations& a, float dValue, float* dAcc,
              float* denseGrad, float& dPsqt) {
    // Splits the derivative by the same factors combine used, so the balanced case must stay in
    // step with it.
    const float dp = s.balanced ? dValue * BlendPsqt : dValue;
    const float dz = OutputUnit * (s.balanced ? dValue * BlendPositional : dValue);
    // This is the gradient for the first side's sum. The second side enters forward with a minus
    // sign, so its gradient is the negative.
    dPsqt = OutputUnit * 0.5f * dp;

    const float* st = m.stack(s.bucket);
    // denseGrad is laid out like the model's dense array, and only the stack of this sample's
    // bucket receives layer gradients.
    float* g = denseGrad + DenseStacks + s.bucket * StackLayout::Size;
    float dy2[L2Outputs];
    g[StackLayout::OutB] += dz;
    for (int j = 0; j < L2Outputs; ++j) {
        g[StackLayout::OutW + j] += dz * a.a2[j];
        dy2[j] = inside(a.y2[j]) ? dz * st[StackLayout::OutW + j] : 0.0f;
    }
    float dy1[L1Outputs] = {};
    for (int i = 0; i < L2Outputs; ++i) {
        // A clipped unit has a zero gradient here and would add nothing below.
        if (dy2[i] == 0.0f) continue;
        g[StackLayout::L2B + i] += dy2[i];
        for (int j = 0; j < L1Outputs; ++j) {
            g[StackLayout::L2W + i * L1Outputs + j] += dy2[i] * a.a1[j];
            dy1[j] += dy2[i] * st[StackLayout::L2W + i * L1Outputs + j];
        }
    }
    // Stays zero where no active unit contributes. The loop below fills L1Inputs entries, so that
    // must not exceed 2 * FtOut.
    alignas(64) float dx[2 * FtOut] = {};
    for (int i = 0; i < L1Outputs; ++i) {
        if (!inside(a.y1[i])) continue;
        const float d = dy1[i];
        g[StackLayout::L1B + i] += d;
        float* __restrict gw = g + StackLayout::L1W + i * L1Inputs;
        const float* __restrict w = st + StackLayout::L1W + i * L1Inputs;
        for (int j = 0; j < L1Inputs; ++j) {
            gw[j] += d * a.x[j];
            dx[j] += d * w[j];
        }
    }
    float* __restrict gb = denseGrad + DenseFtBias;
    for (int k = 0; k < 2; ++k) {
        float* __restrict out = dAcc + k * FtOut;
        const float* __restrict acc = a.acc[k];
        const float* __restrict d = dx + k * FtOut;
        for (int j = 0; j < FtOut; ++j) {
            // Repeats the test for the accumulator clip. Both sides start from the same bias
            // vector, so the next line adds both of their gradients to it.
            out[j] = (acc[j] > 0.0f && acc[j] < 1.0f) ? d[j] : 0.0f;
            gb[j] += out[j];
        }
    }
}

// Squared error after squashing the prediction with a sigmoid of scale k, returned with its
// derivative by the prediction. A prediction of 0 against a target of 1 gives q = 0.5, a loss of
// 0.25 and a slope of -0.25 / k. k must not be zero.
LossTerms sigmoid_loss(float prediction, float target, float k) {
    const float q = 1.0f / (1.0f + std::exp(-prediction / k));
    const float e = q - target;
    return {e * e, 2.0f * e * q * (1.0f - q) / k};
}

// The stacks are zeroed but the three arrays are left uninitialised, so quantise or read_network
// has to fill them before anything reads the net.
QuantisedNet::QuantisedNet()
    : ftB(new std::int16_t[FtOut]), ftW(new std::int16_t[std::size_t(InputDimensions) * FtOut]),
      psqtW(new std::int32_t[std::size_t(InputDimensions) * PsqtBuckets]), stacks{} {}

namespace {

template<typename T>
T round_to(double v) {
    // The clamp happens in double, before the cast, because casting an out-of-range value is
    // undefined. For int8, 130.2 becomes 127.
    const double lo = double(std::numeric_limits<T>::min()), hi = double(std::numeric_limits<T>::max());
    return T(std::clamp(std::nearbyint(v), lo, hi));
}

} // namespace

// Writes the integer tables that dequantise, write_network and evaluate_quantised work from.
// Values beyond a type's range saturate silently.
void quantise(const Model& m, QuantisedNet& q) {
    constexpr double Act = ClippedMax, W = 1 << WeightScaleBits;
    // The hidden layers' bias gets half a shift step so the engine's flooring shift rounds.
    constexpr std::int32_t HalfStep = 1 << (WeightScaleBits - 1);
    for (int j = 0; j < FtOut; ++j) q.ftB[j] = round_to<std::int16_t>(Act * m.dense[DenseFtBias + j]);
    // The integer net has no shared rows, so each feature's row receives the sum. It is formed in
    // double and rounded once.
    for (int f = 0; f < InputDimensions; ++f) {
        const std::size_t own = std::size_t(f) * FtOut, shared = std::size_t(shared_row(f)) * FtOut;
        for (int j = 0; j < FtOut; ++j)
            q.ftW[own + j] = round_to<std::int16_t>(Act * (double(m.ftW[own + j]) + m.ftW[shared + j]));
        const std::size_t pOwn = std::size_t(f) * PsqtBuckets,
                          pShared = std::size_t(shared_row(f)) * PsqtBuckets;
        for (int b = 0; b < PsqtBuckets; ++b)
            q.psqtW[pOwn + b] = round_to<std::int32_t>(double(OutputScale) * OutputUnit *
                                                       (double(m.psqtW[pOwn + b]) + m.psqtW[pShared + b]));
    }
    for (int b = 0; b < LayerStacks; ++b) {
        const float* s = m.stack(b);
        QuantisedNet::Stack& t = q.stacks[b];
        for (int i = 0; i < L1Outputs; ++i) {
            t.l1B[i] = round_to<std::int32_t>(Act * W * s[StackLayout::L1B + i]) + HalfStep;
            for (int j = 0; j < L1Inputs; ++j)
                t.l1W[i][j] = round_to<std::int8_t>(W * s[StackLayout::L1W + i * L1Inputs + j]);
        }
        for (int i = 0; i < L2Outputs; ++i) {
            t.l2B[i] = round_to<std::int32_t>(Act * W * s[StackLayout::L2B + i]) + HalfStep;
            // Columns past L1Outputs are padding and must be zero, since evaluate_quantised
            // multiplies across the padded width.
            for (int j = 0; j < L2PaddedInputs; ++j)
                t.l2W[i][j] =
                    j < L1Outputs ? round_to<std::int8_t>(W * s[StackLayout::L2W + i * L1Outputs + j]) : 0;
        }
        // The output sum is not shifted, so its bias gets no half step.
        t.outB = round_to<std::int32_t>(Act * W * s[StackLayout::OutB]);
        for (int j = 0; j < OutputPaddedInputs; ++j)
            t.outW[j] = j < L2Outputs ? round_to<std::int8_t>(W * s[StackLayout::OutW + j]) : 0;
    }
}

namespace {

// Little-endian arrays: whole blocks on a little-endian host, byte by byte elsewhere.
// The file's numbers through the engine's own little-endian readers and writers.
template<typename T>
bool write_le(std::ostream& out, const T* v, std::size_t n) {
    write_little_endian(out, v, n);
    return bool(out);
}

template<typename T>
bool read_le(std::istream& in, T* v, std::size_t n) {
    read_little_endian(in, v, n);
    return bool(in);
}

bool write_u32(std::ostream& out, std::uint32_t v) { return write_le(out, &v, 1); }
bool read_u32(std::istream& in, std::uint32_t& v) { return read_le(in, &v, 1); }

// Descriptions longer than this are taken as a damaged file rather than allocated.
constexpr std::uint32_t MaxDescription = 1 << 20;

} // namespace

// Rebuilds float weights from the integers and returns how many of them exceed the model's limits.
// Those are counted but stored as they are, not clamped, and PSQT weights are not checked.
std::size_t dequantise(const QuantisedNet& q, Model& m) {
    constexpr double Act = ClippedMax, W = 1 << WeightScaleBits;
    constexpr std::int32_t HalfStep = 1 << (WeightScaleBits - 1);
    constexpr double PsqtUnit = double(OutputScale) * OutputUnit;
    std::size_t beyond = 0;
    auto put = [&beyond](float& to, double v, double limit) {
        to = float(v);
        beyond += std::abs(v) > limit;
    };
    for (int j = 0; j < FtOut; ++j)
        put(m.dense[DenseFtBias + j], q.ftB[j] / Act, Model::dense_limit(DenseFtBias + j));
    const std::size_t nW = std::size_t(InputDimensions) * FtOut,
                      nP = std::size_t(InputDimensions) * PsqtBuckets;
    for (std::size_t i = 0; i < nW; ++i) put(m.ftW[i], q.ftW[i] / Act, MaxRowWeight);
    for (std::size_t i = 0; i < nP; ++i) m.psqtW[i] = float(q.psqtW[i] / PsqtUnit);
    // Each own row now holds the merged sum, so the shared rows must be zero or they would be
    // counted twice.
    std::fill(m.ftW.data() + nW, m.ftW.data() + m.ftW.size(), 0.0f);
    std::fill(m.psqtW.data() + nP, m.psqtW.data() + m.psqtW.size(), 0.0f);
    for (int b = 0; b < LayerStacks; ++b) {
        float* s = m.stack(b);
        const QuantisedNet::Stack& t = q.stacks[b];
        const int base = DenseStacks + b * StackLayout::Size;
        auto layer = [&](int at, double v) { put(s[at], v, Model::dense_limit(base + at)); };
        for (int i = 0; i < L1Outputs; ++i) {
            // Takes off the half step quantise added. Left in, it would build up with each round
            // trip.
            layer(StackLayout::L1B + i, (t.l1B[i] - HalfStep) / (Act * W));
            for (int j = 0; j < L1Inputs; ++j) layer(StackLayout::L1W + i * L1Inputs + j, t.l1W[i][j] / W);
        }
        for (int i = 0; i < L2Outputs; ++i) {
            layer(StackLayout::L2B + i, (t.l2B[i] - HalfStep) / (Act * W));
            for (int j = 0; j < L1Outputs; ++j) layer(StackLayout::L2W + i * L1Outputs + j, t.l2W[i][j] / W);
        }
        layer(StackLayout::OutB, t.outB / (Act * W));
        for (int j = 0; j < L2Outputs; ++j) layer(StackLayout::OutW + j, t.outW[j] / W);
    }
    return beyond;
}

// Writes the header, the description, the transformer arrays and then the stacks, each section led
// by its hash. read_network expects exactly this order, so the two must change together. On
// failure the stream may already hold part of the net.
bool write_network(std::ostream& out, const QuantisedNet& q) {
    const std::size_t nW = std::size_t(InputDimensions) * FtOut,
                      nP = std::size_t(InputDimensions) * PsqtBuckets;
    if (!write_u32(out, Version) || !write_u32(out, NetworkHash) ||
        !write_u32(out, std::uint32_t(q.description.size())))
        return false;
    // Not checked here: a failed stream stays failed, so the next write_u32 reports it.
    out.write(q.description.data(), std::streamsize(q.description.size()));
    if (!write_u32(out, TransformerHash) || !write_le(out, q.ftB.get(), FtOut) ||
        !write_le(out, q.ftW.get(), nW) || !write_le(out, q.psqtW.get(), nP))
        return false;
    for (const QuantisedNet::Stack& s : q.stacks)
        if (!write_u32(out, StackHash) || !write_le(out, s.l1B, L1Outputs) ||
            !write_le(out, &s.l1W[0][0], L1Outputs * L1Inputs) || !write_le(out, s.l2B, L2Outputs) ||
            !write_le(out, &s.l2W[0][0], L2Outputs * L2PaddedInputs) || !write_le(out, &s.outB, 1) ||
            !write_le(out, s.outW, OutputPaddedInputs))
            return false;
    return bool(out);
}

// Returns false on a wrong version or hash, an overlong description, a short stream or leftover
// data. By then q may be partly overwritten, so it should not be used after a failure.
bool read_network(std::istream& in, QuantisedNet& q) {
    const std::size_t nW = std::size_t(InputDimensions) * FtOut,
                      nP = std::size_t(InputDimensions) * PsqtBuckets;
    std::uint32_t version, hash, length;
    // The conditions run left to right, so length has been read and bounded before it sizes the
    // description.
    if (!read_u32(in, version) || version != Version || !read_u32(in, hash) || hash != NetworkHash ||
        !read_u32(in, length) || length > MaxDescription)
        return false;
    q.description.resize(length);
    in.read(q.description.data(), length);
    if (!read_u32(in, hash) || hash != TransformerHash || !read_le(in, q.ftB.get(), FtOut) ||
        !read_le(in, q.ftW.get(), nW) || !read_le(in, q.psqtW.get(), nP))
        return false;
    for (QuantisedNet::Stack& s : q.stacks)
        if (!read_u32(in, hash) || hash != StackHash || !read_le(in, s.l1B, L1Outputs) ||
            !read_le(in, &s.l1W[0][0], L1Outputs * L1Inputs) || !read_le(in, s.l2B, L2Outputs) ||
            !read_le(in, &s.l2W[0][0], L2Outputs * L2PaddedInputs) || !read_le(in, &s.outB, 1) ||
            !read_le(in, s.outW, OutputPaddedInputs))
            return false;
    // Bytes left after the last stack mean the layout does not match, so the stream must end here.
    return in.good() && in.peek() == std::istream::traits_type::eof();
}

// Scores a sample with integer arithmetic only. With adjusted set it applies the balanced blend,
// as the on-grid forward does, so comparing the two needs adjusted to be true. Without it the
// parts are simply added.
int evaluate_quantised(const QuantisedNet& q, const Sample& s, bool adjusted) {
    alignas(64) std::uint8_t x[2 * FtOut];
    std::int32_t psqtSum[2];
    for (int k = 0; k < 2; ++k) {
        std::int16_t acc[FtOut];
        std::memcpy(acc, q.ftB.get(), sizeof(acc));
        // 32-bit sums kept in unsigned arithmetic so a wrap is defined, as in the engine.
        std::uint32_t p = 0;
        for (int i = 0; i < s.count; ++i) {
            const std::size_t f = s.features[k][i];
            const std::int16_t* w = q.ftW.get() + f * FtOut;
            // The sum is narrowed back to 16 bits at every step and wraps if it leaves that range.
            // The float accumulators in forward do not wrap, so the two match only while the sums
            // fit.
            for (int j = 0; j < FtOut; ++j) acc[j] = std::int16_t(acc[j] + w[j]);
            p += std::uint32_t(q.psqtW[f * PsqtBuckets + s.bucket]);
        }
        psqtSum[k] = std::int32_t(p);
        for (int j = 0; j < FtOut; ++j)
            x[k * FtOut + j] = std::uint8_t(std::clamp<int>(acc[j], 0, ClippedMax));
    }
    const std::int32_t psqt = std::int32_t(std::uint32_t(psqtSum[0]) - std::uint32_t(psqtSum[1])) / 2;

    const QuantisedNet::Stack& st = q.stacks[s.bucket];
    std::uint8_t a1[L2PaddedInputs] = {};
    for (int i = 0; i < L1Outputs; ++i) {
        // The stored bias already includes the half step, so the shift below rounds to nearest
        // instead of flooring.
        std::int32_t y = st.l1B[i];
        for (int j = 0; j < L1Inputs; ++j) y += std::int32_t(x[j]) * st.l1W[i][j];
        a1[i] = std::uint8_t(std::clamp(y >> WeightScaleBits, 0, ClippedMax));
    }
    std::uint8_t a2[OutputPaddedInputs] = {};
    for (int i = 0; i < L2Outputs; ++i) {
        std::int32_t y = st.l2B[i];
        // Runs over the padded width. The extra entries of a1 stay zero, so they do not affect the
        // sum.
        for (int j = 0; j < L2PaddedInputs; ++j) y += std::int32_t(a1[j]) * st.l2W[i][j];
        a2[i] = std::uint8_t(std::clamp(y >> WeightScaleBits, 0, ClippedMax));
    }
    std::int32_t z = st.outB;
    for (int j = 0; j < OutputPaddedInputs; ++j) z += std::int32_t(a2[j]) * st.outW[j];

    const std::int32_t v = adjusted && s.balanced ? (121 * psqt + 135 * z) / 128 : psqt + z;
    // Truncates towards zero, so small scores of either sign become 0.
    return v / OutputScale;
}

} // namespace Velkor::Trainer
