#pragma once

// The few vector operations the network needs, for AVX-512, for AVX2, for SSSE3 and as plain C++
// that computes the same integers. The layers are written once against these names; the build's
// instruction set picks the implementation. The plain one is also the tests' reference.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__SSE4_1__)
#include <smmintrin.h>
#elif defined(__SSSE3__)
#include <tmmintrin.h>
#endif

namespace Velkor::Eval::NNUE::Simd {

#if defined(__AVX2__) || defined(__SSSE3__)
// Operations for the layers behind the first, whose 8 and 32 values fill no vector wider than 256
// bits: the AVX-512 builds use the AVX2 ones. They keep the whole tail of the stack in registers,
// where the plain loops stored every layer's sums and read them back a lane at a time.
namespace Small {

#if defined(__AVX2__)
using vec_t = __m256i;
#else
using vec_t = __m128i;
#endif
constexpr int VectorBytes = sizeof(vec_t);

#if defined(__AVX2__)
inline vec_t load(const void* p) { return _mm256_load_si256(static_cast<const vec_t*>(p)); }
inline vec_t zero() { return _mm256_setzero_si256(); }

// acc's int32 lanes += the sums of four neighbouring products of unsigned bytes u (0..127) and
// signed bytes w, exactly.
inline vec_t dot_bytes_add(vec_t acc, vec_t u, vec_t w) {
#if defined(__AVXVNNI__)
    return _mm256_dpbusd_avx_epi32(acc, u, w);
#elif defined(__AVX512VNNI__) && defined(__AVX512VL__)
    return _mm256_dpbusd_epi32(acc, u, w);
#else
    return _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(u, w), _mm256_set1_epi16(1)));
#endif
}

// The eight int32 at p (64-byte aligned, just stored as two halves of 128 bits) shifted right by
// Shift (toward minus infinity) and clipped to 0..127: the four bytes of the first four in every
// 32-bit lane of groups[0], those of the last four in every lane of groups[1]. Saturating to 16
// and then to 8 bits and clipping at 0 gives the same bytes as clipping first.
template<int Shift>
inline void clip_groups_8(const std::int32_t* p, vec_t* groups) {
    // Two loads, each of which can take its half straight from the store that wrote it.
    const __m128i* h = reinterpret_cast<const __m128i*>(p);
    const vec_t v = _mm256_srai_epi32(
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_load_si128(h)), _mm_load_si128(h + 1), 1), Shift);
    const vec_t words = _mm256_packs_epi32(v, v);
    const vec_t bytes = _mm256_max_epi8(_mm256_packs_epi16(words, words), zero());
    groups[0] = _mm256_permute2x128_si256(bytes, bytes, 0x00);
    groups[1] = _mm256_permute2x128_si256(bytes, bytes, 0x11);
}
// The 32 bytes of the 32 int32 in v, clipped the same way, in order.
template<int Shift>
inline void clip_bytes_32(const vec_t* v, vec_t* out) {
    const vec_t ab = _mm256_packs_epi32(_mm256_srai_epi32(v[0], Shift), _mm256_srai_epi32(v[1], Shift));
    const vec_t cd = _mm256_packs_epi32(_mm256_srai_epi32(v[2], Shift), _mm256_srai_epi32(v[3], Shift));
    // The pack works within 128-bit halves: groups of four lanes a0 b0 c0 d0 | a1 b1 c1 d1, put back
    // as a0 a1 b0 b1 ...
    const vec_t bytes = _mm256_max_epi8(_mm256_packs_epi16(ab, cd), zero());
    out[0] = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

inline std::int32_t sum_32(vec_t v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0b01001110));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0b10110001));
    return _mm_cvtsi128_si32(s);
}
#else
inline vec_t load(const void* p) { return _mm_load_si128(static_cast<const vec_t*>(p)); }
inline vec_t zero() { return _mm_setzero_si128(); }
inline vec_t dot_bytes_add(vec_t acc, vec_t u, vec_t w) {
    return _mm_add_epi32(acc, _mm_madd_epi16(_mm_maddubs_epi16(u, w), _mm_set1_epi16(1)));
}
// As above, with the int16 clipped at 0 before the bytes (SSSE3 has no byte maximum).
template<int Shift>
inline void clip_groups_8(const std::int32_t* p, vec_t* groups) {
    const vec_t words = _mm_max_epi16(
        _mm_packs_epi32(_mm_srai_epi32(load(p), Shift), _mm_srai_epi32(load(p + 4), Shift)), zero());
    const vec_t bytes = _mm_packs_epi16(words, words);
    groups[0] = _mm_shuffle_epi32(bytes, 0x00);
    groups[1] = _mm_shuffle_epi32(bytes, 0x55);
}
template<int Shift>
inline void clip_bytes_32(const vec_t* v, vec_t* out) {
    vec_t words[4];
    for (int i = 0; i < 4; ++i)
        words[i] = _mm_max_epi16(
            _mm_packs_epi32(_mm_srai_epi32(v[2 * i], Shift), _mm_srai_epi32(v[2 * i + 1], Shift)), zero());
    out[0] = _mm_packs_epi16(words[0], words[1]);
    out[1] = _mm_packs_epi16(words[2], words[3]);
}
inline std::int32_t sum_32(vec_t v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0b01001110));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0b10110001));
    return _mm_cvtsi128_si32(v);
}
#endif

} // namespace Small
#endif

#if defined(__AVX512F__) && defined(__AVX512BW__)

#if defined(__AVX512VNNI__)
constexpr const char* Name = "AVX-512 VNNI";
#else
constexpr const char* Name = "AVX-512";
#endif
constexpr bool Portable = false;
using vec_t = __m512i;
constexpr int VectorBytes = 64;
// x86-64 with AVX-512 has 32 vector registers.
constexpr int Registers = 32;
// Whether the transformer reads 8-bit weight columns (widened as loaded) where they fit.
constexpr bool NarrowColumns = true;

inline vec_t load(const void* p) { return _mm512_load_si512(p); }
// The int16 lanes: VectorBytes / 2 int8 from p (aligned to that many bytes), sign-extended.
inline vec_t load_widen_8(const void* p) {
    return _mm512_cvtepi8_epi16(_mm256_load_si256(static_cast<const __m256i*>(p)));
}
inline void store(void* p, vec_t v) { _mm512_store_si512(p, v); }
inline vec_t zero() { return _mm512_setzero_si512(); }
inline vec_t add_16(vec_t a, vec_t b) { return _mm512_add_epi16(a, b); }
inline vec_t sub_16(vec_t a, vec_t b) { return _mm512_sub_epi16(a, b); }
inline vec_t add_32(vec_t a, vec_t b) { return _mm512_add_epi32(a, b); }
inline vec_t sub_32(vec_t a, vec_t b) { return _mm512_sub_epi32(a, b); }

// The int16 lanes of a and b, each clipped to 0..127, as bytes in the pack instruction's order:
// it works within 128-bit quarters, so each quarter holds eight of a's lanes, then eight of b's
// (see packed_lane).
inline vec_t clip_pack_16(vec_t a, vec_t b) {
    // Saturated to -128..127 first, then clipped at 0: the same bytes with one maximum.
    return _mm512_max_epi8(_mm512_packs_epi16(a, b), zero());
}
// Which int16 lane of the pair (a's 0..31, then b's 32..63) byte j of clip_pack_16 holds.
constexpr int packed_lane(int j) {
    return j % 16 < 8 ? 8 * (j / 16) + j % 16 : 32 + 8 * (j / 16) + j % 16 - 8;
}

inline vec_t dot_bytes_16(vec_t u, vec_t w) { return _mm512_maddubs_epi16(u, w); }
inline vec_t add_pairs_32(vec_t acc, vec_t p) {
    return _mm512_add_epi32(acc, _mm512_madd_epi16(p, _mm512_set1_epi16(1)));
}

#if defined(__AVX512VNNI__)
constexpr int PairSumRun = 1;
constexpr int RowBlock = 8;
inline vec_t dot_bytes_add(vec_t acc, vec_t u, vec_t w) { return _mm512_dpbusd_epi32(acc, u, w); }
#else
constexpr int PairSumRun = 4;
constexpr int RowBlock = 4;
inline vec_t dot_bytes_add(vec_t acc, vec_t u, vec_t w) { return add_pairs_32(acc, dot_bytes_16(u, w)); }
#endif

inline vec_t broadcast_32(std::int32_t x) { return _mm512_set1_epi32(x); }

// out[i] = bias[i] + the sum of the int32 lanes of v[i], for i = 0..3, stored as one vector (so
// that one wider load can take it up at once).
inline void sum_32x4(const vec_t* v, const std::int32_t* bias, std::int32_t* out) {
    // Halves folded together until each vector is one 128-bit lane, then as with 128 bits.
    __m256i w[4];
    for (int i = 0; i < 4; ++i)
        w[i] = _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xF, v[i], 0),
                                _mm512_maskz_extracti64x4_epi64(0xF, v[i], 1));
    const __m256i s = _mm256_hadd_epi32(_mm256_hadd_epi32(w[0], w[1]), _mm256_hadd_epi32(w[2], w[3]));
    const __m128i sums = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_add_epi32(sums, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bias))));
}

inline std::int32_t sum_32(vec_t v) {
    // Masked extracts: the plain ones trip a false "uninitialized" warning of GCC 12.
    const __m256i h = _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xF, v, 0),
                                       _mm512_maskz_extracti64x4_epi64(0xF, v, 1));
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0b01001110));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0b10110001));
    return _mm_cvtsi128_si32(s);
}

#elif defined(__AVX2__)

// With VNNI the byte products are summed by one instruction; the integers are the same.
#if defined(__AVXVNNI__) || (defined(__AVX512VNNI__) && defined(__AVX512VL__))
constexpr const char* Name = "AVX2 VNNI";
#else
constexpr const char* Name = "AVX2";
#endif
constexpr bool Portable = false;
using vec_t = __m256i;
constexpr int VectorBytes = 32;
constexpr int Registers = 16;
constexpr bool NarrowColumns = true;

inline vec_t load(const void* p) { return _mm256_load_si256(static_cast<const vec_t*>(p)); }
inline vec_t load_widen_8(const void* p) {
    return _mm256_cvtepi8_epi16(_mm_load_si128(static_cast<const __m128i*>(p)));
}
inline void store(void* p, vec_t v) { _mm256_store_si256(static_cast<vec_t*>(p), v); }
inline vec_t zero() { return _mm256_setzero_si256(); }
inline vec_t add_16(vec_t a, vec_t b) { return _mm256_add_epi16(a, b); }
inline vec_t sub_16(vec_t a, vec_t b) { return _mm256_sub_epi16(a, b); }
inline vec_t add_32(vec_t a, vec_t b) { return _mm256_add_epi32(a, b); }
inline vec_t sub_32(vec_t a, vec_t b) { return _mm256_sub_epi32(a, b); }

// The int16 lanes of a and b, each clipped to 0..127, as bytes in the pack instruction's order:
// it works within 128-bit halves, so each half holds eight of a's lanes, then eight of b's. The
// first layer's weights are kept in that order (see packed_lane), which saves putting the bytes
// back in lane order.
inline vec_t clip_pack_16(vec_t a, vec_t b) {
    // Saturated to -128..127 first, then clipped at 0: the same bytes with one maximum.
    return _mm256_max_epi8(_mm256_packs_epi16(a, b), zero());
}
// Which int16 lane of the pair (a's 0..15, then b's 16..31) byte j of clip_pack_16 holds.
constexpr int packed_lane(int j) {
    return j % 16 < 8 ? 8 * (j / 16) + j % 16 : 16 + 8 * (j / 16) + j % 16 - 8;
}

// The int16 lanes: the sums of two neighbouring products of unsigned bytes u and signed bytes w,
// saturated (with u at most 127 they cannot reach the limits, so they are exact).
inline vec_t dot_bytes_16(vec_t u, vec_t w) { return _mm256_maddubs_epi16(u, w); }
// acc's int32 lanes += the sums of neighbouring int16 lanes of p.
inline vec_t add_pairs_32(vec_t acc, vec_t p) {
    return _mm256_add_epi32(acc, _mm256_madd_epi16(p, _mm256_set1_epi16(1)));
}

// acc's int32 lanes += the sums of four neighbouring products of unsigned bytes u (0..127) and
// signed bytes w, exactly.
inline vec_t dot_bytes_add(vec_t acc, vec_t u, vec_t w) { return Small::dot_bytes_add(acc, u, w); }

// The affine layer's tuning (measured): how many chunks may add 16-bit pair sums before widening
// them, and how many rows share one vector of input. Even with VNNI, 16-bit runs of maddubs are
// faster here than its 256-bit dot product.
constexpr int PairSumRun = 8;
constexpr int RowBlock = 4;

// Every int32 lane holds x.
inline vec_t broadcast_32(std::int32_t x) { return _mm256_set1_epi32(x); }

// out[i] = bias[i] + the sum of the int32 lanes of v[i], for i = 0..3: pairwise sums of all four
// at once rather than four sums one after another, stored as one vector.
inline void sum_32x4(const vec_t* v, const std::int32_t* bias, std::int32_t* out) {
    const vec_t s = _mm256_hadd_epi32(_mm256_hadd_epi32(v[0], v[1]), _mm256_hadd_epi32(v[2], v[3]));
    const __m128i sums = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_add_epi32(sums, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bias))));
}

inline std::int32_t sum_32(vec_t v) { return Small::sum_32(v); }

#elif defined(__SSSE3__)

constexpr const char* Name = "SSSE3";
constexpr bool Portable = false;
using vec_t = __m128i;
constexpr int VectorBytes = 16;
constexpr int Registers = 16;
// Widening takes two instructions here, and measured slower than reading 16-bit columns.
constexpr bool NarrowColumns = false;

inline vec_t load(const void* p) { return _mm_load_si128(static_cast<const vec_t*>(p)); }
inline vec_t load_widen_8(const void* p) {
    // Each byte doubled into an int16 lane and shifted down: SSSE3 has no sign extension.
    const vec_t x = _mm_loadl_epi64(static_cast<const vec_t*>(p));
    return _mm_srai_epi16(_mm_unpacklo_epi8(x, x), 8);
}
inline void store(void* p, vec_t v) { _mm_store_si128(static_cast<vec_t*>(p), v); }
inline vec_t zero() { return _mm_setzero_si128(); }
inline vec_t add_16(vec_t a, vec_t b) { return _mm_add_epi16(a, b); }
inline vec_t sub_16(vec_t a, vec_t b) { return _mm_sub_epi16(a, b); }
inline vec_t add_32(vec_t a, vec_t b) { return _mm_add_epi32(a, b); }
inline vec_t sub_32(vec_t a, vec_t b) { return _mm_sub_epi32(a, b); }

// The int16 lanes of a, then those of b, each clipped to 0..127, as bytes in lane order.
inline vec_t clip_pack_16(vec_t a, vec_t b) {
#if defined(__SSE4_1__)
    return _mm_max_epi8(_mm_packs_epi16(a, b), zero());
#else
    return _mm_packs_epi16(_mm_max_epi16(a, zero()), _mm_max_epi16(b, zero()));
#endif
}
constexpr int packed_lane(int j) { return j; }

inline vec_t dot_bytes_16(vec_t u, vec_t w) { return _mm_maddubs_epi16(u, w); }
inline vec_t add_pairs_32(vec_t acc, vec_t p) {
    return _mm_add_epi32(acc, _mm_madd_epi16(p, _mm_set1_epi16(1)));
}

constexpr int PairSumRun = 2;
constexpr int RowBlock = 4;
inline vec_t dot_bytes_add(vec_t acc, vec_t u, vec_t w) { return Small::dot_bytes_add(acc, u, w); }

inline vec_t broadcast_32(std::int32_t x) { return _mm_set1_epi32(x); }

inline void sum_32x4(const vec_t* v, const std::int32_t* bias, std::int32_t* out) {
    _mm_storeu_si128(reinterpret_cast<vec_t*>(out),
                     _mm_add_epi32(_mm_hadd_epi32(_mm_hadd_epi32(v[0], v[1]), _mm_hadd_epi32(v[2], v[3])),
                                   _mm_loadu_si128(reinterpret_cast<const vec_t*>(bias))));
}

inline std::int32_t sum_32(vec_t v) { return Small::sum_32(v); }

#else

constexpr const char* Name = "scalar";
// Whether these are the plain C++ registers rather than a vector unit's.
constexpr bool Portable = true;
constexpr int VectorBytes = 16;
constexpr int Registers = 16;
constexpr bool NarrowColumns = true;

// Sixteen bytes seen as 8 int16, 4 int32 or 16 bytes, like a 128-bit register. Each operation
// copies the whole register into an array of its lane type and back (std::bit_cast), which the
// compiler turns into plain loads, so the lane loops stay simple enough to optimise.
struct alignas(16) vec_t {
    std::uint8_t bytes[VectorBytes];
};
using i16x8 = std::array<std::int16_t, 8>;
using u16x8 = std::array<std::uint16_t, 8>;
using u32x4 = std::array<std::uint32_t, 4>;
using i8x16 = std::array<std::int8_t, 16>;
using u8x16 = std::array<std::uint8_t, 16>;

inline vec_t load(const void* p) {
    vec_t v;
    std::memcpy(v.bytes, p, VectorBytes);
    return v;
}
inline void store(void* p, vec_t v) { std::memcpy(p, v.bytes, VectorBytes); }
inline vec_t load_widen_8(const void* p) {
    std::int8_t narrow[8];
    std::memcpy(narrow, p, sizeof narrow);
    i16x8 wide;
    for (int i = 0; i < 8; ++i) wide[i] = narrow[i];
    return std::bit_cast<vec_t>(wide);
}
inline vec_t zero() { return vec_t{}; }

// Two's complement wrap-around, as the vector units do (unsigned lanes wrap by definition).
inline vec_t add_16(vec_t a, vec_t b) {
    auto x = std::bit_cast<u16x8>(a);
    const auto y = std::bit_cast<u16x8>(b);
    for (int i = 0; i < 8; ++i) x[i] = std::uint16_t(x[i] + y[i]);
    return std::bit_cast<vec_t>(x);
}
inline vec_t sub_16(vec_t a, vec_t b) {
    auto x = std::bit_cast<u16x8>(a);
    const auto y = std::bit_cast<u16x8>(b);
    for (int i = 0; i < 8; ++i) x[i] = std::uint16_t(x[i] - y[i]);
    return std::bit_cast<vec_t>(x);
}
inline vec_t add_32(vec_t a, vec_t b) {
    auto x = std::bit_cast<u32x4>(a);
    const auto y = std::bit_cast<u32x4>(b);
    for (int i = 0; i < 4; ++i) x[i] += y[i];
    return std::bit_cast<vec_t>(x);
}
inline vec_t sub_32(vec_t a, vec_t b) {
    auto x = std::bit_cast<u32x4>(a);
    const auto y = std::bit_cast<u32x4>(b);
    for (int i = 0; i < 4; ++i) x[i] -= y[i];
    return std::bit_cast<vec_t>(x);
}

inline vec_t clip_pack_16(vec_t a, vec_t b) {
    const auto x = std::bit_cast<i16x8>(a), y = std::bit_cast<i16x8>(b);
    u8x16 out;
    for (int i = 0; i < 8; ++i) {
        out[i] = std::uint8_t(std::clamp<int>(x[i], 0, 127));
        out[i + 8] = std::uint8_t(std::clamp<int>(y[i], 0, 127));
    }
    return std::bit_cast<vec_t>(out);
}
constexpr int packed_lane(int j) { return j; }

// Saturated like the vector instruction; for u at most 127 the sums never reach the limits.
inline vec_t dot_bytes_16(vec_t u, vec_t w) {
    const auto x = std::bit_cast<u8x16>(u);
    const auto y = std::bit_cast<i8x16>(w);
    i16x8 pairs;
    for (int i = 0; i < 8; ++i)
        pairs[i] = std::int16_t(
            std::clamp(int(x[2 * i]) * y[2 * i] + int(x[2 * i + 1]) * y[2 * i + 1], -32768, 32767));
    return std::bit_cast<vec_t>(pairs);
}
inline vec_t add_pairs_32(vec_t acc, vec_t p) {
    const auto x = std::bit_cast<i16x8>(p);
    auto sums = std::bit_cast<u32x4>(acc);
    for (int i = 0; i < 4; ++i) sums[i] += std::uint32_t(std::int32_t(x[2 * i]) + std::int32_t(x[2 * i + 1]));
    return std::bit_cast<vec_t>(sums);
}

constexpr int PairSumRun = 1;
constexpr int RowBlock = 4;
inline vec_t dot_bytes_add(vec_t acc, vec_t u, vec_t w) {
    const auto x = std::bit_cast<u8x16>(u);
    const auto y = std::bit_cast<i8x16>(w);
    std::int32_t products[16];
    for (int k = 0; k < 16; ++k) products[k] = std::int32_t(x[k]) * std::int32_t(y[k]);
    auto sums = std::bit_cast<u32x4>(acc);
    for (int i = 0; i < 4; ++i)
        sums[i] +=
            std::uint32_t(products[4 * i] + products[4 * i + 1] + products[4 * i + 2] + products[4 * i + 3]);
    return std::bit_cast<vec_t>(sums);
}

inline vec_t broadcast_32(std::int32_t x) {
    const u32x4 v = {std::uint32_t(x), std::uint32_t(x), std::uint32_t(x), std::uint32_t(x)};
    return std::bit_cast<vec_t>(v);
}

inline std::int32_t sum_32(vec_t v) {
    const auto x = std::bit_cast<u32x4>(v);
    return std::int32_t(x[0] + x[1] + x[2] + x[3]);
}

inline void sum_32x4(const vec_t* v, const std::int32_t* bias, std::int32_t* out) {
    for (int i = 0; i < 4; ++i) out[i] = std::int32_t(std::uint32_t(bias[i]) + std::uint32_t(sum_32(v[i])));
}

#endif

// Makes the compiler take v as it stands: a chain of sums is then added up in its order, not
// regrouped into a tree of products first, which needs more registers than there are.
inline void settle(vec_t& v) {
#if defined(__AVX512F__)
    asm("" : "+v"(v));
#elif defined(__AVX2__) || defined(__SSSE3__)
    asm("" : "+x"(v));
#else
    (void)v;
#endif
}

// Calls f(std::integral_constant<int, i>) for i = 0 .. N-1, unrolled at compile time, so that
// arrays of vectors indexed by i stay in registers.
template<int N, typename F>
inline void unroll(F&& f) {
    [&]<int... I>(std::integer_sequence<int, I...>) { (f(std::integral_constant<int, I>{}), ...); }
    (std::make_integer_sequence<int, N>{});
}

// Calls f(i) for i = 0 .. N-1 over registers: unrolled as above for vector registers, a plain loop
// for the plain C++ registers, whose operations are too large to be inlined sixteen times over.
template<int N, typename F>
inline void each_register(F&& f) {
    if constexpr (Portable)
        for (int i = 0; i < N; ++i) f(i);
    else
        unroll<N>(f);
}

// Registers kept live while the accumulator adds and removes weight columns.
constexpr int AccumulatorRegisters = 16;
// int16 columns held in registers at once.
constexpr int TileColumns = AccumulatorRegisters * VectorBytes / 2;

} // namespace Velkor::Eval::NNUE::Simd
