#pragma once

// The layers behind the transformer: affine transforms of bytes with int8 weights and int32
// biases, the clipped activation between them, and the stack 2048 -> 8 -> 32 -> 1 that one
// output bucket uses.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <ostream>
#include <type_traits>
#include <utility>

#include "nnue_architecture.h"
#include "nnue_common.h"
#include "simd.h"

namespace Velkor::Eval::NNUE::Layers {

// Wrap-around int32 addition, as the vector units do; a hostile file cannot cause undefined
// behaviour through it.
constexpr std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
    return std::int32_t(std::uint32_t(a) + std::uint32_t(b));
}

// out[i] = bias[i] + sum over j of in[j] * weight[i][j]. The input is bytes 0..127, padded
// with zeros to PaddedInputs; row i of the weights holds PaddedInputs entries, as in the file.
// Outputs are computed Block at a time: one vector of input meets the same columns of Block
// rows, each row summing into its own register.
template<int InputDimensions, int OutputDimensions>
struct AffineTransform {
    static constexpr int PaddedInputs = padded_inputs(InputDimensions);
    static constexpr int Chunks = PaddedInputs / Simd::VectorBytes;
    static constexpr int Block = Simd::RowBlock < OutputDimensions ? Simd::RowBlock : OutputDimensions;
    static_assert(OutputDimensions % Block == 0);

    alignas(64) std::int32_t biases[OutputDimensions];
    alignas(64) std::int8_t weights[OutputDimensions * PaddedInputs];
    // Chunks whose 16-bit pair sums may be added before they are widened (see
    // set_pair_sum_run); 1 widens every chunk's at once.
    int pairSumRun;

    void propagate(const std::uint8_t* input, std::int32_t* output) const {
        if constexpr (PaddedInputs % Simd::VectorBytes != 0) {
            // A row narrower than a vector: a few products, summed directly.
            for (int i = 0; i < OutputDimensions; ++i) {
                std::uint32_t sum = 0;
                for (int j = 0; j < PaddedInputs; ++j)
                    sum += std::uint32_t(int(input[j]) * int(weights[i * PaddedInputs + j]));
                output[i] = wrapping_add(biases[i], std::int32_t(sum));
            }
        } else {
            if constexpr (Simd::PairSumRun >= 8 && Chunks % 8 == 0)
                if (pairSumRun == 8) return propagate_runs<8>(input, output);
            if constexpr (Simd::PairSumRun >= 4 && Chunks % 4 == 0)
                if (pairSumRun == 4) return propagate_runs<4>(input, output);
            if constexpr (Simd::PairSumRun >= 2 && Chunks % 2 == 0)
                if (pairSumRun == 2) return propagate_runs<2>(input, output);
            propagate_runs<1>(input, output);
        }
    }

    // Without a one-instruction byte dot product (VNNI), widening the 16-bit pair sums of the
    // products to 32 bits costs as much as the products. A trained network's weights are small,
    // so the pair sums of a few chunks can be added in 16 bits first: the run is the longest (up
    // to Simd::PairSumRun) for which no such sum can leave the 16-bit range for any input bytes
    // 0..127, so the integers are the same. read_parameters sets it; call it again after
    // changing the weights by hand.
    void set_pair_sum_run() {
        pairSumRun = 1;
        if constexpr (PaddedInputs % Simd::VectorBytes == 0)
            for (int run = 2; run <= Simd::PairSumRun && Chunks % run == 0; run *= 2) {
                for (int i = 0; i < OutputDimensions; ++i)
                    for (int first = 0; first < Chunks; first += run)
                        for (int pair = 0; pair < Simd::VectorBytes / 2; ++pair) {
                            int bound = 0;
                            for (int c = first; c < first + run; ++c) {
                                const std::int8_t* w =
                                    weights + i * PaddedInputs + c * Simd::VectorBytes + 2 * pair;
                                bound += ClippedMax * (std::abs(int(w[0])) + std::abs(int(w[1])));
                            }
                            if (bound > 32767) return;
                        }
                pairSumRun = run;
            }
    }

    // Run: chunks whose pair sums are added in 16 bits (1: each widened at once, or summed by one
    // instruction). Plain loops the compiler unrolls, and the pair sums settled after each add:
    // through lambdas, or regrouped into a tree of products, the sums did not fit the registers
    // and every widening waited on a store.
    template<int Run>
    void propagate_runs(const std::uint8_t* input, std::int32_t* output) const {
        static_assert(Chunks % Run == 0);
        for (int first = 0; first < OutputDimensions; first += Block) {
            const std::int8_t* rows = weights + first * PaddedInputs;
            Simd::vec_t sums[Block];
#pragma GCC unroll 16
            for (int i = 0; i < Block; ++i) sums[i] = Simd::zero();
            for (int c = 0; c < Chunks; c += Run) {
                if constexpr (Run == 1) {
                    const Simd::vec_t in = Simd::load(input + c * Simd::VectorBytes);
#pragma GCC unroll 16
                    for (int i = 0; i < Block; ++i)
                        sums[i] = Simd::dot_bytes_add(
                            sums[i], in, Simd::load(rows + i * PaddedInputs + c * Simd::VectorBytes));
                } else {
                    Simd::vec_t pairs[Block];
#pragma GCC unroll 16
                    for (int r = 0; r < Run; ++r) {
                        const int offset = (c + r) * Simd::VectorBytes;
                        const Simd::vec_t in = Simd::load(input + offset);
#pragma GCC unroll 16
                        for (int i = 0; i < Block; ++i) {
                            const Simd::vec_t p =
                                Simd::dot_bytes_16(in, Simd::load(rows + i * PaddedInputs + offset));
                            pairs[i] = r == 0 ? p : Simd::add_16(pairs[i], p);
                            Simd::settle(pairs[i]);
                        }
                    }
#pragma GCC unroll 16
                    for (int i = 0; i < Block; ++i) sums[i] = Simd::add_pairs_32(sums[i], pairs[i]);
                }
            }
            if constexpr (Block % 4 == 0) {
                for (int i = 0; i < Block; i += 4)
                    Simd::sum_32x4(sums + i, biases + first + i, output + first + i);
            } else
                for (int i = 0; i < Block; ++i)
                    output[first + i] = wrapping_add(biases[first + i], Simd::sum_32(sums[i]));
        }
    }

    // Rearranges the weights so that input j takes those of the file's input order[j] (the order
    // the transformer writes its bytes in); write_parameters given the same order writes the
    // file's order back.
    void order_inputs(const std::uint16_t* order) {
        std::int8_t row[PaddedInputs];
        for (int i = 0; i < OutputDimensions; ++i) {
            std::int8_t* w = weights + i * PaddedInputs;
            std::memcpy(row, w, sizeof row);
            for (int j = 0; j < InputDimensions; ++j) w[j] = row[order[j]];
        }
        set_pair_sum_run();
    }

    bool read_parameters(std::istream& stream) {
        read_little_endian(stream, biases, OutputDimensions);
        read_little_endian(stream, weights, OutputDimensions * PaddedInputs);
        set_pair_sum_run();
        return !stream.fail();
    }
    // order: as given to order_inputs, or null when the weights are in the file's order.
    bool write_parameters(std::ostream& stream, const std::uint16_t* order = nullptr) const {
        write_little_endian(stream, biases, OutputDimensions);
        if (!order)
            write_little_endian(stream, weights, OutputDimensions * PaddedInputs);
        else {
            std::int8_t row[PaddedInputs] = {};
            for (int i = 0; i < OutputDimensions; ++i) {
                for (int j = 0; j < InputDimensions; ++j) row[order[j]] = weights[i * PaddedInputs + j];
                write_little_endian(stream, row, PaddedInputs);
            }
        }
        return !stream.fail();
    }
};

// The same sums for a narrow input and many outputs, with the weights kept in memory by groups
// of four inputs (the four weights of output 0, then of output 1, ...): one group of input
// bytes, copied into every lane, meets the weights of several outputs in one multiply-add, and
// the lanes end up holding the outputs, with no horizontal sums. The inputs past
// InputDimensions (the padding) are zero, so their weights are skipped. The file keeps the
// weights by rows.
template<int InputDimensions, int OutputDimensions>
struct GroupedAffineTransform {
    static constexpr int PaddedInputs = padded_inputs(InputDimensions);
    static constexpr int Groups = InputDimensions / 4;
    static constexpr int OutputsPerVector = Simd::VectorBytes / 4;
    static constexpr int VectorsPerGroup = OutputDimensions / OutputsPerVector;
    static_assert(InputDimensions % 4 == 0 && OutputDimensions % OutputsPerVector == 0);

    alignas(64) std::int32_t biases[OutputDimensions];
    alignas(64) std::int8_t weights[OutputDimensions * PaddedInputs];

    static constexpr int stored_index(int output, int input) {
        return (input / 4) * 4 * OutputDimensions + output * 4 + input % 4;
    }

    void propagate(const std::uint8_t* input, std::int32_t* output) const {
        Simd::vec_t sums[VectorsPerGroup];
        Simd::unroll<VectorsPerGroup>([&](auto v) { sums[v] = Simd::zero(); });
        Simd::unroll<Groups>([&](auto g) {
            std::int32_t four;
            std::memcpy(&four, input + 4 * g, 4);
            const Simd::vec_t in = Simd::broadcast_32(four);
            const std::int8_t* w = weights + g * 4 * OutputDimensions;
            Simd::unroll<VectorsPerGroup>([&](auto v) {
                sums[v] = Simd::dot_bytes_add(sums[v], in, Simd::load(w + v * Simd::VectorBytes));
            });
        });

        alignas(64) std::int32_t lanes[OutputDimensions];
        Simd::unroll<VectorsPerGroup>([&](auto v) { Simd::store(lanes + v * OutputsPerVector, sums[v]); });
        for (int i = 0; i < OutputDimensions; ++i) output[i] = wrapping_add(biases[i], lanes[i]);
    }

    bool read_parameters(std::istream& stream) {
        read_little_endian(stream, biases, OutputDimensions);
        std::int8_t rows[OutputDimensions * PaddedInputs];
        read_little_endian(stream, rows, OutputDimensions * PaddedInputs);
        for (int i = 0; i < OutputDimensions; ++i)
            for (int j = 0; j < PaddedInputs; ++j) weights[stored_index(i, j)] = rows[i * PaddedInputs + j];
        return !stream.fail();
    }
    bool write_parameters(std::ostream& stream) const {
        write_little_endian(stream, biases, OutputDimensions);
        std::int8_t rows[OutputDimensions * PaddedInputs];
        for (int i = 0; i < OutputDimensions; ++i)
            for (int j = 0; j < PaddedInputs; ++j) rows[i * PaddedInputs + j] = weights[stored_index(i, j)];
        write_little_endian(stream, rows, OutputDimensions * PaddedInputs);
        return !stream.fail();
    }
};

// Bytes min(max(x >> 6, 0), 127), the shift rounding toward minus infinity, then zeros up to
// the next layer's padded width.
template<int Dimensions>
void clipped_relu(const std::int32_t* input, std::uint8_t* output) {
    for (int i = 0; i < Dimensions; ++i) {
        const std::int32_t x = input[i] >> WeightScaleBits;
        output[i] = std::uint8_t(x < 0 ? 0 : x > ClippedMax ? ClippedMax : x);
    }
    for (int i = Dimensions; i < padded_inputs(Dimensions); ++i) output[i] = 0;
}

// One output bucket's layers.
struct LayerStack {
    AffineTransform<L1Inputs, L1Outputs> fc0;
    GroupedAffineTransform<L1Outputs, L2Outputs> fc1;
    AffineTransform<L2Outputs, 1> fc2;

    // The first layer's weights are kept in the order the transformer writes its bytes in (the
    // vector pack's, Simd::packed_lane): entry j of the transformed output is the file's input
    // inputOrder[j].
    std::uint16_t inputOrder[L1Inputs];

    // The stack's output z for the 2048 transformed bytes (64-byte aligned). No allocation. Out
    // of line: inlined into the evaluation, the first layer's sums were kept in memory.
    [[gnu::noinline]] std::int32_t propagate(const std::uint8_t* transformed) const {
        alignas(64) std::int32_t y0[L1Outputs];
        alignas(64) std::uint8_t a0[L2PaddedInputs];
        alignas(64) std::int32_t y1[L2Outputs];
        alignas(64) std::uint8_t a1[OutputPaddedInputs];
        std::int32_t z;

        fc0.propagate(transformed, y0);
#if defined(__AVX2__) || defined(__SSSE3__)
        if constexpr (L1Outputs == 8 && L2Outputs == 32) return propagate_small(y0);
#endif
        clipped_relu<L1Outputs>(y0, a0);
        fc1.propagate(a0, y1);
        clipped_relu<L2Outputs>(y1, a1);
        fc2.propagate(a1, &z);
        return z;
    }

#if defined(__AVX2__) || defined(__SSSE3__)
    // The layers behind the first for its outputs y0, the same integers as the plain steps.
    std::int32_t propagate_small(const std::int32_t* y0) const {
        namespace S = Simd::Small;
        constexpr int Lanes = S::VectorBytes / 4;
        S::vec_t groups[2];
        S::clip_groups_8<WeightScaleBits>(y0, groups);
        // The grouped weights: for each group of four inputs the four weights of every output.
        S::vec_t y1[L2Outputs / Lanes];
        for (int v = 0; v < L2Outputs / Lanes; ++v) {
            y1[v] = S::load(fc1.biases + Lanes * v);
            for (int g = 0; g < 2; ++g)
                y1[v] = S::dot_bytes_add(y1[v], groups[g],
                                         S::load(fc1.weights + g * 4 * L2Outputs + S::VectorBytes * v));
        }
        S::vec_t a1[L2Outputs / S::VectorBytes];
        S::clip_bytes_32<WeightScaleBits>(y1, a1);
        S::vec_t z = S::zero();
        for (int c = 0; c < L2Outputs / S::VectorBytes; ++c)
            z = S::dot_bytes_add(z, a1[c], S::load(fc2.weights + S::VectorBytes * c));
        return wrapping_add(fc2.biases[0], S::sum_32(z));
    }
#endif

    bool read_parameters(std::istream& stream) {
        if (read_little_endian<std::uint32_t>(stream) != StackHash || stream.fail() ||
            !fc0.read_parameters(stream) || !fc1.read_parameters(stream) || !fc2.read_parameters(stream))
            return false;
        for (int j = 0; j < L1Inputs; ++j)
            inputOrder[j] = std::uint16_t(j / Simd::VectorBytes * Simd::VectorBytes +
                                          Simd::packed_lane(j % Simd::VectorBytes));
        fc0.order_inputs(inputOrder);
        return true;
    }
    bool write_parameters(std::ostream& stream) const {
        write_little_endian<std::uint32_t>(stream, StackHash);
        return fc0.write_parameters(stream, inputOrder) && fc1.write_parameters(stream) &&
               fc2.write_parameters(stream);
    }
};

} // namespace Velkor::Eval::NNUE::Layers
