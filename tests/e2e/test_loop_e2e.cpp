// The command loop under traffic that arrives while the engine searches, and under bad input:
// no command may freeze the engine, every search ends in exactly one "bestmove", and a mistake
// gets a line that says what was wrong.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine_process.h"
#include "test_data.h"
#include "timing.h"

using namespace QuorvexTest;
using namespace std::chrono_literals;

namespace {

// Long enough to tell a frozen engine from a slow one, also under the sanitizers.
constexpr auto HangBound = 10s;

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

long count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return starts_with(l, prefix); });
}

// Index of the first line starting with `prefix`, or the number of lines.
std::size_t first_index(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::size_t(std::find_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return starts_with(l, prefix); }) -
                       lines.begin());
}

std::string move_of(const std::string& bestmoveLine) {
    std::istringstream is(bestmoveLine);
    std::string word, move;
    is >> word >> move;
    return move;
}

// Sends "isready" and reads until "readyok" has come, `bestmoves` bestmove lines have come and, when
// given, a line starting with `effect` has come. False when the engine did not get there in time.
bool read_through(EngineProcess& e, long bestmoves, const std::string& effect,
                  std::vector<std::string>& seen) {
    e.send("isready");
    bool ready = false, effectSeen = effect.empty();
    long moves = 0;
    const auto deadline = Clock::now() + HangBound;
    while (!(ready && effectSeen && moves >= bestmoves)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        auto line = e.read_line(left);
        if (!line) return false;
        seen.push_back(*line);
        ready |= *line == "readyok";
        moves += starts_with(*line, "bestmove");
        effectSeen |= !effect.empty() && starts_with(*line, effect);
    }
    return true;
}

// A command that needs an idle engine, what it prints (empty: nothing to look for) and how many
// "bestmove" lines its own search adds.
struct IdleCommand {
    std::vector<std::string> lines;
    std::string effect;
    long ownBestmoves;
};

const std::vector<IdleCommand> IdleCommands = {
    {{"go depth 1"}, "", 1},
    {{"go perft 1"}, "Nodes searched: 20", 0},
    {{"ucinewgame"}, "", 0},
    {{"eval"}, "Final evaluation", 0},
    {{"flip", "d"}, "Fen: rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1", 0},
    {{"setoption name Hash value 8"}, "", 0},
    {{"setoption name Clear Hash"}, "", 0},
    {{"setoption name Threads value 2"}, "", 0},
    {{"setoption name MultiPV value 1"}, "", 0},
    {{"bench 16 1 1"}, "", 47}, // last: it leaves one thread and its own last position
};

// The searches that such a command may meet: two that only "stop" or "ponderhit" end, and a clock
// search that ends by itself (the command waits for it).
const std::vector<std::string> RunningSearches = {"go infinite", "go ponder wtime 60000 btime 60000",
                                                  "go wtime 20000 btime 20000"};

class CommandDuringSearch : public ::testing::TestWithParam<std::tuple<std::string, int>> {};

TEST_P(CommandDuringSearch, AnswersTheSearchFirstThenRuns) {
    const auto& [search, threads] = GetParam();
    EngineProcess e;
    e.read_line();
    const std::vector<std::string> legal = legal_moves(e, "position startpos");
    ASSERT_EQ(legal.size(), 20u);

    for (const IdleCommand& cmd : IdleCommands) {
        const std::string label =
            search + " / " + cmd.lines.front() + " / threads " + std::to_string(threads);
        e.send("setoption name Threads value " + std::to_string(threads));
        e.send("position startpos");
        e.send(search);
        ASSERT_TRUE(e.read_until_prefix("info depth", HangBound)) << label;

        for (const std::string& line : cmd.lines) e.send(line);
        std::vector<std::string> seen;
        ASSERT_TRUE(read_through(e, 1 + cmd.ownBestmoves, cmd.effect, seen))
            << label << ": no answer in time";

        EXPECT_EQ(count_prefix(seen, "bestmove"), 1 + cmd.ownBestmoves) << label;
        const std::size_t first = first_index(seen, "bestmove");
        ASSERT_LT(first, seen.size()) << label;
        EXPECT_NE(std::find(legal.begin(), legal.end(), move_of(seen[first])), legal.end()) << label;
        // Nothing of the command comes before the interrupted search's answer.
        if (!cmd.effect.empty()) {
            EXPECT_LT(first, first_index(seen, cmd.effect)) << label;
        }
        if (cmd.lines.front() == "go perft 1") {
            EXPECT_LT(first, first_index(seen, "a2a3: 1")) << label;
        }
        if (cmd.lines.front() == "bench 16 1 1") {
            // Bench reports on standard error; its totals show it ran to the end.
            bool totals = false;
            while (auto l = e.read_err_line(HangBound))
                if ((totals = starts_with(*l, "Nodes searched  :"))) break;
            EXPECT_TRUE(totals) << label;
        }
    }

    // A search still running when "quit" arrives is answered, and the process ends normally.
    e.send("go infinite");
    ASSERT_TRUE(e.read_until_prefix("info depth", HangBound));
    e.send("quit");
    EXPECT_TRUE(e.read_until_prefix("bestmove", HangBound));
    ASSERT_TRUE(e.wait_exit(HangBound));
    EXPECT_EQ(e.exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(Loop, CommandDuringSearch,
                         ::testing::Combine(::testing::ValuesIn(RunningSearches), ::testing::Values(1, 4)),
                         [](const auto& param) {
                             const std::string& go = std::get<0>(param.param);
                             const std::string kind = go == "go infinite"                      ? "Infinite"
                                                      : go.find("ponder") != std::string::npos ? "Ponder"
                                                                                               : "Clock";
                             return kind + "Threads" + std::to_string(std::get<1>(param.param));
                         });

// The "info depth" lines and the "bestmove" lines of a conversation, in order.
struct SearchReport {
    int depth = 0;    // of the last "info depth" line before the bestmove
    int time = 0;     // the engine's "time" on that line
    std::string pv0;  // the first move of its pv
    std::string move; // the bestmove
};

int field_after(const std::string& line, const std::string& word) {
    const std::size_t at = line.find(" " + word + " ");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + word.size() + 2);
}

std::vector<SearchReport> reports(const std::vector<std::string>& lines) {
    std::vector<SearchReport> out;
    SearchReport current;
    for (const std::string& l : lines)
        if (starts_with(l, "info depth ") && l.find(" pv ") != std::string::npos) {
            current.depth = field_after(l, "depth");
            current.time = field_after(l, "time");
            std::istringstream is(l.substr(l.find(" pv ") + 4));
            is >> current.pv0;
        } else if (starts_with(l, "bestmove")) {
            current.move = move_of(l);
            out.push_back(current);
            current = SearchReport();
        }
    return out;
}

TEST(LoopE2E, StopAndQuitActWhenTheirTurnComes) {
    {
        // A "stop" behind a second `go` leaves the first search to its limit and, in its turn,
        // stops the second, which still reports a searched move.
        EngineProcess e;
        e.read_line();
        e.send("position startpos moves e2e4");
        e.send("go movetime 400");
        e.send("go depth 40");
        e.send("stop");
        std::vector<std::string> seen;
        ASSERT_TRUE(read_through(e, 2, "", seen));
        const std::vector<SearchReport> r = reports(seen);
        ASSERT_EQ(r.size(), 2u);
        EXPECT_GE(r[0].time, 390);
        EXPECT_GE(r[1].depth, 1);
        EXPECT_EQ(r[1].pv0, r[1].move);
        EXPECT_NE(r[1].move, "a7a6"); // the first move generated, played unsearched before
    }
    {
        // Sent during a search, "quit" stops it and the process ends.
        EngineProcess e;
        e.read_line();
        e.send("go nodes 2000000000000");
        ASSERT_TRUE(e.read_until_prefix("info depth", HangBound));
        e.send("quit");
        ASSERT_TRUE(e.wait_exit(HangBound));
        EXPECT_EQ(e.exit_code(), 0);
    }
    {
        // Only "stop" interrupts a perft, and a count cut short gives no total; "quit" waits for it.
        EngineProcess e;
        e.read_line();
        e.send("go perft 12");
        e.send("stop");
        std::vector<std::string> seen;
        ASSERT_TRUE(read_through(e, 0, "info string Perft stopped; no total", seen));
        EXPECT_EQ(count_prefix(seen, "Nodes searched"), 0);
        e.send("go perft 6");
        ASSERT_TRUE(e.read_until_prefix("a2a3: ", HangBound));
        e.send("quit");
        EXPECT_TRUE(e.read_until_prefix("Nodes searched: 119060324", scaled(HangBound)));
        ASSERT_TRUE(e.wait_exit(HangBound));
        EXPECT_EQ(e.exit_code(), 0);
    }
}

// Input piped in whole, as a script or a user's `printf ... | quorvex` sends it: every command
// runs as written, and the end of input ends the conversation without cutting anything short
// that has a limit of its own.
TEST(LoopE2E, PipedBatchRunsAsWritten) {
    const std::string italian =
        "position fen r1bqkbnr/pppp1ppp/2n5/4p3/2B1P3/5N2/PPPP1PPP/RNBQK2R b KQkq - 3 3";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        const char* total;       // a perft total that must be printed, or nullptr
        std::vector<int> depths; // per bestmove, the depth its last report reached at least
    };
    const Case cases[] = {
        {"perft then quit", {"position startpos", "go perft 5", "quit"}, "Nodes searched: 4865609", {}},
        {"perft then the end", {"position startpos", "go perft 5"}, "Nodes searched: 4865609", {}},
        {"a depth search then the end", {"go depth 12"}, nullptr, {12}},
        {"two depth searches then quit",
         {"position startpos", "go depth 8", italian, "go depth 8", "quit"},
         nullptr,
         {8, 8}},
        {"a mate search then the end",
         {"position fen 6k1/5ppp/8/8/8/8/5PPP/R5K1 w - - 0 1", "go mate 1"},
         nullptr,
         {1}},
        // Nothing but a stop could end it: the end of input is that stop.
        {"an infinite search then the end", {"go infinite"}, nullptr, {1}},
        {"a stop right behind its go", {italian, "go depth 40", "stop"}, nullptr, {1}},
    };
    for (const Case& c : cases) {
        EngineProcess e;
        for (const std::string& line : c.lines) e.send(line);
        e.close_input();
        const std::vector<std::string> lines = e.drain(scaled(HangBound));
        ASSERT_TRUE(e.wait_exit(HangBound)) << c.name;
        EXPECT_EQ(e.exit_code(), 0) << c.name;
        if (c.total) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.total), lines.end()) << c.name;
        }
        EXPECT_EQ(count_prefix(lines, "info string Perft stopped"), 0) << c.name;
        const std::vector<SearchReport> r = reports(lines);
        ASSERT_EQ(r.size(), c.depths.size()) << c.name;
        for (std::size_t i = 0; i < r.size(); ++i) {
            EXPECT_GE(r[i].depth, c.depths[i]) << c.name << ", search " << i + 1;
            EXPECT_EQ(r[i].pv0, r[i].move) << c.name << ", search " << i + 1;
        }
    }
}

// A GUI asks "isready" to see that the engine lives; commands queued behind a search that ends by
// itself must not hold the answer back, and they still run afterwards, in order.
TEST(LoopE2E, IsreadyIsAnsweredAtOnceBehindCommandsThatWait) {
    EngineProcess e;
    e.read_line();
    e.send("go movetime 10000");
    ASSERT_TRUE(e.read_until_prefix("info depth", HangBound));

    e.send("setoption name Hash value 8");
    e.send("ucinewgame");
    e.send("go depth 5");
    const std::int64_t waited = run_queue_wait_ms(e.pid());
    const auto sent = Clock::now();
    e.send("isready");
    std::vector<std::string> seen;
    ASSERT_TRUE(e.read_until([](const std::string& l) { return l == "readyok"; }, HangBound, &seen));
    const auto answered = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    EXPECT_LT(answered.count(), scaled(50ms).count() + run_queue_wait_ms(e.pid()) - waited);
    EXPECT_EQ(count_prefix(seen, "bestmove"), 0);

    // The commands behind the search ran after it: its move first, then the depth-5 search's.
    ASSERT_TRUE(e.read_until_prefix("bestmove", 2 * HangBound, &seen));
    ASSERT_TRUE(e.read_until_prefix("bestmove", HangBound, &seen));
    const std::vector<SearchReport> r = reports(seen);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_GE(r[0].time, 9990);
    EXPECT_EQ(r[1].depth, 5);
}

// What a mistyped command gets told, and that the rest of it still works.
TEST(LoopE2E, MistakesInGoAndSetoptionAreNamed) {
    struct Case {
        std::string line;
        std::vector<std::string> told;
        bool searches;
    };
    const std::string usage = "info string Usage: setoption name <name> [value <value>]";
    const std::vector<Case> cases = {
        {"go depht 5 depth 2", {"info string Unknown go word: depht"}, true},
        {"go depth 2 wtimee 100", {"info string Unknown go word: wtimee"}, true},
        {"go depth 2 searchmoves e2e4 e2e5 h7h5",
         {"info string Illegal move e2e5 in searchmoves", "info string Illegal move h7h5 in searchmoves"},
         true},
        {"go mate 0 depth 2", {"info string Invalid go value: mate 0"}, true},
        {"setoption Hash 32", {usage}, false},
        {"setoption", {usage}, false},
        {"setoption name", {usage}, false},
        {"setoption NAME Hash value 8", {}, false},
    };
    EngineProcess e;
    e.read_line();
    for (const Case& c : cases) {
        e.send(c.line);
        std::vector<std::string> seen;
        ASSERT_TRUE(read_through(e, c.searches ? 1 : 0, "", seen)) << c.line;
        std::vector<std::string> told;
        for (const std::string& l : seen)
            if (starts_with(l, "info string ") && l.find("NNUE") == std::string::npos) told.push_back(l);
        EXPECT_EQ(told, c.told) << c.line;
        EXPECT_EQ(count_prefix(seen, "No such option"), 0) << c.line;
        if (c.line.find("searchmoves") != std::string::npos) {
            EXPECT_EQ(move_of(seen[first_index(seen, "bestmove")]), "e2e4");
        }
    }
}

TEST(LoopE2E, SecondGoMeasuresItsTimeFromWhenItWasRead) {
    // The GUI's clock for the second search runs from when it sent it, not from when the first
    // search let it start: its 2 s are over when the first search ends, so its answer follows at
    // once, not 2 s later. The gap between the two answers shows that however long the first
    // search overran on a busy machine; what the machine kept the engine waiting for a processor
    // in that gap is not held against it.
    EngineProcess e;
    e.read_line();
    ASSERT_TRUE(e.sync(HangBound)); // start-up is not part of the measurement
    e.send("go movetime 2000");
    e.send("go movetime 2000");
    ASSERT_TRUE(e.read_until_prefix("bestmove", HangBound));
    const auto first = Clock::now();
    const std::int64_t waited = run_queue_wait_ms(e.pid());
    ASSERT_TRUE(e.read_until_prefix("bestmove", HangBound));
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first).count();
    EXPECT_LT(gap, 1000 + run_queue_wait_ms(e.pid()) - waited);
}

TEST(LoopE2E, CommandLineSearchThatOnlyStopCouldEndStillExits) {
    EngineProcess e({"go", "infinite"});
    std::vector<std::string> lines = e.drain(HangBound);
    ASSERT_TRUE(e.wait_exit(HangBound));
    EXPECT_EQ(e.exit_code(), 0);
    EXPECT_EQ(count_prefix(lines, "bestmove"), 1);
}

TEST(LoopE2E, PonderhitQueuedBehindAWaitBelongsToTheNextSearch) {
    // Taken early, the "ponderhit" would hit the first search and the second would ponder forever.
    EngineProcess e;
    e.read_line();
    e.send("go movetime 400");
    e.send("go ponder movetime 100");
    e.send("ponderhit");
    std::vector<std::string> seen;
    ASSERT_TRUE(read_through(e, 2, "", seen));
    EXPECT_EQ(count_prefix(seen, "bestmove"), 2);
}

// A `go` line with a bad value, the line that names it, and whether a search still runs.
struct BadGo {
    std::string line, complaint;
    bool searches;
};

TEST(LoopE2E, BadGoValuesAreNamedAndStillAnswered) {
    const std::vector<BadGo> cases = {
        {"go depth 0", "depth 0", true},
        {"go depth", "depth", true},
        {"go depth x1", "depth x1", true},
        {"go depth -4", "depth -4", true},
        {"go nodes 0", "nodes 0", true},
        {"go nodes -5", "nodes -5", true},
        {"go nodes 99999999999999999999", "nodes 99999999999999999999", true},
        {"go movetime 0", "movetime 0", true},
        {"go movetime -100", "movetime -100", true},
        {"go movetime", "movetime", true},
        // The words after a bad value are still read.
        {"go depth movetime 50", "depth", true},
        {"go movestogo 0 wtime 500 btime 500", "movestogo 0", true},
        {"go mate -2 depth 2", "mate -2", true},
        {"go mate 0 depth 2", "mate 0", true},
        {"go mate depth 2", "mate", true},
        {"go wtime x btime 1000", "wtime x", true},
        {"go perft 0", "perft 0", false},
        {"go perft -1", "perft -1", false},
        {"go perft abc", "perft abc", false},
        {"go perft", "perft", false},
        // Empty or fallen clocks are not mistakes: the side to move has no time and moves at once.
        {"go wtime 0 btime 0", "", true},
        {"go wtime -50 btime -50 winc -1 binc -1", "", true},
        {"go btime 0", "", true},
    };

    EngineProcess e;
    e.read_line();
    const std::vector<std::string> legal = legal_moves(e, "position startpos");
    for (const BadGo& c : cases) {
        e.send(c.line);
        std::vector<std::string> seen;
        ASSERT_TRUE(read_through(e, c.searches ? 1 : 0, "", seen)) << c.line << ": no answer in time";
        // A second barrier: a search that should not exist would have printed by now.
        ASSERT_TRUE(read_through(e, 0, "", seen)) << c.line;

        const long complaints = count_prefix(seen, "info string Invalid go value: ");
        if (c.complaint.empty())
            EXPECT_EQ(complaints, 0) << c.line;
        else {
            EXPECT_EQ(complaints, 1) << c.line;
            EXPECT_NE(std::find(seen.begin(), seen.end(), "info string Invalid go value: " + c.complaint),
                      seen.end())
                << c.line;
        }
        EXPECT_EQ(count_prefix(seen, "bestmove"), c.searches ? 1 : 0) << c.line;
        EXPECT_EQ(count_prefix(seen, "Nodes searched"), 0) << c.line;
        EXPECT_EQ(count_prefix(seen, "a2a3: "), 0) << c.line;
        const std::size_t best = first_index(seen, "bestmove");
        if (best < seen.size()) {
            EXPECT_NE(std::find(legal.begin(), legal.end(), move_of(seen[best])), legal.end()) << c.line;
        }
    }
}

TEST(LoopE2E, MateInAClockGameStopsDeepening) {
    // Mate in one: nothing past a dozen plies can change it, so the clock is not spent on it.
    const std::string position = "position fen 6k1/5ppp/8/8/8/8/5PPP/R5K1 w - - 0 1";
    auto deepest = [&](const std::string& go) {
        EngineProcess e;
        e.read_line();
        e.send(position);
        e.send(go);
        std::vector<std::string> seen;
        EXPECT_TRUE(e.read_until_prefix("bestmove", 60s, &seen)) << go;
        EXPECT_EQ(seen.empty() ? "" : seen.back(), "bestmove a1a8") << go;
        int depth = 0;
        for (const std::string& l : seen)
            if (starts_with(l, "info depth ")) depth = std::max(depth, std::atoi(l.c_str() + 11));
        return depth;
    };
    EXPECT_EQ(deepest("go wtime 600000 btime 600000"), 2 * 1 + 10 + 1);
    EXPECT_EQ(deepest("go depth 30"), 30); // a fixed depth is searched to the end
}

// Runs the engine with the given arguments in a fresh directory of its own.
struct TempDir {
    std::string path;
    TempDir() {
        std::string tmpl = ::testing::TempDir() + "quorvex_loop_XXXXXX";
        path = mkdtemp(tmpl.data()) ? tmpl : "";
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    bool exists(const std::string& name) const { return std::ifstream(path + "/" + name).good(); }
};

TEST(LoopE2E, DebugLogTakesTheEmptySpellingAsNoFile) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string log = dir.path + "/debug.log";
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    const std::string cwd = here;
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    {
        EngineProcess e;
        e.read_line();
        e.send("setoption name Debug Log File value " + log);
        ASSERT_TRUE(e.sync(HangBound));
        e.send("setoption name Debug Log File value <empty>");
        ASSERT_TRUE(e.sync(HangBound));
        e.send("quit");
        ASSERT_TRUE(e.wait_exit(HangBound));
    }
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_FALSE(dir.exists("<empty>"));
    std::ifstream f(log);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, ">> isready\n<< readyok\n>> setoption name Debug Log File value <empty>\n");
}

TEST(LoopE2E, IllegalMoveInPositionIsNamedAndKeepsThePositionBeforeIt) {
    EngineProcess e;
    e.read_line();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"position startpos moves e2e5", StartFen},
        {"position startpos moves e2e4 e2e4 e7e5",
         "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1"},
        {"position startpos moves e2e4 e7e5x e7e5",
         "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1"},
    };
    for (const auto& [command, fen] : cases) {
        e.send(command);
        e.send("d");
        std::vector<std::string> seen;
        ASSERT_TRUE(e.read_until_prefix("Fen: ", HangBound, &seen)) << command;
        EXPECT_EQ(seen.back(), "Fen: " + fen) << command;
        const std::string bad = command == cases[0].first   ? "e2e5"
                                : command == cases[1].first ? "e2e4"
                                                            : "e7e5x";
        EXPECT_EQ(seen.front(),
                  "info string Illegal move " + bad + " in position command; moves after it ignored")
            << command;
        e.read_until_prefix("Checkers:", HangBound);
    }
}

TEST(LoopE2E, HelpListsTheCommands) {
    auto checkHelp = [](const std::vector<std::string>& lines) {
        for (const char* command :
             {"  uci ", "  go perft N", "  bench ", "  d ", "  eval ", "  flip ", "  quit "})
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return starts_with(l, command);
            })) << command;
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("docs/options.md") != std::string::npos;
        }));
    };
    {
        EngineProcess e;
        e.read_line();
        e.send("help");
        std::vector<std::string> seen;
        ASSERT_TRUE(e.read_until_prefix("  help ", HangBound, &seen));
        EXPECT_EQ(count_prefix(seen, "Unknown command"), 0);
        checkHelp(seen);
    }
    {
        EngineProcess e({"--help"});
        const std::vector<std::string> lines = e.drain(HangBound);
        ASSERT_TRUE(e.wait_exit(HangBound));
        EXPECT_EQ(e.exit_code(), 0);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(starts_with(lines.front(), "Quorvex 20.1 by "));
        checkHelp(lines);
    }
    {
        EngineProcess e({"--version"});
        const std::vector<std::string> lines = e.drain(HangBound);
        ASSERT_TRUE(e.wait_exit(HangBound));
        EXPECT_EQ(e.exit_code(), 0);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(starts_with(lines.front(), "Quorvex 20.1 by "));
    }
}

} // namespace
