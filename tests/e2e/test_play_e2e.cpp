// Drives the engine the way a GUI does and holds it to the protocol's promises: every `go`
// ends with exactly one legal "bestmove", whatever arrives while it searches, limits are kept,
// and the clock is never exceeded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.h"
#include "timing.h"

using namespace QuorvexTest;
using namespace std::chrono_literals;

namespace {

using Ms = std::chrono::milliseconds;

std::int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<Ms>(Clock::now() - t).count();
}

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// The value following `key` in an info line, or -1.
std::int64_t info_field(const std::string& line, const std::string& key) {
    std::istringstream is(line);
    std::string w;
    while (is >> w)
        if (w == key) {
            std::int64_t v;
            return (is >> v) ? v : -1;
        }
    return -1;
}

struct GoResult {
    std::string bestmove, ponder;
    std::vector<std::string> lines;
    std::int64_t ms = 0;
    // How long the engine's threads waited for a processor during the search (see
    // run_queue_wait_ms); measured by go() only.
    std::int64_t stalledMs = 0;

    std::int64_t max_info(const std::string& key) const {
        std::int64_t m = -1;
        for (const auto& l : lines)
            if (starts_with(l, "info ")) m = std::max(m, info_field(l, key));
        return m;
    }

    // The value of `key` in the last info line that has it, or -1.
    std::int64_t last_info(const std::string& key) const {
        for (auto l = lines.rbegin(); l != lines.rend(); ++l)
            if (starts_with(*l, "info ") && info_field(*l, key) >= 0) return info_field(*l, key);
        return -1;
    }
};

class Engine {
public:
    explicit Engine(std::vector<std::string> args = {}, const std::string& binary = QUORVEX_BINARY)
        : p(std::move(args), binary) {
        p.send("uci");
        ok = p.read_until([](const std::string& l) { return l == "uciok"; }, 30s).has_value();
    }

    void send(const std::string& s) { p.send(s); }

    // The legal moves of a position, from the engine's own perft listing.
    std::vector<std::string> legal_moves(const std::string& position) {
        return QuorvexTest::legal_moves(p, position);
    }

    // Reads until "bestmove"; the result is empty (bestmove "") on a time-out.
    GoResult wait_bestmove(Clock::time_point start, Ms timeout = 60s) {
        GoResult r;
        auto line = p.read_until_prefix("bestmove", timeout, &r.lines);
        r.ms = ms_since(start);
        if (line) {
            std::istringstream is(*line);
            std::string w;
            is >> w >> r.bestmove;
            if (is >> w && w == "ponder") is >> r.ponder;
        }
        return r;
    }

    GoResult go(const std::string& cmd, Ms timeout = 60s) {
        const std::int64_t waited = run_queue_wait_ms(p.pid());
        auto start = Clock::now();
        send(cmd);
        GoResult r = wait_bestmove(start, timeout);
        r.stalledMs = std::max<std::int64_t>(0, run_queue_wait_ms(p.pid()) - waited);
        return r;
    }

    // What the engine has written to standard error (a sanitizer's report, say), read until it
    // has been quiet for a moment.
    std::string error_output() {
        std::string text;
        while (auto l = p.read_err_line(1s)) text += *l + "\n";
        return text;
    }

    // True when the engine answers "isready" and printed no further "bestmove" before it.
    bool quiet_and_ready() {
        std::vector<std::string> seen;
        if (!p.sync(30s, &seen)) return false;
        return std::none_of(seen.begin(), seen.end(),
                            [](const std::string& l) { return starts_with(l, "bestmove"); });
    }

    EngineProcess p;
    bool ok = false;
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

const std::string Start = "position startpos";
const std::string Middlegame =
    "position fen r1bq1rk1/pp2bppp/2n1pn2/3p4/2PP4/2N1PN2/PP2BPPP/R2QKB1R w KQ - 0 8";

TEST(PlayE2E, EveryGoEndsWithOneLegalBestmove) {
    Engine e;
    ASSERT_TRUE(e.ok);
    const auto legal = e.legal_moves(Middlegame);
    ASSERT_FALSE(legal.empty());

    struct Scenario {
        const char* name;
        const char* go;
        int stopAfterMs;    // < 0: no stop sent
        const char* during; // sent after stopAfterMs instead of "stop" when set
    };
    const Scenario scenarios[] = {
        {"depth", "go depth 6", -1, nullptr},
        {"nodes", "go nodes 30000", -1, nullptr},
        {"movetime", "go movetime 150", -1, nullptr},
        {"clock", "go wtime 3000 btime 3000", -1, nullptr},
        {"clock with increment", "go wtime 2000 btime 2000 winc 100 binc 100", -1, nullptr},
        {"moves to go", "go wtime 1500 btime 1500 movestogo 3", -1, nullptr},
        {"increment only", "go wtime 0 btime 0 winc 100 binc 100", -1, nullptr},
        {"own clock empty", "go wtime 0 btime 60000", -1, nullptr},
        {"infinite then stop", "go infinite", 300, nullptr},
        {"stop at once", "go infinite", 0, nullptr},
        {"stop during a clock search", "go wtime 60000 btime 60000", 40, nullptr},
        {"ponder then stop", "go ponder wtime 60000 btime 60000", 200, nullptr},
        {"ponder then ponderhit", "go ponder wtime 1000 btime 1000", 200, "ponderhit"},
        {"searchmoves", "go depth 5 searchmoves e2e3 zz9 h2h3", -1, nullptr},
    };

    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        e.send(Middlegame);
        auto start = Clock::now();
        e.send(s.go);
        if (s.stopAfterMs >= 0) {
            std::this_thread::sleep_for(Ms(s.stopAfterMs));
            // Pondering must hold the move back however long it takes.
            if (s.during && std::string(s.during) == "ponderhit") {
                EXPECT_FALSE(e.p.read_until_prefix("bestmove", 1ms).has_value());
            }
            e.send(s.during ? s.during : "stop");
        }
        GoResult r = e.wait_bestmove(start, 30s);
        ASSERT_FALSE(r.bestmove.empty()) << "no bestmove";
        EXPECT_TRUE(contains(legal, r.bestmove)) << r.bestmove;
        if (std::string(s.name) == "searchmoves") {
            EXPECT_TRUE(r.bestmove == "e2e3" || r.bestmove == "h2h3") << r.bestmove;
        }
        if (!r.ponder.empty()) {
            auto reply = e.legal_moves(Middlegame + " moves " + r.bestmove);
            EXPECT_TRUE(contains(reply, r.ponder)) << r.bestmove << " ponder " << r.ponder;
        }
        EXPECT_TRUE(e.quiet_and_ready());
    }
}

TEST(PlayE2E, SearchmovesWithNoLegalWordSearchesEverything) {
    Engine e;
    ASSERT_TRUE(e.ok);
    const auto legal = e.legal_moves(Start);
    GoResult r = e.go("go depth 4 searchmoves e2e5 foo a1a1");
    EXPECT_TRUE(contains(legal, r.bestmove)) << r.bestmove;
    EXPECT_TRUE(e.quiet_and_ready());
}

TEST(PlayE2E, RootWithoutLegalMovesAnswersNone) {
    Engine e;
    ASSERT_TRUE(e.ok);
    struct Case {
        const char* position;
        const char* info;
    };
    const Case cases[] = {
        {"position fen 6k1/8/8/8/8/8/5PPP/3r2K1 w - - 0 1", "info depth 0 score mate 0"},
        {"position fen 7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", "info depth 0 score cp 0"},
    };
    for (const Case& c : cases)
        for (const char* go : {"go depth 5", "go infinite", "go wtime 1000 btime 1000"}) {
            SCOPED_TRACE(std::string(c.position) + " / " + go);
            e.send(c.position);
            auto start = Clock::now();
            e.send(go);
            if (std::string(go) == "go infinite") {
                std::this_thread::sleep_for(50ms);
                e.send("stop");
            }
            GoResult r = e.wait_bestmove(start, 10s);
            EXPECT_EQ(r.bestmove, "(none)");
            EXPECT_TRUE(contains(r.lines, c.info));
            EXPECT_TRUE(e.quiet_and_ready());
        }
}

TEST(PlayE2E, NewGameAndThreadChangesBetweenSearches) {
    Engine e;
    ASSERT_TRUE(e.ok);
    const auto legal = e.legal_moves(Start);
    for (const char* threads : {"1", "3", "2", "1", "4"}) {
        SCOPED_TRACE(threads);
        e.send(std::string("setoption name Threads value ") + threads);
        e.send("ucinewgame");
        e.send(Start);
        GoResult r = e.go("go depth 5", 30s);
        EXPECT_TRUE(contains(legal, r.bestmove)) << r.bestmove;
        e.send("ucinewgame");
        r = e.go("go movetime 50", 30s);
        EXPECT_TRUE(contains(legal, r.bestmove)) << r.bestmove;
        EXPECT_TRUE(e.quiet_and_ready());
    }
}

TEST(PlayE2E, QuitOrEndOfInputDuringASearchStillAnswersAndExits) {
    for (bool closeInput : {false, true}) {
        SCOPED_TRACE(closeInput ? "end of input" : "quit");
        Engine e;
        ASSERT_TRUE(e.ok);
        e.send("setoption name Threads value 2");
        e.send(Start);
        e.send("go infinite");
        std::this_thread::sleep_for(150ms);
        if (closeInput)
            e.p.close_input();
        else
            e.send("quit");
        auto rest = e.p.drain(10s);
        EXPECT_EQ(std::count_if(rest.begin(), rest.end(),
                                [](const std::string& l) { return starts_with(l, "bestmove"); }),
                  1);
        ASSERT_TRUE(e.p.wait_exit(5s));
        EXPECT_EQ(e.p.exit_code(), 0);
    }
}

// With the address space capped, 512 threads cannot all get their tables and stacks; whichever
// runs out first (memory or the thread itself), the engine says so in one line and ends with 1.
TEST(PlayE2E, PoolThatCannotBeBuiltEndsWithOneLineAndCodeOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space cap";
#endif
    for (const char* limitKb : {"400000", "800000"}) {
        SCOPED_TRACE(limitKb);
        Engine e({"-c", std::string("ulimit -v ") + limitKb + "; exec '" + QUORVEX_BINARY + "'"}, "/bin/sh");
        ASSERT_TRUE(e.ok);
        ASSERT_TRUE(e.p.sync());
        e.send("setoption name Threads value 512");
        ASSERT_TRUE(e.p.wait_exit(60s));
        EXPECT_EQ(e.p.exit_code(), 1);
        auto err = e.p.read_err_line(2s);
        ASSERT_TRUE(err.has_value());
        EXPECT_TRUE(starts_with(*err, "Unable to create search thread")) << *err;
        EXPECT_FALSE(e.p.read_err_line(200ms).has_value());
    }
}

TEST(PlayE2E, LimitsAreKept) {
    Engine e;
    ASSERT_TRUE(e.ok);
    e.send(Middlegame);

    GoResult depth = e.go("go depth 7");
    EXPECT_EQ(depth.max_info("depth"), 7);

    const std::int64_t nodeLimit = 50000;
    GoResult nodes = e.go("go nodes " + std::to_string(nodeLimit));
    EXPECT_GE(nodes.max_info("nodes"), 1);
    // The node count is polled every min(1024, limit / 1024) calls, so overshoot stays small.
    EXPECT_LE(nodes.max_info("nodes"), nodeLimit + 5000);

    // The ceilings hold the engine's own report of the time it used, which stalls of this harness
    // on a busy machine do not move, and allow for the time the machine kept the engine itself
    // waiting for a processor; the wall clock may run ahead of the report only by the lag of the
    // pipes.
    const std::int64_t overrun = scaled(150ms).count(), lag = scaled(500ms).count();
    GoResult movetime = e.go("go movetime 400");
    EXPECT_GE(movetime.ms, 390);
    EXPECT_LE(movetime.last_info("time"), 400 + overrun + movetime.stalledMs);
    EXPECT_LE(movetime.ms - movetime.last_info("time"), lag);

    // Mate in one is found and ends the search on its own.
    e.send("position fen 6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - - 0 1");
    GoResult mate = e.go("go mate 1", 20s);
    EXPECT_EQ(mate.bestmove, "d1d8");

    // Infinite searches hold their move back until told.
    e.send(Middlegame);
    auto start = Clock::now();
    e.send("go infinite");
    EXPECT_FALSE(e.p.read_until_prefix("bestmove", 700ms).has_value());
    e.send("stop");
    GoResult inf = e.wait_bestmove(start, 10s);
    EXPECT_FALSE(inf.bestmove.empty());

    // Clock searches stay within the maximum the clock allows.
    struct Clocked {
        const char* go;
        std::int64_t maximumMs;
    };
    const Clocked clocked[] = {
        {"go wtime 10000 btime 10000", 592},                 // sudden death at ply 0
        {"go wtime 1000 btime 1000 movestogo 2", 725},       // mtg 2
        {"go wtime 1000 btime 1000 winc 500 binc 500", 790}, // increment
        {"go wtime 0 btime 0 winc 200 binc 200", 150},       // increment only
        {"go wtime 0 btime 60000", 0},                       // own clock empty
    };
    for (const Clocked& c : clocked) {
        SCOPED_TRACE(c.go);
        e.send(Start);
        GoResult r = e.go(c.go, 20s);
        EXPECT_FALSE(r.bestmove.empty());
        EXPECT_GT(r.last_info("time"), 0);
        EXPECT_LE(r.last_info("time"), c.maximumMs + overrun + r.stalledMs);
        EXPECT_LE(r.ms - r.last_info("time"), lag);
    }
    EXPECT_TRUE(e.quiet_and_ready());
}

// Plays both sides with a clock of base + increment per side and holds the engine to its own
// accounting: the time its last report gives (taken when it stops) is deducted from the clock it
// was given, and that clock must never fall. A busy machine's stalls in this harness therefore do
// not eat the clock; what lies outside the engine's accounting (reading the line, writing
// "bestmove", the harness) is checked as the lag of the wall time behind it: small in the median,
// as an engine that dawdles after it decides to stop, or reports less time than it took, would do
// so on every move, and bounded on every move. Two things may carry the engine's own clock past
// its budget without a fault of its own, and each is allowed for: the time the machine kept its
// threads waiting for a processor during the move (the kernel counts it; nothing on an idle
// machine), and in a sanitized build, which looks at its clock only every 1024 nodes too and
// takes far longer for them, a scaled allowance instead of the clock's last millisecond.
void play_game(std::int64_t baseMs, std::int64_t incMs, int movesPerSide, const char* label) {
    Engine e;
    ASSERT_TRUE(e.ok);
    e.send("ucinewgame");
    std::int64_t clock[2] = {baseMs, baseMs};
    std::string moves;
    std::int64_t total[2] = {0, 0}, worstMargin = baseMs, worstMove = 0, worstStall = 0;
    std::vector<std::int64_t> lags;
    const std::int64_t overrun = sanitized() ? scaled(50ms).count() : 0;
    int plies = 0;

    for (; plies < 2 * movesPerSide; ++plies) {
        const int us = plies % 2;
        e.send("position startpos" + (moves.empty() ? "" : " moves" + moves));
        GoResult r = e.go("go wtime " + std::to_string(clock[0]) + " btime " + std::to_string(clock[1]) +
                              " winc " + std::to_string(incMs) + " binc " + std::to_string(incMs),
                          Ms(baseMs * 2 + 5000) + scaled(10s));
        ASSERT_FALSE(r.bestmove.empty()) << "ply " << plies;
        if (r.bestmove == "(none)") break;
        const std::int64_t used = r.last_info("time");
        ASSERT_GT(used, 0) << "ply " << plies << ": no report of the time used";
        lags.push_back(r.ms - used);
        ASSERT_LE(r.ms - used, scaled(1000ms).count()) << label << ": ply " << plies << " took " << r.ms
                                                       << " ms, of which the engine accounted for " << used;
        const std::int64_t stall = r.stalledMs;
        worstStall = std::max(worstStall, stall);
        clock[us] -= used;
        worstMargin = std::min(worstMargin, clock[us]);
        worstMove = std::max(worstMove, used);
        ASSERT_GT(clock[us] + overrun + stall, 0)
            << label << ": flag fell at ply " << plies << " after " << used << " ms, " << stall
            << " ms of them waiting for a processor";
        clock[us] = std::max<std::int64_t>(clock[us], 1) + incMs;
        total[us] += used;
        moves += " " + r.bestmove;
    }
    ASSERT_FALSE(lags.empty());
    std::sort(lags.begin(), lags.end());
    const std::int64_t medianLag = lags[lags.size() / 2];
    const int played = std::max(plies, 1);
    std::printf("[%s] %d plies, mean %.1f ms per move, longest %lld ms, lowest clock left %lld ms, "
                "final clocks %lld / %lld ms, lag behind the wall clock: median %lld, most %lld ms, "
                "longest wait for a processor %lld ms\n",
                label, played, double(total[0] + total[1]) / played, (long long)worstMove,
                (long long)worstMargin, (long long)clock[0], (long long)clock[1], (long long)medianLag,
                (long long)lags.back(), (long long)worstStall);
    EXPECT_LE(medianLag, scaled(20ms).count()) << label;
}

// Only an optimised build can keep a clock to the millisecond: the sanitized builds play a shorter
// game of the same kind (clocks, increments, growing move lists). Each of their moves may pass its
// budget by a whole poll of the clock, which there can take a few hundred milliseconds, so their
// clocks run down faster; a quarter of the game keeps them clear of the last of it.
int moves_per_side(int full) { return sanitized() ? full / 4 : full; }

TEST(PlayE2E, SimulatedGameTenSecondsPlusTenth) { play_game(10000, 100, moves_per_side(60), "10s+0.1s"); }

TEST(PlayE2E, SimulatedGameOneSecondPlusHundredth) { play_game(1000, 10, moves_per_side(60), "1s+0.01s"); }

TEST(PlayE2E, ThreadCountsSearchAndReportSpeed) {
    for (int threads : {1, 2, 4, 8}) {
        SCOPED_TRACE(threads);
        Engine e;
        ASSERT_TRUE(e.ok);
        e.send("setoption name Threads value " + std::to_string(threads));
        e.send("setoption name Hash value 64");
        const auto legal = e.legal_moves(Middlegame);
        GoResult r = e.go("go movetime 2000");
        EXPECT_TRUE(contains(legal, r.bestmove)) << r.bestmove;
        std::int64_t nps = -1;
        for (const auto& l : r.lines)
            if (starts_with(l, "info ") && info_field(l, "nps") >= 0) nps = info_field(l, "nps");
        EXPECT_GT(nps, 0);
        std::printf("[threads %d] %lld nps\n", threads, (long long)nps);
    }
}

TEST(PlayE2E, StressShortSearchesWithChangesInBetween) {
    Engine e;
    ASSERT_TRUE(e.ok);
    std::mt19937 rng(20261222);
    auto pick = [&](int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng)); };

    const char* changes[] = {
        "setoption name Threads value 1",
        "setoption name Threads value 3",
        "setoption name Hash value 1",
        "setoption name Hash value 32",
        "setoption name MultiPV value 3",
        "setoption name MultiPV value 1",
        "setoption name Ponder value true",
        "setoption name Ponder value false",
        "setoption name Move Overhead value 0",
        "setoption name Move Overhead value 30",
        "ucinewgame",
        "setoption name Clear Hash",
    };

    // A fixed amount of work, not as much as a minute allows: a busy machine or a sanitized build
    // takes longer for it, but never tests less. Every read still has its time-out, so a hang
    // fails at once. The sanitized builds, several times slower, run the first part of the same
    // sequence. There the engine, which looks at its clock every 1024 nodes of the main search
    // (not counting the capture search below them), may take seconds for "go movetime 10" with
    // three threads, a 1 MB table and three lines on a busy machine: the time-out that tells a
    // hang is stretched with them.
    const int cycleCount = sanitized() ? 300 : 1000;
    const Ms hangBound = scaled(20s);
    std::string moves;
    int cycles = 0;
    const auto begun = Clock::now();
    for (; cycles < cycleCount; ++cycles) {
        if (pick(40) == 0 || moves.size() > 5 * 60) moves.clear();
        const std::string position = "position startpos" + (moves.empty() ? "" : " moves" + moves);
        const auto legal = e.legal_moves(position);
        if (legal.empty()) {
            moves.clear();
            continue;
        }
        if (pick(5) == 0) e.send(changes[pick(int(std::size(changes)))]);

        auto start = Clock::now();
        e.send(position);
        e.send("go movetime 10");
        if (pick(3) == 0) {
            std::this_thread::sleep_for(Ms(pick(12)));
            e.send("stop");
        }
        if (pick(4) == 0) e.send("isready");
        GoResult r = e.wait_bestmove(start, hangBound);
        ASSERT_FALSE(r.bestmove.empty()) << "cycle " << cycles << " hung; the engine's standard error:\n"
                                         << e.error_output();
        ASSERT_TRUE(contains(legal, r.bestmove)) << "cycle " << cycles << ": " << r.bestmove;
        if (pick(10) == 0) {
            ASSERT_TRUE(e.quiet_and_ready()) << "cycle " << cycles;
        }
        moves += " " + legal[std::size_t(pick(int(legal.size())))];
    }
    EXPECT_TRUE(e.quiet_and_ready());
    std::printf("[stress] %d cycles in %lld ms\n", cycles, (long long)ms_since(begun));
}

} // namespace
