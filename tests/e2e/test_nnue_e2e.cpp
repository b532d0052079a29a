// The network as a GUI meets it through the real executable: the start-of-search report and the
// fatal error with its exit code, the file search order, "export_net", the embedded default
// network of a test build, and the `eval` report against the independent Python evaluator.
#include <gtest/gtest.h>

#include <sys/stat.h>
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

// The network files these tests read lie in this one folder: random.nnue is loaded through
// EvalFile, embedded.nnue is compared with an export, and reference.txt holds the expected
// evaluation reports.
const std::string Nets = QUORVEX_TEST_NETS;
const std::string RandomNet = Nets + "/random.nnue";
// The name an export without an argument writes to when the embedded network is in use. It is also
// spelled out in error_lines and in the expected report of the embedded test, so a change has to
// reach those places too.
const char* DefaultName = "nn-13406b1dcbe0.nnue";

// Binary mode leaves the bytes as they are, so two networks can be compared with ==. A file that
// cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Searching backwards from position 0 can match only at the very start, so the rest of a long line
// is not scanned.
bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// A fresh empty folder for one test.
std::string empty_folder(const std::string& name) {
    // The process id keeps test programs running side by side apart; the name, different for each
    // caller, does the same for the tests within one program.
    const std::string dir =
        ::testing::TempDir() + "quorvex_nnue_e2e_" + std::to_string(::getpid()) + "_" + name;
    mkdir(dir.c_str(), 0755);
    return dir;
}

// Sends the lines, then reads until the engine ends; returns every line it printed.
std::vector<std::string> run_until_exit(EngineProcess& e, const std::vector<std::string>& lines) {
    // The last line has to make the engine end by itself, since no "quit" is added here. After
    // this returns, the caller can ask for the exit code.
    for (const auto& l : lines) e.send(l);
    std::vector<std::string> out = e.drain(60s);
    EXPECT_TRUE(e.wait_exit(10s));
    return out;
}

// Tests compare these texts whole and in order. Only the second line depends on the name, which is
// the EvalFile value exactly as it was sent, path included.
std::vector<std::string> error_lines(const std::string& name) {
    const std::string p = "info string ERROR: ";
    return {p + "If the UCI option \"Use NNUE\" is set to true, network evaluation parameters compatible "
                "with the "
                "engine must be available.",
            p + "The option is set to true, but the network file " + name + " was not loaded successfully.",
            p + "The UCI option EvalFile might need to specify the full path, including the directory name, "
                "to the "
                "network file.",
            p + "The default net can be downloaded from: networks/ in the Quorvex source tree (see "
                "networks/README.md), as nn-13406b1dcbe0.nnue",
            p + "The engine will be terminated now."};
}

// Keeps the order and any repeats, so comparing the whole list also fails on an extra report.
// Search lines such as "info depth ..." lack the prefix and drop out.
std::vector<std::string> info_strings(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (starts_with(l, "info string")) out.push_back(l);
    return out;
}

TEST(NnueE2E, AMissingNetworkEndsTheEngineWithFiveLinesAndCodeOne) {
    const std::string missing = Nets + "/no-such-network.nnue";
    // Before a search (with helper threads alive) and before the `eval` report.
    for (const char* command : {"go depth 5", "eval"}) {
        EngineProcess e;
        const auto out =
            run_until_exit(e, {"setoption name Threads value 4", "setoption name EvalFile value " + missing,
                               "position startpos", "isready", command});
        EXPECT_EQ(e.exit_code(), 1) << command;
        EXPECT_EQ(info_strings(out), error_lines(missing)) << command;
        // A move here would mean that the search ran in spite of the missing network.
        for (const auto& l : out) EXPECT_FALSE(starts_with(l, "bestmove")) << command;
    }
}

TEST(NnueE2E, AFifoAsTheNetworkIsRefusedWithoutBlockingTheLoop) {
    // Opening a FIFO for reading would wait for a writer for good; it counts as a missing file.
    const std::string fifo = empty_folder("fifo") + "/net.nnue";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EngineProcess e;
    e.send("setoption name EvalFile value " + fifo);
    // The answer shows that the option line has been dealt with. A failed assertion ends the test
    // here, as the later commands could not get through a blocked loop.
    ASSERT_TRUE(e.sync(10s)) << "the command loop is blocked";
    // Naming an unusable file does not end the engine; the error comes only when a search needs
    // the network.
    const auto out = run_until_exit(e, {"position startpos", "go depth 5"});
    EXPECT_EQ(e.exit_code(), 1);
    EXPECT_EQ(info_strings(out), error_lines(fifo));
    std::remove(fifo.c_str());
}

TEST(NnueE2E, ClassicalWhenTheNetworkIsSwitchedOffOrStrengthIsLimited) {
    // A missing file does not matter when the network is not used.
    for (const char* off :
         {"setoption name Use NNUE value false", "setoption name UCI_LimitStrength value true",
          "setoption name LimitStrength_CB value true"}) {
        // A new engine for each setting, so each of the three has to switch the network off on its
        // own.
        EngineProcess e;
        e.send("setoption name EvalFile value " + Nets + "/no-such-network.nnue");
        e.send(off);
        e.send("position startpos");
        e.send("go depth 3");
        std::vector<std::string> seen;
        ASSERT_TRUE(e.read_until_prefix("bestmove", 30s, &seen)) << off;
        // The list must hold this one line only: a network report or an error line beside it would
        // fail as well.
        EXPECT_EQ(info_strings(seen), std::vector<std::string>{"info string classical evaluation enabled"})
            << off;
        e.send("eval");
        std::vector<std::string> report;
        ASSERT_TRUE(e.read_until_prefix("Final evaluation", 30s, &report)) << off;
        for (const auto& l : report) EXPECT_EQ(l.find("NNUE"), std::string::npos) << l;
        e.send("quit");
        EXPECT_TRUE(e.wait_exit(10s));
        EXPECT_EQ(e.exit_code(), 0);
    }
}

#ifndef QUORVEX_HAS_DEFAULT_NETWORK
TEST(NnueE2E, WithoutAnEmbeddedNetworkTheDefaultNameMeansClassical) {
    // The working folder is empty, so no file of the default name can be picked up from there.
    EngineProcess e({}, QUORVEX_BINARY, empty_folder("classical"));
    e.send("position startpos");
    std::vector<std::string> seen;
    // The empty string means that nothing is sent, so the first search runs with the start-up
    // value and the second with EvalFile set to nothing. Both searches add their lines to the same
    // vector, which is why two reports are expected, in this order.
    for (const char* setting : {"", "setoption name EvalFile value"}) {
        if (*setting) e.send(setting);
        e.send("go depth 3");
        ASSERT_TRUE(e.read_until_prefix("bestmove", 30s, &seen));
    }
    EXPECT_EQ(info_strings(seen),
              (std::vector<std::string>{
                  "info string No network embedded in this build; classical evaluation enabled",
                  "info string classical evaluation enabled"}));
    e.send("quit");
    EXPECT_TRUE(e.wait_exit(10s));
    EXPECT_EQ(e.exit_code(), 0);
}
#endif

TEST(NnueE2E, ANetworkBesideTheExecutableIsFoundFromAnotherFolder) {
    // The engine started through a link in a folder that also holds the network.
    const std::string home = empty_folder("home");
    ASSERT_EQ(symlink(QUORVEX_BINARY, (home + "/quorvex").c_str()), 0);
    ASSERT_EQ(symlink(RandomNet.c_str(), (home + "/beside.nnue").c_str()), 0);

    // The working folder is a second, empty one, so "beside.nnue" cannot be found there; the
    // engine has to look in the folder of the link it was started through.
    EngineProcess e({}, home + "/quorvex", empty_folder("elsewhere"));
    e.send("setoption name EvalFile value beside.nnue");
    e.send("position startpos");
    e.send("go depth 3");
    std::vector<std::string> seen;
    ASSERT_TRUE(e.read_until_prefix("bestmove", 30s, &seen));
    EXPECT_EQ(info_strings(seen),
              std::vector<std::string>{"info string NNUE evaluation using beside.nnue enabled"});
    e.send("quit");
    EXPECT_TRUE(e.wait_exit(10s));
}

TEST(NnueE2E, ExportNetWritesTheLoadedNetworkAndNothingElse) {
    const std::string dir = empty_folder("export");
    const std::string target = dir + "/exported.nnue", kept = dir + "/kept.nnue";
    std::ofstream(kept) << "an older network";

#ifndef QUORVEX_HAS_DEFAULT_NETWORK
    // Nothing loaded: the existing target stays as it was. (A build with a default network has
    // always loaded it at start-up.)
    {
        EngineProcess e;
        e.send("setoption name Use NNUE value false");
        e.send("export_net " + kept);
        EXPECT_EQ(e.read_until_prefix("Failed to export a net", 10s), "Failed to export a net");
        e.send("quit");
        EXPECT_TRUE(e.wait_exit(10s));
    }
    // The old text must survive: an export that opened its target before checking for a network
    // would have emptied it.
    EXPECT_TRUE(read_file(kept) == "an older network");
#endif

    EngineProcess e({}, QUORVEX_BINARY, dir);
    e.send("setoption name EvalFile value " + RandomNet);
    // With the banner out of the way, the next line read is the answer to "export_net".
    e.read_line(); // banner
    e.send("export_net");
    EXPECT_EQ(e.read_line(),
              "Failed to export a net. A non-embedded net can only be saved if the filename is specified");
    e.send("export_net " + target);
    EXPECT_EQ(e.read_line(), "Network saved successfully to " + target);
    e.send("quit");
    EXPECT_TRUE(e.wait_exit(10s));
    // EXPECT_EQ would print both networks on a failure; a plain comparison inside EXPECT_TRUE does
    // not.
    EXPECT_TRUE(read_file(target) == read_file(RandomNet));
    // The engine runs in this folder, so a file written by the refused export without a name would
    // show up here.
    EXPECT_FALSE(std::ifstream(dir + "/" + DefaultName).good());
}

TEST(NnueE2E, AnEmbeddedNetworkServesTheDefaultNameFromAnEmptyFolder) {
    const std::string dir = empty_folder("embedded");
    EngineProcess e({}, QUORVEX_EMBEDDED_BINARY, dir);
    e.send("position startpos");
    e.send("go depth 10");
    std::vector<std::string> seen;
    ASSERT_TRUE(e.read_until_prefix("bestmove", 60s, &seen));
    EXPECT_EQ(info_strings(seen),
              std::vector<std::string>{"info string NNUE evaluation using nn-13406b1dcbe0.nnue enabled"});

    e.send("compiler");
    std::vector<std::string> compiler;
    ASSERT_TRUE(e.read_until([](const std::string& l) { return starts_with(l, "Embedded network: "); }, 10s,
                             &compiler));
    // Reading stopped at the matching line, so it is the last one collected.
    EXPECT_TRUE(starts_with(compiler.back(),
                            "Embedded network: Quorvex test network: random weights, seed 7 (network code: "))
        << compiler.back();

    // The embedded network is the default one, so it can be written out without a name.
    e.send("export_net");
    EXPECT_EQ(e.read_until_prefix("Network saved"),
              std::string("Network saved successfully to ") + DefaultName);
    e.send("quit");
    EXPECT_TRUE(e.wait_exit(10s));
    EXPECT_TRUE(read_file(dir + "/" + DefaultName) == read_file(Nets + "/embedded.nnue"));
}

TEST(NnueE2E, EvalReportEqualsTheIndependentEvaluator) {
    std::ifstream in(Nets + "/reference.txt");
    ASSERT_TRUE(in) << "the reference report is written by ctest's fixture (tools/nnue_reference.py)";

    EngineProcess e;
    e.send("setoption name EvalFile value " + RandomNet);
    int compared = 0;
    std::string line, fen;
    int plain = 0;
    // In each record the "fen" and "plain" lines come before "trace", and their values are held
    // until "trace" starts the comparison. The lines from there to "end" are the expected report;
    // other lines are skipped.
    while (std::getline(in, line)) {
        if (starts_with(line, "fen ")) fen = line.substr(4);
        if (starts_with(line, "plain ")) plain = std::stoi(line.substr(6));
        if (line != "trace") continue;
        std::vector<std::string> expected;
        while (std::getline(in, line) && line != "end") expected.push_back(line);

        const bool chess960 = is_chess960_fen(fen);
        // One engine serves all positions, so the option is sent each time, or a Chess960 position
        // would leave it on for the next.
        e.send(std::string("setoption name UCI_Chess960 value ") + (chess960 ? "true" : "false"));
        e.send("position fen " + fen);
        e.send("eval");
        std::vector<std::string> report;
        ASSERT_TRUE(e.read_until_prefix("Final evaluation", 30s, &report)) << fen;
        // In check there is no evaluation to compare; such a position is not counted either.
        if (report.back() == "Final evaluation: none (in check)") continue;
        auto first = std::find(report.begin(), report.end(), expected.front());
        ASSERT_NE(first, report.end()) << fen;
        // The slice is cut to what is left of the report. With 20 lines expected and 12 left, 12
        // are taken and the comparison fails, instead of reading past the end.
        EXPECT_EQ(std::vector<std::string>(
                      first, first + long(std::min(expected.size(), std::size_t(report.end() - first)))),
                  expected)
            << fen;

        const bool whiteToMove = fen.find(" w") != std::string::npos;
        char value[32];
        // The reference value is from the side to move, the engine's line from White. A value of
        // 104 gives "+0.50" with White to move and "-0.50" with Black. The sign is turned while
        // the value is an integer, so zero prints as "+0.00" for both sides.
        std::snprintf(value, sizeof value, "%+.2f", (whiteToMove ? plain : -plain) / 208.0);
        EXPECT_NE(std::find(report.begin(), report.end(),
                            std::string("NNUE evaluation        ") + value + " (white side)"),
                  report.end())
            << fen;
        ++compared;
    }
    // Without this floor, an empty or shortened reference file would pass with little or nothing
    // compared.
    EXPECT_GE(compared, 45);
    e.send("quit");
    EXPECT_TRUE(e.wait_exit(10s));
}

} // namespace
