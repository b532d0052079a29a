// Data files the unit tests read from the shared folder (QUORVEX_SHARED_DIR), what a test does
// when they are missing, and the positions many tests start from.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace QuorvexTest {

inline constexpr const char* StartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// True when missing shared data must fail a test rather than skip it: tools/run_tests.sh (and so
// CI) sets QUORVEX_REQUIRE_SHARED_DATA=1, so that a run without the data cannot look green.
inline bool shared_data_required() {
    const char* v = std::getenv("QUORVEX_REQUIRE_SHARED_DATA");
    return v && std::string(v) == "1";
}

// Ends the test when `available` is false: a failure under the test command, a skip with the
// reason when a developer runs the test by hand.
#define QUORVEX_NEED_SHARED_DATA(available, what)                                                            \
    do {                                                                                                     \
        if (!(available)) {                                                                                  \
            if (QuorvexTest::shared_data_required())                                                         \
                FAIL() << (what) << " is missing from " << QUORVEX_SHARED_DIR                                \
                       << " (QUORVEX_REQUIRE_SHARED_DATA=1 makes missing data a failure)";                   \
            else                                                                                             \
                GTEST_SKIP() << (what) << " is missing from " << QUORVEX_SHARED_DIR;                         \
        }                                                                                                    \
    } while (false)

// One line of the perft suite: a position and its leaf counts by depth.
struct PerftLine {
    std::string fen;
    bool chess960;
    std::vector<std::uint64_t> counts; // counts[d - 1] = leaves at depth d
};

// A FEN whose castling field names rook files (Shredder/X-FEN letters) is a Chess960 position.
inline bool is_chess960_fen(const std::string& fen) {
    std::istringstream ss(fen);
    std::string board, side, castling;
    ss >> board >> side >> castling;
    return castling.find_first_not_of("KQkq-") != std::string::npos;
}

// The suite of test-data/perft.epd ("FEN ;D1 n ;D2 n ..."); empty when the file is missing.
inline std::vector<PerftLine> perft_suite() {
    std::vector<PerftLine> lines;
    std::ifstream in(std::string(QUORVEX_SHARED_DIR) + "/test-data/perft.epd");
    for (std::string text; std::getline(in, text);) {
        if (text.empty()) continue;
        PerftLine line;
        line.fen = text.substr(0, text.find(';'));
        while (!line.fen.empty() && line.fen.back() == ' ') line.fen.pop_back();
        line.chess960 = is_chess960_fen(line.fen);

        std::istringstream ss(text.substr(text.find(';')));
        for (std::string depth; ss >> depth;) {
            std::uint64_t count;
            ss >> count;
            line.counts.push_back(count);
        }
        lines.push_back(line);
    }
    return lines;
}

} // namespace QuorvexTest
