/*
 * Checks the thread pool from the outside: how it is resized, cleared, started and stopped, how it
 * picks the thread whose result is reported, and how root moves are chosen. Most tests work on the
 * global Threads pool through a fixture that empties it afterwards, while the stop flags are tried
 * on a local pool and the native thread on its own. Tests that search follow one order: size the
 * pool, set up a position whose states live in a list, hand both to begin_search, wait for the
 * main thread to go idle, then read the per-thread results.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <set>
#include <string>
#include <vector>

#include "attack_tables.h"
#include "misc.h"
#include "position.h"
#include "search.h"
#include "startup.h"
#include "thread.h"
#include "ucioption.h"

using namespace Velkor;

namespace {

// The engine is initialised once, before the first test of the suite. The pool is global, so
// TearDown empties it after each test; otherwise threads and their state would carry over into the
// next one.
class PoolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Startup::init_engine(); }
    void TearDown() override { Threads.set(0); }
};

// A thread is full depth when its index is among the last v of n, that is when i + v >= n. With n
// = 8 and v = 2 only indices 6 and 7 qualify. The case of 512 on 4 threads covers v above n, where
// an unsigned n - v would wrap; all four must qualify.
TEST(FullDepthThreads, LastVThreadsOfThePool) {
    struct Case {
        std::size_t n;
        int v;
        const char* flags; // one character per thread: '1' = full depth
    };
    const Case cases[] = {
        {1, 0, "0"},    {1, 1, "1"},    {4, 0, "0000"},   {4, 1, "0001"},
        {4, 3, "0111"}, {4, 4, "1111"}, {4, 512, "1111"}, {8, 2, "00000011"},
    };
    for (const Case& c : cases)
        for (std::size_t i = 0; i < c.n; ++i)
            EXPECT_EQ(is_full_depth_thread(i, c.n, c.v), c.flags[i] == '1')
                << "n=" << c.n << " v=" << c.v << " i=" << i;
}

TEST_F(PoolTest, FullDepthFlagsAppliedToThePoolAndNotReappliedByResize) {
    Threads.set(4);
    Threads.set_full_depth_threads(1);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(Threads[i]->fullDepthSearch, i == 3);
    Threads.set_full_depth_threads(4);
    for (Thread* th : Threads) EXPECT_TRUE(th->fullDepthSearch);

    // Resizing yields threads with the flag cleared, even though all four were full depth before.
    // A caller that wants the setting kept has to call set_full_depth_threads again after set.
    Threads.set(2);
    for (Thread* th : Threads) EXPECT_FALSE(th->fullDepthSearch);
}

TEST_F(PoolTest, ResizingBuildsIdleThreadsInOrderAndEmptiesCleanly) {
    // The sizes alternate between growing and shrinking, and repeating the rounds adds the step
    // from 2 back to 1. Index 0 must be the only MainThread at each size.
    for (int round = 0; round < 5; ++round)
        for (std::size_t n : {1u, 4u, 1u, 7u, 2u}) {
            Threads.set(n);
            ASSERT_EQ(Threads.size(), n);
            EXPECT_NE(dynamic_cast<MainThread*>(Threads[0]), nullptr);
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_EQ(Threads[i]->idx, i);
                EXPECT_FALSE(Threads[i]->is_searching());
                if (i > 0) {
                    EXPECT_EQ(dynamic_cast<MainThread*>(Threads[i]), nullptr);
                }
            }
            // No search was started here, so both waits have to return at once instead of blocking
            // on a thread that is already idle.
            Threads.wait_until_main_idle();
            Threads.wait_for_search_finished();
        }

    // Emptying the pool must not rebuild anything around a main thread that no longer exists.
    Threads.set(0);
    EXPECT_TRUE(Threads.empty());
    Threads.wait_until_main_idle();
    Threads.set(0);
    EXPECT_TRUE(Threads.empty());
    Threads.set(3);
    EXPECT_EQ(Threads.size(), 3u);
}

TEST_F(PoolTest, ClearResetsHistoriesAndMainThreadState) {
    Threads.set(2);
    // Every thread gets non-zero values in each table, so a clear that skips a thread or a table
    // shows up below. The last write lands in a sentinel table, which has to come back as -1 and
    // not as 0.
    for (Thread* th : Threads) {
        th->butterflyHistory[WHITE][100] = 77;
        th->nearRootHistory[2][5] = 33;
        th->captureHistory[W_KNIGHT][SQ_E5][PAWN] = -12;
        th->counterMoves[W_PAWN][SQ_E4] = make_move(SQ_E7, SQ_E5);
        th->continuationHistory[1][0][W_QUEEN][SQ_D8][B_KING][SQ_E8] = 500;
        th->continuationHistory[0][1][NO_PIECE][SQ_A1][W_PAWN][SQ_A3] = 9;
    }
    MainThread* mt = Threads.main();
    mt->checkCountdown = 55;
    mt->lastBestScore = 123;
    mt->lastTimeReduction = 1.7;

    Threads.clear();

    for (Thread* th : Threads) {
        EXPECT_EQ(th->butterflyHistory[WHITE][100], 0);
        EXPECT_EQ(th->nearRootHistory[2][5], 0);
        EXPECT_EQ(th->captureHistory[W_KNIGHT][SQ_E5][PAWN], 0);
        EXPECT_EQ(th->counterMoves[W_PAWN][SQ_E4], MOVE_NONE);
        EXPECT_EQ(th->continuationHistory[1][0][W_QUEEN][SQ_D8][B_KING][SQ_E8], 0);
        // The four sentinel tables read -1 everywhere; their neighbours read 0.
        for (int inCheck : {0, 1})
            for (int capture : {0, 1}) {
                EXPECT_EQ(th->continuationHistory[inCheck][capture][NO_PIECE][SQ_A1][W_PAWN][SQ_A3], -1);
                EXPECT_EQ(th->continuationHistory[inCheck][capture][NO_PIECE][SQ_A1][B_KING][SQ_H8], -1);
                EXPECT_EQ(th->continuationHistory[inCheck][capture][NO_PIECE][SQ_B1][W_PAWN][SQ_A3], 0);
            }
    }
    EXPECT_EQ(mt->checkCountdown, 0);
    EXPECT_EQ(mt->lastBestScore, VALUE_INFINITE);
    EXPECT_DOUBLE_EQ(mt->lastTimeReduction, 1.0);
}

// Each thread's root result: best move, its score and the completed depth.
struct Result {
    Move move;
    Value score;
    Depth depth;
};

// Builds a pool with one thread per result and plants the results directly, so the vote runs on
// idle threads without any search. The returned pointer belongs to the pool and is good only until
// the next resize, which the next call performs.
Thread* vote(const std::vector<Result>& results) {
    Threads.set(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        Thread* th = Threads[i];
        th->rootMoves.clear();
        th->rootMoves.emplace_back(results[i].move);
        th->rootMoves[0].score = results[i].score;
        th->completedDepth = results[i].depth;
    }
    return Threads.get_best_thread();
}

// The expected indices follow from each thread adding (score - lowest score + 14) * depth to the
// total of its move. For the depth case the lowest score is 0, so X gets 14 * 10 = 140, Y 19 * 3 =
// 57 and Z 14 * 12 = 168, and index 2 wins. Proven scores bypass the totals: -Win at depth 40
// collects 560 votes against 15 for -Win + 1 at depth 1, yet the higher score is chosen.
TEST_F(PoolTest, VoteWeighsScoreAboveTheMinimumByDepth) {
    const Move X = make_move(SQ_E2, SQ_E4), Y = make_move(SQ_D2, SQ_D4), Z = make_move(SQ_G1, SQ_F3);
    // Mate scores drop by one per ply, so VALUE_MATE - 5 is a mate in five plies, or three moves,
    // and Mate3 + 2 is a quicker mate that must be preferred.
    constexpr Value Win = VALUE_TB_WIN_IN_MAX_PLY, Mate3 = VALUE_MATE - 5;

    struct Case {
        const char* name;
        std::vector<Result> results;
        std::size_t expected;
    };
    const Case cases[] = {
        {"single thread", {{X, -50, 3}}, 0},
        // X 280 after A; B brings X to 760 which only ties A's move; C's Y reaches 850.
        {"votes are compared while accumulating", {{X, 20, 20}, {X, 30, 20}, {Y, 40, 25}}, 2},
        // D lifts X to 1040, above Y's 850, and D is the thread reported.
        {"latest voter of the leading move wins", {{X, 20, 20}, {X, 30, 20}, {Y, 40, 25}, {X, 20, 20}}, 3},
        {"a tie keeps the earlier thread", {{X, 10, 10}, {Y, 10, 10}}, 0},
        {"depth outweighs a small score lead", {{X, 0, 10}, {Y, 5, 3}, {Z, 0, 12}}, 2},
        {"a proven win beats any vote", {{X, 50, 30}, {X, 50, 30}, {Y, Win, 1}}, 2},
        {"a proven win is displaced only by a higher one",
         {{X, Mate3, 10}, {Y, Mate3 + 2, 1}, {Z, 100, 40}},
         1},
        {"equal proven wins keep the first", {{X, Mate3, 10}, {Y, Mate3, 40}}, 0},
        {"a proven loss never wins the vote", {{X, -200, 2}, {Y, -Win, 40}}, 0},
        {"a proven loss is displaced by anything better", {{X, -Win, 40}, {Y, -Win + 1, 1}}, 1},
        // A Monte-Carlo thread keeps depth 0: it adds no votes, but its score counts for the minimum.
        {"a depth-0 thread adds no votes", {{X, 20, 10}, {Y, 9000, 0}}, 0},
        {"a depth-0 thread's low score flattens the votes to depth",
         {{X, 20, 10}, {Y, 40, 9}, {Z, -10000, 0}},
         0},
        {"the same threads without it", {{X, 20, 10}, {Y, 40, 9}}, 1},
    };
    for (const Case& c : cases) {
        Thread* best = vote(c.results);
        EXPECT_EQ(best, Threads[c.expected]) << c.name;
    }
}

TEST_F(PoolTest, RootMovesHonourLegalSearchmovesOnly) {
    StateInfo st;
    Position pos;
    pos.set(StartFEN, false, &st, nullptr);

    const Move e2e4 = make_move(SQ_E2, SQ_E4), d2d4 = make_move(SQ_D2, SQ_D4);
    const Move illegal = make_move(SQ_E2, SQ_E5);

    // Reduces the root moves to the first move of each line, so that both content and order can be
    // compared.
    auto moves = [&](const std::vector<Move>& sm) {
        std::vector<Move> out;
        for (const auto& rm : ThreadPool::root_moves(pos, sm)) out.push_back(rm.pv[0]);
        return out;
    };

    const auto all = moves({});
    EXPECT_EQ(all.size(), 20u);
    EXPECT_EQ(all.front(), make_move(SQ_A2, SQ_A3)); // generation order

    // Order follows generation, not the list: d2d4 comes before e2e4.
    EXPECT_EQ(moves({e2e4, d2d4}), (std::vector<Move>{d2d4, e2e4}));
    // Entries that are not legal here are dropped, and a repeated move gives one root move. If
    // nothing legal remains, the list counts as not given and all 20 opening moves come back.
    EXPECT_EQ(moves({MOVE_NONE, e2e4, illegal}), (std::vector<Move>{e2e4}));
    EXPECT_EQ(moves({e2e4, e2e4}), (std::vector<Move>{e2e4}));
    EXPECT_EQ(moves({MOVE_NONE}), all);
    EXPECT_EQ(moves({illegal, MOVE_NONE}), all);

    for (const auto& rm : ThreadPool::root_moves(pos, {})) EXPECT_EQ(rm.pv.size(), 1u);

    StateInfo st2;
    pos.set("7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", false, &st2, nullptr); // stalemate
    EXPECT_TRUE(ThreadPool::root_moves(pos, {}).empty());
    // With no legal moves the fallback to all moves is empty too, so callers must cope with an
    // empty root list.
    EXPECT_TRUE(ThreadPool::root_moves(pos, {e2e4}).empty());
}

TEST_F(PoolTest, BeginSearchGivesEveryThreadTheRootAndKeepsTheHistoryAlive) {
    Threads.set(3);
    // Each state points to the one before it, so the nodes must keep their addresses while the
    // list grows and must live as long as any position that uses them.
    StateListHandle states(new StateList(1));
    Position pos;
    pos.set(StartFEN, false, &states->back(), Threads.main());
    for (Move m : {make_move(SQ_G1, SQ_F3), make_move(SQ_G8, SQ_F6), make_move(SQ_F3, SQ_G1)}) {
        states->emplace_back();
        pos.do_move(m, states->back());
    }
    // This is the state after the second move, g8f6, since the back of the list belongs to f3g1.
    // The handle is given away below, so the pointer is taken now.
    const StateInfo* before = states->back().previous;

    Search::LimitsType limits;
    limits.depth = 1;
    limits.searchmoves = {MOVE_NONE, make_move(SQ_F6, SQ_G8), make_move(SQ_E7, SQ_E5)};
    Threads.begin_search(pos, states, limits, UCI::search_settings(Options));
    Threads.wait_until_main_idle();

    EXPECT_FALSE(states) << "the pool owns the history now";
    EXPECT_EQ(Search::Limits.depth, 1);
    for (Thread* th : Threads) {
        EXPECT_EQ(th->rootPos.fen(), pos.fen());
        EXPECT_EQ(th->rootPos.this_thread(), th);
        // The top state is each thread's own, while its previous pointer leads into the history
        // that all threads share.
        EXPECT_EQ(th->rootPos.state(), &th->rootState);
        EXPECT_EQ(th->rootState.previous, before) << "repetitions must see the game";
        // The search may have re-sorted them; only the set is the pool's.
        ASSERT_EQ(th->rootMoves.size(), 2u);
        std::set<Move> root{th->rootMoves[0].pv[0], th->rootMoves[1].pv[0]};
        EXPECT_EQ(root, (std::set<Move>{make_move(SQ_E7, SQ_E5), make_move(SQ_F6, SQ_G8)}));
    }

    // A second search without a new history keeps using the one it has.
    StateListHandle none;
    limits.searchmoves.clear();
    Threads.begin_search(pos, none, limits, UCI::search_settings(Options));
    Threads.wait_until_main_idle();
    for (Thread* th : Threads) {
        EXPECT_EQ(th->rootState.previous, before);
        EXPECT_EQ(th->rootMoves.size(), ThreadPool::root_moves(pos, {}).size());
        // Following two links reads nodes of the list handed over by the first search, so they
        // must have survived the start of the second.
        EXPECT_EQ(th->rootState.previous->previous->key, before->previous->key);
    }
}

// Whoever asks for the stop and whenever, the threads see it only once the main thread has
// released it: a request is neither lost nor acted on before the release.
TEST(StopRequest, TakesEffectOnlyAfterTheRelease) {
    // The stop takes effect when both the request and the release have arrived, whichever comes
    // second. Both orders are tried, with all three flags reset by hand in between.
    ThreadPool pool;
    pool.request_stop();
    EXPECT_FALSE(pool.stop);
    pool.release_stop();
    EXPECT_TRUE(pool.stop);

    pool.stop = pool.stopRequested = pool.stopReleased = false;
    pool.release_stop();
    EXPECT_FALSE(pool.stop);
    pool.request_stop();
    EXPECT_TRUE(pool.stop);
}

// A stop, a node limit or a clock that runs out before the first iteration has ended waits for
// it: the reported move is always a searched one.
TEST_F(PoolTest, EverySearchCompletesItsFirstIteration) {
    struct Case {
        const char* name;
        Search::LimitsType limits;
        bool stopAtOnce;
    };
    Search::LimitsType deep, oneNode, noClock, oneMs;
    // Depth 40 keeps this search from ending by itself before the stop request arrives.
    deep.depth = 40;
    oneNode.nodes = 1;
    noClock.time[WHITE] = noClock.time[BLACK] = 1;
    noClock.clockGiven = true;
    oneMs.movetime = 1;
    const Case cases[] = {{"stop at once", deep, true},
                          {"one node", oneNode, false},
                          {"a clock of 1 ms", noClock, false},
                          {"movetime 1", oneMs, false}};
    for (std::size_t threads : {1u, 3u}) {
        Threads.set(threads);
        for (const Case& c : cases) {
            // A new list is needed for each case because begin_search takes ownership of the one
            // it receives.
            StateListHandle states(new StateList(1));
            Position pos;
            pos.set("r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3", false,
                    &states->back(), Threads.main());
            Search::LimitsType limits = c.limits;
            // The start time is set on a copy just before the search, so that the 1 ms limits
            // count from here and not from when the table was built.
            limits.startTime = now();
            Threads.begin_search(pos, states, limits, UCI::search_settings(Options));
            if (c.stopAtOnce) Threads.request_stop();
            Threads.wait_until_main_idle();
            EXPECT_GE(Threads.main()->completedDepth, 1) << c.name << ", threads " << threads;
            EXPECT_NE(Threads.main()->rootMoves[0].score, -VALUE_INFINITE)
                << c.name << ", threads " << threads;
        }
    }
}

struct StackProbe {
    std::size_t stackSize = 0;
    int depthReached = 0;

    // About 6 MiB of frames: more than a default secondary-thread stack on many systems.
    int recurse(int depth) {
        // The volatile array and the read of frame[0] after the inner call keep every frame alive,
        // so the compiler cannot drop the buffer or turn the recursion into a loop. Depth 1500
        // takes at least 1500 * 4096 = 6,144,000 bytes.
        volatile char frame[4096];
        frame[0] = char(depth);
        if (depth == 0) return frame[0];
        return recurse(depth - 1) + frame[0];
    }

    void run() {
        pthread_attr_t attr;
        // If the attributes cannot be read, stackSize stays 0 and the size check in the test
        // fails.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &stackSize);
            pthread_attr_destroy(&attr);
        }
        recurse(1500);
        // Set only after the whole recursion has unwound, so the value shows that the stack was
        // large enough.
        depthReached = 1500;
    }
};

TEST(NativeThread, RunsTheMemberFunctionOnAn8MiBStack) {
    StackProbe probe;
    NativeThread t;
    t.start(&StackProbe::run, &probe);
    // The thread writes into probe, so it has to be joined before the fields are read and before
    // probe goes out of scope.
    t.join();
    EXPECT_GE(probe.stackSize, NativeThread::STACK_SIZE);
    EXPECT_EQ(probe.depthReached, 1500);
    t.join(); // joining twice is harmless
}

} // namespace
