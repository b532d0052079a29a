// Syzygy tablebases through the real executable: registration and the `d` lines, probes counted
// in "tbhits", and a tablebase file cut short that disables only its own table.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "engine_process.h"
#include "test_data.h"
#include "timing.h"

using namespace QuorvexTest;
using namespace std::chrono_literals;

namespace {

const std::string SyzygyDir = std::string(QUORVEX_SHARED_DIR) + "/syzygy";

#define REQUIRE_SYZYGY()                                                                                     \
    QUORVEX_NEED_SHARED_DATA(std::filesystem::exists(SyzygyDir + "/KQvK.rtbw"), "syzygy/KQvK.rtbw")

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// Starts the engine with its tables in dir and reads up to the registration line.
void start_with_tables(EngineProcess& e, const std::string& dir, const std::string& found) {
    e.read_line(); // banner
    e.send("setoption name SyzygyPath value " + dir);
    const auto line = e.read_until_prefix("info string Found", 10s);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, found);
}

// The lines of `d` from the diagram to the end of its output.
std::vector<std::string> diagram(EngineProcess& e, const std::string& position) {
    e.send(position);
    e.send("d");
    std::vector<std::string> seen;
    e.read_until_prefix("Checkers:", 10s, &seen);
    EXPECT_TRUE(e.sync(10s, &seen));
    return seen;
}

long long last_tbhits(const std::vector<std::string>& lines) {
    static const std::regex tbhits(" tbhits (\\d+) ");
    long long n = -1;
    std::smatch m;
    for (const std::string& l : lines)
        if (starts_with(l, "info depth") && std::regex_search(l, m, tbhits)) n = std::stoll(m[1]);
    return n;
}

} // namespace

TEST(TablebasesE2E, FoundLineAndDiagramLines) {
    REQUIRE_SYZYGY();
    EngineProcess e;
    start_with_tables(e, SyzygyDir, "info string Found 45 tablebases");

    std::vector<std::string> d = diagram(e, "position fen 8/8/8/8/8/6k1/6p1/6K1 w - -");
    ASSERT_GE(d.size(), 3u);
    EXPECT_EQ(d[d.size() - 3], "Tablebases WDL: Draw (Success)"); // stalemated
    EXPECT_EQ(d[d.size() - 2], "Tablebases DTZ:    0 (Success)");

    d = diagram(e, "position fen 8/8/8/8/8/6k1/6p1/6K1 b - -");
    ASSERT_GE(d.size(), 3u);
    EXPECT_EQ(d[d.size() - 3], "Tablebases WDL:  Win (Success)");
    EXPECT_TRUE(std::regex_match(d[d.size() - 2], std::regex("Tablebases DTZ: +[1-9][0-9]* \\(Success\\)")))
        << d[d.size() - 2];

    // Castling rights, or more pieces than any table holds, leave the lines out.
    for (const char* position : {"position startpos", "position fen 4k3/8/8/8/8/8/8/R3K3 w Q - 0 1"}) {
        d = diagram(e, position);
        for (const std::string& l : d) EXPECT_FALSE(starts_with(l, "Tablebases")) << position << ": " << l;
    }
    e.send("quit");
    EXPECT_TRUE(e.wait_exit());
}

TEST(TablebasesE2E, SearchProbesAreCountedInTbhits) {
    REQUIRE_SYZYGY();
    EngineProcess e;
    start_with_tables(e, SyzygyDir, "info string Found 45 tablebases");

    // Rook and pawn against rook: every pawn move leads to a probed position.
    e.send("position fen 8/8/4k3/8/4P3/4K3/r7/7R w - - 0 1");
    e.send("go depth 10");
    std::vector<std::string> seen;
    ASSERT_TRUE(e.read_until_prefix("bestmove", scaled(60s), &seen));
    EXPECT_GT(last_tbhits(seen), 0);

    // Without tables the same search probes nothing.
    e.send("setoption name SyzygyPath value <empty>");
    e.send("ucinewgame");
    e.send("go depth 10");
    seen.clear();
    ASSERT_TRUE(e.read_until_prefix("bestmove", scaled(60s), &seen));
    EXPECT_EQ(last_tbhits(seen), 0);
    e.send("quit");
    EXPECT_TRUE(e.wait_exit());
}

TEST(TablebasesE2E, ARankedRootReportsTablebaseScores) {
    REQUIRE_SYZYGY();
    EngineProcess e;
    start_with_tables(e, SyzygyDir, "info string Found 45 tablebases");

    // King and rook against king: the fifteen root moves are ranked, so every line shows the
    // certain-win score (31753 internal units) and counts the root probes, and the move that
    // hangs the rook (h2c2) is never chosen.
    e.send("position fen 8/8/8/8/8/1k6/7R/K7 w - - 0 1");
    e.send("go depth 8");
    std::vector<std::string> seen;
    const auto best = e.read_until_prefix("bestmove", scaled(60s), &seen);
    ASSERT_TRUE(best);
    EXPECT_FALSE(starts_with(*best, "bestmove h2c2"));
    int lines = 0;
    for (const std::string& l : seen)
        if (starts_with(l, "info depth") && l.find(" pv ") != std::string::npos) {
            ++lines;
            EXPECT_NE(l.find(" score cp 15265 nodes "), std::string::npos) << l;
        }
    EXPECT_GT(lines, 0);
    EXPECT_GE(last_tbhits(seen), 15);

    // "SyzygyProbeLimit" 0 leaves the root unranked and the tables unused.
    e.send("setoption name SyzygyProbeLimit value 0");
    e.send("go depth 8");
    seen.clear();
    ASSERT_TRUE(e.read_until_prefix("bestmove", scaled(60s), &seen));
    EXPECT_EQ(last_tbhits(seen), 0);
    for (const std::string& l : seen) EXPECT_EQ(l.find(" score cp 15265 "), std::string::npos) << l;
    e.send("quit");
    EXPECT_TRUE(e.wait_exit());
}

TEST(TablebasesE2E, ATableCutShortAmongGoodOnesIsOnlySetAside) {
    REQUIRE_SYZYGY();
    char name[] = "/tmp/quorvex-tb-e2e-XXXXXX";
    const std::string dir = mkdtemp(name);
    int tables = 0;
    for (const auto& f : std::filesystem::directory_iterator(SyzygyDir)) {
        const std::string file = f.path().filename();
        tables += f.path().extension() == ".rtbw";
        if (file != "KRvK.rtbw")
            std::filesystem::create_symlink(f.path(), dir + "/" + file);
        else {
            std::filesystem::copy_file(f.path(), dir + "/" + file);
            std::filesystem::resize_file(dir + "/" + file, std::filesystem::file_size(f.path()) - 100);
        }
    }
    const std::string message = "Corrupted table in file " + dir + "/KRvK.rtbw";

    // A search thread maps the table (the root ranking does, on the command loop, too).
    EngineProcess e;
    start_with_tables(e, dir, "info string Found " + std::to_string(tables) + " tablebases");
    e.send("setoption name Threads value 4");
    e.send("position fen 8/8/8/4k3/8/8/8/KR6 w - - 0 1");
    e.send("go depth 10");
    std::vector<std::string> seen;
    ASSERT_TRUE(e.read_until_prefix("bestmove", scaled(60s), &seen))
        << "the search goes on without the table";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "info string " + message), 1);
    EXPECT_EQ(e.read_err_line(5s).value_or(""), message);
    for (const std::string& l : seen) EXPECT_EQ(l.find(" score cp 15265 "), std::string::npos) << l;

    // The other tables still answer, at the root and in the search.
    e.send("position fen 8/8/8/4k3/8/8/8/KQ6 w - - 0 1");
    e.send("go depth 8");
    seen.clear();
    ASSERT_TRUE(e.read_until_prefix("bestmove", scaled(60s), &seen));
    EXPECT_GT(last_tbhits(seen), 0);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& l) {
        return l.find(" score cp 15265 ") != std::string::npos;
    }));

    e.send("quit");
    ASSERT_TRUE(e.wait_exit(20s));
    EXPECT_EQ(e.exit_code(), 0);
    std::filesystem::remove_all(dir);
}
