// Strength limiting through the real executable: the handicap depth ends a search that has no
// other limit, the Elo of a search decides which evaluation terms `eval` shows afterwards, and
// the network stays off exactly as long as either limiting option is on.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine_process.h"

using namespace QuorvexTest;
using namespace std::chrono_literals;

namespace {

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

const std::string RandomNet = std::string(QUORVEX_TEST_NETS) + "/random.nnue";

TEST(StrengthE2E, HandicapDepthEndsAGoWithoutLimits) {
    const struct {
        const char *limitOption, *eloOption;
        int elo, threads, depth;
    } cases[] = {
        {"UCI_LimitStrength", "UCI_Elo", 1350, 1, 4},
        // With helpers the main thread's own result is reported: no vote may bring in a deeper one.
        {"LimitStrength_CB", "ELO_CB", 2000, 4, 7},
        {"UCI_LimitStrength", "UCI_Elo", 2600, 1, 16},
        {"UCI_LimitStrength", "UCI_Elo", 2850, 1, 20},
    };
    const std::regex pvLine("^info depth (\\d+) seldepth .* pv .*$");

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.limitOption) + " " + std::to_string(c.elo));
        EngineProcess e;
        e.send("setoption name Threads value " + std::to_string(c.threads));
        e.send(std::string("setoption name ") + c.limitOption + " value true");
        e.send(std::string("setoption name ") + c.eloOption + " value " + std::to_string(c.elo));
        e.send("setoption name Handicapped Depth value true");
        e.send("position startpos");
        ASSERT_TRUE(e.sync());

        e.send("go");
        std::vector<std::string> seen;
        ASSERT_TRUE(e.read_until_prefix("bestmove ", 60s, &seen)) << "the handicap did not end the search";

        std::vector<int> depths;
        for (const std::string& line : seen) {
            std::smatch m;
            if (std::regex_match(line, m, pvLine)) depths.push_back(std::stoi(m[1]));
        }
        ASSERT_FALSE(depths.empty());
        EXPECT_EQ(depths.back(), c.depth);
        EXPECT_EQ(*std::max_element(depths.begin(), depths.end()), c.depth);
        EXPECT_NE(seen.back(), "bestmove (none)");
    }
}

// The switches are set when a search starts, so `eval` reports the terms of the last search.
// Each report follows a one-ply search of the same position, so the thread's search state
// behind the report is the same every time.
TEST(StrengthE2E, EvalShowsTheTermsOfTheLastSearchElo) {
    EngineProcess e;
    e.send("setoption name Use NNUE value false");
    e.send("position fen r4rk1/1pp2ppp/p1n5/4p3/4P3/2N2N2/PPP2PPP/2KR3R w - - 0 1");

    struct Report {
        std::string mobility, final;
    };
    auto eval_after_search = [&](bool limit, int elo) {
        e.send(std::string("setoption name UCI_LimitStrength value ") + (limit ? "true" : "false"));
        e.send("setoption name UCI_Elo value " + std::to_string(elo));
        e.send("go depth 1");
        Report r;
        if (!e.read_until_prefix("bestmove ", 30s)) {
            ADD_FAILURE() << "no bestmove";
            return r;
        }
        e.send("eval");
        std::vector<std::string> seen;
        if (!e.read_until_prefix("Final evaluation", 30s, &seen)) {
            ADD_FAILURE() << "no evaluation";
            return r;
        }
        r.final = seen.back();
        for (const std::string& line : seen)
            if (starts_with(line, "|   Mobility")) r.mobility = line;
        return r;
    };

    const Report full = eval_after_search(false, 2850);
    const Report e1350 = eval_after_search(true, 1350);
    const Report e2000 = eval_after_search(true, 2000);
    const Report e2200 = eval_after_search(true, 2200);
    const Report e2400 = eval_after_search(true, 2400);
    const Report offAgain = eval_after_search(false, 1350);

    // Below 2000 the piece terms do not run, so mobility is never counted.
    EXPECT_EQ(e1350.mobility, "|   Mobility |  0.00  0.00 |  0.00  0.00 |  0.00  0.00 |");
    EXPECT_EQ(e2000.mobility, full.mobility);
    EXPECT_NE(full.mobility, e1350.mobility);

    // Each threshold brings back one group of terms; from 2400 on nothing is missing.
    const std::set<std::string> distinct{e1350.final, e2000.final, e2200.final, e2400.final};
    EXPECT_EQ(distinct.size(), 4u) << e1350.final << " / " << e2000.final << " / " << e2200.final << " / "
                                   << e2400.final;
    EXPECT_EQ(e2400.final, full.final);
    EXPECT_EQ(offAgain.final, full.final) << "without limiting the Elo must not matter";
}

// A loaded network is set aside while either limiting option is on and comes back, without a
// reload from the user, when the last of them goes off; "Use NNUE" off still wins.
TEST(StrengthE2E, LimitingTurnsTheNetworkOffUntilBothOptionsAreOff) {
    const struct {
        std::string setting;
        bool network;
    } steps[] = {
        {"setoption name EvalFile value " + RandomNet, true},
        {"setoption name UCI_LimitStrength value true", false},
        {"setoption name LimitStrength_CB value true", false},
        {"setoption name UCI_LimitStrength value false", false}, // the engine's own pair still limits
        {"setoption name LimitStrength_CB value false", true},
        {"setoption name LimitStrength_CB value true", false},
        {"setoption name Use NNUE value false", false},
        {"setoption name LimitStrength_CB value false", false}, // the switch keeps it off
        {"setoption name Use NNUE value true", true},
    };
    EngineProcess e;
    e.send("position fen r1bq1rk1/ppp1nppp/4n3/3p3Q/3P4/1BP1B3/PP1N2PP/R4RK1 w - - 1 16");
    for (const auto& step : steps) {
        SCOPED_TRACE(step.setting);
        e.send(step.setting);
        e.send("go depth 1");
        std::vector<std::string> seen;
        ASSERT_TRUE(e.read_until_prefix("bestmove", 30s, &seen));
        std::vector<std::string> reports;
        for (const std::string& line : seen)
            if (starts_with(line, "info string")) reports.push_back(line);
        EXPECT_EQ(reports, std::vector<std::string>{
                               step.network ? "info string NNUE evaluation using " + RandomNet + " enabled"
                                            : "info string classical evaluation enabled"});

        e.send("eval");
        std::vector<std::string> report;
        ASSERT_TRUE(e.read_until_prefix("Final evaluation", 30s, &report));
        const bool networkLines = std::any_of(report.begin(), report.end(), [](const std::string& l) {
            return starts_with(l, "NNUE evaluation");
        });
        EXPECT_EQ(networkLines, step.network);
        EXPECT_EQ(report.back().find("[with scaled NNUE") != std::string::npos, step.network)
            << report.back();
    }
    e.send("quit");
    EXPECT_TRUE(e.wait_exit(10s));
    EXPECT_EQ(e.exit_code(), 0);
}

} // namespace
