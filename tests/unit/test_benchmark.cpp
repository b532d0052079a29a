// The benchmark's command list: the default positions with their evaluation switches, the
// arguments, the current position and a position file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "benchmark.h"
#include "position.h"
#include "startup.h"
#include "temp_folder.h"

using namespace Velkor;

namespace {

// Positions for the "current" form of the benchmark need the board tables.
class SetupBench : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, so every Position set up below finds its
    // tables ready.
    static void SetUpTestSuite() { Startup::init_tables(); }

    static std::vector<std::string> run(const std::string& args, const Position& pos) {
        std::istringstream is(args);
        return setup_bench(pos, is);
    }
    // For tests that don't depend on the current position: it passes the start position. The
    // StateInfo is declared before the Position that points to it, so it outlives it, and the
    // result is returned by value.
    static std::vector<std::string> run(const std::string& args) {
        StateInfo st;
        Position pos;
        pos.set(StartFEN, false, &st, nullptr);
        return run(args, pos);
    }
};

TEST_F(SetupBench, DefaultListAlternatesEvaluationsAndEndsWithTheNetworkOn) {
    const auto list = run("");
    // Three header lines, three UCI_Chess960 switches (false, true, false), then an evaluation
    // switch, a position and a search for each of 47 positions, and one closing switch: 3 + 3 +
    // 141 + 1 = 148.
    ASSERT_EQ(list.size(), 3u + 3u + 47u * 3u + 1u);
    EXPECT_EQ(list[0], "setoption name Threads value 1");
    EXPECT_EQ(list[1], "setoption name Hash value 16");
    EXPECT_EQ(list[2], "ucinewgame");
    EXPECT_EQ(list[3], "setoption name UCI_Chess960 value false");
    EXPECT_EQ(list[4], "setoption name Use NNUE value false");
    EXPECT_EQ(list[5], "position fen " + std::string(StartFEN));
    EXPECT_EQ(list[6], "go depth 13");
    EXPECT_EQ(list[7], "setoption name Use NNUE value true");
    EXPECT_EQ(list[8], "position fen r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 10");
    EXPECT_EQ(list.back(), "setoption name Use NNUE value true");

    // The Chess960 position is the 47th (odd, so classical), between the two switches.
    const std::size_t last = list.size() - 1;
    // Counted back from the end because the Chess960 switches shift the steady step of three
    // entries per position.
    EXPECT_EQ(list[last - 5], "setoption name UCI_Chess960 value true");
    EXPECT_EQ(list[last - 4], "setoption name Use NNUE value false");
    EXPECT_EQ(list[last - 3],
              "position fen bbqnnrkr/pppppppp/8/8/8/8/PPPPPPPP/BBQNNRKR w HFhf - 0 1 moves g2g3 d7d5 "
              "d2d4 c8h3 c1g5 e8d6 g5e7 f7f6");
    EXPECT_EQ(list[last - 2], "go depth 13");
    EXPECT_EQ(list[last - 1], "setoption name UCI_Chess960 value false");

    int searches = 0, classical = 0;
    for (const auto& line : list) {
        // Each comparison adds 1 when it holds. Alternation starts with the classical evaluation,
        // so the odd positions 1, 3, ..., 47 use it, which gives 24.
        searches += line == "go depth 13";
        classical += line == "setoption name Use NNUE value false";
    }
    EXPECT_EQ(searches, 47);
    EXPECT_EQ(classical, 24);
}

TEST_F(SetupBench, ArgumentsSetHashThreadsAndLimit) {
    const auto list = run("64 4 10 default movetime");
    EXPECT_EQ(list[0], "setoption name Threads value 4");
    EXPECT_EQ(list[1], "setoption name Hash value 64");
    // The header takes entries 0 to 2, the Chess960 switch 3, the evaluation switch 4 and the
    // position 5, so the first search is entry 6.
    EXPECT_EQ(list[6], "go movetime 10");
}

TEST_F(SetupBench, CurrentPositionWithEvalOnly) {
    StateInfo st;
    Position pos;
    pos.set("8/8/8/8/8/6k1/6p1/6K1 w - - 0 1", false, &st, nullptr);
    // With "eval" the limit of 1 appears nowhere in the list, and this form has no UCI_Chess960
    // lines. A single position gets the classical switch, as the first of an alternating list
    // would.
    const std::vector<std::string> expected = {
        "setoption name Threads value 1",      "setoption name Hash value 16", "ucinewgame",
        "setoption name Use NNUE value false", "position fen " + pos.fen(),    "eval",
        "setoption name Use NNUE value true",
    };
    EXPECT_EQ(run("16 1 1 current eval", pos), expected);
}

TEST_F(SetupBench, PositionFileGivesOneEntryPerNonEmptyLine) {
    const QuorvexTest::TempFolder dir("quorvex_bench");
    const std::string path = dir.file("bench_fens.txt");
    {
        // Binary mode writes the mixed "\n" and "\r\n" endings unchanged. The expected lists hold
        // no "\r", so the ending must be stripped, and the blank line must give no entry.
        std::ofstream f(path, std::ios::binary);
        f << "8/8/8/8/8/6k1/6p1/6K1 w - -\n\nsetoption name Ponder value true\r\n7k/7P/6K1/8/3B4/8/8/8 b - "
             "-\r\n";
    }
    const std::pair<const char*, const char*> evalTypes[] = {
        {"NNUE", "setoption name Use NNUE value true"},
        {"classical", "setoption name Use NNUE value false"},
    };
    for (const auto& [evalType, switchLine] : evalTypes) {
        // The setoption line from the file is passed on as it stands, with no evaluation switch or
        // search of its own.
        const std::vector<std::string> expected = {
            "setoption name Threads value 2",
            "setoption name Hash value 32",
            "ucinewgame",
            switchLine,
            "position fen 8/8/8/8/8/6k1/6p1/6K1 w - -",
            "go nodes 5000",
            "setoption name Ponder value true",
            switchLine,
            "position fen 7k/7P/6K1/8/3B4/8/8/8 b - -",
            "go nodes 5000",
            "setoption name Use NNUE value true",
        };
        EXPECT_EQ(run("32 2 5000 " + path + " nodes " + evalType), expected) << evalType;
    }

    // Any other evaluation type leaves the network switch alone.
    const auto plain = run("32 2 5000 " + path + " nodes none");
    // Header 3, position and search for two positions, the file's setoption line and the closing
    // switch: 9 entries, against 11 with a switch before each position.
    EXPECT_EQ(plain.size(), 3u + 2u * 2u + 1u + 1u);
}

TEST_F(SetupBench, MissingPositionFileEndsTheProcess) {
    // This style re-executes the test binary for the child instead of only forking, which matters
    // if threads are already running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run("16 1 13 missing.txt"), ::testing::ExitedWithCode(1), "Unable to open file missing.txt");
}

} // namespace
