// Tablebase probe throughput on random positions of every table in a directory.
// Usage: bench_tbprobe [directory = ../shared/syzygy] [thousands of positions = 200]
//
// Timed: WDL probes with every table freshly registered, so that each table is mapped and its
// header read on its first probe and each page of it is touched for the first time in this
// process (cold); the same probes again on the mapped tables (warm); and DTZ probes, warm.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "position.h"
#include "startup.h"
#include "tbprobe.h"

using namespace Velkor;

namespace {

std::uint64_t next(std::uint64_t& s) {
    s ^= s >> 12, s ^= s << 25, s ^= s >> 27;
    return s * 2685821657736338717ULL;
}

// A random legal position of a table code ("KRPvKR"), either colour holding the first side.
std::string random_fen(const std::string& code, std::uint64_t& s) {
    const std::size_t v = code.find('v');
    while (true) {
        char board[64] = {};
        const bool swap = next(s) & 1;
        bool placed = true;
        for (std::size_t i = 0; i < code.size() && placed; ++i) {
            if (i == v) continue;
            const int sq = int(next(s) % 64);
            placed = !board[sq];
            board[sq] = ((i > v) ^ swap) ? char(code[i] - 'A' + 'a') : code[i];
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
        fen += next(s) & 1 ? " w - - 0 1" : " b - - 0 1";
        if (Position::is_valid_fen(fen, false, nullptr)) return fen;
    }
}

template<typename Probe>
double run(std::vector<Position>& positions, Probe probe, int& failures) {
    failures = 0;
    const auto start = std::chrono::steady_clock::now();
    for (Position& pos : positions) {
        Tablebases::ProbeState result;
        probe(pos, result);
        failures += result == Tablebases::PROBE_FAIL;
    }
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    return d.count();
}

} // namespace

int main(int argc, char* argv[]) {
    const std::string dir = argc > 1 ? argv[1] : "../shared/syzygy";
    const std::size_t count = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200) * 1000;

    Startup::init_tables();
    std::vector<std::string> codes;
    if (std::filesystem::is_directory(dir))
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.path().extension() == ".rtbw") codes.push_back(entry.path().stem().string());
    if (codes.empty()) {
        std::fprintf(stderr, "no .rtbw files in %s\n", dir.c_str());
        return 1;
    }
    std::sort(codes.begin(), codes.end());

    // Positions are set up before the clock starts; each keeps its own state record.
    std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
    std::deque<StateInfo> states(count);
    std::vector<Position> positions(count);
    for (std::size_t i = 0; i < count; ++i)
        positions[i].set(random_fen(codes[next(seed) % codes.size()], seed), false, &states[i], nullptr);

    auto wdl = [](Position& pos, Tablebases::ProbeState& r) { Tablebases::probe_wdl_score(pos, r); };
    auto dtz = [](Position& pos, Tablebases::ProbeState& r) { Tablebases::probe_dtz(pos, r); };

    std::printf("%zu random positions of %zu tables in %s\n", count, codes.size(), dir.c_str());
    int failures;
    Tablebases::init(dir);
    const double cold = run(positions, wdl, failures);
    std::printf("WDL cold: %9.0f probes/s  (%.2f us each, %d failed)\n", double(count) / cold,
                cold * 1e6 / double(count), failures);
    const double warm = run(positions, wdl, failures);
    std::printf("WDL warm: %9.0f probes/s  (%.2f us each, %d failed)\n", double(count) / warm,
                warm * 1e6 / double(count), failures);
    run(positions, dtz, failures); // map the DTZ files
    const double dtzWarm = run(positions, dtz, failures);
    std::printf("DTZ warm: %9.0f probes/s  (%.2f us each, %d failed)\n", double(count) / dtzWarm,
                dtzWarm * 1e6 / double(count), failures);
    return 0;
}
