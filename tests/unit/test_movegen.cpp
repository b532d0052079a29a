/*
 * Checks move generation by cross-comparison: perft totals against a suite of known counts,
 * hand-made positions for rare rules, and property tests over positions reached by random play.
 * The property tests share one path: random games yield FEN strings, each string is rebuilt into a
 * fresh position, and move lists or predictions about it are compared. Moves are compared as
 * integer codes in sets, so one generator's output can be tested against another's by equality or
 * membership.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "attack_tables.h"
#include "engine_tables.h"
#include "move_generation.h"
#include "position.h"
#include "startup.h"
#include "test_data.h"

using namespace Velkor;
using QuorvexTest::perft_suite;
using QuorvexTest::PerftLine;

namespace {

const std::string Kiwipete = "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 10";

// The set drops generation order and repeated entries, so comparisons built on it are about
// membership only; order is tested separately through vectors of move text.
std::set<int> as_set(const ExtMove* begin, const ExtMove* end) {
    std::set<int> moves;
    for (const ExtMove* m = begin; m != end; ++m) moves.insert(m->move);
    return moves;
}

template<GenType T>
std::set<int> generated(const Position& pos) {
    ExtMove list[MAX_MOVES];
    return as_set(list, generate<T>(pos, list));
}

// Raw from-to text: castling is written as the king taking its own rook.
std::string text(Move m) { return move_text(m, true); }

// Positions reached by random play from every suite position, for the property tests.
std::vector<std::string> sample_positions(int gamesPerStart, int plies) {
    std::vector<std::string> fens;
    // The fixed seed makes each run visit the same positions, so a failing FEN can be reproduced.
    PRNG rng(2024);
    for (const PerftLine& line : perft_suite())
        for (int game = 0; game < gamesPerStart; ++game) {
            // Slot 0 serves the start position and slots 1 to plies one move each. The vector gets
            // its full size up front because the position is handed addresses of its elements,
            // which growth would move.
            std::vector<StateInfo> states(plies + 1);
            Position pos;
            pos.set(line.fen, line.chess960, &states[0], nullptr);
            for (int ply = 1; ply <= plies; ++ply) {
                MoveBuffer<LEGAL> moves(pos);
                // Mate or stalemate ends the game early, and leaving here also keeps the modulo
                // below from dividing by zero.
                if (moves.size() == 0) break;
                pos.do_move(moves.begin()[rng.rand<unsigned>() % moves.size()], states[ply]);
                // Recorded after the move, so a start position is not added for its own sake. The
                // suffix carries the Chess960 flag through a plain string until Sample strips it.
                fens.push_back(pos.fen() + (line.chess960 ? " 960" : ""));
            }
        }
    return fens;
}

// Rebuilds a position from a tagged FEN and keeps the StateInfo beside the Position that was given
// its address, so both live equally long.
struct Sample {
    StateInfo si;
    Position pos;
    explicit Sample(const std::string& tagged) {
        // The length test comes first because size() - 4 is unsigned and would wrap round for a
        // shorter string.
        const bool c960 = tagged.size() > 4 && tagged.compare(tagged.size() - 4, 4, " 960") == 0;
        pos.set(c960 ? tagged.substr(0, tagged.size() - 4) : tagged, c960, &si, nullptr);
    }
};

TEST(Perft, SuiteCounts) {
    const std::vector<PerftLine> suite = perft_suite();
    QUORVEX_NEED_SHARED_DATA(!suite.empty(), "test-data/perft.epd");

    // Every count of the file runs in a few seconds with optimisation; unoptimised builds keep
    // to the smaller counts unless QUORVEX_FULL_PERFT=1.
#ifdef NDEBUG
    const bool full = true;
#else
    const char* env = std::getenv("QUORVEX_FULL_PERFT");
    const bool full = env && std::string(env) == "1";
#endif
    constexpr std::uint64_t QuickLimit = 2'000'000;

    int positions = 0, checks = 0, chess960 = 0;
    for (const PerftLine& line : suite) {
        StateInfo si;
        Position pos;
        pos.set(line.fen, line.chess960, &si, nullptr);
        ++positions;
        chess960 += line.chess960;
        for (std::size_t d = 0; d < line.counts.size(); ++d) {
            // Stops at the first count over the limit, so deeper entries of the same position are
            // left out too.
            if (!full && line.counts[d] > QuickLimit) break;
            // Counts are stored from depth 1, so index 0 is compared with perft of depth 1.
            EXPECT_EQ(perft<false>(pos, Depth(d + 1)), line.counts[d]) << line.fen << " depth " << d + 1;
            ++checks;
        }
        // Perft makes and takes back moves on this same object, so its FEN must still match a
        // freshly set position.
        EXPECT_EQ(pos.fen(), Position().set(line.fen, line.chess960, &si, nullptr).fen());
    }
    // Fixed totals catch a data file that was cut short or only partly parsed, which the loop
    // alone would accept.
    EXPECT_EQ(positions, 43);
    EXPECT_EQ(chess960, 6);
    if (full) {
        EXPECT_EQ(checks, 224);
    }
    EXPECT_GT(checks, 150);
}

TEST(Perft, RootOrderAndOutput) {
    StateInfo si;
    Position pos;
    pos.set(StartFEN, false, &si, nullptr);

    testing::internal::CaptureStdout();
    EXPECT_EQ(perft<true>(pos, 1), 20u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.substr(0, 8), "a2a3: 1\n");
    EXPECT_EQ(out.substr(out.size() - 8), "g1h3: 1\n");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 20);

    // Generation order: pawn pushes by destination, double pushes, then knights by origin.
    std::vector<std::string> order;
    // The temporary buffer lives until the loop ends, because the range-for binds it directly.
    for (const ExtMove& m : MoveBuffer<LEGAL>(pos)) order.push_back(text(m));
    const std::vector<std::string> expected = {"a2a3", "b2b3", "c2c3", "d2d3", "e2e3", "f2f3", "g2g3",
                                               "h2h3", "a2a4", "b2b4", "c2c4", "d2d4", "e2e4", "f2f4",
                                               "g2g4", "h2h4", "b1a3", "b1c3", "g1f3", "g1h3"};
    EXPECT_EQ(order, expected);

    testing::internal::CaptureStdout();
    // Of the 8902 nodes at depth 3, 600 lie below e2e4; the printed line is the subtotal for that
    // root move.
    EXPECT_EQ(perft<true>(pos, 3), 8902u);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("e2e4: 600\n"), std::string::npos);

    Position kiwi;
    kiwi.set(Kiwipete, false, &si, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(perft<true>(kiwi, 1), 48u);
    const std::string kiwiOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(kiwiOut.find("e1g1: 1\n"), std::string::npos);
    EXPECT_NE(kiwiOut.find("e1c1: 1\n"), std::string::npos);

    // The same castling move is printed differently with the Chess960 flag set: e1h1, king to rook
    // square, instead of e1g1.
    kiwi.set(Kiwipete, true, &si, nullptr);
    testing::internal::CaptureStdout();
    perft<true>(kiwi, 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("e1h1: 1\n"), std::string::npos);
}

TEST(MoveGen, SpecialCases) {
    StateInfo si;
    Position pos;

    // Double check: king moves only.
    pos.set("4k3/8/8/8/8/5n2/8/4K2r w - - 0 1", false, &si, nullptr);
    // The knight on f3 and the rook on h1 both attack e1, and no single capture or block answers
    // both.
    ASSERT_TRUE(more_than_one(pos.checkers()));
    for (const ExtMove& m : MoveBuffer<EVASIONS>(pos)) EXPECT_EQ(from_sq(m), SQ_E1);

    // A capturing promotion: the queen in CAPTURES, the under-promotions in QUIETS.
    pos.set("1n2k3/P7/8/8/8/8/8/4K3 w - - 0 1", false, &si, nullptr);
    std::vector<std::string> captures, quiets;
    for (const ExtMove& m : MoveBuffer<CAPTURES>(pos)) captures.push_back(text(m));
    for (const ExtMove& m : MoveBuffer<QUIETS>(pos))
        if (type_of(m) == PROMOTION) quiets.push_back(text(m));
    // The plain push a7a8q is listed here too: a queen promotion counts as a capture for
    // generation even when nothing is taken.
    EXPECT_EQ(captures, (std::vector<std::string>{"a7b8q", "a7a8q"}));
    EXPECT_EQ(quiets, (std::vector<std::string>{"a7b8r", "a7b8b", "a7b8n", "a7a8r", "a7a8b", "a7a8n"}));

    // En passant that would uncover a rook along the rank is removed from the legal list.
    pos.set("8/8/8/KPp4r/8/8/8/7k w - c6 0 1", false, &si, nullptr);
    // Taking removes both b5 and c5 from the rank, opening the line from h5 to the king on a5. The
    // move is still pseudo-legal, so only the legal list drops it.
    EXPECT_TRUE(MoveBuffer<NON_EVASIONS>(pos).contains(make<EN_PASSANT>(SQ_B5, SQ_C6)));
    EXPECT_FALSE(MoveBuffer<LEGAL>(pos).contains(make<EN_PASSANT>(SQ_B5, SQ_C6)));

    // A discovered check by the double push cannot be answered by taking en passant.
    pos.set("8/8/8/8/1k1Pp3/8/8/3KB3 b - d3 0 1", false, &si, nullptr);
    // Confirmed first, since without an en passant square the move's absence below would prove
    // nothing.
    ASSERT_EQ(pos.ep_square(), SQ_D3);
    ASSERT_TRUE(pos.checkers());
    // The check runs from e1 to b4 through d2 and c3, so a pawn landing on d3 neither blocks it
    // nor removes the bishop.
    EXPECT_FALSE(MoveBuffer<EVASIONS>(pos).contains(make<EN_PASSANT>(SQ_E4, SQ_D3)));
    // When the double-pushed pawn itself gives check, taking it en passant is an evasion.
    pos.set("8/8/8/4k3/3Pp3/8/8/3K4 b - d3 0 1", false, &si, nullptr);
    ASSERT_TRUE(pos.checkers());
    // The capture lands on d3 while the checker stands on d4, so a test of the destination square
    // alone would miss this evasion.
    EXPECT_TRUE(MoveBuffer<LEGAL>(pos).contains(make<EN_PASSANT>(SQ_E4, SQ_D3)));

    // No legal move: mate and stalemate.
    for (const char* fen : {"7k/5Q2/6K1/8/8/8/8/8 b - - 0 1",
                            "rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3"}) {
        pos.set(fen, false, &si, nullptr);
        EXPECT_EQ(MoveBuffer<LEGAL>(pos).size(), 0u) << fen;
        EXPECT_EQ(perft<true>(pos, 3), 0u) << fen;
    }
}

// Ties the generators together: CAPTURES and QUIETS must be disjoint and together equal
// NON_EVASIONS, QUIET_CHECKS must lie within QUIETS, and the pseudo-legal list filtered by legal()
// must equal LEGAL.
TEST(MoveGen, GenerationTypesAgree) {
    const std::vector<std::string> fens = sample_positions(4, 30);
    QUORVEX_NEED_SHARED_DATA(!fens.empty(), "test-data/perft.epd");
    // With 43 starts, 4 games each and 30 plies, at most 5160 positions arise; games that end
    // early lower that.
    ASSERT_GT(fens.size(), 1000u);
    int inCheck = 0;

    for (const std::string& fen : fens) {
        Sample s(fen);
        const Position& pos = s.pos;
        const std::set<int> legal = generated<LEGAL>(pos);

        std::set<int> pseudo;
        if (pos.checkers()) {
            ++inCheck;
            pseudo = generated<EVASIONS>(pos);
            for (int m : legal) ASSERT_TRUE(pseudo.count(m)) << fen << " " << text(Move(m));
        } else {
            pseudo = generated<NON_EVASIONS>(pos);
            std::set<int> split = generated<CAPTURES>(pos);
            const std::set<int> quiets = generated<QUIETS>(pos);
            for (int m : quiets)
                ASSERT_TRUE(split.insert(m).second)
                    << "in both CAPTURES and QUIETS: " << fen << " " << text(Move(m));
            ASSERT_EQ(split, pseudo) << fen;

            for (int m : generated<QUIET_CHECKS>(pos)) {
                ASSERT_TRUE(quiets.count(m)) << fen << " " << text(Move(m));
                ASSERT_EQ(type_of(Move(m)), NORMAL);
                // Quiet checks are pseudo-legal, so an illegal one is exempt from having to give
                // check.
                ASSERT_TRUE(!pos.legal(Move(m)) || pos.gives_check(Move(m))) << fen << " " << text(Move(m));
            }
            // Every checking quiet move of a knight, bishop or rook is among the quiet checks.
            const std::set<int> checks = generated<QUIET_CHECKS>(pos);
            for (int m : quiets) {
                const PieceType pt = type_of(pos.moved_piece(Move(m)));
                if ((pt == KNIGHT || pt == BISHOP || pt == ROOK) && pos.gives_check(Move(m))) {
                    ASSERT_TRUE(checks.count(m)) << fen << " " << text(Move(m));
                }
            }
        }

        std::set<int> filtered;
        for (int m : pseudo)
            if (pos.legal(Move(m))) filtered.insert(m);
        ASSERT_EQ(filtered, legal) << fen;
    }
    EXPECT_GT(inCheck, 50);
}

// In check, pseudo_legal also refuses king steps onto attacked squares, which EVASIONS still lists.
TEST(MoveGen, PseudoLegalMatchesGenerationForEveryCode) {
    const std::vector<std::string> fens = sample_positions(1, 24);
    QUORVEX_NEED_SHARED_DATA(!fens.empty(), "test-data/perft.epd");
    int inCheck = 0;
    // Takes one position in eight, because each costs 65536 calls.
    for (std::size_t i = 0; i < fens.size(); i += 8) {
        Sample s(fens[i]);
        const Position& pos = s.pos;
        inCheck += bool(pos.checkers());
        const std::set<int> pseudo = pos.checkers() ? generated<EVASIONS>(pos) : generated<NON_EVASIONS>(pos);
        for (int code = 0; code < 65536; ++code) {
            const Move m = Move(code);
            // The exception covers just normal king moves made in check. Other illegal moves in
            // the generated list, such as those of a pinned piece, must still be accepted as
            // pseudo-legal.
            const bool expected = pseudo.count(code) == 1 &&
                                  !(pos.checkers() && type_of(m) == NORMAL &&
                                    from_sq(m) == pos.square<KING>(pos.side_to_move()) && !pos.legal(m));
            ASSERT_EQ(pos.pseudo_legal(m), expected) << fens[i] << " " << text(m);
        }
    }
    EXPECT_GT(inCheck, 0);
}

TEST(MoveGen, GivesCheckMatchesResult) {
    const std::vector<std::string> fens = sample_positions(3, 30);
    QUORVEX_NEED_SHARED_DATA(!fens.empty(), "test-data/perft.epd");
    for (const std::string& fen : fens) {
        Sample s(fen);
        Position& pos = s.pos;
        for (const ExtMove& m : MoveBuffer<LEGAL>(pos)) {
            const bool predicted = pos.gives_check(m);
            // Must outlive the undo, so it is declared outside the do and undo pair but anew for
            // each move.
            StateInfo next;
            pos.do_move(m, next);
            // After do_move the side to move is the opponent, so this looks for the mover's pieces
            // attacking the opponent's king.
            const bool actual =
                pos.attackers_to(pos.square<KING>(pos.side_to_move())) & pos.pieces(~pos.side_to_move());
            // Undone before the assertion, so the message shows the move against the sampled
            // position and the next move starts from it.
            pos.undo_move(m);
            ASSERT_EQ(predicted, actual) << fen << " " << text(m);
        }
    }
}

} // namespace
