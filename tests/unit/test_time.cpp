#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "misc.h"
#include "search.h"
#include "startup.h"
#include "thread.h"
#include "time_management.h"
#include "ucioption.h"

using namespace Velkor;

namespace {

// One clock situation with its expected budget, times in milliseconds. The single increment is
// given to both sides.
struct Clock {
    const char* name;
    std::int64_t myTime, myInc, otherTime;
    int movestogo, ply, overhead, slowMover;
    bool ponder;
    // A maximum can be negative: with 5 ms left and 10 ms overhead, 0.8 * 5 - 10 gives -6. The
    // increment-only case is capped twice: 0.2 * 100 * 1.12 gives an optimum of 22, and 0.8 * 100
    // - 10 gives a maximum of 70.
    std::int64_t optimum, maximum;
};

// Test names and failure messages show the case's name rather than its bytes.
void PrintTo(const Clock& c, std::ostream* os) { *os << c.name; }

// Expected figures worked out by hand from the allocation formulas (sudden death: optimum scale
// 0.0084 + sqrt(ply + 3) * 0.0042 capped by 0.2 * time / timeLeft; moves to go: (0.88 + ply / 116.4)
// / mtg capped by 0.88 * time / timeLeft).
const Clock Clocks[] = {
    // timeLeft 59480, scale 0.015675, maximum min(47990, 4 * 932).
    {"sudden death 60 s", 60000, 0, 60000, 0, 0, 10, 100, false, 932, 3728},
    // mtg 1: timeLeft 9970, scale 0.88, maximum capped by 0.8 * time - overhead.
    {"one move to go", 10000, 0, 10000, 1, 0, 10, 100, false, 8773, 7990},
    // timeLeft 14380, extra 1.12, ply 20: scale 0.028542 * 1.12.
    {"increment", 10000, 100, 10000, 0, 20, 10, 100, false, 459, 2601},
    // mtg 40, ply 40: scale 0.030591, max scale 5.9.
    {"moves to go 40", 60000, 0, 60000, 40, 40, 10, 100, false, 1822, 10749},
    // movestogo >= 50 counts as 50 but keeps the moves-to-go formulas (max scale 6.3).
    {"moves to go 80", 60000, 0, 60000, 80, 0, 10, 100, false, 1046, 6589},
    {"ponder adds a quarter", 60000, 0, 60000, 0, 0, 10, 100, true, 1165, 3728},
    // timeLeft (60000 - 5200) * 50 / 100 = 27400.
    {"overhead and slow mover", 60000, 0, 60000, 0, 0, 100, 50, false, 429, 1716},
    // Clocks below about twice the overheads set aside: three fifths of what is left after this
    // move's overhead are shared out (here 594, scale 0.023543), and one move takes at most two
    // and a half optimums.
    {"short clock", 1000, 0, 1000, 0, 10, 10, 100, false, 13, 32},
    // 1.e4 e5 2.Nf3 with 500 ms: the overheads of 50 moves would take all of it (294 left).
    {"half a second", 500, 0, 500, 0, 3, 10, 100, false, 5, 12},
    // A 4 s game at an overhead of 100: 2340 left, not 1.
    {"four seconds at overhead 100", 4000, 0, 4000, 0, 0, 100, 100, false, 36, 90},
    // movestogo 10 at overhead 100: 12 overheads would take the whole second; of the 540 left
    // half is shared, as the clock holds 10 overheads of the 20 that get the whole share.
    {"moves to go below the overheads", 1000, 0, 1000, 10, 0, 100, 100, false, 23, 57},
    // 10 overheads late in a game: 54 of 90, halved again, and a search of a millisecond or two.
    {"ten overheads late in a game", 100, 0, 100, 0, 100, 10, 100, false, 1, 2},
    // Where the clock holds 128.5 overheads both readings give 765; from there up the
    // reservation decides, with the maximum of old.
    {"where the readings meet", 1285, 0, 1285, 0, 0, 10, 100, false, 11, 44},
    {"three seconds", 3000, 0, 3000, 0, 0, 10, 100, false, 38, 152},
    {"no overhead at all", 1000, 0, 1000, 0, 0, 0, 100, false, 15, 60},
    // Own clock spent, no increment: move at once instead of dividing 0 by 0.
    {"own clock at zero", 0, 0, 60000, 0, 0, 10, 100, false, 0, 0},
    {"own clock negative", -50, 0, 60000, 0, 30, 10, 100, false, 0, 0},
    // Increment only: budget as if the increment were the clock (timeLeft 4480, extra 1.12).
    {"increment only", 0, 100, 0, 0, 0, 10, 100, false, 22, 70},
    {"below the overhead", 5, 0, 5, 0, 0, 10, 100, false, 0, -6},
};

class TimeAllocation : public ::testing::TestWithParam<Clock> {};

TEST_P(TimeAllocation, OptimumAndMaximumForBothColours) {
    const Clock& c = GetParam();
    // Each case runs with the sides swapped, so a budget that read the wrong colour's clock would
    // show up wherever the two times differ.
    for (Color us : {WHITE, BLACK}) {
        Search::LimitsType limits;
        limits.time[us] = c.myTime;
        limits.inc[us] = c.myInc;
        limits.time[~us] = c.otherTime;
        limits.inc[~us] = c.myInc;
        limits.movestogo = c.movestogo;
        // An arbitrary mark that init must copy unchanged, since elapsed time is counted from it.
        limits.startTime = 12345;

        TimeManagement tm;
        // Passes overhead, slow mover and ponder explicitly, which keeps these cases independent
        // of the global Options.
        tm.init(limits, us, c.ply, c.overhead, c.slowMover, c.ponder);
        EXPECT_EQ(tm.optimum(), c.optimum) << c.name << " us=" << us;
        EXPECT_EQ(tm.maximum(), c.maximum) << c.name << " us=" << us;
        EXPECT_EQ(tm.startTime, 12345);
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, TimeAllocation, ::testing::ValuesIn(Clocks),
                         [](const ::testing::TestParamInfo<Clock>& param) {
                             std::string n = param.param.name;
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "increment only" becomes "increment_only". Case names must stay
                             // distinct after this replacement.
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// A clock that holds many overheads always buys a real search, and more clock never buys less.
TEST(TimeManagement, ShareOfALowClockGrowsWithItAndIsNeverAToken) {
    for (int overhead : {10, 30, 100, 1000})
        for (int movestogo : {0, 1, 10, 40})
            for (int ply : {0, 40, 150}) {
                Millis last = 0;
                for (std::int64_t clock = 20 * overhead; clock <= 400 * overhead; clock += overhead / 2) {
                    Search::LimitsType limits;
                    limits.time[WHITE] = limits.time[BLACK] = clock;
                    limits.movestogo = movestogo;
                    TimeManagement tm;
                    tm.init(limits, WHITE, ply, overhead, 100, false);
                    const std::string at = "overhead " + std::to_string(overhead) + ", movestogo " +
                                           std::to_string(movestogo) + ", ply " + std::to_string(ply) +
                                           ", clock " + std::to_string(clock);
                    // The smallest share, at ply 0 of sudden death, is 0.94% of what is left.
                    ASSERT_GE(tm.optimum(), (clock - overhead) / 120) << at;
                    ASSERT_GE(tm.optimum(), last) << at;
                    ASSERT_LE(tm.maximum() + overhead, clock) << at;
                    last = tm.optimum();
                }
            }
}

TEST(TimeManagement, ClockInUseWhenAnyTimeOrIncrementIsGiven) {
    Search::LimitsType none, white, black, incOnly, movetime;
    white.time[WHITE] = 1;
    black.time[BLACK] = 1;
    incOnly.inc[BLACK] = 100;
    // A fixed time per move is not a clock, so on its own it must not switch time management on.
    movetime.movetime = 500;
    EXPECT_FALSE(TimeManagement::use_time_management(none));
    EXPECT_TRUE(TimeManagement::use_time_management(white));
    EXPECT_TRUE(TimeManagement::use_time_management(black));
    EXPECT_TRUE(TimeManagement::use_time_management(incOnly));
    EXPECT_FALSE(TimeManagement::use_time_management(movetime));
}

TEST(TimeManagement, ElapsedCountsFromTheGoStart) {
    Search::LimitsType limits;
    limits.time[WHITE] = 1000;
    limits.startTime = now() - 250;
    TimeManagement tm;
    tm.init(limits, WHITE, 0, 10, 100, false);
    EXPECT_GE(tm.elapsed(), 250);
    // The lower bound is exact because the start lies 250 ms in the past; the upper one leaves ten
    // seconds for a slow or busy machine.
    EXPECT_LT(tm.elapsed(), 250 + 10000);
}

// check_time runs against the global pool and limits, so these cases share one built pool.
class CheckTime : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Startup::init_engine();
        Threads.set(1);
    }
    static void TearDownTestSuite() { Threads.set(0); }

    void SetUp() override {
        Search::Limits = Search::LimitsType();
        // As after the first iteration: a stop takes effect at once.
        Threads.stop = Threads.stopRequested = false;
        Threads.stopReleased = true;
        mt = Threads.main();
        mt->ponder = false;
        mt->stopAfterPonder = false;
        mt->checkCountdown = 0;
        mt->nodes = 0;
        Time.startTime = now();
        Time.optimumTime = Time.maximumTime = 100000;
    }
    void TearDown() override {
        Search::Limits = Search::LimitsType();
        Threads.stop = Threads.stopRequested = false;
    }

    // Owned by the pool and fetched again in SetUp; it would dangle if a test resized the pool.
    MainThread* mt = nullptr;
};

TEST_F(CheckTime, StopsOnEachLimitAndNotBefore) {
    struct Case {
        const char* name;
        std::int64_t movetime, nodes, clock, elapsed, maximum, searched;
        bool ponder, stopAfterPonder, expectStop;
    };
    const Case cases[] = {
        {"no limit", 0, 0, 0, 5000, 0, 10'000'000, false, false, false},
        {"movetime not reached", 1000, 0, 0, 500, 0, 0, false, false, false},
        {"movetime reached", 1000, 0, 0, 1000, 0, 0, false, false, true},
        {"nodes not reached", 0, 5000, 0, 0, 0, 4999, false, false, false},
        {"nodes reached", 0, 5000, 0, 0, 0, 5000, false, false, true},
        {"maximum minus ten not passed", 0, 0, 60000, 950, 1000, 0, false, false, false},
        {"maximum minus ten passed", 0, 0, 60000, 991, 1000, 0, false, false, true},
        {"stop after ponder", 0, 0, 60000, 0, 100000, 0, false, true, true},
        {"pondering never stops", 100, 10, 60000, 5000, 1000, 100, true, true, false},
        {"stop after ponder needs a clock", 0, 0, 0, 0, 100000, 0, false, true, false},
    };
    for (const Case& c : cases) {
        Search::Limits = Search::LimitsType();
        Search::Limits.movetime = c.movetime;
        Search::Limits.nodes = c.nodes;
        Search::Limits.time[WHITE] = c.clock;
        Threads.stop = Threads.stopRequested = false;
        Time.startTime = now() - c.elapsed;
        Time.maximumTime = c.maximum;
        mt->nodes = std::uint64_t(c.searched);
        mt->ponder = c.ponder;
        mt->stopAfterPonder = c.stopAfterPonder;
        mt->checkCountdown = 0;
        mt->check_time();
        EXPECT_EQ(Threads.stop.load(), c.expectStop) << c.name;
    }
}

TEST_F(CheckTime, PollsEvery1024CallsOrMoreOftenUnderANodeLimit) {
    Search::Limits.movetime = 1;
    Time.startTime = now() - 100;

    mt->checkCountdown = 0;
    mt->check_time(); // reloads the countdown and stops
    EXPECT_TRUE(Threads.stop.load());
    EXPECT_EQ(mt->checkCountdown, 1024);

    Threads.stop = Threads.stopRequested = false;
    for (int i = 0; i < 1023; ++i) mt->check_time();
    EXPECT_FALSE(Threads.stop.load());
    mt->check_time();
    EXPECT_TRUE(Threads.stop.load());

    // A node limit below 1024 checks on every call.
    Search::Limits = Search::LimitsType();
    Search::Limits.nodes = 500;
    mt->checkCountdown = 0;
    mt->check_time();
    EXPECT_EQ(mt->checkCountdown, 0);
    mt->nodes = 500;
    mt->check_time();
    EXPECT_TRUE(Threads.stop.load());

    Search::Limits.nodes = 100 * 1024;
    mt->checkCountdown = 0;
    mt->check_time();
    EXPECT_EQ(mt->checkCountdown, 100);
}

// After an iteration the budget is the optimum scaled by the score's drop, the best move's
// stability and its changes: here 0.5 x 2.47 / (2.32 x 0.95) x 1.073 = 0.601 optimums, with no
// drop, no change and a best move found at the depth just completed.
TEST_F(CheckTime, TheBudgetStopsDeepensOrLeavesTheStopToPonderhit) {
    struct Case {
        const char* name;
        bool clock;
        int rootMoveCount;
        Value score;
        std::int64_t optimum, elapsed;
        bool ponder, increaseDepthBefore;
        bool expectStop, expectStopAfterPonder, expectIncreaseDepth;
    };
    const Case cases[] = {
        {"within the first part", true, 2, 0, 10000, 1000, false, true, false, false, true},
        {"past 58 percent: the depth is repeated", true, 2, 0, 10000, 5000, false, true, false, false, false},
        {"past 58 percent, already repeating", true, 2, 0, 10000, 5000, false, false, false, false, true},
        {"past 58 percent while pondering", true, 2, 0, 10000, 5000, true, true, false, false, true},
        {"spent", true, 2, 0, 10000, 8000, false, true, true, false, true},
        {"spent while pondering", true, 2, 0, 10000, 8000, true, true, false, true, true},
        {"one legal move: at most 500 ms", true, 1, 0, 100000, 2000, false, true, true, false, true},
        {"two legal moves: the full budget", true, 2, 0, 100000, 2000, false, true, false, false, true},
        {"no clock: no budget", false, 2, 0, 10000, 8000, false, true, false, false, true},
        {"a proven mate well within the depth", true, 2, VALUE_MATE - 5, 10000, 0, false, true, true, false,
         true},
        {"a proven mate, pondering", true, 2, VALUE_MATE - 5, 10000, 0, true, true, false, true, true},
    };
    for (const Case& c : cases) {
        Search::Limits = Search::LimitsType();
        if (c.clock) Search::Limits.time[WHITE] = 600000;
        Threads.stop = Threads.stopRequested = false;
        Threads.increaseDepth = c.increaseDepthBefore;
        mt->ponder = c.ponder;
        mt->stopAfterPonder = false;
        mt->lastTimeReduction = 1.0;
        mt->lastBestScore = VALUE_ZERO;
        mt->rootMoves.assign(std::size_t(c.rootMoveCount), Search::RootMove(MOVE_NONE));
        mt->rootMoves[0].score = c.score;
        mt->bestValue = VALUE_ZERO;
        mt->rootDepth = mt->completedDepth = 21;
        Time.optimumTime = c.optimum;
        Time.startTime = now() - c.elapsed;

        mt->start_time_budget();
        mt->check_time_budget(21);
        EXPECT_EQ(Threads.stop.load(), c.expectStop) << c.name;
        EXPECT_EQ(mt->stopAfterPonder, c.expectStopAfterPonder) << c.name;
        EXPECT_EQ(Threads.increaseDepth.load(), c.expectIncreaseDepth) << c.name;
    }
    mt->rootMoves.clear();
    mt->lastBestScore = VALUE_INFINITE;
    mt->ponder = false;
    mt->stopAfterPonder = false;
    Threads.increaseDepth = true;
}

TEST_F(CheckTime, InitReadsTheOptions) {
    Options["Move Overhead"] = std::string("100");
    Options["Slow Mover"] = std::string("50");
    Options["Ponder"] = std::string("true");
    Search::LimitsType limits;
    limits.time[BLACK] = 60000;
    TimeManagement tm;
    tm.init(limits, BLACK, 0, UCI::search_settings(Options));
    EXPECT_EQ(tm.optimum(), 429 + 429 / 4);
    EXPECT_EQ(tm.maximum(), 1716);
    Options["Move Overhead"] = std::string("10");
    Options["Slow Mover"] = std::string("100");
    Options["Ponder"] = std::string("false");
}

} // namespace
