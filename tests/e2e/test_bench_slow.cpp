// The default bench is the build's signature: one thread, so the node count must repeat exactly.
#include <gtest/gtest.h>

#include "bench_output.h"

using namespace QuorvexTest;
using namespace std::chrono_literals;

TEST(BenchSignature, DefaultBenchRepeatsItsNodeCount) {
    BenchRun first = run_bench({}, 600s);
    BenchRun second = run_bench({}, 600s);
    EXPECT_EQ(first.exitCode, 0);
    EXPECT_EQ(first.count_err("Position: "), 47);
    EXPECT_EQ(first.count_out("bestmove "), 47);
    EXPECT_GT(first.nodes(), 0);
    EXPECT_EQ(first.nodes(), second.nodes());
}
