// What the tablebase fuzz targets share: copies of real table files to mutate, the edits an
// input describes, and probes of random positions of the table's material.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "position.h"
#include "startup.h"
#include "tbprobe.h"

namespace QuorvexFuzz {

// Small files of every kind: pawnless WDL with two sides, symmetric WDL, a constant table, WDL
// and DTZ with pawns on one and on both sides, DTZ with a value map.
struct BaseImage {
    std::string code;
    std::string file;
    std::vector<std::uint8_t> bytes;
};

inline std::vector<BaseImage>& base_images() {
    static std::vector<BaseImage> images;
    return images;
}

inline void load_base_images() {
    Velkor::Startup::init_tables();
    const char* files[] = {"KQvKR.rtbw", "KRvKR.rtbw", "KBvK.rtbw",  "KPvK.rtbw",  "KPvK.rtbz",
                           "KRvKR.rtbz", "KQvKQ.rtbz", "KPvKP.rtbz", "KRvKP.rtbw", "KBBvK.rtbz"};
    for (const char* f : files) {
        std::ifstream in(std::string(QUORVEX_SHARED_DIR) + "/syzygy/" + f, std::ios::binary);
        std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (bytes.empty()) continue;
        const std::string name = f;
        base_images().push_back({name.substr(0, name.find('.')), name, bytes});
    }
    // Without the shared tables there is nothing to mutate: fail loudly, not vacuously.
    if (base_images().empty()) std::abort();
}

// Applies an input to a copy of one base image: byte 0 picks the image, byte 1 bit 0 cuts the
// copy at the offset in bytes 2-4, and the rest are 4-byte edits (a 3-byte offset, a byte XORed
// there). With `headerOnly` offsets fall in the first kilobyte, where the header lies.
inline std::vector<std::uint8_t> mutate(const BaseImage& base, const std::uint8_t* data, std::size_t size,
                                        bool headerOnly) {
    std::vector<std::uint8_t> image = base.bytes;
    auto offset = [&](const std::uint8_t* p) {
        const std::size_t v = p[0] | (std::size_t(p[1]) << 8) | (std::size_t(p[2]) << 16);
        const std::size_t range = headerOnly ? std::min<std::size_t>(1024, image.size()) : image.size();
        return range ? v % range : 0;
    };
    if (size >= 5 && (data[1] & 1)) image.resize(offset(data + 2));
    for (std::size_t at = 5; at + 4 <= size && !image.empty(); at += 4)
        image[offset(data + at)] ^= data[at + 3];
    return image;
}

// Probes positions of the image's material chosen by seed; any answer is fine, a crash is not.
inline void probe_positions(const std::string& code, const std::vector<std::uint8_t>& image,
                            std::uint64_t seed, int count) {
    using namespace Velkor;
    const Tablebases::TableImage table(code, image.data(), image.size());
    if (!table.valid()) return;

    const std::size_t v = code.find('v');
    for (int n = 0, tries = 0; n < count && tries < 50 * count; ++tries) {
        char board[64] = {};
        const bool swap = seed & 1;
        bool placed = true;
        for (std::size_t i = 0; i < code.size() && placed; ++i) {
            if (i == v) continue;
            seed ^= seed >> 12, seed ^= seed << 25, seed ^= seed >> 27;
            const int s = int((seed * 2685821657736338717ULL) >> 58);
            const bool black = (i > v) ^ swap;
            placed = !board[s];
            board[s] = black ? char(code[i] - 'A' + 'a') : code[i];
        }
        if (!placed) continue;
        std::string fen;
        for (int r = 7; r >= 0; --r) {
            int empty = 0;
            for (int f = 0; f < 8; ++f) {
                const char c = board[8 * r + f];
                if (!c) {
                    ++empty;
                    continue;
                }
                if (empty) fen += char('0' + empty);
                empty = 0;
                fen += c;
            }
            if (empty) fen += char('0' + empty);
            if (r) fen += '/';
        }
        fen += (seed >> 8) & 1 ? " w - - 0 1" : " b - - 0 1";
        if (!Position::is_valid_fen(fen, false, nullptr)) continue;
        ++n;

        StateInfo st;
        Position pos;
        pos.set(fen, false, &st, nullptr);
        Tablebases::ProbeState result;
        const int value = table.probe(pos, Tablebases::WDLScore(int((seed >> 16) % 5) - 2), result);
        if (!table.is_dtz() && result == Tablebases::PROBE_OK && (value < -2 || value > 2)) std::abort();
    }
}

} // namespace QuorvexFuzz
