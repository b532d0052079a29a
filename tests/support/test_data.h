// Data files the unit tests read from the shared folder (QUORVEX_SHARED_DIR).
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace QuorvexTest {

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
