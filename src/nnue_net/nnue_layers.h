#pragma once

// The layers behind the transformer: affine transforms of bytes with int8 weights and int32
// biases, the clipped activation between them, and the stack 2048 -> 8 -> 32 -> 1 that one
// output bucket uses.

#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>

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
// with zeros to PaddedInputs; row i of the weights holds PaddedInputs entries.
template<int InputDimensions, int OutputDimensions>
struct AffineTransform {
    static constexpr int PaddedInputs = padded_inputs(InputDimensions);

    alignas(64) std::int32_t biases[OutputDimensions];
    alignas(64) std::int8_t weights[OutputDimensions * PaddedInputs];

    void propagate(const std::uint8_t* input, std::int32_t* output) const {
        for (int i = 0; i < OutputDimensions; ++i) {
            const std::int8_t* row = weights + i * PaddedInputs;
            if constexpr (PaddedInputs % Simd::VectorBytes == 0) {
                Simd::vec_t sum = Simd::zero();
                for (int c = 0; c < PaddedInputs / Simd::VectorBytes; ++c)
                    sum = Simd::dot_bytes_add(sum, Simd::load(input + c * Simd::VectorBytes),
                                              Simd::load(row + c * Simd::VectorBytes));
                output[i] = wrapping_add(biases[i], Simd::sum_32(sum));
            } else {
                // A row narrower than a vector: a few products, summed as the vector code would.
                std::uint32_t sum = 0;
                for (int j = 0; j < PaddedInputs; ++j) sum += std::uint32_t(int(input[j]) * int(row[j]));
                output[i] = wrapping_add(biases[i], std::int32_t(sum));
            }
        }
    }

    bool read_parameters(std::istream& stream) {
        read_little_endian(stream, biases, OutputDimensions);
        read_little_endian(stream, weights, OutputDimensions * PaddedInputs);
        return !stream.fail();
    }
    bool write_parameters(std::ostream& stream) const {
        write_little_endian(stream, biases, OutputDimensions);
        write_little_endian(stream, weights, OutputDimensions * PaddedInputs);
        return !stream.fail();
    }
};

// The same sums as AffineTransform, with the weights kept in memory by groups of four inputs (the
// four weights of output 0, then of output 1, ...): one group of input bytes, copied into every
// lane, meets the weights of several outputs in one multiply-add, and the lanes end up holding
// the outputs, with no horizontal sums. When a vector has more int32 lanes than the layer has
// outputs, it takes GroupsPerVector consecutive groups at once, lane l holding output
// l / GroupsPerVector of group l % GroupsPerVector; those lanes are added up at the end. The
// inputs past InputDimensions (the padding) are zero, so their weights are skipped. The file keeps
// the weights by rows.
template<int InputDimensions, int OutputDimensions>
struct GroupedAffineTransform {
    static constexpr int PaddedInputs = padded_inputs(InputDimensions);
    static constexpr int Groups = InputDimensions / 4;
    static constexpr int LanesPerVector = Simd::VectorBytes / 4;
    static constexpr int GroupsPerVector =
        LanesPerVector > OutputDimensions ? LanesPerVector / OutputDimensions : 1;
    static constexpr int OutputsPerVector = LanesPerVector / GroupsPerVector;
    static constexpr int VectorsPerChunk = OutputDimensions / OutputsPerVector;
    static constexpr int Chunks = Groups / GroupsPerVector;
    static_assert(InputDimensions % 4 == 0 && OutputDimensions % OutputsPerVector == 0);
    static_assert(GroupsPerVector == 1 || GroupsPerVector == 2);
    static_assert(Groups % GroupsPerVector == 0);

    alignas(64) std::int32_t biases[OutputDimensions];
    alignas(64) std::int8_t weights[OutputDimensions * PaddedInputs];

    static constexpr int stored_index(int output, int input) {
        const int group = input / 4, chunk = group / GroupsPerVector;
        const int vector = output / OutputsPerVector;
        const int lane = (output % OutputsPerVector) * GroupsPerVector + group % GroupsPerVector;
        return (chunk * VectorsPerChunk + vector) * Simd::VectorBytes + lane * 4 + input % 4;
    }

    // The input bytes of chunk c, copied into every lane (every pair of lanes).
    static Simd::vec_t broadcast_chunk(const std::uint8_t* input, int c) {
        if constexpr (GroupsPerVector == 1) {
            std::int32_t four;
            std::memcpy(&four, input + 4 * c, 4);
            return Simd::broadcast_32(four);
        } else {
            std::int64_t eight;
            std::memcpy(&eight, input + 8 * c, 8);
            return Simd::broadcast_64(eight);
        }
    }

    void propagate(const std::uint8_t* input, std::int32_t* output) const {
        // Independent sums, so that the multiply-adds do not wait for each other's results.
        constexpr int Streams = Chunks < 8 ? Chunks : 8;
        static_assert(Chunks % Streams == 0);
        Simd::vec_t sums[Streams][VectorsPerChunk];
        for (auto& stream : sums)
            for (auto& v : stream) v = Simd::zero();

        for (int c = 0; c < Chunks; c += Streams)
            for (int s = 0; s < Streams; ++s) {
                const Simd::vec_t in = broadcast_chunk(input, c + s);
                const std::int8_t* w = weights + (c + s) * VectorsPerChunk * Simd::VectorBytes;
                for (int v = 0; v < VectorsPerChunk; ++v)
                    sums[s][v] = Simd::dot_bytes_add(sums[s][v], in, Simd::load(w + v * Simd::VectorBytes));
            }

        alignas(64) std::int32_t lanes[VectorsPerChunk * LanesPerVector];
        for (int v = 0; v < VectorsPerChunk; ++v) {
            Simd::vec_t total = sums[0][v];
            for (int s = 1; s < Streams; ++s) total = Simd::add_32(total, sums[s][v]);
            Simd::store(lanes + v * LanesPerVector, total);
        }
        for (int i = 0; i < OutputDimensions; ++i) {
            std::int32_t sum = biases[i];
            for (int g = 0; g < GroupsPerVector; ++g) sum = wrapping_add(sum, lanes[i * GroupsPerVector + g]);
            output[i] = sum;
        }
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
    GroupedAffineTransform<L1Inputs, L1Outputs> fc0;
    GroupedAffineTransform<L1Outputs, L2Outputs> fc1;
    AffineTransform<L2Outputs, 1> fc2;

    // The stack's output z for the 2048 transformed bytes (64-byte aligned). No allocation.
    std::int32_t propagate(const std::uint8_t* transformed) const {
        alignas(64) std::int32_t y0[L1Outputs];
        alignas(64) std::uint8_t a0[L2PaddedInputs];
        alignas(64) std::int32_t y1[L2Outputs];
        alignas(64) std::uint8_t a1[OutputPaddedInputs];
        std::int32_t z;

        fc0.propagate(transformed, y0);
        clipped_relu<L1Outputs>(y0, a0);
        fc1.propagate(a0, y1);
        clipped_relu<L2Outputs>(y1, a1);
        fc2.propagate(a1, &z);
        return z;
    }

    bool read_parameters(std::istream& stream) {
        return read_little_endian<std::uint32_t>(stream) == StackHash && !stream.fail() &&
               fc0.read_parameters(stream) && fc1.read_parameters(stream) && fc2.read_parameters(stream);
    }
    bool write_parameters(std::ostream& stream) const {
        write_little_endian<std::uint32_t>(stream, StackHash);
        return fc0.write_parameters(stream) && fc1.write_parameters(stream) && fc2.write_parameters(stream);
    }
};

} // namespace Velkor::Eval::NNUE::Layers
