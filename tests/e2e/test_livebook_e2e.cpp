// The live book against a stand-in web service on 127.0.0.1: the exact requests, which replies
// are played and which fall back to the search, the retry counter, the per-game limit, and the
// safe forms (time-outs, stop and quit during a transfer, the reply cap, http and https only).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.h"
#include "http_stub.h"
#include "timing.h"

using namespace QuorvexTest;
using namespace std::chrono_literals;
using Reply = HttpStub::Reply;

namespace {

const std::string StartBoard =
    "rnbqkbnr%2Fpppppppp%2F8%2F8%2F8%2F8%2FPPPPPPPP%2FRNBQKBNR%20w%20KQkq%20-%200%201";

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

std::string best_move(const GoOutcome& out) {
    const std::string rest = out.bestmove.substr(std::string("bestmove ").size());
    return rest.substr(0, rest.find(' '));
}

class LiveBookE2E : public testing::Test {
protected:
    void SetUp() override {
        e.read_line(); // banner
        set("Live Book URL", server.url());
        set("Live Book", "true");
    }

    void set(const std::string& name, const std::string& value) {
        EXPECT_TRUE(command_output(e, "setoption name " + name + " value " + value).empty()) << name;
    }
    GoOutcome go(const std::string& position, const std::string& go = "go depth 1") {
        command_output(e, position);
        GoOutcome out = run_go(e, go);
        EXPECT_FALSE(out.bestmove.empty()) << position << " " << go;
        return out;
    }

    HttpStub server;
    EngineProcess e;
};

TEST_F(LiveBookE2E, RequestLines) {
    server.answer(Reply{"nomove"});

    // Switched off, the live book sends nothing.
    set("Live Book", "false");
    go("position startpos");
    set("Live Book", "true");

    go("position startpos");
    set("Live Book Diversity", "true");
    go("position startpos");
    set("Live Book Diversity", "false");

    // With one miss allowed, the search that uses it up sends its own move.
    set("Live Book Retry", "1");
    set("Live Book Contribute", "true");
    const GoOutcome out = go("position startpos moves e2e4 e7e5");
    ASSERT_TRUE(server.wait_for(4, 5s));

    const std::string board =
        "rnbqkbnr%2Fpppp1ppp%2F8%2F4p3%2F4P3%2F8%2FPPPP1PPP%2FRNBQKBNR%20w%20KQkq%20-%200%202";
    const std::vector<std::string> expected = {
        "action=querybest&board=" + StartBoard,
        "action=query&board=" + StartBoard,
        "action=querybest&board=" + board,
        "action=store&board=" + board + "&move=move:" + best_move(out),
    };
    EXPECT_EQ(server.queries(), expected);
    for (const std::string& path : server.paths()) EXPECT_EQ(path, "/livebook/query.php");
}

// Only "move:" and a legal root move, optionally ended by a zero byte, is played at once.
TEST_F(LiveBookE2E, RepliesThatArePlayedAndRepliesThatFallBackToTheSearch) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        Reply reply;
        const char* go;
        const char* played; // nullptr: the engine searches
    };
    const Case cases[] = {
        {"a move and a zero byte", Reply{"move:e2e4\0 and more"s}, "go depth 1", "e2e4"},
        {"a move", Reply{"move:g1f3"}, "go depth 1", "g1f3"},
        {"a reply just under the cap", Reply{"move:e2e4\0"s + std::string(60000, 'x')}, "go depth 1", "e2e4"},
        {"a move and a newline", Reply{"move:e2e4\n"}, "go depth 1", nullptr},
        {"no move", Reply{"nomove"}, "go depth 1", nullptr},
        {"a prefix before move:", Reply{"xxmove:e2e4"}, "go depth 1", nullptr},
        {"an illegal move", Reply{"move:e2e5"}, "go depth 1", nullptr},
        {"a move outside searchmoves", Reply{"move:d2d4"}, "go depth 1 searchmoves e2e4", nullptr},
        // An error page is not the service's answer, whatever it says.
        {"status 500", Reply{"move:e2e4", 500}, "go depth 1", nullptr},
        {"a dropped connection", Reply{"", 200, 0, true}, "go depth 1", nullptr},
        {"a reply over the cap", Reply{"move:e2e4\0"s + std::string(70000, 'x')}, "go depth 1", nullptr},
        {"a reply slower than the time-out", Reply{"move:e2e4", 200, 3000}, "go depth 1", nullptr},
    };
    set("Live Book Timeout", "500");
    for (const Case& c : cases) {
        server.answer(c.reply);
        command_output(e, "ucinewgame"); // the misses of one row do not use up the next row's retries
        const GoOutcome out = go("position startpos", c.go);
        EXPECT_EQ(out.searched, c.played == nullptr) << c.name;
        if (c.played) {
            EXPECT_EQ(best_move(out), c.played) << c.name;
        }
        EXPECT_LT(out.elapsed, 2500ms) << c.name;
    }
    EXPECT_EQ(server.queries().size(), std::size(cases));
}

TEST_F(LiveBookE2E, UnreachableAndForbiddenAddressesFallBackPromptly) {
    const std::string file = ::testing::TempDir() + "quorvex_livebook_reply_" + std::to_string(getpid());
    std::ofstream(file) << "move:e2e4";
    server.answer(Reply{"move:e2e4", 200, 3000});

    struct Case {
        const char* name;
        std::string url, timeout;
    };
    const Case cases[] = {
        {"nothing listening", "http://127.0.0.1:" + std::to_string(HttpStub::unused_port()) + "/q", "5000"},
        // libcurl would read the file and find a move in it; only http and https are allowed.
        {"a file address", "file://" + file, "5000"},
        // A time-out of 0 is the shortest one, not libcurl's "no time-out".
        {"a time-out of 0", server.url(), "0"},
    };
    for (const Case& c : cases) {
        set("Live Book URL", c.url);
        set("Live Book Timeout", c.timeout);
        command_output(e, "ucinewgame");
        const GoOutcome out = go("position startpos");
        EXPECT_TRUE(out.searched) << c.name;
        EXPECT_LT(out.elapsed, 1000ms) << c.name;
    }
    std::remove(file.c_str());
}

// A query without a bound of its own (a depth search) waits up to the time-out; "stop" ends it
// within milliseconds, and the move is still a searched one. "quit" ends a query or a
// contribution as fast.
TEST_F(LiveBookE2E, StopAndQuitEndATransferAtOnce) {
    set("Live Book Timeout", "10000");
    server.answer(Reply{"move:e2e4", 200, 8000});

    command_output(e, "position startpos");
    e.send("go depth 30");
    ASSERT_TRUE(server.wait_for(1, 5s));
    std::this_thread::sleep_for(500ms);
    const std::int64_t waited = run_queue_wait_ms(e.pid());
    const auto stopped = Clock::now();
    e.send("stop");
    std::vector<std::string> seen;
    ASSERT_TRUE(e.read_until_prefix("bestmove ", 5s, &seen));
    const std::int64_t answered =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count();
    EXPECT_LT(answered, scaled(50ms).count() + run_queue_wait_ms(e.pid()) - waited);
    std::printf("[stop 0.5 s into a stalled query] bestmove after %lld ms\n", (long long)answered);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                            [](const std::string& l) { return starts_with(l, "info depth 1 "); }));

    server.answer([](const std::string& query) {
        return starts_with(query, "action=store") ? Reply{"", 200, 8000} : Reply{"nomove"};
    });
    set("Live Book Retry", "1");
    set("Live Book Contribute", "true");
    e.send("go depth 1");
    EXPECT_TRUE(e.read_until_prefix("bestmove ", 10s));
    ASSERT_TRUE(server.wait_for(3, 5s));
    EXPECT_TRUE(starts_with(server.queries().back(), "action=store"));
    const auto quit = Clock::now();
    e.send("quit");
    ASSERT_TRUE(e.wait_exit(5s));
    EXPECT_LT(Clock::now() - quit, 1000ms);
    EXPECT_EQ(e.exit_code(), 0);
}

TEST_F(LiveBookE2E, QuitDuringAQueryEndsTheProcessAtOnce) {
    set("Live Book Timeout", "10000");
    server.answer(Reply{"move:e2e4", 200, 8000});
    command_output(e, "position startpos");
    e.send("go depth 30");
    ASSERT_TRUE(server.wait_for(1, 5s));
    std::this_thread::sleep_for(500ms);
    const std::int64_t waited = run_queue_wait_ms(e.pid());
    const auto quit = Clock::now();
    e.send("quit");
    ASSERT_TRUE(e.wait_exit(5s));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quit).count(),
              scaled(500ms).count() + run_queue_wait_ms(e.pid()) - waited);
}

// A slow, silent or trickling server never holds a clock game: the query waits a quarter of the
// move's optimum at most (here about 5 ms of 23), whatever "Live Book Timeout" says, and the
// search gets the rest, so every move is a searched one within its budget (93 ms at 2 s, ply 0).
TEST_F(LiveBookE2E, AStalledServerNeverHoldsTheClock) {
    struct Case {
        const char* name;
        Reply reply;
    };
    const Case cases[] = {
        {"silent for 30 s", Reply{"move:e2e4", 200, 30000}},
        {"a byte every 0.5 s", Reply{"move:e2e4", 200, 0, false, 500}},
        {"the right answer after 1.5 s", Reply{"move:e2e4", 200, 1500}},
    };
    set("Live Book Timeout", "5000");
    set("Live Book Retry", "100");
    for (const Case& c : cases) {
        server.answer(c.reply);
        const std::size_t before = server.queries().size();
        std::int64_t longest = 0;
        for (int move = 0; move < 4; ++move) {
            command_output(e, "position startpos");
            const std::int64_t waited = run_queue_wait_ms(e.pid());
            const GoOutcome out = run_go(e, "go wtime 2000 btime 2000");
            const std::int64_t stalled = run_queue_wait_ms(e.pid()) - waited;
            EXPECT_TRUE(out.searched) << c.name << ", move " << move;
            EXPECT_LT(out.elapsed.count(), 93 + scaled(50ms).count() + stalled)
                << c.name << ", move " << move;
            longest = std::max<std::int64_t>(longest, out.elapsed.count());
        }
        // The book was asked (a query cut off before the server read it all is not logged).
        EXPECT_TRUE(server.wait_for(before + 1, 2s)) << c.name;
        std::printf("[%s] 4 moves at 2 s, all searched, the longest %lld ms of the 93 ms maximum\n", c.name,
                    (long long)longest);
    }
}

// A 2 s game against a server that never answers in time, asked at every move, is played on
// the clock to the 200 plies at which a match would call it a draw, or to its mate.
TEST_F(LiveBookE2E, ASuddenDeathGameWithAStalledServerKeepsItsClock) {
    server.answer(Reply{"move:e2e4", 200, 30000});
    set("Live Book Timeout", "5000");
    set("Live Book Retry", "100");
    std::int64_t clock[2] = {2000, 2000}, lowest = 2000;
    std::string moves;
    // A sanitized build's fixed costs per move are many times larger: it plays the first part.
    const int plies = sanitized() ? 40 : 200;
    int ply = 0;
    for (; ply < plies; ++ply) {
        command_output(e, "position startpos" + (moves.empty() ? "" : " moves" + moves));
        const std::int64_t waited = run_queue_wait_ms(e.pid());
        const GoOutcome out =
            run_go(e, "go wtime " + std::to_string(clock[0]) + " btime " + std::to_string(clock[1]));
        const std::int64_t stalled = run_queue_wait_ms(e.pid()) - waited;
        const std::string move = best_move(out);
        ASSERT_FALSE(move.empty()) << "ply " << ply;
        if (move == "(none)") break;
        clock[ply % 2] -= out.elapsed.count();
        lowest = std::min(lowest, clock[ply % 2]);
        // The allowance a match runner gives, and what a busy machine kept the engine waiting.
        ASSERT_GT(clock[ply % 2] + stalled + scaled(50ms).count(), 0) << "flag fell at ply " << ply;
        moves += " " + move;
    }
    EXPECT_GE(server.queries().size(), 10u);
    std::printf("[2+0 against a silent server] %d plies, %zu queries, lowest clock %lld ms\n", ply,
                server.queries().size(), (long long)lowest);
}

// No move waits for a contribution: it is sent while the next search runs.
TEST_F(LiveBookE2E, AContributionNeverDelaysTheNextMove) {
    server.answer([](const std::string& query) {
        return starts_with(query, "action=store") ? Reply{"", 200, 3000} : Reply{"nomove"};
    });
    set("Live Book Timeout", "5000");
    set("Live Book Retry", "1");
    set("Live Book Contribute", "true");
    command_output(e, "position startpos");
    const GoOutcome first = run_go(e, "go depth 1");
    ASSERT_FALSE(first.bestmove.empty());
    const GoOutcome next = run_go(e, "go depth 1");
    ASSERT_FALSE(next.bestmove.empty());
    EXPECT_LT(next.elapsed, 1500ms);
    ASSERT_TRUE(server.wait_for(2, 5s));
    EXPECT_TRUE(starts_with(server.queries()[1], "action=store"));
}

// The move being pondered is the opponent's: the book is not asked for it, before or after
// "ponderhit".
TEST_F(LiveBookE2E, APonderingSearchDoesNotAskTheBook) {
    server.answer(Reply{"move:e2e4"});
    command_output(e, "position startpos");
    e.send("go ponder wtime 60000 btime 60000");
    ASSERT_TRUE(e.read_until_prefix("info depth", 10s));
    e.send("ponderhit");
    const auto out = e.read_until_prefix("bestmove ", 10s);
    ASSERT_TRUE(out);
    EXPECT_TRUE(server.queries().empty());
}

// The counter of searches without a book answer: the live book is asked while it is not 0, and
// it goes on below 0 (so the book is asked again); the search that brings it to 0 contributes.
TEST_F(LiveBookE2E, RetryCounterAndContribution) {
    struct Step {
        const char* before; // a command sent before the search, or ""
        const char* reply;
        bool queried, stored;
    };
    struct Case {
        const char* name;
        const char* retry;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"misses only",
         "3",
         {{"", "nomove", true, false},
          {"", "nomove", true, false},
          {"", "nomove", true, true},
          {"", "nomove", false, false},
          {"", "nomove", false, false},
          {"", "nomove", false, false}}},
        {"a book move reloads the counter",
         "2",
         {{"", "nomove", true, false},
          {"", "move:e2e4", true, false},
          {"", "nomove", true, false},
          {"", "nomove", true, true},
          {"", "nomove", false, false}}},
        {"a new game reloads the counter",
         "2",
         {{"", "nomove", true, false},
          {"", "nomove", true, true},
          {"", "nomove", false, false},
          {"ucinewgame", "nomove", true, false},
          {"", "nomove", true, true}}},
        {"a pondering search is no miss",
         "1",
         {{"go ponder", "nomove", false, false}, {"", "nomove", true, true}, {"", "nomove", false, false}}},
    };
    set("Live Book Contribute", "true");
    for (const Case& c : cases) {
        set("Live Book Retry", c.retry);
        int n = 0;
        for (const Step& s : c.steps) {
            ++n;
            server.answer(Reply{s.reply});
            const std::size_t before = server.queries().size();
            if (std::string(s.before) == "go ponder") {
                command_output(e, "position startpos");
                e.send("go ponder depth 1");
                e.send("stop");
                ASSERT_TRUE(e.read_until_prefix("bestmove ", 10s));
            } else {
                if (*s.before) command_output(e, s.before);
                go("position startpos");
            }
            const std::size_t expected = before + s.queried + s.stored;
            // The contribution is sent on a thread of its own, after bestmove: give it time to
            // arrive, and the next search time to show one too many.
            server.wait_for(expected, 5s);
            command_output(e, "position startpos");
            const std::vector<std::string> log = server.queries();
            const std::string at = std::string(c.name) + ", search " + std::to_string(n);
            ASSERT_EQ(log.size(), expected) << at;
            EXPECT_TRUE(!s.queried || starts_with(log[before], "action=querybest")) << at;
            EXPECT_TRUE(!s.stored || starts_with(log.back(), "action=store")) << at;
        }
        command_output(e, "ucinewgame");
    }
}

TEST_F(LiveBookE2E, LiveBookDepthOneAnswersOncePerGame) {
    server.answer([](const std::string& query) {
        return Reply{query.find(StartBoard) != std::string::npos ? "move:e2e4" : "move:g1f3"};
    });
    set("Live Book Depth", "1");

    EXPECT_EQ(best_move(go("position startpos")), "e2e4");
    EXPECT_TRUE(go("position startpos moves e2e4 e7e5").searched);
    EXPECT_EQ(server.queries().size(), 1u);

    // A search from the start of a game begins a new count.
    EXPECT_EQ(best_move(go("position startpos")), "e2e4");
    EXPECT_EQ(server.queries().size(), 2u);
}

// The time-out in force is the option's value: the one `uci` advertises until a GUI sets
// another, also after the pool is rebuilt.
TEST_F(LiveBookE2E, TheTimeOutInForceIsTheOptionsValue) {
    server.answer(Reply{"move:e2e4", 200, 2500});
    GoOutcome out = go("position startpos");
    EXPECT_FALSE(out.searched) << "the advertised 5000 ms";

    set("Threads", "2");
    out = go("position startpos");
    EXPECT_FALSE(out.searched) << "after a rebuild";

    set("Live Book Timeout", "1000");
    set("Threads", "1");
    out = go("position startpos");
    EXPECT_TRUE(out.searched);
    EXPECT_LT(out.elapsed, 2000ms);
}

} // namespace
