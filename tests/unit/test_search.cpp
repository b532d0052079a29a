#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "attack_tables.h"
#include "endgame.h"
#include "evaluate.h"
#include "misc.h"
#include "move_generation.h"
#include "position.h"
#include "search.h"
#include "startup.h"
#include "thread.h"
#include "tt.h"
#include "uci_loop.h"
#include "ucioption.h"

using namespace Velkor;

namespace {

struct SearchResult {
    Move best;
    Value score;
    std::uint64_t nodes;
    Depth completedDepth;
    std::vector<Move> pv;
    std::string output;            // everything the engine printed
    std::vector<Value> rootScores; // of every root move, in the final order
};

// Runs one `go` on the pool with standard output captured, and waits until it has finished.
SearchResult run_go(const std::string& fen, Search::LimitsType limits) {
    StateListHandle states(new StateList(1));
    Position pos;
    pos.set(fen, false, &states->back(), Threads.main());

    std::ostringstream captured;
    std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
    limits.startTime = now();
    Threads.begin_search(pos, states, limits, UCI::search_settings(Options), false);
    Threads.wait_until_main_idle();
    std::cout.rdbuf(old);

    const Search::RootMoves& rms = Threads.main()->rootMoves;
    std::vector<Value> rootScores;
    for (const Search::RootMove& rm : rms) rootScores.push_back(rm.score);
    return {
        rms[0].pv[0],   rms[0].score, Threads.main()->nodes.load(), Threads.main()->completedDepth, rms[0].pv,
        captured.str(), rootScores};
}

SearchResult search_depth(const std::string& fen, int depth) {
    Search::LimitsType limits;
    limits.depth = depth;
    return run_go(fen, limits);
}

// Whether moves form a legal sequence from fen; when endsInMate, the last position is checkmate.
bool legal_line(const std::string& fen, const std::vector<Move>& moves, bool endsInMate = false) {
    StateListHandle states(new StateList(1));
    Position pos;
    pos.set(fen, false, &states->back(), Threads.main());
    for (Move m : moves) {
        if (!MoveBuffer<LEGAL>(pos).contains(m)) return false;
        states->emplace_back();
        pos.do_move(m, states->back());
    }
    return !endsInMate || (pos.checkers() && MoveBuffer<LEGAL>(pos).size() == 0);
}

std::string flipped(const std::string& fen) {
    StateInfo st;
    Position pos;
    pos.set(fen, false, &st, nullptr);
    pos.flip();
    return pos.fen();
}

// Every "score" an info line reports, in internal units (mate scores mapped back to plies).
std::vector<Value> reported_scores(const std::string& output) {
    std::vector<Value> scores;
    const std::regex re("score (cp|mate) (-?[0-9]+)");
    for (std::sregex_iterator it(output.begin(), output.end(), re), end; it != end; ++it) {
        const int n = std::stoi((*it)[2]);
        if ((*it)[1] == "cp")
            scores.push_back(n * 208 / 100);
        else
            scores.push_back(n > 0 ? mate_in(2 * n - 1) : mated_in(-2 * n));
    }
    return scores;
}

class SearchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Startup::init_engine(); }

    void SetUp() override {
        for (const char* name : {"Kiruv", "Solvendra", "Murelast"}) Options[name] = std::string("false");
        Options["Opening variety"] = std::string("0");
        Options["MultiPV"] = std::string("1");
        Options["Hash"] = std::string("16");
        Threads.set(1);
        Threads.set_full_depth_threads(0);
        Search::clear();
    }

    void TearDown() override { Threads.set(0); }
};

TEST_F(SearchTest, FindsShortestMateForBothColours) {
    struct Case {
        const char* fen;
        int mateIn; // moves
        int depth;
    };
    const Case cases[] = {
        {"6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1", 1, 4},
        {"r1bqkb1r/pppp1ppp/2n2n2/4p2Q/2B1P3/8/PPPP1PPP/RNB1K1NR w KQkq - 4 4", 1, 6},
        {"7k/8/8/8/8/8/8/RR5K w - - 0 1", 2, 6},
        {"2k5/8/1K6/8/8/8/8/7R w - - 0 1", 2, 8},
        {"8/8/8/7k/8/8/8/RR5K w - - 0 1", 3, 12},
        {"8/8/8/8/8/k7/8/KQ6 w - - 0 1", 4, 30},
    };

    for (const Case& c : cases)
        for (const std::string& fen : {std::string(c.fen), flipped(c.fen)}) {
            Search::clear();
            const SearchResult r = search_depth(fen, c.depth);
            EXPECT_EQ(r.score, mate_in(2 * c.mateIn - 1)) << fen;
            EXPECT_EQ(int(r.pv.size()), 2 * c.mateIn - 1) << fen;
            EXPECT_TRUE(legal_line(fen, r.pv, true)) << fen;
        }
}

TEST_F(SearchTest, RandomPositionsGiveLegalMovesAndLines) {
    PRNG rng(20260101);
    int searched = 0;
    for (int game = 0; game < 3000; ++game) {
        // A random legal game of up to 80 plies gives the position.
        StateListHandle states(new StateList(1));
        Position pos;
        pos.set(StartFEN, false, &states->back(), nullptr);
        const int plies = int(rng.rand<unsigned>() % 80);
        for (int i = 0; i < plies; ++i) {
            MoveBuffer<LEGAL> moves(pos);
            if (!moves.size() || pos.rule50_count() > 90) break;
            states->emplace_back();
            pos.do_move(*(moves.begin() + rng.rand<unsigned>() % moves.size()), states->back());
        }
        const std::string fen = pos.fen();
        if (!MoveBuffer<LEGAL>(pos).size()) continue;

        const SearchResult r = search_depth(fen, 1 + game % 6);
        ASSERT_TRUE(legal_line(fen, r.pv)) << fen;
        EXPECT_LE(std::abs(r.score), VALUE_MATE) << fen;
        std::string bestLine = "bestmove ";
        bestLine += UCI::move(r.best, false);
        EXPECT_NE(r.output.find(bestLine), std::string::npos) << fen;
        ++searched;
    }
    EXPECT_GT(searched, 2500);
}

TEST_F(SearchTest, OneThreadIsDeterministic) {
    const std::string fens[] = {
        StartFEN,
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 10",
        "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
    };
    for (const std::string& fen : fens) {
        Search::clear();
        const SearchResult a = search_depth(fen, 10);
        Search::clear();
        const SearchResult b = search_depth(fen, 10);
        EXPECT_EQ(a.best, b.best) << fen;
        EXPECT_EQ(a.score, b.score) << fen;
        EXPECT_EQ(a.nodes, b.nodes) << fen;
        EXPECT_EQ(a.completedDepth, 10) << fen;
    }
}

TEST_F(SearchTest, NodesAtTheLastPlyReturnTheStaticEvaluation) {
    const std::string fen = "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 10";
    StateInfo st;
    Position pos;
    pos.set(fen, false, &st, Threads.main());

    // A node at the last ply answers with the static evaluation without searching.
    EXPECT_EQ(Search::search_at_ply(pos, MAX_PLY, -VALUE_INFINITE, VALUE_INFINITE, 5), Eval::evaluate(pos));

    // Searching across the last plies in a position full of checks stays within the stack.
    const std::string checks = "6k1/5q2/8/8/8/8/5Q2/6K1 w - - 0 1";
    pos.set(checks, false, &st, Threads.main());
    for (int ply : {MAX_PLY - 1, MAX_PLY - 5, MAX_PLY - 12, MAX_PLY - 30}) {
        const Value v = Search::search_at_ply(pos, ply, -VALUE_INFINITE, VALUE_INFINITE, 40);
        EXPECT_LE(std::abs(v), VALUE_MATE) << ply;
        EXPECT_EQ(pos.fen(), checks);
    }
}

TEST_F(SearchTest, LongEndgameSearchesStayInRange) {
    struct Case {
        const char* fen;
        int depth;
        int variety;
    };
    const Case cases[] = {
        {"8/8/4k3/8/8/3K4/8/8 w - - 0 1", 245, 0},
        {"8/8/4k3/8/4P3/3K4/8/8 w - - 0 1", 60, 0},
        {"8/8/4k3/8/4P3/3K4/8/8 w - - 0 1", 60, 40},
        // Queens trading checks: long forced lines, many check extensions.
        {"6k1/5q2/8/8/8/8/5Q2/6K1 w - - 0 1", 60, 0},
    };
    for (const Case& c : cases) {
        Options["Opening variety"] = std::to_string(c.variety);
        Search::clear();
        Search::LimitsType limits;
        limits.depth = c.depth;
        limits.nodes = 1000000;
        const SearchResult r = run_go(c.fen, limits);
        EXPECT_TRUE(legal_line(c.fen, r.pv)) << c.fen;
        for (Value v : reported_scores(r.output)) EXPECT_LE(std::abs(v), VALUE_MATE) << c.fen;
        EXPECT_NE(r.output.find("bestmove"), std::string::npos) << c.fen;
    }
}

TEST_F(SearchTest, OpeningVarietyLeavesMateScoresAlone) {
    // Full-pawn positions with forced mates: the random bonus must not turn a mate into
    // something beyond the mate range.
    const std::string fens[] = {
        "r1bqkb1r/pppp1ppp/2n2n2/4p2Q/2B1P3/8/PPPP1PPP/RNB1K1NR w KQkq - 4 4",
        "rnbqkbnr/ppppp2p/5p2/6p1/4P3/2N5/PPPP1PPP/R1BQKBNR w KQkq - 0 3",
    };
    Options["Opening variety"] = std::string("40");
    for (const std::string& fen : fens) {
        Search::clear();
        const SearchResult r = search_depth(fen, 8);
        EXPECT_EQ(r.score, mate_in(1)) << fen;
        for (Value v : reported_scores(r.output)) EXPECT_LE(std::abs(v), VALUE_MATE) << fen;
    }

    // Most White moves allow 3...Qh4 mate, a quiet check found by the quiescence search below
    // each root move: those moves must score a plain mate, not a mate pushed out of range.
    Options["MultiPV"] = std::string("40");
    const std::string foolsMate = "rnbqkbnr/pppp1ppp/8/4p3/6P1/5P2/PPPPP2P/RNBQKBNR w KQkq - 0 3";
    for (int depth = 1; depth <= 3; ++depth) {
        Search::clear();
        const SearchResult r = search_depth(foolsMate, depth);
        int mated = 0;
        for (Value v : r.rootScores) {
            EXPECT_TRUE(v == -VALUE_INFINITE || std::abs(v) <= VALUE_MATE) << v;
            mated += v == mated_in(2);
        }
        EXPECT_GT(mated, 5) << depth;
    }
    Options["MultiPV"] = std::string("1");

    // In a quiet full-pawn position the bonus does change the result of some search.
    std::vector<Value> scores;
    for (int i = 0; i < 4; ++i) {
        Search::clear();
        scores.push_back(search_depth(StartFEN, 6).score);
    }
    EXPECT_NE(std::count(scores.begin(), scores.end(), scores[0]), 4);
}

TEST_F(SearchTest, PersonalitySwitchesAndFullDepthChangeTheTree) {
    // The b2 bishop would reach Black's king zone but for the d4 knight: the evaluation scores
    // that unless the root is seeded as balanced (style 2), so the seed changes the whole tree.
    const std::string fen = "r4rk1/pp3ppp/8/8/3n4/3B4/PB3PPP/R4RK1 w - - 0 1";
    auto nodes_with = [&](std::vector<const char*> on) {
        for (const char* name : {"Kiruv", "Solvendra", "Murelast"}) Options[name] = std::string("false");
        for (const char* name : on) Options[name] = std::string("true");
        Search::clear();
        return search_depth(fen, 9).nodes;
    };

    // Kiruv and Murelast alone seed styles the evaluation treats like no seed at all; they
    // show when they turn a balanced seed into an attacking or defensive one.
    const std::uint64_t none = nodes_with({});
    const std::uint64_t solvendra = nodes_with({"Solvendra"});
    EXPECT_NE(solvendra, none);
    EXPECT_EQ(nodes_with({"Kiruv"}), none);
    EXPECT_EQ(nodes_with({"Murelast"}), none);
    EXPECT_NE(nodes_with({"Solvendra", "Kiruv"}), solvendra);
    EXPECT_NE(nodes_with({"Solvendra", "Murelast"}), solvendra);
    nodes_with({});

    // A full-depth thread prunes and reduces nothing, so its tree is much larger.
    Threads.set_full_depth_threads(1);
    Search::clear();
    const std::uint64_t full = search_depth(fen, 5).nodes;
    Threads.set_full_depth_threads(0);
    Search::clear();
    EXPECT_GT(full, 3 * search_depth(fen, 5).nodes);
}

TEST_F(SearchTest, KeyAfterAMoveIsTheChildKeyForPrefetching) {
    // Castling rights lost by king, rook and rook-capture moves, a fifty-move counter past the
    // key adjustment, and an en-passant square that every move clears.
    const char* fens[] = {
        "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 37 40",
        "r3k2r/p6p/1n4N1/8/8/8/P6P/R3K2R b KQkq - 20 30",
        "rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3",
        "1r5k/P7/8/8/8/8/6p1/K4R2 b - - 13 60",
    };
    int exact = 0;
    for (const char* fen : fens) {
        SCOPED_TRACE(fen);
        StateInfo si;
        Position pos;
        pos.set(fen, false, &si, nullptr);
        for (const ExtMove& em : MoveBuffer<LEGAL>(pos)) {
            const Move m = em;
            const Key expected = pos.key_after(m);
            StateInfo st;
            pos.do_move(m, st);
            // Castling, en passant, promotions and capturable double pushes are approximated.
            if (type_of(m) == NORMAL && pos.ep_square() == SQ_NONE) {
                EXPECT_EQ(expected, pos.key()) << UCI::move(m, false);
                ++exact;
            }
            pos.undo_move(m);
        }
    }
    EXPECT_GT(exact, 80);
}

// The king-danger term of the late-move reduction asks the position after the move: here the
// mover's own king is safe, but the bishop move leaves the opponent's king without an escape
// square, so the move is reduced one ply less once the root depth passes 10.
TEST_F(SearchTest, ReductionAsksTheChildPositionForKingDanger) {
    StateInfo rootState, childState;
    Position pos;
    pos.set("7k/6pp/8/8/8/8/5PPP/5BK1 w - - 0 1", false, &rootState, Threads.main());
    std::string text = "f1c4";
    const Move m = UCI::to_move(pos, text);
    ASSERT_NE(m, MOVE_NONE);
    ASSERT_FALSE(pos.king_danger());

    Search::Stack stack[4] = {};
    Search::Stack* ss = stack + 1;
    ss->staticEval = 200; // outside the narrow band, where the term applies
    const Search::ReductionInput in{.pvNode = false,
                                    .rootNode = false,
                                    .cutNode = false,
                                    .improving = true,
                                    .captureOrPromotion = false,
                                    .ttCapture = false,
                                    .singularQuiet = false,
                                    .expectFailLow = false,
                                    .depth = 10,
                                    .newDepth = 9,
                                    .moveCount = 10,
                                    .bestMoveCount = 0,
                                    .closeResultCount = 0,
                                    .style = STYLE_SOLVENDRA,
                                    .window = 1,
                                    .move = m,
                                    .movedPiece = pos.moved_piece(m),
                                    .cont1 = 0,
                                    .cont2 = 0,
                                    .cont4 = 0};

    pos.do_move(m, childState);
    ASSERT_TRUE(pos.king_danger());
    Thread* th = Threads.main();
    th->rootDepth = 10;
    const Depth shallowRoot = Search::reduced_depth(pos, ss, in);
    th->rootDepth = 11;
    const Depth deepRoot = Search::reduced_depth(pos, ss, in);
    pos.undo_move(m);

    EXPECT_EQ(shallowRoot, 6);
    EXPECT_EQ(deepRoot, shallowRoot + 1);
}

TEST_F(SearchTest, RootWithoutMovesAndPerft) {
    // Checkmated and stalemated roots report a depth-0 score and "(none)".
    const SearchResult mated = search_depth("7k/6Q1/6K1/8/8/8/8/8 b - - 0 1", 5);
    EXPECT_NE(mated.output.find("info depth 0 score mate 0\n"), std::string::npos);
    EXPECT_NE(mated.output.find("bestmove (none)\n"), std::string::npos);

    const SearchResult stalemate = search_depth("7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", 5);
    EXPECT_NE(stalemate.output.find("info depth 0 score cp 0\n"), std::string::npos);
    EXPECT_NE(stalemate.output.find("bestmove (none)\n"), std::string::npos);

    Search::LimitsType limits;
    limits.perft = 3;
    const SearchResult p = run_go(StartFEN, limits);
    EXPECT_EQ(p.nodes, 8902u);
    EXPECT_NE(p.output.find("\nNodes searched: 8902\n\n"), std::string::npos);
    EXPECT_EQ(p.output.find("bestmove"), std::string::npos);
}

TEST_F(SearchTest, MultiPVPrintsOneLinePerAvailableMove) {
    Options["MultiPV"] = std::string("3");
    // White has two legal moves: Ka1-a2 and e2-e3.
    const SearchResult r = search_depth("1r5k/8/8/8/4p3/8/4P3/K7 w - - 0 1", 6);
    EXPECT_NE(r.output.find("multipv 2"), std::string::npos);
    EXPECT_EQ(r.output.find("multipv 3"), std::string::npos);
}

TEST_F(SearchTest, SeveralThreadsVoteForALegalMove) {
    Threads.set(4);
    const std::string fens[] = {
        StartFEN,
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 10",
        "6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1",
    };
    for (const std::string& fen : fens) {
        Search::clear();
        Search::LimitsType limits;
        limits.nodes = 200000;
        const SearchResult r = run_go(fen, limits);
        for (Thread* th : Threads) EXPECT_TRUE(legal_line(fen, th->rootMoves[0].pv)) << fen;

        // The reported move is the voted thread's, which with a mate on the board is the mate.
        const Search::RootMove& best = Threads.get_best_thread()->rootMoves[0];
        std::string bestLine = "bestmove ";
        bestLine += UCI::move(best.pv[0], false);
        EXPECT_NE(r.output.find(bestLine), std::string::npos) << fen;
    }
    EXPECT_EQ(Threads.get_best_thread()->rootMoves[0].score, mate_in(1));
}

} // namespace
