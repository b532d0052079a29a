// The Monte-Carlo tree's memory comes out of "Hash": with the tree threads on ("MCTS" Multi, four
// threads, every descent adding a node) for a minute, the engine's resident memory, measured
// from outside, stays within "Hash" plus the engine's own footprint (its resident size at the
// smallest "Hash" with the same threads) and a small slack; and once the tree reaches its budget,
// memory stops growing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.h"

using namespace QuorvexTest;
using namespace std::chrono_literals;

namespace {

constexpr long MiB = 1024; // in KiB
// Allocator rounding, thread stacks touched deeper, the tree threads' own search objects.
constexpr long SlackKiB = 32 * MiB;

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long status_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

struct Residency {
    long peakKiB = -1;     // VmHWM at the end: the largest resident size of the whole run
    long atBudgetKiB = -1; // VmRSS two seconds after the tree reported its budget reached
    long atEndKiB = -1;    // VmRSS at the end
    long fullAfterMs = -1; // when the tree reported its budget reached (-1: never)
};

// Four threads search `go infinite` for the given time, with "MCTS" as given.
Residency search_for(int hashMiB, const char* mcts, std::chrono::seconds length) {
    Residency r;
    EngineProcess e;
    e.send("uci");
    EXPECT_TRUE(e.read_until([](const std::string& l) { return l == "uciok"; }, 30s));
    for (const std::string& o :
         std::vector<std::string>{"Threads value 4", "Hash value " + std::to_string(hashMiB),
                                  std::string("MCTS value ") + mcts, "Multi Strategy value 100"})
        e.send("setoption name " + o);
    EXPECT_TRUE(e.sync(60s));

    e.send("position startpos moves e2e4 e7e5");
    const auto start = Clock::now();
    e.send("go infinite");
    const auto end = start + length;
    if (e.read_until_prefix("info string MCTS node table full at ",
                            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()))) {
        r.fullAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        // The last block of records and the first deeper evaluations settle in.
        std::this_thread::sleep_for(2s);
        r.atBudgetKiB = status_kib(e.pid(), "VmRSS");
    }
    std::this_thread::sleep_until(end);
    r.atEndKiB = status_kib(e.pid(), "VmRSS");
    r.peakKiB = status_kib(e.pid(), "VmHWM");
    e.send("stop");
    EXPECT_TRUE(e.read_until_prefix("bestmove ", 30s));
    e.send("quit");
    EXPECT_TRUE(e.wait_exit(30s));
    EXPECT_EQ(e.exit_code(), 0);

    std::cout << "Hash " << hashMiB << ", MCTS " << mcts << ": peak " << r.peakKiB << " KiB, at the end "
              << r.atEndKiB << " KiB";
    if (r.fullAfterMs >= 0)
        std::cout << "; budget reached after " << r.fullAfterMs << " ms, " << r.atBudgetKiB << " KiB then";
    std::cout << std::endl;
    return r;
}

TEST(MonteCarloMemory, ResidentMemoryStaysWithinHashAndStopsGrowingAtTheBudget) {
    // The engine's own footprint: the network, four threads' histories and caches, at the
    // smallest table.
    const Residency base = search_for(1, "Off", 5s);
    ASSERT_GT(base.peakKiB, 0);

    // At the default "Hash" the tree's half fills within seconds; after that the memory stays.
    const Residency small = search_for(16, "Multi", 60s);
    ASSERT_GE(small.fullAfterMs, 0) << "the budget is never reached";
    EXPECT_LT(small.atEndKiB - small.atBudgetKiB, 8 * MiB);
    EXPECT_LE(small.peakKiB, base.peakKiB + 16 * MiB + SlackKiB);

    // A large "Hash": the table's half is cleared (so resident) at once, the tree grows into the
    // other half for the whole minute.
    const Residency large = search_for(1024, "Multi", 60s);
    EXPECT_LE(large.peakKiB, base.peakKiB + 1024 * MiB + SlackKiB);
    EXPECT_GT(large.atEndKiB, base.peakKiB + 512 * MiB) << "the table has its half";
}

} // namespace
