// Experience files as the tests see them: 24-byte little-endian records, read and written byte by
// byte so that the engine's own structure layout is checked, not assumed.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace QuorvexTest {

// Converts between experience records in memory and their bytes on disk, so that a test can craft
// a file or inspect one. Writing goes through encode and then write_bytes, reading through
// read_bytes and then decode. decode fills the struct by position, so the field order here must
// match its initializer.
struct ExperienceRecord {
    std::uint64_t key = 0;
    std::int32_t depth = 0;
    std::int32_t score = 0;
    std::int32_t move = 0;
    std::int32_t quality = 100;

    // Equality and sorting share this tuple, so they agree; key is compared first and quality
    // last.
    auto tie() const { return std::tie(key, depth, score, move, quality); }
    bool operator==(const ExperienceRecord& o) const { return tie() == o.tie(); }
    bool operator<(const ExperienceRecord& o) const { return tie() < o.tie(); }
};

inline std::string encode(const std::vector<ExperienceRecord>& records) {
    std::string bytes;
    auto put = [&bytes](std::uint64_t v, int n) {
        // Lowest byte first: 0x0102 with n = 4 becomes 02 01 00 00.
        for (int i = 0; i < n; ++i) bytes.push_back(char((v >> (8 * i)) & 0xFF));
    };
    for (const ExperienceRecord& r : records) {
        put(r.key, 8);
        put(std::uint32_t(r.depth), 4);
        put(std::uint32_t(r.score), 4);
        put(std::uint32_t(r.move), 4);
        put(std::uint32_t(r.quality), 4);
    }
    return bytes;
}

// The whole records of the bytes; a partial record at the end is dropped.
inline std::vector<ExperienceRecord> decode(const std::string& bytes) {
    auto get = [&bytes](std::size_t at, int n) {
        std::uint64_t v = 0;
        // Starts from the highest byte; FE FF FF FF gives 0xFFFFFFFE, which the int32 cast below
        // turns into -2.
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | std::uint8_t(bytes[at + std::size_t(i)]);
        return v;
    };
    std::vector<ExperienceRecord> records;
    // With 50 bytes, records start at 0 and 24; 48 + 24 passes the end.
    for (std::size_t at = 0; at + 24 <= bytes.size(); at += 24)
        records.push_back({get(at, 8), std::int32_t(get(at + 8, 4)), std::int32_t(get(at + 12, 4)),
                           std::int32_t(get(at + 16, 4)), std::int32_t(get(at + 20, 4))});
    return records;
}

// A file that cannot be opened gives an empty string, hence no records.
inline std::string read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Replaces old contents; the temporary stream closes before the function returns, so the file can
// be read back at once.
inline void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::vector<ExperienceRecord> read_experience(const std::string& path) {
    return decode(read_bytes(path));
}

inline void write_experience(const std::string& path, const std::vector<ExperienceRecord>& records) {
    write_bytes(path, encode(records));
}

// n records the engine could have written: random keys, depths, scores and moves.
inline std::vector<ExperienceRecord> random_records(std::mt19937_64& rng, std::size_t n) {
    std::vector<ExperienceRecord> v(n);
    for (ExperienceRecord& r : v)
        r = {rng(), int(rng() % 40), int(rng() % 2001) - 1000, int(1 + rng() % 4095), 100};
    return v;
}

} // namespace QuorvexTest
