// The command loop as a GUI or a terminal user meets it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_process.h"
#include "test_data.h"

using namespace QuorvexTest;
using namespace std::chrono_literals;

namespace {

const std::string Banner =
    "Quorvex 20.1 by Mira Halvorsen, Tomasz Wendt and Velkor developers (see AUTHORS file)";

// The "Fen: " line of the "d" diagram, i.e. the position the engine holds now.
std::string current_fen(EngineProcess& e) {
    e.send("d");
    auto line = e.read_until_prefix("Fen: ");
    e.read_until_prefix("Checkers:"); // the rest of the diagram
    return line ? line->substr(5) : "<no Fen line>";
}

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

} // namespace

TEST(UciLoop, BannerIdentificationAndReadiness) {
    EngineProcess e;
    EXPECT_EQ(e.read_line().value_or(""), Banner);

    e.send("uci");
    std::vector<std::string> seen;
    ASSERT_TRUE(e.read_until([](const std::string& l) { return l == "uciok"; }, 10s, &seen));
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0], "id name Quorvex 20.1");
    EXPECT_EQ(seen[1], "id author Mira Halvorsen, Tomasz Wendt and Velkor developers (see AUTHORS file)");
    EXPECT_EQ(seen[2], "");
    EXPECT_TRUE(starts_with(seen[3], "option name "));

    e.send("isready");
    EXPECT_EQ(e.read_line().value_or(""), "readyok");

    e.send("quit");
    ASSERT_TRUE(e.wait_exit(10s));
    EXPECT_EQ(e.exit_code(), 0);
}

TEST(UciLoop, EndOfInputEndsLikeQuit) {
    EngineProcess e;
    e.read_line();
    e.close_input();
    ASSERT_TRUE(e.wait_exit(10s));
    EXPECT_EQ(e.exit_code(), 0);
}

TEST(UciLoop, CommandLineArgumentsRunOnceThenExit) {
    EngineProcess e({"isready"});
    auto lines = e.drain(10s);
    ASSERT_TRUE(e.wait_exit(10s));
    EXPECT_EQ(e.exit_code(), 0);
    ASSERT_EQ(lines.size(), 2u); // banner, then one reply
    EXPECT_EQ(lines[0], Banner);
    EXPECT_EQ(lines[1], "readyok");
}

TEST(UciLoop, UnknownCommandsCommentsAndBlankLines) {
    EngineProcess e;
    e.read_line();
    e.send("# a comment");
    e.send("");
    e.send("   ");
    e.send("foo bar");
    EXPECT_EQ(e.read_line().value_or(""), "Unknown command: foo bar");
    e.send("setoption name Nonexistent value 1");
    EXPECT_EQ(e.read_line().value_or(""), "No such option: Nonexistent");
    e.send("setoption name Live   Book    URL value http://127.0.0.1:1/x"); // spaced multi-word name
    e.send("isready\r");                                                    // a CR line ending is tolerated
    EXPECT_EQ(e.read_line().value_or(""), "readyok");
    e.send("ISREADY");
    EXPECT_EQ(e.read_line().value_or(""), "Unknown command: ISREADY");
    EXPECT_TRUE(e.sync());
}

TEST(UciLoop, PositionCommands) {
    EngineProcess e;
    e.read_line();

    struct Case {
        std::string command, fen;
    } cases[] = {
        {"position startpos", StartFen},
        {"position startpos moves e2e4 e7e5", "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2"},
        // An illegal move ends the list silently; moves before it stay.
        {"position startpos moves e2e4 e2e4 e7e5",
         "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1"},
        // Upper-case promotion letters mean the same as lower-case ones.
        {"position fen 8/4P3/8/8/8/8/k7/6K1 w - - 0 1 moves e7e8Q", "4Q3/8/8/8/8/8/k7/6K1 b - - 0 1"},
        // Standard castling is king to its target square; king-takes-rook is not a standard move.
        {"position fen r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1 moves e1g1 e8c8",
         "2kr3r/8/8/8/8/8/8/R4RK1 w - - 2 2"},
        {"position fen r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1 moves e1h1",
         "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1"},
        // A first word other than startpos or fen changes nothing.
        {"position banana", "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1"},
    };
    for (const auto& c : cases) {
        e.send(c.command);
        EXPECT_EQ(current_fen(e), c.fen) << c.command;
    }

    // In Chess960 mode castling is written king takes own rook.
    e.send("setoption name UCI_Chess960 value true");
    e.send("position fen r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1 moves e1h1");
    EXPECT_EQ(current_fen(e), "r3k2r/8/8/8/8/8/8/R4RK1 b ha - 1 1");
}

TEST(UciLoop, MalformedFenKeepsThePreviousPosition) {
    EngineProcess e;
    e.read_line();
    const std::string before = "4k3/8/8/8/8/8/8/4K2R w K - 0 1";
    e.send("position fen " + before);
    ASSERT_EQ(current_fen(e), before);

    const std::vector<std::string> bad = {
        "position fen",
        "position fen 8/8/8/8/8/8/8/8 w - - 0 1",                                // no kings
        "position fen rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR",              // fields missing
        "position fen rnbqkbnr/pppppppp/9/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", // rank too long
        "position fen rnbqkbnr/pppppppp/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",   // seven ranks
        "position fen rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNX w KQkq - 0 1", // unknown letter
        "position fen 4k3/8/8/8/8/8/8/4K1Kr w - - 0 1",                          // two white kings
        "position fen 4k2P/8/8/8/8/8/8/4K3 w - - 0 1",                           // pawn on the last rank
        "position fen 4k3/4R3/8/8/8/8/8/4K3 w - - 0 1",                          // side not to move in check
        "position fen " + std::string(100000, 'p') + " w - - 0 1",               // a 100 KB line
    };
    for (const auto& cmd : bad) {
        e.send(cmd);
        auto reply = e.read_line(10s);
        ASSERT_TRUE(reply) << cmd.substr(0, 80);
        EXPECT_TRUE(starts_with(*reply, "info string ")) << *reply;
        EXPECT_EQ(current_fen(e), before) << cmd.substr(0, 80);
    }
    EXPECT_TRUE(e.sync());
}
