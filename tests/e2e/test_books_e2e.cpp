// The Polyglot books as a GUI meets them: the options, their messages, a book move played at
// once without a search, and the searches that must not take a book move.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine_process.h"

using namespace QuorvexTest;
using namespace std::chrono_literals;

namespace {

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

std::string shared_book(const std::string& name) {
    return std::string(QUORVEX_SHARED_DIR) + "/books/" + name;
}

struct Engine {
    Engine() { p.read_line(); } // banner

    std::vector<std::string> command(const std::string& line) { return command_output(p, line); }

    // Runs a `go` to its bestmove; `searched` tells whether any search output came first.
    std::string go(const std::string& line, bool& searched) {
        const GoOutcome out = run_go(p, line);
        EXPECT_FALSE(out.bestmove.empty()) << line;
        searched = out.searched;
        return out.bestmove;
    }

    EngineProcess p;
};

class BooksE2E : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"book.bin", "small.bin"})
            if (!std::ifstream(shared_book(name))) GTEST_SKIP() << shared_book(name) << " is missing";
    }
};

TEST_F(BooksE2E, BookMoveIsPlayedAtOnceWithoutASearch) {
    Engine e;
    EXPECT_EQ(e.command("setoption name BookFile value " + shared_book("book.bin")),
              std::vector<std::string>{"info string Book loaded: " + shared_book("book.bin")});
    e.command("position startpos");

    bool searched = true;
    const auto start = Clock::now();
    EXPECT_EQ(e.go("go wtime 10000 btime 10000", searched), "bestmove e2e4");
    EXPECT_FALSE(searched);
    EXPECT_LT(Clock::now() - start, 1s);

    // A book move outside searchmoves is not a root move: the engine searches.
    EXPECT_TRUE(starts_with(e.go("go depth 4 searchmoves d2d4", searched), "bestmove d2d4"));
    EXPECT_TRUE(searched);
}

TEST_F(BooksE2E, InfiniteAndMateSearchesNeverTakeTheBookMove) {
    Engine e;
    e.command("setoption name BookFile value " + shared_book("book.bin"));
    e.command("position startpos");
    for (const char* go : {"go infinite", "go mate 3"}) {
        e.p.send(go);
        std::vector<std::string> seen;
        ASSERT_TRUE(e.p.read_until_prefix("info depth 5", 30s, &seen)) << go;
        for (const std::string& l : seen) EXPECT_FALSE(starts_with(l, "bestmove")) << go;
        e.p.send("stop");
        EXPECT_TRUE(e.p.read_until_prefix("bestmove ", 10s)) << go;
    }
}

TEST_F(BooksE2E, BookFileValues) {
    Engine e;
    const std::string book = shared_book("book.bin");
    e.command("setoption name BookFile value " + book);
    e.command("position startpos");
    bool searched = true;

    // The empty text changes nothing: the book stays loaded.
    EXPECT_TRUE(e.command("setoption name BookFile value").empty());
    EXPECT_EQ(e.go("go depth 6", searched), "bestmove e2e4");
    EXPECT_FALSE(searched);

    // "<empty>" switches the book off without a word.
    EXPECT_TRUE(e.command("setoption name BookFile value <empty>").empty());
    e.go("go depth 1", searched);
    EXPECT_TRUE(searched);

    const std::string missing = ::testing::TempDir() + "no such book.bin";
    EXPECT_EQ(
        e.command("setoption name BookFile value " + missing),
        std::vector<std::string>{"info string Could not open " + missing + ": No such file or directory"});
    e.go("go depth 1", searched);
    EXPECT_TRUE(searched);
}

TEST_F(BooksE2E, TheSecondBookAnswersWhenTheFirstHasNoMove) {
    Engine e;
    e.command("setoption name BookFile value " + shared_book("small.bin"));
    e.command("setoption name BookFile2 value " + shared_book("book.bin"));
    bool searched = true;

    // The first book is asked first.
    e.command("position startpos");
    EXPECT_EQ(e.go("go depth 6", searched), "bestmove h2h3");
    EXPECT_FALSE(searched);

    // A main line that the small book's random games never reached.
    e.command("position startpos moves e2e4 e7e5 g1f3 b8c6 f1b5 a7a6");
    const std::string best = e.go("go depth 6", searched);
    EXPECT_FALSE(searched);
    EXPECT_TRUE(starts_with(best, "bestmove ") && best != "bestmove (none)") << best;
}

} // namespace
