// A long analysis with the tree threads on: once the node table reaches its budget, the
// engine's resident memory stays where it is for the rest of a minute of "go infinite".
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "engine_process.h"

using namespace QuorvexTest;
using namespace std::chrono_literals;

namespace {

// Resident set size of a process in KiB, from /proc; -1 when it cannot be read.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

} // namespace

TEST(MonteCarloMemory, ResidentMemoryStopsGrowingAtTheNodeBudget) {
    // Without alpha-beta leaves ("Multi Strategy" 100) every descent adds a record, so three
    // tree threads reach the 16 MiB budget within a second or two; unbounded, they would add
    // tens of MiB a second.
    constexpr long MarginKiB = 8 * 1024;
    EngineProcess e;
    e.send("uci");
    ASSERT_TRUE(e.read_until([](const std::string& l) { return l == "uciok"; }, 30s));
    for (const char* o : {"Threads value 4", "Hash value 16", "MCTS value Multi", "Multi Strategy value 100"})
        e.send(std::string("setoption name ") + o);
    ASSERT_TRUE(e.sync());

    e.send("position startpos moves e2e4 e7e5");
    const auto start = Clock::now();
    e.send("go infinite");
    ASSERT_TRUE(e.read_until_prefix("info string MCTS node table full at ", 40s))
        << "the budget is never reached";
    const auto full = Clock::now();

    // The last block of records and the first deeper evaluations settle in.
    std::this_thread::sleep_for(2s);
    const long atBudget = resident_kib(e.pid());
    ASSERT_GT(atBudget, 0);

    std::this_thread::sleep_until(start + 60s);
    const long atEnd = resident_kib(e.pid());
    e.send("stop");
    ASSERT_TRUE(e.read_until_prefix("bestmove ", 30s));

    std::cout << "budget reached after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(full - start).count()
              << " ms; resident " << atBudget << " KiB then, " << atEnd << " KiB at 60 s ("
              << atEnd - atBudget << " KiB more)" << std::endl;
    EXPECT_LT(atEnd - atBudget, MarginKiB) << atBudget << " KiB -> " << atEnd << " KiB";

    e.send("quit");
    ASSERT_TRUE(e.wait_exit(30s));
    EXPECT_EQ(e.exit_code(), 0);
}
