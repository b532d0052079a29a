// The live book against a stand-in web service on 127.0.0.1: the exact requests, which replies
// are played and which fall back to the search, the retry counter, the per-game limit, and the
// safe forms (time-outs, stop and quit during a transfer, the reply cap, http and https only).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.h"
#include "http_stub.h"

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

TEST_F(LiveBookE2E, StopAndQuitEndATransferAtOnce) {
    set("Live Book Timeout", "10000");
    server.answer(Reply{"move:e2e4", 200, 8000});

    command_output(e, "position startpos");
    e.send("go wtime 60000 btime 60000");
    ASSERT_TRUE(server.wait_for(1, 5s));
    const auto stopped = Clock::now();
    e.send("stop");
    EXPECT_TRUE(e.read_until_prefix("bestmove ", 5s));
    EXPECT_LT(Clock::now() - stopped, 1000ms);

    // The contribution runs after bestmove, when the search's stop is already set: quit ends it.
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
    e.send("go wtime 60000 btime 60000");
    ASSERT_TRUE(server.wait_for(1, 5s));
    const auto quit = Clock::now();
    e.send("quit");
    ASSERT_TRUE(e.wait_exit(5s));
    EXPECT_LT(Clock::now() - quit, 1000ms);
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
          {"", "nomove", true, false},
          {"", "nomove", true, false}}},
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
          {"ucinewgame", "nomove", true, false},
          {"", "nomove", true, true}}},
    };
    set("Live Book Contribute", "true");
    for (const Case& c : cases) {
        set("Live Book Retry", c.retry);
        int n = 0;
        for (const Step& s : c.steps) {
            ++n;
            if (*s.before) command_output(e, s.before);
            server.answer(Reply{s.reply});
            const std::size_t before = server.queries().size();
            go("position startpos");
            const std::size_t expected = before + s.queried + s.stored;
            // "position" waits until the main thread is done, contribution included.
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

TEST_F(LiveBookE2E, RebuildingThePoolSetsTheTimeOutBackTo1000Ms) {
    server.answer(Reply{"move:e2e4", 200, 2500});
    set("Live Book Timeout", "5000");
    GoOutcome out = go("position startpos");
    EXPECT_FALSE(out.searched);

    set("Threads", "2");
    out = go("position startpos");
    EXPECT_TRUE(out.searched);
    EXPECT_LT(out.elapsed, 2000ms);
}

} // namespace
