// Tablebase probes from several search threads at once: the lazy mapping of a table the
// threads meet together, and probes of mapped tables, in a bench and in a long endgame search.
// The sanitizer runs use this test for the thread checker.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "engine_process.h"
#include "test_data.h"

using namespace QuorvexTest;
using namespace std::chrono_literals;

namespace {

const std::string SyzygyDir = std::string(QUORVEX_SHARED_DIR) + "/syzygy";

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

} // namespace

TEST(TablebaseThreadsE2E, BenchAndFourThreadEndgameSearchesProbeTheTables) {
    if (!std::filesystem::exists(SyzygyDir + "/KQvK.rtbw"))
        GTEST_SKIP() << "Syzygy tables are missing in " << SyzygyDir;
    EngineProcess e;
    e.read_line(); // banner
    e.send("setoption name SyzygyPath value " + SyzygyDir);
    ASSERT_TRUE(e.read_until_prefix("info string Found 45 tablebases", 10s));

    // Every bench position for a fixed time on four threads; the endgames among them probe.
    e.send("bench 16 4 200 default movetime");
    int searches = 0;
    while (searches < 47 && e.read_until_prefix("bestmove", 60s)) ++searches;
    EXPECT_EQ(searches, 47);
    std::vector<std::string> err;
    while (auto l = e.read_err_line(30s)) {
        err.push_back(*l);
        if (starts_with(*l, "Nodes/second")) break;
    }
    ASSERT_FALSE(err.empty());
    EXPECT_TRUE(starts_with(err.back(), "Nodes/second")) << err.back();

    // Endgames whose captures and pawn moves lead into the five-piece tables, searched by four
    // threads that each map tables on first use.
    static const std::regex tbhits(" tbhits (\\d+) ");
    for (const char* fen : {"8/5k2/8/3p4/3P4/2K5/8/1R5r w - - 0 1", "8/8/1q6/4k3/8/3QK3/4P3/8 w - - 0 1"}) {
        e.send("setoption name Threads value 4");
        e.send("ucinewgame");
        e.send(std::string("position fen ") + fen);
        e.send("go movetime 5000");
        std::vector<std::string> seen;
        ASSERT_TRUE(e.read_until_prefix("bestmove", 60s, &seen)) << fen;
        long long hits = -1;
        std::smatch m;
        for (const std::string& l : seen)
            if (starts_with(l, "info depth") && std::regex_search(l, m, tbhits)) hits = std::stoll(m[1]);
        EXPECT_GT(hits, 0) << fen;
    }

    e.send("quit");
    ASSERT_TRUE(e.wait_exit(30s));
    EXPECT_EQ(e.exit_code(), 0);
}
