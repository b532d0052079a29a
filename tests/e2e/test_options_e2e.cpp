// The option listing and the debug log as a GUI meets them through the real executable.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine_process.h"
#include "test_data.h"

using namespace QuorvexTest;
using namespace std::chrono_literals;

namespace {

// Used for the logs and the options document. Binary mode keeps line ends as written, which the
// exact log comparisons need; a file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Only builds the name; the engine creates the file and the test removes it. The process id keeps
// parallel runs apart.
std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "quorvex_e2e_" + std::to_string(::getpid()) + "_" + name;
}

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

TEST(OptionsE2E, UciListsEveryOptionAfterAnEmptyLine) {
    EngineProcess e;
    // The banner is not part of the answer to "uci" and would shift every index below by one.
    e.read_line(); // banner
    e.send("uci");
    std::vector<std::string> seen;
    ASSERT_TRUE(e.read_until([](const std::string& l) { return l == "uciok"; }, 10s, &seen));

    // Two "id" lines, the empty line, 43 options and "uciok" make 47. A new option changes this
    // count and the one in SwitchingTheLogFileClosesTheOldOne.
    ASSERT_EQ(seen.size(), 2u + 1u + 43u + 1u);
    EXPECT_EQ(seen[0], "id name Quorvex 20.1");
    EXPECT_EQ(seen[2], "");
    // Drops the three lines before the options and the closing "uciok", so options[n] is seen[n +
    // 3]. The fixed indices below check the order of the listing as well as its text.
    const std::vector<std::string> options(seen.begin() + 3, seen.end() - 1);
    for (const std::string& line : options) EXPECT_TRUE(starts_with(line, "option name ")) << line;

    EXPECT_EQ(options.front(), "option name Debug Log File type string default <empty>");
    EXPECT_EQ(options[2], "option name Hash type spin default 16 min 1 max 33554432");
    EXPECT_EQ(options[3], "option name Clear Hash type button");
    EXPECT_EQ(options[36], "option name MCTS type combo default Off var Off var Single var Multi");
    EXPECT_EQ(options.back(), "option name Murelast type check default false");

    e.send("quit");
    ASSERT_TRUE(e.wait_exit(10s));
    EXPECT_EQ(e.exit_code(), 0);
}

// Users look options up in docs/options.md: every option the engine lists has its row there.
TEST(OptionsE2E, EveryListedOptionIsDescribedInTheOptionsDocument) {
    const std::string doc = read_file(std::string(QUORVEX_TEST_DATA) + "/../../docs/options.md");
    ASSERT_FALSE(doc.empty()) << "docs/options.md not found";
    EngineProcess e;
    e.send("uci");
    std::vector<std::string> seen;
    ASSERT_TRUE(e.read_until([](const std::string& l) { return l == "uciok"; }, 10s, &seen));
    int options = 0;
    for (const std::string& line : seen) {
        if (!starts_with(line, "option name ")) continue;
        // The prefix "option name " is 12 characters long, and the name runs up to " type ". For
        // "option name Hash type spin ..." that is found at 16, so 16 - 12 = 4 characters, "Hash",
        // are taken.
        const std::string name = line.substr(12, line.find(" type ") - 12);
        ++options;
        // The name has to fill the first cell of a row: a mention in running text does not count,
        // nor does the row of "Clear Hash" for "Hash".
        EXPECT_NE(doc.find("\n| " + name + " |"), std::string::npos) << "no row for \"" << name << "\"";
    }
    // A listing without options would pass the loop unchecked.
    EXPECT_GT(options, 40);
}

TEST(OptionsE2E, DebugLogRecordsTheConversationUntilSwitchedOff) {
    const std::string path = temp_path("debug.log");
    EngineProcess e;
    e.read_line();

    // The name is matched without regard to case, and the blanks between its words do not matter.
    e.send("setoption name debug   LOG file value " + path);
    e.send("isready");
    ASSERT_EQ(e.read_line().value_or(""), "readyok");
    // An empty value switches the log off.
    e.send("setoption name Debug Log File value");
    e.send("isready");
    ASSERT_EQ(e.read_line().value_or(""), "readyok"); // the console keeps working without the log

    e.send("quit");
    ASSERT_TRUE(e.wait_exit(10s));
    EXPECT_EQ(e.exit_code(), 0);
    // The line that opens the log is missing, as the file was not yet open when it was read. The
    // line that closes it is there, because input is logged before it is carried out. The second
    // "isready" and "quit" leave no trace.
    EXPECT_EQ(read_file(path), ">> isready\n<< readyok\n>> setoption name Debug Log File value\n");
    std::remove(path.c_str());
}

TEST(OptionsE2E, SwitchingTheLogFileClosesTheOldOne) {
    const std::string first = temp_path("first.log"), second = temp_path("second.log");
    EngineProcess e;
    e.read_line();

    e.send("setoption name Debug Log File value " + first);
    // This exchange of "isready" and "readyok" is what the first file is expected to hold.
    ASSERT_TRUE(e.sync(10s));
    e.send("setoption name Debug Log File value " + second);
    e.send("uci");
    // Once "uciok" has arrived, the switch before it has been carried out, so the first file can
    // be checked.
    ASSERT_TRUE(e.read_until([](const std::string& l) { return l == "uciok"; }, 10s));
    // The first file is complete and closed while the engine still runs.
    EXPECT_EQ(read_file(first),
              ">> isready\n<< readyok\n>> setoption name Debug Log File value " + second + "\n");

    e.send("quit");
    ASSERT_TRUE(e.wait_exit(10s));
    std::istringstream log(read_file(second));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    // The command "uci", two "id" lines, the empty line, 43 options, "uciok" and "quit": 49 lines.
    ASSERT_EQ(lines.size(), 1u + 2u + 1u + 43u + 1u + 1u);
    EXPECT_EQ(lines.front(), ">> uci");
    EXPECT_EQ(lines[1], "<< id name Quorvex 20.1");
    EXPECT_EQ(lines[3], "<< "); // the empty line before the options still gets its prefix
    EXPECT_EQ(lines[lines.size() - 2], "<< uciok");
    EXPECT_EQ(lines.back(), ">> quit");
    for (const std::string& line : lines)
        EXPECT_TRUE(starts_with(line, "<< ") || starts_with(line, ">> ")) << line;
    std::remove(first.c_str());
    std::remove(second.c_str());
}

TEST(OptionsE2E, UnopenableLogFileEndsTheEngine) {
    EngineProcess e;
    e.read_line();
    e.send("setoption name Debug Log File value /nonexistent-dir/quorvex/debug.log");
    // The message goes to standard error, apart from the protocol's own output.
    EXPECT_EQ(e.read_err_line().value_or(""),
              "Unable to open debug log file /nonexistent-dir/quorvex/debug.log");
    ASSERT_TRUE(e.wait_exit(10s));
    // No "quit" was sent: the engine ended on its own because of the error.
    EXPECT_EQ(e.exit_code(), 1);
}

} // namespace

namespace {

// Reads until a call returns nothing, each waiting up to 30 seconds.
std::vector<std::string> all_err_lines(EngineProcess& e) {
    std::vector<std::string> lines;
    while (auto line = e.read_err_line(30s)) lines.push_back(*line);
    return lines;
}

TEST(OptionsE2E, PoolAndHashOptionsTakeEffectBeforeASearch) {
    EngineProcess e;
    e.read_line();
    e.send("setoption name threads value 4");
    e.send("setoption name Hash value 64");
    e.send("setoption name Full depth threads value 2");
    e.send("setoption name Clear Hash");
    // The answer shows that the engine came through all four changes before the search starts.
    ASSERT_TRUE(e.sync(30s));
    e.send("go depth 4");
    EXPECT_TRUE(e.read_until_prefix("bestmove ", 30s));
    e.send("quit");
    ASSERT_TRUE(e.wait_exit(10s));
    EXPECT_EQ(e.exit_code(), 0);
}

TEST(BenchE2E, ShallowDefaultBenchSearchesEveryPositionAndReportsTotals) {
    // Given as arguments, the bench runs without any input and the engine ends by itself.
    EngineProcess e({"bench", "16", "1", "2"});
    const auto out = e.drain(120s);
    const auto err = all_err_lines(e);
    ASSERT_TRUE(e.wait_exit(10s));
    EXPECT_EQ(e.exit_code(), 0);

    int headers = 0, bestmoves = 0;
    // The comparison adds 1 or 0. Headers come on standard error and moves on standard output, so
    // each stream is counted separately.
    for (const auto& l : err) headers += starts_with(l, "Position: ");
    for (const auto& l : out) bestmoves += starts_with(l, "bestmove ");
    EXPECT_EQ(headers, 47);
    EXPECT_EQ(bestmoves, 47);
    // The indices below count back from the end; with fewer than four lines the unsigned
    // subtraction would wrap round.
    ASSERT_GE(err.size(), 4u);
    // The header is the second line because an empty line comes before it.
    EXPECT_EQ(err[1], "Position: 1/47 (" + std::string(StartFen) + ")");
    EXPECT_EQ(err[err.size() - 4], "===========================");
    EXPECT_TRUE(starts_with(err[err.size() - 3], "Total time (ms) : "));
    EXPECT_TRUE(starts_with(err[err.size() - 2], "Nodes searched  : "));
    EXPECT_TRUE(starts_with(err[err.size() - 1], "Nodes/second    : "));
}

TEST(BenchE2E, CurrentPositionEvalPrintsOneHeaderAndTheTrace) {
    EngineProcess e({"bench", "16", "1", "1", "current", "eval"});
    const auto out = e.drain(30s);
    const auto err = all_err_lines(e);
    ASSERT_TRUE(e.wait_exit(10s));
    EXPECT_EQ(e.exit_code(), 0);

    const std::vector<std::string> header = {"", "Position: 1/1 (" + std::string(StartFen) + ")"};
    ASSERT_GE(err.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(err.begin(), err.begin() + 2), header);
    // Evaluating a position searches nothing, so the total stays at zero.
    EXPECT_NE(std::find(err.begin(), err.end(), "Nodes searched  : 0"), err.end());
    EXPECT_GT(out.size(), 2u); // banner and the evaluation report
}

TEST(BenchE2E, MissingPositionFileEndsWithExitCodeOne) {
    EngineProcess e({"bench", "16", "1", "13", "missing.txt"});
    // The first line on standard error is already the failure, so no position header came before
    // it.
    EXPECT_EQ(e.read_err_line().value_or(""), "Unable to open file missing.txt");
    ASSERT_TRUE(e.wait_exit(10s));
    EXPECT_EQ(e.exit_code(), 1);
}

} // namespace
