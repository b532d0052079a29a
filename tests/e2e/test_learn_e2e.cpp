// Experience learning as a GUI drives it: games in "Standard" and "Self" mode leave the expected
// experience file beside the executable, a `position` that arrives during a search is kept, two
// engines in "Concurrent Experience" mode write files of their own, and a file with a stray byte
// keeps its records.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.h"
#include "experience_file.h"
#include "temp_folder.h"

using namespace QuorvexTest;
using namespace std::chrono_literals;

namespace {

constexpr int VALUE_NONE = 32002;

// An engine started from a link in a fresh folder, so that its experience files live there.
struct LearningEngine {
    explicit LearningEngine(const TempFolder& dir) : p({}, dir.link_engine()) {}

    // The key of the position the engine holds, from the "d" diagram.
    std::uint64_t key() {
        p.send("d");
        const auto line = p.read_until_prefix("Key: ");
        EXPECT_TRUE(line.has_value());
        return line ? std::stoull(line->substr(5), nullptr, 16) : 0;
    }

    // A search to the depth: the best move and the score of the last "info depth" line.
    struct Result {
        std::string move;
        std::string score; // "cp N" or "mate N"
    };
    Result go(int depth) {
        p.send("go depth " + std::to_string(depth));
        std::vector<std::string> seen;
        const auto best = p.read_until_prefix("bestmove ", 60s, &seen);
        EXPECT_TRUE(best.has_value());
        Result r;
        if (best) r.move = best->substr(9, best->find(' ', 9) - 9);
        static const std::regex score(" score ((cp|mate) -?\\d+)");
        std::smatch m;
        for (const std::string& l : seen)
            if (l.rfind("info depth", 0) == 0 && std::regex_search(l, m, score)) r.score = m[1];
        return r;
    }

    void quit() {
        p.send("quit");
        EXPECT_TRUE(p.wait_exit(30s));
        EXPECT_EQ(p.exit_code(), 0);
    }

    std::vector<std::string> errors() {
        std::vector<std::string> lines;
        while (auto l = p.read_err_line(200ms)) lines.push_back(*l);
        return lines;
    }

    EngineProcess p;
};

// The engine's move code of a coordinate move in a position without promotions or castling:
// from-square in bits 6-11, to-square in bits 0-5.
int move_code(const std::string& uci) {
    const auto square = [](const char* s) { return (s[0] - 'a') + 8 * (s[1] - '1'); };
    return (square(uci.c_str()) << 6) | square(uci.c_str() + 2);
}

// The centipawn text of an internal score, as the "info" line prints it.
std::string cp(int score) { return "cp " + std::to_string(score * 100 / 208); }

std::vector<ExperienceRecord> of_key(const std::vector<ExperienceRecord>& records, std::uint64_t key) {
    std::vector<ExperienceRecord> out;
    for (const ExperienceRecord& r : records)
        if (r.key == key) out.push_back(r);
    return out;
}

std::string joined(const std::vector<std::string>& moves) {
    std::string s;
    for (const std::string& m : moves) s += " " + m;
    return s;
}

TEST(LearningPlay, StandardGameIsSavedOnQuitWithRootResultsAndGameMoves) {
    TempFolder dir("quorvex_learn_game");
    LearningEngine e(dir);
    e.p.send("setoption name Persisted learning value Standard");
    e.p.send("ucinewgame");

    // Two moves come from the GUI, three from searches deep enough to keep, one from a search
    // that is not.
    std::vector<std::string> moves = {"e2e4", "e7e5"};
    e.p.send("position startpos");
    const std::uint64_t start = e.key();
    e.p.send("position startpos moves e2e4");
    const std::uint64_t afterE4 = e.key();

    struct Searched {
        std::uint64_t key;
        LearningEngine::Result result;
        int depth;
    };
    std::vector<Searched> searches;
    for (int depth : {5, 6, 5, 4}) {
        e.p.send("position startpos moves" + joined(moves));
        const std::uint64_t key = e.key();
        const LearningEngine::Result r = e.go(depth);
        ASSERT_FALSE(r.move.empty());
        searches.push_back({key, r, depth});
        moves.push_back(r.move);
    }
    e.p.send("position startpos moves" + joined(moves));
    ASSERT_TRUE(e.p.sync());
    e.quit();
    EXPECT_EQ(e.errors(), std::vector<std::string>{});

    const std::string bytes = read_bytes(dir.file("experience.bin"));
    EXPECT_EQ(bytes.size() % 24, 0u);
    const auto records = decode(bytes);
    ASSERT_EQ(records.size(), 6u);

    EXPECT_EQ(of_key(records, start),
              (std::vector<ExperienceRecord>{{start, 0, VALUE_NONE, move_code("e2e4")}}));
    EXPECT_EQ(of_key(records, afterE4),
              (std::vector<ExperienceRecord>{{afterE4, 0, VALUE_NONE, move_code("e7e5")}}));
    for (const Searched& s : searches) {
        SCOPED_TRACE(s.result.move);
        const auto mine = of_key(records, s.key);
        ASSERT_EQ(mine.size(), 1u);
        EXPECT_EQ(mine[0].move, move_code(s.result.move));
        EXPECT_EQ(mine[0].quality, 100);
        if (s.depth > 4) {
            EXPECT_EQ(mine[0].depth, s.depth);
            if (s.result.score.rfind("cp", 0) == 0) {
                EXPECT_EQ(cp(mine[0].score), s.result.score);
            }
        } else // only the game's move: the search itself was too shallow to keep
            EXPECT_EQ(mine[0], (ExperienceRecord{s.key, 0, VALUE_NONE, move_code(s.result.move)}));
    }

    // The next start-up reads the file without a word.
    LearningEngine again(dir);
    again.p.send("setoption name Persisted learning value Standard");
    ASSERT_TRUE(again.p.sync());
    again.quit();
    EXPECT_EQ(again.errors(), std::vector<std::string>{});
    EXPECT_EQ(read_bytes(dir.file("experience.bin")), bytes);
}

TEST(LearningPlay, SelfGameIsFoldedBackwardsOnNewGame) {
    TempFolder dir("quorvex_learn_self");
    LearningEngine e(dir);
    e.p.send("setoption name Persisted learning value Self");
    e.p.send("ucinewgame");

    std::vector<std::string> moves;
    std::vector<std::uint64_t> keys;
    std::vector<int> cps;
    for (int i = 0; i < 3; ++i) {
        e.p.send("position startpos moves" + joined(moves));
        keys.push_back(e.key());
        const LearningEngine::Result r = e.go(5);
        ASSERT_EQ(r.score.rfind("cp ", 0), 0u) << r.score;
        cps.push_back(std::stoi(r.score.substr(3)));
        moves.push_back(r.move);
    }
    e.p.send("ucinewgame");
    ASSERT_TRUE(e.p.sync());
    const auto records = read_experience(dir.file("experience.bin"));
    e.quit();

    // Each result moves halfway towards the discounted next one; the last is not kept.
    const int second = int(cps[1] * 0.5 + cps[2] * 0.99 * 0.5) * 208 / 100;
    const int first = int(cps[0] * 0.5 + (second * 100 / 208) * 0.99 * 0.5) * 208 / 100;
    auto sorted = [](std::vector<ExperienceRecord> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(records),
              sorted({{keys[0], 5, first, move_code(moves[0])}, {keys[1], 5, second, move_code(moves[1])}}));
}

TEST(LearningPlay, PositionDuringASearchIsKeptForAfterIt) {
    TempFolder dir("quorvex_learn_during");
    LearningEngine e(dir);
    const std::vector<std::string> line = {"d2d4", "d7d5", "c2c4"};
    std::vector<std::uint64_t> keys;
    for (std::size_t i = 0; i < line.size(); ++i) {
        e.p.send("position startpos moves" + joined({line.begin(), line.begin() + long(i)}));
        keys.push_back(e.key());
    }

    e.p.send("setoption name Persisted learning value Standard");
    e.p.send("position fen 4k3/pp3ppp/8/8/8/8/PP3PPP/4K3 w - - 0 30");
    const std::uint64_t searched = e.key();
    e.p.send("go infinite");
    ASSERT_TRUE(e.p.read_until_prefix("info depth 6"));
    e.p.send("position startpos moves" + joined(line));
    e.p.send("stop");
    ASSERT_TRUE(e.p.read_until_prefix("bestmove "));
    e.quit();

    const auto records = read_experience(dir.file("experience.bin"));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(of_key(records, searched).size(), 1u);
    for (std::size_t i = 0; i < line.size(); ++i)
        EXPECT_EQ(of_key(records, keys[i]),
                  (std::vector<ExperienceRecord>{{keys[i], 0, VALUE_NONE, move_code(line[i])}}));
}

TEST(LearningPlay, ConcurrentEnginesWriteFilesOfTheirOwn) {
    TempFolder dir("quorvex_learn_concurrent");
    for (int i = 0; i < 2; ++i) {
        LearningEngine e(dir);
        e.p.send("setoption name Concurrent Experience value true");
        e.p.send("setoption name Persisted learning value Standard");
        e.p.send("position startpos");
        EXPECT_FALSE(e.go(5).move.empty());
        e.quit();
        std::this_thread::sleep_for(5ms);
    }
    const auto names = dir.names();
    ASSERT_EQ(names.size(), 3u);
    for (const std::string& name : {names[0], names[1]}) {
        EXPECT_TRUE(std::regex_match(name, std::regex("experience-[0-9a-f]+\\.bin"))) << name;
        EXPECT_EQ(read_experience(dir.file(name)).size(), 1u) << name;
    }
    EXPECT_EQ(names[2], "quorvex");
}

TEST(LearningPlay, AStrayByteAfterTheRecordsLosesNoneOfThemThroughASearchAndQuit) {
    TempFolder dir("quorvex_learn_stray");
    std::vector<ExperienceRecord> records;
    for (std::uint64_t i = 1; i <= 1000; ++i)
        records.push_back({i * 0x9E3779B97F4A7C15ULL, 6, int(i % 300) - 150, 0x0C1C, 100});
    write_bytes(dir.file("experience.bin"), encode(records) + "x");

    LearningEngine e(dir);
    e.p.send("setoption name Persisted learning value Standard");
    std::vector<std::string> out;
    ASSERT_TRUE(e.p.sync(30s, &out));
    e.p.send("position startpos");
    const auto played = e.go(8);
    e.quit();

    const std::vector<std::string> said = {
        "info string The file <" + dir.file("experience.bin") +
            "> with size <24001> is not a valid experience file",
        "info string Its 1000 whole records are kept; the 1 bytes after them are dropped at the next save"};
    EXPECT_EQ(e.errors(), said);
    std::vector<std::string> infoStrings;
    for (const std::string& l : out)
        if (l.rfind("info string", 0) == 0) infoStrings.push_back(l);
    EXPECT_EQ(infoStrings, said);

    // The old records and the search's own, in whole records.
    const std::string bytes = read_bytes(dir.file("experience.bin"));
    EXPECT_EQ(bytes.size() % 24, 0u);
    auto onDisk = read_experience(dir.file("experience.bin"));
    std::sort(onDisk.begin(), onDisk.end());
    for (const ExperienceRecord& r : records)
        EXPECT_TRUE(std::binary_search(onDisk.begin(), onDisk.end(), r)) << std::hex << r.key;
    EXPECT_EQ(onDisk.size(), records.size() + 1) << played.move;
}

} // namespace
