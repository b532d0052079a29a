// Benchmark variants a developer runs from the command line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench_output.h"
#include "test_data.h"
#include "timing.h"

using namespace QuorvexTest;
using namespace std::chrono_literals;

TEST(BenchVariants, MovetimeWithFourThreadsSearchesEveryPosition) {
    // 47 searches of 10 ms take a few seconds in an optimised build. Under ThreadSanitizer four
    // threads on a busy machine have taken three minutes: each search runs until the main thread
    // next looks at its clock, a poll that takes far longer there. Only a hang takes longer still.
    BenchRun r = run_bench({"64", "4", "10", "default", "movetime"},
                           std::chrono::duration_cast<std::chrono::seconds>(scaled(180s)));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.count_err("Position: "), 47);
    EXPECT_EQ(r.count_out("bestmove "), 47);
    EXPECT_GT(r.nodes(), 0);
}

TEST(BenchVariants, PositionFileGivesOneSearchPerLine) {
    std::string path = ::testing::TempDir() + "quorvex_bench_" + std::to_string(getpid()) + ".txt";
    {
        std::ofstream f(path);
        f << "8/8/8/8/8/6k1/6p1/6K1 w - - 0 1\n"
          << "\n"
          << StartFen << " moves e2e4\r\n"
          << "7k/7P/6K1/8/3B4/8/8/8 b - - 0 1\n";
    }
    BenchRun r = run_bench({"16", "1", "4", path}, 120s);
    std::remove(path.c_str());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.count_err("Position: "), 3);
    EXPECT_EQ(r.count_out("bestmove "), 3);
    ASSERT_GE(r.err.size(), 2u);
    EXPECT_EQ(r.err[1], "Position: 1/3 (8/8/8/8/8/6k1/6p1/6K1 w - - 0 1)");
}
