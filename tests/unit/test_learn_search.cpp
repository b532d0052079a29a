// The learning hooks of the search: the probe at a node, the root result after a search, the
// game line of "Self" mode and the decided-game rule.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_tables.h"
#include "experience_file.h"
#include "learn.h"
#include "misc.h"
#include "position.h"
#include "search.h"
#include "startup.h"
#include "temp_folder.h"
#include "thread.h"
#include "tt.h"
#include "uci_loop.h"
#include "ucioption.h"

using namespace Velkor;
using QuorvexTest::ExperienceRecord;

namespace {

// Its half-move clock is 2, far below the 90 at which the probe stops cutting, so the cases that
// use it fail to cut only for the reason they name.
const std::string OpenGame = "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3";

// One `go` on the pool, its output swallowed; returns when the main thread is idle again.
void run_go(const std::string& fen, int depth) {
    // The position, its state list and the limits are locals, so the function must not return
    // while the search may still use them.
    StateListHandle states(new StateList(1));
    Position pos;
    pos.set(fen, false, &states->back(), Threads.main());
    Search::LimitsType limits;
    limits.depth = depth;
    limits.startTime = now();

    // The search thread writes to the same std::cout, so the old buffer goes back only after the
    // main thread is idle. Leaving the redirect in place would make std::cout point at a destroyed
    // stream.
    std::ostringstream discarded;
    std::streambuf* old = std::cout.rdbuf(discarded.rdbuf());
    Threads.begin_search(pos, states, limits, UCI::search_settings(Options), false);
    Threads.wait_until_main_idle();
    std::cout.rdbuf(old);
}

Key key_of(const std::string& fen) { return QuorvexTest::Board(fen).pos.key(); }

class LearningHooks : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Startup::init_engine(); }

    // The folder comes first, because the experience file is looked up and written there. Mode,
    // pause flag, game line and useLearning are globals that outlive a test, so each test starts
    // by resetting them.
    void SetUp() override {
        Utility::myFolder = dir.path();
        LD.set_learning_mode("Off");
        LD.set_read_only(false);
        LD.set_paused(false);
        gameLine.clear();
        useLearning = false;
        Search::clear();
    }

    // Learning is switched off while the folder still names the temporary directory, and only then
    // is the path cleared.
    void TearDown() override {
        LD.set_learning_mode("Off");
        LD.set_paused(false);
        gameLine.clear();
        useLearning = false;
        Utility::myFolder.clear();
    }

    QuorvexTest::TempFolder dir{"quorvex_learn_search"};
};

struct ProbeCase {
    const char* name;
    bool pvNode;
    const char* fen;
    // Distance from the root handed to the search. It matters for mate scores: a stored VALUE_MATE
    // - 5 at ply 4 must come back as VALUE_MATE - 9, while the plain -40 at ply 3 stays -40.
    int ply;
    Depth storedDepth;
    Value storedScore;
    bool disabled; // useLearning set for this search
    bool cuts;
    Value expected;
};

TEST_F(LearningHooks, NodeInTheFileWithEnoughDepthReturnsItsStoredScore) {
    // Same board as the next one, but with the half-move clock at 95 instead of 0, so the clock
    // alone accounts for the different outcome.
    const char* late = "4k3/pp3ppp/8/8/8/8/PP3PPP/4K3 w - - 95 80";
    const char* early = "4k3/pp3ppp/8/8/8/8/PP3PPP/4K3 w - - 0 30";
    // A record cuts when its stored depth is at least this: 10 is enough, 9 is not. Beta plays no
    // part in the decision, as both 150 and 50 are returned unchanged against a beta of 100.
    const Depth depth = 10;
    const Value beta = 100;
    const ProbeCase cases[] = {
        {"non-PV, deep enough, above beta", false, OpenGame.c_str(), 1, 20, 150, false, true, 150},
        {"non-PV, deep enough, below beta", false, OpenGame.c_str(), 1, 20, 50, false, true, 50},
        {"non-PV, exactly deep enough", false, early, 3, depth, -40, false, true, -40},
        {"non-PV, a mate counts from the node", false, early, 4, 20, VALUE_MATE - 5, false, true,
         VALUE_MATE - 9},
        {"non-PV, too shallow", false, OpenGame.c_str(), 1, depth - 1, 150, false, false, 0},
        {"non-PV, no stored score", false, OpenGame.c_str(), 1, 20, VALUE_NONE, false, false, 0},
        {"non-PV, half-move clock at 90 or more", false, late, 1, 20, 150, false, false, 0},
        {"non-PV, probing disabled for this search", false, OpenGame.c_str(), 1, 20, 150, true, false, 0},
        {"PV node", true, OpenGame.c_str(), 1, 20, 150, false, false, 0},
    };

    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        StateInfo st;
        Position pos;
        pos.set(c.fen, false, &st, Threads.main());
        const std::string fen = pos.fen();
        const MoveBuffer<LEGAL> legal(pos);
        // The file holds one record, for the first legal move of this position. It has to be
        // written before the mode change below, which loads it.
        QuorvexTest::write_experience(dir.file("experience.bin"), {{pos.key(), c.storedDepth, c.storedScore,
                                                                    int(legal.begin()->move), 100}});
        // The previous case leaves Standard mode on, so going through Off makes the next call a
        // real change of mode that picks up the new file.
        LD.set_learning_mode("Off");
        LD.set_learning_mode("Standard");
        ASSERT_NE(LD.probe_move(pos.key(), legal.begin()->move), nullptr);
        // Several cases share a position. Emptying the search state keeps a table entry from an
        // earlier case from supplying the value or making the stored check below fail.
        Search::clear();
        useLearning = c.disabled;

        // A cut from the experience data happens before any move is made, so an unchanged node
        // count separates it from a searched result that happens to be equal.
        const std::uint64_t nodes = Threads.main()->nodes;
        const Value v = Search::search_at_ply(pos, c.ply, beta - 1, beta, depth, c.pvNode);
        bool stored = false;
        TT.probe(pos.key(), stored);

        if (c.cuts) {
            EXPECT_EQ(v, c.expected);
            EXPECT_EQ(Threads.main()->nodes, nodes) << "searched moves";
            EXPECT_FALSE(stored) << "wrote the table";
        } else
            EXPECT_GT(Threads.main()->nodes, nodes) << "did not search";
        EXPECT_EQ(pos.fen(), fen);
    }
}

// Depth 4 must leave no record and depth 5 must leave one. Two different positions are used so
// that neither check can be met by the other search.
TEST_F(LearningHooks, StandardModeRecordsRootResultsDeeperThanFour) {
    LD.set_learning_mode("Standard");
    const std::string shallow = "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3";
    const std::string deep = "rnbqkb1r/pppp1ppp/5n2/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3";

    run_go(shallow, 4);
    const LearningMove* first = nullptr;
    EXPECT_EQ(LD.probe(key_of(shallow), first), 0);

    run_go(deep, 5);
    const Search::RootMove& best = Threads.main()->rootMoves[0];
    // The assertion also guards the dereference of the returned pointer on the next line.
    ASSERT_EQ(LD.probe(key_of(deep), first), 1);
    EXPECT_EQ(*first, (LearningMove{5, best.score, best.pv[0], 100}));
    EXPECT_TRUE(gameLine.empty());
    EXPECT_FALSE(LD.is_paused());
    // The result lives in memory only: an undecided game does not write the file.
    EXPECT_FALSE(dir.has("experience.bin"));
}

struct SelfCase {
    const char* name;
    bool known;
    Value knownScore;
};

TEST_F(LearningHooks, SelfModeLinesUpRootResultsWithTheScoresAlreadyKnown) {
    const SelfCase cases[] = {
        {"unknown move: the search's score", false, 0},
        {"known move: the stored score", true, 77},
        {"known move without a score: the search's score", true, VALUE_NONE},
    };
    for (const SelfCase& c : cases) {
        SCOPED_TRACE(c.name);
        LD.set_learning_mode("Off");
        LD.set_learning_mode("Self");
        gameLine.clear();
        Search::clear();
        const Key key = key_of(OpenGame);
        // The best move is not known before the search, so every legal move gets a record. Depth 0
        // marks these records, which lets the last check tell them from a new depth 5 result.
        if (c.known)
            for (const ExtMove& m : MoveBuffer<LEGAL>(QuorvexTest::Board(OpenGame).pos))
                LD.add_new_learning(key, LearningMove{0, c.knownScore, m.move, 100});

        run_go(OpenGame, 5);
        const Search::RootMove& best = Threads.main()->rootMoves[0];
        ASSERT_EQ(gameLine.size(), 1u);
        EXPECT_EQ(gameLine[0].key, key);
        // The depth and move come from the search even when the score comes from the store;
        // VALUE_NONE counts as no score.
        const Value expected = c.known && c.knownScore != VALUE_NONE ? c.knownScore : best.score;
        EXPECT_EQ(gameLine[0].learningMove, (LearningMove{5, expected, best.pv[0], 100}));
        // Nothing reaches the store before the game is folded.
        const LearningMove* lm = LD.probe_move(key, best.pv[0]);
        EXPECT_TRUE(c.known ? lm && lm->depth == 0 : lm == nullptr);
    }
}

struct FoldCase {
    std::vector<Value> line;
    std::vector<Value> folded; // expected stored scores of all but the last record
};

// Folding starts at the end, and each result lies slightly nearer zero than the midpoint of a
// record's own score and the already folded next one. For {100, 50, 20}, 50 with 20 gives 33, then
// 100 with that 33 gives 64. Blending with the unfolded 50 would give a larger number.
TEST_F(LearningHooks, GameLineFoldsBackwardsFromItsEnd) {
    const FoldCase cases[] = {
        {{100, 50, 20}, {64, 33}},
        {{-100, -50, -20}, {-64, -33}},
        {{0, 400}, {197}},
        {{300}, {}},
        // Mate and tablebase scores are no pawns: they keep their value and are not blended into
        // the records before them, so a blend never makes up a mate distance or a huge score.
        {{31990, 31992, 31994}, {31990, 31992}},
        {{31990, 200, 100}, {31990, 147}},
        {{200, -31991}, {200}},
        {{100, 300, VALUE_TB_WIN_IN_MAX_PLY + 3, 50}, {197, 300, VALUE_TB_WIN_IN_MAX_PLY + 3}},
        {{-VALUE_TB_WIN_IN_MAX_PLY + 1, -VALUE_TB_WIN_IN_MAX_PLY + 1}, {-31347}},
    };
    for (const FoldCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.line));
        LD.set_learning_mode("Off");
        LD.set_learning_mode("Self");
        gameLine.clear();
        // Distinct keys and moves keep the records apart in the store, so each can be looked up on
        // its own.
        for (std::size_t i = 0; i < c.line.size(); ++i)
            gameLine.push_back({Key(0x1000 + i), LearningMove{8, c.line[i], Move(0x0C1C + int(i)), 100}});

        putGameLineIntoLearningTable();

        for (std::size_t i = 0; i < c.folded.size(); ++i) {
            const LearningMove* lm = LD.probe_move(Key(0x1000 + i), Move(0x0C1C + int(i)));
            ASSERT_NE(lm, nullptr) << i;
            EXPECT_EQ(lm->score, c.folded[i]) << i;
            EXPECT_EQ(lm->depth, 8);
        }
        // The last record only feeds the one before it and is never stored. A line of one record
        // therefore stores nothing, and it also stays in the game line instead of being cleared.
        const LearningMove* last = nullptr;
        EXPECT_EQ(LD.probe(Key(0x1000 + c.line.size() - 1), last), 0);
        EXPECT_EQ(gameLine.size(), c.line.size() < 2 ? c.line.size() : 0u);
    }
}

TEST_F(LearningHooks, DecidedGameIsSavedOnceAndThenRecordsNothing) {
    LD.set_learning_mode("Standard");
    const std::string winning = "7k/8/8/8/8/8/8/KQR5 w - - 0 1";
    run_go(winning, 5);
    // The rest depends on the score passing 1872 in absolute value, so the test stops here if the
    // search does not reach it.
    ASSERT_GT(std::abs(Threads.main()->rootMoves[0].score), 1872);
    EXPECT_TRUE(LD.is_paused());
    const auto saved = QuorvexTest::read_experience(dir.file("experience.bin"));
    // The deciding result itself must already be in the file, so recording comes before saving and
    // pausing.
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].key, key_of(winning));

    // Depth 5 is normally deep enough to be recorded, so the missing record shows the effect of
    // the pause. The file must also keep exactly its earlier contents.
    run_go(OpenGame, 5);
    const LearningMove* first = nullptr;
    EXPECT_EQ(LD.probe(key_of(OpenGame), first), 0);
    EXPECT_EQ(QuorvexTest::read_experience(dir.file("experience.bin")), saved);
}

TEST_F(LearningHooks, SearchWithoutAnIterationNeverDecidesTheGame) {
    LD.set_learning_mode("Standard");
    run_go(OpenGame, -1); // a depth limit below the first iteration
    // With no completed iteration there is no searched score to judge, so the game must neither be
    // paused nor saved.
    ASSERT_EQ(Threads.main()->completedDepth, 0);
    EXPECT_FALSE(LD.is_paused());
    EXPECT_FALSE(dir.has("experience.bin"));
}

} // namespace
