/*
 * Checks engine identification text, path handling, locked console output and the debug log. The
 * console tests first swap the standard streams for string buffers, so what was printed can be
 * compared as text. The log tests then start a log in a temporary file, send lines in both
 * directions, end logging and only then read the file back. CommandLine, Utility and Logger are
 * used through process-wide state, so what one test leaves set is seen by the next.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "misc.h"

using namespace Velkor;

namespace {

// Binary mode keeps the bytes as written, so newline comparisons are exact. A file that cannot be
// opened reads as an empty string, which shows up as a failed comparison in the caller.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The process id keeps test binaries running at the same time from writing to each other's files;
// the name separates files within one process.
std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "quorvex_misc_" + std::to_string(::getpid()) + "_" + name;
}

TEST(EngineInfo, BannerAndUciIdentification) {
    const std::string credit = "Mira Halvorsen, Tomasz Wendt and Velkor developers (see AUTHORS file)";
    EXPECT_EQ(engine_info(false), "Quorvex 20.1 by " + credit);
    EXPECT_EQ(engine_info(true), "Quorvex 20.1\nid author " + credit);
}

TEST(EngineInfo, DateVersionFromCompilerDate) {
    // The compiler pads a one-digit day with a space, hence the two blanks in the first case: the
    // expected result is day, month and two-digit year, with that blank turned into 0, giving
    // 050122.
    const std::pair<const char*, const char*> cases[] = {
        {"Jan  5 2022", "050122"},
        {"Dec 31 1999", "311299"},
        {"Sep 10 2024", "100924"},
        {"May 01 2030", "010530"},
    };
    for (const auto& [date, expected] : cases) EXPECT_EQ(date_version(date), expected) << date;
}

TEST(CompilerInfo, HasTheThreeReportLines) {
    const std::string info = compiler_info();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(info.rfind("\nCompiled by ", 0), 0u);
    EXPECT_NE(info.find(" on "), std::string::npos);
    EXPECT_NE(info.find("\nCompilation settings include:  64bit"), std::string::npos);
    EXPECT_NE(info.find("\n__VERSION__ macro expands to: "), std::string::npos);
    EXPECT_EQ(info.back(), '\n');
}

TEST(CommandLine, BinaryDirectoryFromProgramPath) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string wd = cwd;

    // A leading "./" gives way to the working directory, but "../" stays relative:
    // "./build/quorvex" yields wd + "/build/", while "../bin/quorvex" yields "../bin/".
    // Backslashes count as separators too.
    const std::pair<const char*, std::string> cases[] = {
        {"/usr/local/bin/quorvex", "/usr/local/bin/"},
        {"quorvex", wd + "/"},
        {"./quorvex", wd + "/"},
        {"./build/quorvex", wd + "/build/"},
        {"../bin/quorvex", "../bin/"},
        {"C:\\engines\\quorvex.exe", "C:\\engines\\"},
    };
    for (const auto& [path, expected] : cases) {
        char* argv[] = {const_cast<char*>(path), nullptr};
        CommandLine::init(1, argv);
        EXPECT_EQ(CommandLine::argv0, path);
        EXPECT_EQ(CommandLine::workingDirectory, wd);
        EXPECT_EQ(CommandLine::binaryDirectory, expected) << path;
    }
}

TEST(Utility, MapPathPutsBareNamesBesideTheExecutable) {
    // A program path without a slash leaves the folder untouched, so it must be emptied first for
    // the next check to hold whatever ran before.
    Utility::myFolder.clear();
    Utility::init("quorvex");
    EXPECT_EQ(Utility::myFolder, "");
    EXPECT_EQ(Utility::map_path("experience.bin"), "experience.bin");

    Utility::init("/opt/quorvex/bin/quorvex");
    EXPECT_EQ(Utility::myFolder, "/opt/quorvex/bin");
    // Only a non-empty name without any slash gets the folder put in front; even
    // "./experience.bin" counts as a path and passes through unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"experience.bin", "/opt/quorvex/bin/experience.bin"},
        {"data/experience.bin", "data/experience.bin"},
        {"./experience.bin", "./experience.bin"},
        {"/var/lib/experience.bin", "/var/lib/experience.bin"},
        {"", ""},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(Utility::map_path(path), expected) << path;

    Utility::init("quorvex"); // no "/": the folder stays as it was
    EXPECT_EQ(Utility::myFolder, "/opt/quorvex/bin");
    Utility::myFolder.clear();
}

// Swaps the real standard streams for string buffers for the length of a test.
class ConsoleCapture {
public:
    explicit ConsoleCapture(const std::string& input = "") : in(input) {
        oldIn = std::cin.rdbuf(&in);
        oldOut = std::cout.rdbuf(&out);
    }
    // The streams must get their own buffers back before the string buffers die with this object,
    // or later output would go through dangling pointers.
    ~ConsoleCapture() {
        std::cin.rdbuf(oldIn);
        std::cout.rdbuf(oldOut);
    }
    std::string output() const { return out.str(); }
    std::streambuf* outBuf() { return &out; }
    std::streambuf* inBuf() { return &in; }

private:
    std::stringbuf in, out;
    std::streambuf *oldIn, *oldOut;
};

TEST(ConsoleLock, LinesFromManyThreadsNeverInterleave) {
    ConsoleCapture console;
    constexpr int Threads = 8, Lines = 300;

    std::vector<std::thread> writers;
    for (int t = 0; t < Threads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < Lines; ++i)
                sync_cout << "info thread " << t << " line " << i << " pv" << ' ' << "e2e4 e7e5" << sync_endl;
        });
    for (auto& w : writers) w.join();

    std::istringstream lines(console.output());
    // A single digit is enough for the thread number because the threads run from 0 to 7.
    const std::regex shape(R"(info thread (\d) line (\d+) pv e2e4 e7e5)");
    std::vector<int> next(Threads, 0);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++); // each thread's lines stay whole and in order
        ++count;
    }
    // The loop above checks only lines that arrived; the total of 8 * 300 = 2400 also catches lost
    // ones at the end of a thread's run.
    EXPECT_EQ(count, Threads * Lines);
}

TEST(DebugLog, RecordsBothDirectionsWithPrefixes) {
    const std::string path = temp_path("log1.txt");
    ConsoleCapture console;

    // The command loop hands over each input line as it takes it.
    Logger::start(path);
    Logger::log_input("isready");
    sync_cout << "readyok" << sync_endl;
    Logger::log_input("uci");
    // One locked write holding two lines must produce two log entries, each with its own prefix.
    sync_cout << "id name X\nuciok" << sync_endl;
    Logger::start("");
    Logger::log_input("quit"); // logging is off: not recorded

    EXPECT_EQ(read_file(path), ">> isready\n<< readyok\n>> uci\n<< id name X\n<< uciok\n");
    // The console itself saw the replies and keeps working after logging stopped.
    EXPECT_EQ(std::cout.rdbuf(), console.outBuf());
    sync_cout << "after" << sync_endl;
    EXPECT_EQ(console.output(), "readyok\nid name X\nuciok\nafter\n");
    std::remove(path.c_str());
}

TEST(DebugLog, SwitchingFilesClosesTheOldOne) {
    const std::string first = temp_path("log_a.txt"), second = temp_path("log_b.txt");
    ConsoleCapture console;

    Logger::start(first);
    sync_cout << "one" << sync_endl;
    // Switches files without ending the first log, so the new start has to finish the old file
    // itself.
    Logger::start(second);
    sync_cout << "two" << sync_endl;
    Logger::start("");
    sync_cout << "three" << sync_endl;

    EXPECT_EQ(read_file(first), "<< one\n");
    EXPECT_EQ(read_file(second), "<< two\n");
    EXPECT_EQ(console.output(), "one\ntwo\nthree\n");
    std::remove(first.c_str());
    std::remove(second.c_str());
}

TEST(DebugLog, InputLineDuringAnOutputLineWaitsForItsEnd) {
    const std::string path = temp_path("log_mid.txt");
    ConsoleCapture console;

    Logger::start(path);
    std::thread reader;
    {
        // A search thread is half-way through a line when the loop takes an input line.
        std::cout << CONSOLE_LOCK << "info depth 1";
        // Started while this thread still holds the console lock, so the input line has to wait
        // until sync_endl releases it.
        reader = std::thread([] { Logger::log_input("stop"); });
        // Gives the reader time to reach the lock. If it is scheduled later than that, the
        // expected order still holds, so a slow machine causes no false failure.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::cout << " pv e2e4" << sync_endl;
    }
    // Joining before logging ends ensures that the waiting input line is recorded.
    reader.join();
    Logger::start("");

    EXPECT_EQ(read_file(path), "<< info depth 1 pv e2e4\n>> stop\n");
    std::remove(path.c_str());
}

TEST(DebugLogDeathTest, UnopenableFileEndsTheProcess) {
    // This style runs the death test in a freshly executed process instead of continuing from a
    // bare fork, which matters where other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Logger::start("/nonexistent-dir/quorvex/log.txt"), ::testing::ExitedWithCode(1),
                "Unable to open debug log file /nonexistent-dir/quorvex/log.txt");
}

} // namespace
