#pragma once

// The few vector operations the network needs, for AVX2, for SSSE3 and as plain C++ that
// computes the same integers. The layers are written once against these names; the build's
// instruction set picks the implementation. The plain one is also the tests' reference.

#include <cstdint>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__SSSE3__)
#include <tmmintrin.h>
#endif

namespace Velkor::Eval::NNUE::Simd {

#if defined(__AVX2__)

constexpr const char* Name = "AVX2";
using vec_t = __m256i;
constexpr int VectorBytes = 32;

inline vec_t load(const void* p) { return _mm256_load_si256(static_cast<const vec_t*>(p)); }
inline void store(void* p, vec_t v) { _mm256_store_si256(static_cast<vec_t*>(p), v); }
inline vec_t zero() { return _mm256_setzero_si256(); }
inline vec_t add_16(vec_t a, vec_t b) { return _mm256_add_epi16(a, b); }
inline vec_t sub_16(vec_t a, vec_t b) { return _mm256_sub_epi16(a, b); }
inline vec_t add_32(vec_t a, vec_t b) { return _mm256_add_epi32(a, b); }

// The int16 lanes of a, then those of b, each clipped to 0..127, as bytes in lane order.
inline vec_t clip_pack_16(vec_t a, vec_t b) {
    const vec_t packed = _mm256_packs_epi16(_mm256_max_epi16(a, zero()), _mm256_max_epi16(b, zero()));
    // The pack works within 128-bit halves; put the four 64-bit quarters back in order.
    return _mm256_permute4x64_epi64(packed, 0b11011000);
}

// acc's int32 lanes += the sums of four neighbouring products of unsigned bytes u (0..127) and
// signed bytes w. With u at most 127 the 16-bit pair sums cannot saturate, so this is exact.
inline vec_t dot_bytes_add(vec_t acc, vec_t u, vec_t w) {
    const vec_t pairs = _mm256_maddubs_epi16(u, w);
    return _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
}

inline std::int32_t sum_32(vec_t v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0b01001110));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0b10110001));
    return _mm_cvtsi128_si32(s);
}

#elif defined(__SSSE3__)

constexpr const char* Name = "SSSE3";
using vec_t = __m128i;
constexpr int VectorBytes = 16;

inline vec_t load(const void* p) { return _mm_load_si128(static_cast<const vec_t*>(p)); }
inline void store(void* p, vec_t v) { _mm_store_si128(static_cast<vec_t*>(p), v); }
inline vec_t zero() { return _mm_setzero_si128(); }
inline vec_t add_16(vec_t a, vec_t b) { return _mm_add_epi16(a, b); }
inline vec_t sub_16(vec_t a, vec_t b) { return _mm_sub_epi16(a, b); }
inline vec_t add_32(vec_t a, vec_t b) { return _mm_add_epi32(a, b); }

inline vec_t clip_pack_16(vec_t a, vec_t b) {
    return _mm_packs_epi16(_mm_max_epi16(a, zero()), _mm_max_epi16(b, zero()));
}

inline vec_t dot_bytes_add(vec_t acc, vec_t u, vec_t w) {
    const vec_t pairs = _mm_maddubs_epi16(u, w);
    return _mm_add_epi32(acc, _mm_madd_epi16(pairs, _mm_set1_epi16(1)));
}

inline std::int32_t sum_32(vec_t v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0b01001110));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0b10110001));
    return _mm_cvtsi128_si32(v);
}

#else

constexpr const char* Name = "scalar";
constexpr int VectorBytes = 16;

// Sixteen bytes seen as 8 int16, 4 int32 or 16 int8 lanes, like a 128-bit register.
struct alignas(16) vec_t {
    std::uint8_t bytes[VectorBytes];
};

template<typename T>
inline T lane(const vec_t& v, int i) {
    T x;
    std::memcpy(&x, v.bytes + i * int(sizeof(T)), sizeof(T));
    return x;
}
template<typename T>
inline void set_lane(vec_t& v, int i, T x) {
    std::memcpy(v.bytes + i * int(sizeof(T)), &x, sizeof(T));
}

inline vec_t load(const void* p) {
    vec_t v;
    std::memcpy(v.bytes, p, VectorBytes);
    return v;
}
inline void store(void* p, vec_t v) { std::memcpy(p, v.bytes, VectorBytes); }
inline vec_t zero() { return vec_t{}; }

// Two's complement wrap-around, as the vector units do.
inline vec_t add_16(vec_t a, vec_t b) {
    for (int i = 0; i < 8; ++i)
        set_lane<std::int16_t>(a, i, std::int16_t(lane<std::int16_t>(a, i) + lane<std::int16_t>(b, i)));
    return a;
}
inline vec_t sub_16(vec_t a, vec_t b) {
    for (int i = 0; i < 8; ++i)
        set_lane<std::int16_t>(a, i, std::int16_t(lane<std::int16_t>(a, i) - lane<std::int16_t>(b, i)));
    return a;
}
inline vec_t add_32(vec_t a, vec_t b) {
    for (int i = 0; i < 4; ++i)
        set_lane<std::int32_t>(
            a, i,
            std::int32_t(std::uint32_t(lane<std::int32_t>(a, i)) + std::uint32_t(lane<std::int32_t>(b, i))));
    return a;
}

inline vec_t clip_pack_16(vec_t a, vec_t b) {
    vec_t out;
    for (int i = 0; i < 16; ++i) {
        const int x = i < 8 ? lane<std::int16_t>(a, i) : lane<std::int16_t>(b, i - 8);
        out.bytes[i] = std::uint8_t(x < 0 ? 0 : x > 127 ? 127 : x);
    }
    return out;
}

inline vec_t dot_bytes_add(vec_t acc, vec_t u, vec_t w) {
    for (int i = 0; i < 4; ++i) {
        std::int32_t s = lane<std::int32_t>(acc, i);
        for (int k = 4 * i; k < 4 * i + 4; ++k) s += int(u.bytes[k]) * int(std::int8_t(w.bytes[k]));
        set_lane<std::int32_t>(acc, i, s);
    }
    return acc;
}

inline std::int32_t sum_32(vec_t v) {
    std::int32_t s = 0;
    for (int i = 0; i < 4; ++i) s += lane<std::int32_t>(v, i);
    return s;
}

#endif

// Registers kept live while the accumulator adds and removes weight columns: x86-64 has 16.
constexpr int AccumulatorRegisters = 16;
// int16 columns held in registers at once.
constexpr int TileColumns = AccumulatorRegisters * VectorBytes / 2;

} // namespace Velkor::Eval::NNUE::Simd
