#pragma once

// Reading and writing the network file's little-endian numbers, and the aligned blocks the
// parameters live in.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <memory>
#include <new>
#include <ostream>
#include <type_traits>

namespace Velkor::Eval::NNUE {

constexpr bool LittleEndianHost = std::endian::native == std::endian::little;

// One value; on a stream error the result is unspecified and the stream's fail bit is set.
template<typename T>
T read_little_endian(std::istream& stream) {
    static_assert(std::is_integral_v<T>);
    std::make_unsigned_t<T> u = 0;
    if constexpr (LittleEndianHost)
        stream.read(reinterpret_cast<char*>(&u), sizeof(T));
    else {
        unsigned char bytes[sizeof(T)] = {};
        stream.read(reinterpret_cast<char*>(bytes), sizeof(T));
        for (std::size_t i = 0; i < sizeof(T); ++i) u |= std::make_unsigned_t<T>(bytes[i]) << (8 * i);
    }
    return T(u);
}

template<typename T>
void write_little_endian(std::ostream& stream, T value) {
    static_assert(std::is_integral_v<T>);
    if constexpr (LittleEndianHost)
        stream.write(reinterpret_cast<const char*>(&value), sizeof(T));
    else {
        const auto u = std::make_unsigned_t<T>(value);
        unsigned char bytes[sizeof(T)];
        for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<unsigned char>(u >> (8 * i));
        stream.write(reinterpret_cast<const char*>(bytes), sizeof(T));
    }
}

// Arrays: one block copy on a little-endian host, element by element otherwise.
template<typename T>
void read_little_endian(std::istream& stream, T* out, std::size_t count) {
    if constexpr (LittleEndianHost)
        stream.read(reinterpret_cast<char*>(out), std::streamsize(sizeof(T) * count));
    else
        for (std::size_t i = 0; i < count; ++i) out[i] = read_little_endian<T>(stream);
}

template<typename T>
void write_little_endian(std::ostream& stream, const T* values, std::size_t count) {
    if constexpr (LittleEndianHost)
        stream.write(reinterpret_cast<const char*>(values), std::streamsize(sizeof(T) * count));
    else
        for (std::size_t i = 0; i < count; ++i) write_little_endian<T>(stream, values[i]);
}

// Blocks of plain parameter structs, aligned for the vector loads and freed by their owner.
// No large pages are requested; the name says what the transformer's block is for.
struct AlignedDeleter {
    template<typename T>
    void operator()(T* p) const {
        std::free(p);
    }
};
using LargePageDeleter = AlignedDeleter;

template<typename T>
using AlignedPtr = std::unique_ptr<T, AlignedDeleter>;
template<typename T>
using LargePagePtr = std::unique_ptr<T, LargePageDeleter>;

// A zero-filled T on an `alignment`-byte boundary, or null when memory runs out.
template<typename T>
T* allocate_zeroed(std::size_t alignment) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    const std::size_t size = (sizeof(T) + alignment - 1) / alignment * alignment;
    void* p = std::aligned_alloc(alignment, size);
    if (!p) return nullptr;
    T* t = new (p) T;
    std::memset(static_cast<void*>(t), 0, sizeof(T));
    return t;
}

} // namespace Velkor::Eval::NNUE
