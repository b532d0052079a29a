// Monte-Carlo threads as a GUI meets them: with "MCTS" on, every kind of `go` still ends with one
// legal "bestmove", the tree threads print their reports, and the engine exits cleanly (a
// sanitizer build that finds a race ends the process with an error instead).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.h"

using namespace QuorvexTest;
using namespace std::chrono_literals;

namespace {

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// A tree report: depth and selective depth are both the deepest ply reached, and tree scores
// stay within +-10000 internal units (4807 centipawns).
const std::regex Report("^info depth (\\d+) seldepth (\\d+) multipv 1 score cp (-?\\d+) nodes \\d+ nps \\d+"
                        "( hashfull \\d+)? tbhits 0 time \\d+ pv((?: [a-h][1-8][a-h][1-8][nbrq]?)+)$");

void check_report(const std::string& line, const std::vector<std::string>& legal) {
    SCOPED_TRACE(line);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, Report));
    EXPECT_EQ(m[1], m[2]);
    EXPECT_LE(std::abs(std::stoi(m[3])), 4807);
    std::istringstream pv(m[5]);
    std::string first;
    pv >> first;
    EXPECT_TRUE(contains(legal, first));
}

} // namespace

TEST(MonteCarloE2E, EveryGoEndsWithOneLegalBestmoveAndTheTreeThreadsReport) {
    struct Mode {
        const char* threads;
        const char* mcts;
        std::size_t treeThreads;
    };
    const Mode modes[] = {{"2", "Single", 1}, {"4", "Multi", 3}};
    const char* positions[] = {
        "position startpos",
        "position startpos moves e2e4 e7e5 g1f3 b8c6 f1b5",
        "position fen r1bq1rk1/pp2bppp/2n1pn2/3p4/2PP4/2N1PN2/PP3PPP/R2QKB1R w KQ - 0 9",
    };

    for (const Mode& mode : modes) {
        SCOPED_TRACE(std::string(mode.mcts) + " on " + mode.threads + " threads");
        EngineProcess e;
        e.send("uci");
        ASSERT_TRUE(e.read_until([](const std::string& l) { return l == "uciok"; }, 30s));
        e.send(std::string("setoption name Threads value ") + mode.threads);
        e.send(std::string("setoption name MCTS value ") + mode.mcts);
        ASSERT_TRUE(e.sync());

        for (const char* position : positions) {
            SCOPED_TRACE(position);
            const std::vector<std::string> legal = legal_moves(e, position);
            ASSERT_FALSE(legal.empty());

            // Each tree thread reports its descents (as many as the depth), then its variation;
            // "infinite" holds the main thread until "stop", which comes after the reports.
            e.send("go infinite depth 10");
            std::vector<std::string> lines;
            std::size_t reports = 0;
            while (reports < mode.treeThreads && e.read_until_prefix("info descents ", 120s, &lines)) {
                ++reports;
                EXPECT_EQ(lines.back(), "info descents 10");
                const auto report = e.read_line(30s);
                ASSERT_TRUE(report);
                check_report(*report, legal);
                lines.push_back(*report);
            }
            EXPECT_EQ(reports, mode.treeThreads);
            e.send("stop");
            e.read_until_prefix("bestmove ", 120s, &lines);
            EXPECT_TRUE(contains(legal, bestmove_of(lines)));
            for (const std::string& l : lines) EXPECT_FALSE(starts_with(l, "info string MCTS")) << l;

            // Searches limited by time, by nodes, and searches that only "stop" ends.
            for (const char* go : {"go movetime 300", "go nodes 50000",
                                   "go wtime 2000 btime 2000 winc 50 binc 50", "go infinite"}) {
                SCOPED_TRACE(go);
                e.send(go);
                if (std::string(go) == "go infinite") {
                    std::this_thread::sleep_for(300ms);
                    e.send("stop");
                }
                lines.clear();
                e.read_until_prefix("bestmove ", 120s, &lines);
                EXPECT_TRUE(contains(legal, bestmove_of(lines))) << (lines.empty() ? "" : lines.back());
                std::vector<std::string> after;
                ASSERT_TRUE(e.sync(30s, &after));
                for (const std::string& l : after)
                    EXPECT_FALSE(starts_with(l, "bestmove")) << "a second bestmove";
            }
        }

        e.send("ucinewgame");
        e.send("quit");
        ASSERT_TRUE(e.wait_exit(30s));
        EXPECT_EQ(e.exit_code(), 0);
    }
}
