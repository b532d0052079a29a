/*
 * Checks the chess position class from outside: reading and writing FEN text, making and undoing
 * moves, hash keys, draw detection, legality and exchange queries, mirroring and printing. The
 * central method plays random games and, after each ply, compares the incrementally updated
 * position with one built afresh from its own FEN, then undoes the moves in reverse against saved
 * snapshots. Smaller tests pin single rules with hand-made positions and literal results.
 * Positions write into StateInfo records owned by the caller, so those records have to outlive the
 * moves that still refer to them. Several tests draw their positions from the shared perft suite,
 * and random input comes from fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "attack_tables.h"
#include "engine_tables.h"
#include "move_generation.h"
#include "piece_square.h"
#include "position.h"
#include "startup.h"
#include "test_data.h"

using namespace Velkor;
using QuorvexTest::Board;
using QuorvexTest::is_chess960_fen;
using QuorvexTest::perft_suite;
using QuorvexTest::PerftLine;

namespace {

// Everything a fresh set() computes, for comparing incremental updates against.
struct Snapshot {
    std::string fen;
    Key key, pawnKey, materialKey;
    Value npm[COLOR_NB];
    Score psq;
    Bitboard checkers, blockers[COLOR_NB], pinners[COLOR_NB], checkSquares[PIECE_TYPE_NB];
    Bitboard byType[PIECE_TYPE_NB], byColor[COLOR_NB];
    Square ep;
    int castling;

    // Reads the raw key from the state, not key(), which mixes in the fifty-move counter from 14
    // plies on. The arrays indexed by piece type start zeroed and are filled in the body.
    explicit Snapshot(const Position& p)
        : fen(p.fen()), key(p.state()->key), pawnKey(p.pawn_key()),
          materialKey(p.material_key()), npm{p.non_pawn_material(WHITE), p.non_pawn_material(BLACK)},
          psq(p.psq_score()),
          checkers(p.checkers()), blockers{p.blockers_for_king(WHITE), p.blockers_for_king(BLACK)},
          pinners{p.pinners(WHITE), p.pinners(BLACK)}, checkSquares{}, byType{}, byColor{p.pieces(WHITE),
                                                                                         p.pieces(BLACK)},
          ep(p.ep_square()), castling(p.state()->castlingRights) {
        for (PieceType pt = ALL_PIECES; pt < PIECE_TYPE_NB; ++pt) {
            checkSquares[pt] = p.check_squares(pt);
            byType[pt] = p.pieces(pt);
        }
    }

    // The defaulted comparison goes member by member and through the arrays, so a field added here
    // is compared without further work. Repetition distance and plies since a null move are left
    // out: they depend on history, which a position read from a FEN does not have.
    bool operator==(const Snapshot&) const = default;
};

// Rebuilds the piece-square score from the board alone. Empty squares are looked up as well, so
// the sum relies on the NO_PIECE row contributing nothing.
Score psq_sum(const Position& p) {
    Score s = SCORE_ZERO;
    for (Square sq = SQ_A1; sq <= SQ_H8; ++sq) s += PSQT::psq[p.piece_on(sq)][sq];
    return s;
}

// Returns an empty list when the suite has no lines; callers test for that before using the
// result.
std::vector<std::string> perft_fens() {
    std::vector<std::string> fens;
    for (const PerftLine& line : perft_suite()) fens.push_back(line.fen);
    return fens;
}

// Literal values catch a change in how the tables are filled, which a comparison of two positions
// using the same tables would miss. The zero entry for NO_PIECE makes xoring an empty square
// harmless.
TEST(Zobrist, KeysAreReproduced) {
    EXPECT_EQ(Zobrist::psq[W_PAWN][SQ_A1], 0x083610FB1CD7C6A5ULL);
    EXPECT_EQ(Zobrist::side, 0xA0F520A4C9FA5BCCULL);
    EXPECT_EQ(Zobrist::noPawns, 0xA3626919C9115B2AULL);
    EXPECT_EQ(Zobrist::psq[NO_PIECE][SQ_E4], 0u);
}

// A key may sit in either of its two hash slots, so every used slot must be one of the two its key
// hashes to. The total counts unordered square pairs per colour: knight 168, bishop 280, rook 448,
// queen 728 and king 210 make 1834, and two colours give 3668.
TEST(Zobrist, CuckooTableHoldsEveryReversibleMove) {
    int entries = 0;
    for (int j = 0; j < CuckooSize; ++j)
        if (cuckooMove[j] != MOVE_NONE) {
            ++entries;
            EXPECT_TRUE(j == H1(cuckoo[j]) || j == H2(cuckoo[j])) << j;
        }
    EXPECT_EQ(entries, 3668);

    int found = 0;
    // Pawns are missing because their moves cannot be taken back. The second square starts above
    // the first, so each pair is visited once.
    for (Piece pc :
         {W_KNIGHT, W_BISHOP, W_ROOK, W_QUEEN, W_KING, B_KNIGHT, B_BISHOP, B_ROOK, B_QUEEN, B_KING})
        for (Square s1 = SQ_A1; s1 <= SQ_H8; ++s1)
            for (Square s2 = Square(s1 + 1); s2 <= SQ_H8; ++s2)
                if (attacks_bb(type_of(pc), s1, 0) & s2) {
                    // The key is the difference between two positions one move apart: the piece
                    // leaves one square, arrives on the other, and the turn changes. Xor is
                    // symmetric, so one entry serves both directions of the move.
                    const Key key = Zobrist::psq[pc][s1] ^ Zobrist::psq[pc][s2] ^ Zobrist::side;
                    const int j = cuckoo[H1(key)] == key ? H1(key) : H2(key);
                    ASSERT_EQ(cuckoo[j], key);
                    // The stored move runs from the lower square to the higher, whichever way the
                    // piece really travels, so code using the table must work out the direction
                    // itself.
                    ASSERT_EQ(cuckooMove[j], make_move(s1, s2));
                    ++found;
                }
    EXPECT_EQ(found, 3668);
}

TEST(Fen, RoundTripOfPerftSuite) {
    const std::vector<std::string> fens = perft_fens();
    QUORVEX_NEED_SHARED_DATA(!fens.empty(), "test-data/perft.epd");
    // A fixed count reveals a suite file that was only partly read; the loop below would pass on
    // fewer lines without complaint.
    EXPECT_EQ(fens.size(), 43u);

    for (const std::string& fen : fens) {
        std::string reason;
        EXPECT_TRUE(Position::is_valid_fen(fen, is_chess960_fen(fen), &reason)) << fen << ": " << reason;

        StateInfo si;
        Position pos;
        pos.set(fen, is_chess960_fen(fen), &si, nullptr);
        EXPECT_TRUE(pos.pos_is_ok()) << fen;

        // An en-passant field without a possible capture is dropped; everything else comes back unchanged.
        std::string expected = fen;
        std::istringstream ss(fen);
        std::string board, side, castling, ep;
        ss >> board >> side >> castling >> ep;
        // The blanks around the field keep the search from matching text inside another field. For
        // e3 the four characters " e3 " are replaced by " - ".
        if (ep != "-" && pos.ep_square() == SQ_NONE)
            expected.replace(expected.find(" " + ep + " "), ep.size() + 2, " - ");
        EXPECT_EQ(pos.fen(), expected);
    }
}

TEST(Fen, EnPassantCastlingAndCounters) {
    EXPECT_EQ(Board(StartFEN).pos.fen(), StartFEN);

    Board g(StartFEN);
    g.play("e2e4");
    // The double push leaves no en-passant square because no black pawn stands next to e4. After
    // f7f5 below, the e5 pawn can capture, so f6 is kept.
    EXPECT_EQ(g.pos.fen(), "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");
    g.play("d7d5 e4e5 f7f5");
    EXPECT_EQ(g.pos.fen(), "rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3");
    EXPECT_EQ(g.pos.ep_square(), SQ_F6);

    // The key of the same position is the same whichever way it was reached.
    Board direct("rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3");
    EXPECT_EQ(direct.pos.key(), g.pos.key());

    // White has no pawn at all, so the e6 given in the input disappears from the output.
    EXPECT_EQ(Board("4k3/8/8/4p3/8/8/8/4K3 w - e6 0 1").pos.fen(), "4k3/8/8/4p3/8/8/8/4K3 w - - 0 1");

    // Both castling notations are read in either mode, but the mode decides what is printed: rook
    // files such as HAha for Chess960, KQkq otherwise.
    const std::string c960 = "r3k2r/8/8/8/8/8/8/R3K2R w HAha - 0 1";
    EXPECT_EQ(Board(c960, true).pos.fen(), c960);
    EXPECT_EQ(Board(c960, false).pos.fen(), "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1");
    EXPECT_EQ(Board("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", true).pos.fen(), c960);

    // Missing counters behave like a clock of 0 and move number 1. The ply count is twice the
    // completed moves, plus one if Black is to move: move 30 with White to move gives 2 * 29 = 58.
    Board noCounters("4k3/8/8/8/8/8/8/4K3 b - -");
    EXPECT_EQ(noCounters.pos.rule50_count(), 0);
    EXPECT_EQ(noCounters.pos.game_ply(), 1);
    EXPECT_EQ(Board("4k3/8/8/8/8/8/8/4K3 w - -").pos.game_ply(), 0);
    EXPECT_EQ(Board("4k3/8/8/8/8/8/8/4K3 b - - 0 1").pos.game_ply(), 1);
    EXPECT_EQ(Board("4k3/8/8/8/8/8/8/4K3 w - - 7 30").pos.game_ply(), 58);
    EXPECT_EQ(Board("4k3/8/8/8/8/8/8/4K3 b - - 7 30").pos.fen(), "4k3/8/8/8/8/8/8/4K3 b - - 7 30");
}

TEST(Fen, EndgameCodeSetup) {
    StateInfo si;
    Position pos;
    // The code is split at the second K, with or without a "v". The colour argument goes to the
    // first group, which stands on rank 2 from the a-file whatever its colour; the other group
    // stands on rank 7. White is to move in both results.
    pos.set("KBPKN", WHITE, &si);
    EXPECT_EQ(pos.fen(), "8/kn6/8/8/8/8/KBP5/8 w - - 0 10");
    pos.set("KBPvKN", BLACK, &si);
    EXPECT_EQ(pos.fen(), "8/KN6/8/8/8/8/kbp5/8 w - - 0 10");
}

TEST(Key, FiftyMoveAdjustment) {
    // Returns the adjusted key next to the raw one, so the difference between them isolates the
    // effect of the counter.
    const auto key_at = [](int rule50) {
        Board g("4k3/8/8/8/8/8/8/4K2R w - - " + std::to_string(rule50) + " 80");
        return std::pair{g.pos.key(), g.pos.state()->key};
    };
    EXPECT_EQ(key_at(13).first, key_at(13).second);
    // From 14 on the counter is grouped in steps of eight: 14 to 21 form step 0 and 22 opens step
    // 1. The value xored in is step * 6364136223846793005 + 1442695040888963407, which leaves just
    // the addend for step 0.
    for (int r50 : {14, 21}) EXPECT_EQ(key_at(r50).first, key_at(r50).second ^ 1442695040888963407ULL);
    EXPECT_EQ(key_at(22).first, key_at(22).second ^ (6364136223846793005ULL + 1442695040888963407ULL));
}

// Random play with null moves, checking every incremental field against a fresh set() and
// every undo against the state before the move.
void random_walk(const std::string& fen, bool chess960, std::uint64_t seed) {
    PRNG rng(seed);
    Board g(fen, chess960);
    Position& pos = g.pos;
    std::vector<Snapshot> before;
    std::vector<Move> made;
    // Holds raw keys beginning with the starting position, so it is always one longer than the
    // number of plies played.
    std::vector<Key> history{pos.state()->key};

    for (int ply = 0; ply < 80; ++ply) {
        MoveBuffer<LEGAL> moves(pos);
        // A null move is tried about once in eight plies and never in check, where passing would
        // leave the king capturable. The random number is not drawn when in check, so changing
        // this condition alters all later moves of the game.
        const bool nullMove = !pos.checkers() && rng.rand<unsigned>() % 8 == 0;
        // A stalemated side may still pass, so the walk ends here only if no null move was chosen.
        if (!nullMove && moves.size() == 0) break;

        // The snapshot must be taken before the move. Each ply gets its own state record, since
        // undoing steps back through the earlier ones.
        before.emplace_back(pos);
        g.states.emplace_back();
        if (nullMove) {
            made.push_back(MOVE_NULL);
            pos.make_null_move(g.states.back());
        } else {
            const Move m = moves.begin()[rng.rand<unsigned>() % moves.size()];
            made.push_back(m);
            pos.do_move(m, g.states.back());
        }

        StateInfo freshState;
        Position fresh;
        fresh.set(pos.fen(), chess960, &freshState, nullptr);
        ASSERT_EQ(Snapshot(pos), Snapshot(fresh)) << fen << " after " << ply + 1 << " plies: " << pos.fen();
        // The sum comes from the board and not from set(), so it also catches an error that set()
        // and do_move() have in common.
        ASSERT_EQ(pos.psq_score(), psq_sum(pos));
        ASSERT_TRUE(pos.pos_is_ok());

        // Repetition distance against the key history (since the last null move or irreversible move).
        history.push_back(pos.state()->key);
        const int end = std::min(pos.rule50_count(), pos.state()->pliesFromNull);
        // The same side must be to move, so only even distances count, and four plies is the least
        // in which both sides can go out and back. After four plies the history has five entries,
        // and i = 4 compares the last with index 5 - 1 - 4 = 0.
        int distance = 0;
        for (int i = 4; i <= end && !distance; i += 2)
            if (history[history.size() - 1 - i] == history.back()) distance = i;
        // The sign is dropped because a negative distance marks a third occurrence; the size is
        // the distance either way.
        ASSERT_EQ(std::abs(pos.state()->repetition), distance);
    }

    // Moves come off in reverse order, and a null move needs its own undo method. Both vectors
    // shrink together, so the last snapshot always belongs to the move just undone.
    while (!made.empty()) {
        if (made.back() == MOVE_NULL)
            pos.unmake_null_move();
        else
            pos.undo_move(made.back());
        made.pop_back();
        ASSERT_EQ(Snapshot(pos), before.back());
        before.pop_back();
    }
    // Compares with a freshly loaded board instead of the input text, because loading may already
    // have dropped an en-passant field.
    EXPECT_EQ(pos.fen(), Board(fen, chess960).pos.fen());
}

TEST(DoMove, RandomGamesMatchFreshSetup) {
    const std::vector<std::string> fens = perft_fens();
    QUORVEX_NEED_SHARED_DATA(!fens.empty(), "test-data/perft.epd");
    int chess960Games = 0;
    // The seed keeps rising across positions, so no two games share a random sequence.
    std::uint64_t seed = 1;
    for (const std::string& fen : fens)
        for (int game = 0; game < 6; ++game) {
            random_walk(fen, is_chess960_fen(fen), seed++);
            chess960Games += is_chess960_fen(fen);
            // A fatal assertion inside random_walk only leaves that method, so the loop has to
            // stop by itself.
            if (HasFatalFailure()) return;
        }
    // Without Chess960 positions in the suite, castling from unusual king and rook squares would
    // go unchecked.
    EXPECT_GT(chess960Games, 0);
}

TEST(DoMove, DirtyPiecesDescribeTheMove) {
    Board g("r3k2r/1P6/8/8/3pP3/8/8/R3K2R b KQkq e3 0 1");
    g.play("d4e3");
    // Entry 0 is the moving piece and entry 1 the captured one. The captured pawn leaves from e4,
    // not from the destination e3, and SQ_NONE as target means it left the board.
    const DirtyPiece& ep = g.pos.state()->dirtyPiece;
    ASSERT_EQ(ep.dirty_num, 2);
    EXPECT_EQ(ep.piece[0], B_PAWN);
    EXPECT_EQ(ep.to[0], SQ_E3);
    EXPECT_EQ(ep.piece[1], W_PAWN);
    EXPECT_EQ(ep.from[1], SQ_E4);
    EXPECT_EQ(ep.to[1], SQ_NONE);

    g.play("b7a8n");
    // A capturing promotion needs three entries: the pawn vanishes, the rook on a8 vanishes, and
    // the knight appears with no origin square.
    const DirtyPiece& promo = g.pos.state()->dirtyPiece;
    ASSERT_EQ(promo.dirty_num, 3);
    EXPECT_EQ(promo.to[0], SQ_NONE);
    EXPECT_EQ(promo.piece[1], B_ROOK);
    EXPECT_EQ(promo.piece[2], W_KNIGHT);
    EXPECT_EQ(promo.from[2], SQ_NONE);
    EXPECT_EQ(promo.to[2], SQ_A8);
    // A new move must leave the accumulator marked as not computed, or the evaluation would use
    // values of an earlier position.
    EXPECT_FALSE(g.pos.state()->accumulator.computed[WHITE]);

    // Castling is written as the king moving onto its own rook. The recorded squares are the real
    // ones: king to g8, rook from h8 to f8.
    g.play("e8h8");
    const DirtyPiece& castle = g.pos.state()->dirtyPiece;
    ASSERT_EQ(castle.dirty_num, 2);
    EXPECT_EQ(castle.to[0], SQ_G8);
    EXPECT_EQ(castle.from[1], SQ_H8);
    EXPECT_EQ(castle.to[1], SQ_F8);
}

TEST(Draws, RepetitionDistanceAndThirdOccurrence) {
    Board g(StartFEN);
    g.play("g1f3 g8f6 f3g1 f6g8");
    EXPECT_EQ(g.pos.state()->repetition, 4);
    EXPECT_TRUE(g.pos.is_draw(5));  // the repetition lies after the root
    EXPECT_FALSE(g.pos.is_draw(4)); // it reaches back to the root: only a third occurrence counts
    g.play("g1f3 g8f6 f3g1 f6g8");
    // The negative distance is below any ply, so the comparison that decides is_draw() succeeds
    // wherever the root is.
    EXPECT_EQ(g.pos.state()->repetition, -4);
    EXPECT_TRUE(g.pos.is_draw(1));

    // A null move starts a new reversible stretch.
    Board n(StartFEN);
    n.play("g1f3 g8f6 f3g1");
    n.states.emplace_back();
    n.pos.make_null_move(n.states.back());
    n.states.emplace_back();
    n.pos.make_null_move(n.states.back());
    n.play("f6g8");
    // The board equals the start position again, six plies later, but the two null moves in
    // between keep it from counting as a repetition.
    EXPECT_EQ(n.pos.state()->repetition, 0);
}

TEST(Draws, UpcomingCycle) {
    Board g(StartFEN);
    g.play("g1f3 g8f6 f3g1");
    // Black can play Ng8 and repeat the start position.
    EXPECT_TRUE(g.pos.has_upcoming_cycle(4));
    // At or before the root the earlier position must itself be a repetition.
    EXPECT_FALSE(g.pos.has_upcoming_cycle(3));

    // Five plies back the rook stood on a1; Ra4-a1 would restore it unless something is in the way.
    Board open("7k/8/8/8/8/8/8/R3K3 w - - 0 1");
    open.play("a1b1 h8g8 b1b4 g8h8 b4a4");
    // Black is to move while the rook is White's, so the cycle is recognised from the key
    // difference and not from a move the side to move could play. The distance of five is below
    // the ply of six, so one earlier occurrence is enough.
    EXPECT_TRUE(open.pos.has_upcoming_cycle(6));
    Board blocked("7k/8/8/8/8/8/P7/R3K3 w - - 0 1");
    blocked.play("a1b1 h8g8 b1b4 g8h8 b4a4");
    // The keys differ by the same rook move as before; only the pawn on a2, between a4 and a1,
    // rules it out.
    EXPECT_FALSE(blocked.pos.has_upcoming_cycle(6));
}

TEST(Draws, FiftyMoveRule) {
    EXPECT_TRUE(Board("4k3/8/8/8/8/8/8/4K2R w - - 100 80").pos.is_draw(1));
    EXPECT_FALSE(Board("4k3/8/8/8/8/8/8/4K2R w - - 99 80").pos.is_draw(1));
    // Mate given on the hundredth ply is a win, a check that is not mate is still a draw.
    EXPECT_FALSE(Board("R5k1/5ppp/8/8/8/8/8/6K1 b - - 100 80").pos.is_draw(1));
    // Without the h-pawn the king can step to h7, so the check is not mate.
    EXPECT_TRUE(Board("R5k1/5pp1/8/8/8/8/8/6K1 b - - 100 80").pos.is_draw(1));
}

TEST(Queries, LegalityEdgeCases) {
    Board ep("8/8/8/KPp4r/8/8/8/7k w - c6 0 1");
    // The capture takes both pawns off the fifth rank at once and opens the line from the rook on
    // h5 to the king on a5. Neither pawn is pinned by itself, so this needs a test of its own.
    const Move epCapture = make<EN_PASSANT>(SQ_B5, SQ_C6);
    EXPECT_TRUE(ep.pos.pseudo_legal(epCapture));
    EXPECT_FALSE(ep.pos.legal(epCapture));

    // Castling through an attacked square (f1) is illegal, with only the rook attacked it is legal.
    Board through("4kr2/8/8/8/8/8/8/4K2R w K - 0 1");
    EXPECT_FALSE(through.pos.legal(make<CASTLING>(SQ_E1, SQ_H1)));
    Board rookAttacked("4k2r/8/8/8/8/8/8/4K2R w K - 0 1");
    EXPECT_TRUE(rookAttacked.pos.legal(make<CASTLING>(SQ_E1, SQ_H1)));

    // Chess960: the castling rook shields the king from a rook on the first rank.
    Board shield("4k3/8/8/8/8/8/8/rRK5 w B - 0 1", true);
    // The king stays on c1 and its rook goes from b1 to d1, which uncovers the rook on a1.
    EXPECT_FALSE(shield.pos.legal(make<CASTLING>(SQ_C1, SQ_B1)));

    Board start(StartFEN);
    EXPECT_FALSE(start.pos.pseudo_legal(MOVE_NONE));
    EXPECT_FALSE(start.pos.pseudo_legal(MOVE_NULL));
    EXPECT_FALSE(start.pos.king_danger());
    EXPECT_FALSE(start.pos.opposite_bishops());
    EXPECT_EQ(start.pos.psq_score(), SCORE_ZERO);

    // Squares c1 and f8 have the same colour, c1 and g8 do not. The third position has bishops on
    // both colours for White, and the query wants exactly one bishop per side.
    EXPECT_FALSE(Board("4kb2/8/8/8/8/8/8/2B1K3 w - - 0 1").pos.opposite_bishops());
    EXPECT_TRUE(Board("4k1b1/8/8/8/8/8/8/2B1K3 w - - 0 1").pos.opposite_bishops());
    EXPECT_FALSE(Board("4k1b1/8/8/8/8/8/8/1BB1K3 w - - 0 1").pos.opposite_bishops());
    // The rooks cover the first and second ranks, so the king on g1 has no square to go to.
    EXPECT_TRUE(Board("k7/8/8/8/8/8/1r6/r5K1 w - - 0 1").pos.king_danger());
}

// The query only answers whether an exchange gains at least the threshold, so two rows around a
// value fix the exact result: taking the loose knight passes at KnightValueMg and fails one point
// higher.
struct SeeCase {
    const char* fen;
    const char* move;
    Value threshold;
    bool expected;
};

TEST(Queries, StaticExchange) {
    // In the rows with d2d7 against two rooks, the king on e8 guards d7 too. Rook takes rook and
    // rook takes back, after which the queen would be lost if she captured, so the exchange nets
    // 0: enough for threshold 0, too little for RookValueMg.
    const SeeCase cases[] = {
        // Pawn takes a defended queen.
        {"3rk3/8/8/3q4/4P3/8/8/4K3 w - - 0 1", "e4d5", 0, true},
        // Queen takes a pawn defended by a pawn.
        {"4k3/8/2p5/3p4/8/8/3Q4/4K3 w - - 0 1", "d2d5", 0, false},
        // Rook takes a rook defended by a rook, with a queen x-ray behind ours: wins a rook.
        {"3rk3/3r4/8/8/8/8/3R4/3QK3 w - - 0 1", "d2d7", RookValueMg, false},
        {"3rk3/3r4/8/8/8/8/3R4/3QK3 w - - 0 1", "d2d7", 0, true},
        // Undefended knight.
        {"4k3/8/8/3n4/8/8/8/3RK3 w - - 0 1", "d1d5", KnightValueMg, true},
        {"4k3/8/8/3n4/8/8/8/3RK3 w - - 0 1", "d1d5", KnightValueMg + 1, false},
        // A rook behind the capturing pawn recaptures through the file.
        {"4k3/4r3/8/8/4p3/3P4/8/4R1K1 w - - 0 1", "d3e4", PawnValueMg, true},
        // The defending knight is pinned to its king and cannot recapture; unpinned it can.
        {"4k3/8/2n5/8/B2p4/4P3/8/4K3 w - - 0 1", "e3d4", PawnValueMg, true},
        {"4k3/8/2n5/8/3p4/4P2B/8/4K3 w - - 0 1", "e3d4", PawnValueMg, false},
        // A bishop behind the capturing pawn x-rays through the exchange square.
        {"4k3/8/5p2/4p3/3P4/2B5/8/4K3 w - - 0 1", "d4e5", PawnValueMg, true},
        {"4k3/8/5p2/4p3/3P4/8/8/4K3 w - - 0 1", "d4e5", PawnValueMg, false},
        // Knight takes a pawn defended by a pawn.
        {"4k3/8/3p4/4p3/8/5N2/8/4K3 w - - 0 1", "f3e5", 0, false},
        // The king may only recapture when nothing can take it back.
        {"4k3/3p4/8/8/8/8/3Q4/3RK3 w - - 0 1", "d2d7", 0, true},
        {"4k3/3p4/8/8/8/8/3Q4/4K3 w - - 0 1", "d2d7", 0, false},
        // En passant and castling count as zero.
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "e5d6", 0, true},
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "e5d6", 1, false},
        {"4k3/8/8/8/8/8/8/4K2R w K - 0 1", "e1h1", 0, true},
    };

    for (const SeeCase& c : cases) {
        Board g(c.fen);
        const Move m = g.find(c.move);
        // Stops at a row whose move cannot be found on its board, before MOVE_NONE reaches the
        // exchange code.
        ASSERT_NE(m, MOVE_NONE) << c.fen << " " << c.move;
        EXPECT_EQ(g.pos.see_ge(m, c.threshold), c.expected)
            << c.fen << " " << c.move << " >= " << c.threshold;
    }
}

// Flipping mirrors the board and swaps the colours and the turn. The score is counted from White's
// side, so it changes sign, while the number of legal moves stays the same.
TEST(Flip, TwiceRestoresFenAndKey) {
    const std::vector<std::string> fens = perft_fens();
    QUORVEX_NEED_SHARED_DATA(!fens.empty(), "test-data/perft.epd");
    for (const std::string& fen : fens) {
        Board g(fen, is_chess960_fen(fen));
        const std::string original = g.pos.fen();
        const Key key = g.pos.key();
        const Score psq = g.pos.psq_score();
        g.pos.flip();
        EXPECT_EQ(g.pos.psq_score(), -psq) << fen;
        EXPECT_EQ(MoveBuffer<LEGAL>(g.pos).size(),
                  MoveBuffer<LEGAL>(Board(fen, is_chess960_fen(fen)).pos).size());
        g.pos.flip();
        EXPECT_EQ(g.pos.fen(), original);
        EXPECT_EQ(g.pos.key(), key);
    }
    Board start(StartFEN);
    start.pos.flip();
    EXPECT_EQ(start.pos.fen(), "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1");
}

TEST(Diagram, ShowsBoardFenKeyAndCheckers) {
    Board g("4k3/8/8/8/8/8/4r3/4K3 w - - 0 1");
    std::ostringstream os;
    os << g.pos;
    const std::string text = os.str();
    EXPECT_NE(text.find(" | k | "), std::string::npos);
    EXPECT_NE(text.find("   a   b   c   d   e   f   g   h\n"), std::string::npos);
    EXPECT_NE(text.find("\nFen: 4k3/8/8/8/8/8/4r3/4K3 w - - 0 1"), std::string::npos);
    std::ostringstream key;
    // The key is expected as sixteen upper-case hex digits with leading zeros. A stream's width
    // holds for one output only, so it is set just before the key is written.
    key << std::hex << std::uppercase;
    key.width(16);
    key.fill('0');
    key << g.pos.key();
    EXPECT_NE(text.find("\nKey: " + key.str()), std::string::npos);
    // The tail is 14 characters: a newline, "Checkers:", a blank, "e2" and a closing blank. With
    // no checkers it shrinks to 11.
    EXPECT_EQ(text.substr(text.size() - 14), "\nCheckers: e2 ");

    std::ostringstream start;
    start << Board(StartFEN).pos;
    EXPECT_EQ(start.str().substr(start.str().size() - 11), "\nCheckers: ");
}

// The text is a std::string and not a literal because two rows are built at run time with 100 KB
// of filler.
struct BadFen {
    std::string fen;
    const char* why;
};

TEST(FenValidation, RejectsMalformedInput) {
    // Piece counts are judged together with pawns: a second queen must come from a promotion, so
    // two queens beside eight pawns are refused although neither number is too high alone.
    const BadFen cases[] = {
        {"", "empty"},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR", "missing fields"},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq", "missing en passant"},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1 extra", "too many fields"},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR  w KQkq - 0 1", "double blank"},
        {"rnbqkbnr/pppppppp/9/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "rank of 9"},
        {"rnbqkbnr/ppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "rank of 7"},
        {"rnbqkbnr/pppppppp/8/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "nine ranks"},
        {"rnbqkbnr/pppppppp/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "seven ranks"},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNX w KQkq - 0 1", "unknown letter"},
        {"rnbq1bnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQ - 0 1", "no black king"},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBKKBNR w kq - 0 1", "two white kings"},
        {"4k3/pppppppp/p7/8/8/8/8/4K3 w - - 0 1", "nine pawns"},
        {"4k3/8/8/8/8/8/QQQQQQQQ/QQQQQQQK w - - 0 1", "too many pieces"},
        {"4k3/8/8/8/8/8/PPPPPPPP/QQ2K3 w - - 0 1", "promoted piece without a missing pawn"},
        {"4k2P/8/8/8/8/8/8/4K3 w - - 0 1", "pawn on the last rank"},
        {"4k3/8/8/8/8/8/8/p3K3 w - - 0 1", "pawn on the first rank"},
        {"4k3/4R3/8/8/8/8/8/4K3 w - - 0 1", "side not to move in check"},
        {"8/8/8/8/8/8/3k4/4K3 w - - 0 1", "kings touching"},
        {"4k3/8/8/8/8/8/8/4K3 x - - 0 1", "bad side"},
        {"4k3/8/8/8/8/8/8/4K3 w K - 0 1", "castling without a rook"},
        {"4k3/8/8/8/8/8/8/R3K3 w K - 0 1", "K right with the rook on the queen side"},
        {"4k3/8/8/8/8/8/4K3/7R w K - 0 1", "castling with the king off its first rank"},
        {"4k3/8/8/8/8/8/8/4K2R w KK - 0 1", "duplicate right"},
        {"4k3/8/8/8/8/8/8/qRK5 w Q - 0 1", "standard castling with the king off the e-file"},
        {"4k3/8/8/8/8/8/8/4KR2 w K - 0 1", "standard castling with the rook off the corner"},
        {"4k3/8/8/8/8/8/8/4K2R w X - 0 1", "bad castling letter"},
        {"4k3/8/8/8/8/8/8/4K2R w - e3 0 1", "en passant on the wrong rank"},
        {"4k3/8/8/8/8/8/8/4K2R w - i6 0 1", "en passant off the board"},
        {"4k3/8/8/8/8/8/8/4K2R w - e6x 0 1", "en passant too long"},
        {"4k3/8/8/8/8/8/8/4K2R w - - -1 1", "negative clock"},
        {"4k3/8/8/8/8/8/8/4K2R w - - 99999999999999999999 1", "absurd clock"},
        {"4k3/8/8/8/8/8/8/4K2R w - - 0 99999999", "absurd move number"},
        {"4k3/8/8/8/8/8/8/4K2R w - - 0 x", "non-numeric move number"},
        {std::string(100 * 1024, '8'), "100 KB line"},
        {"4k3/8/8/8/8/8/8/4K2R w - - 0 1" + std::string(100 * 1024, ' ') + "x", "100 KB of blanks"},
    };

    for (const BadFen& c : cases) {
        std::string reason;
        EXPECT_FALSE(Position::is_valid_fen(c.fen, false, &reason)) << c.why;
        // A refusal has to come with an explanation.
        EXPECT_FALSE(reason.empty()) << c.why;

        // set() must survive the same input.
        StateInfo si;
        Position pos;
        // set() does no refusing of its own here, so it is given the rejected text directly;
        // writing the FEN back then also reads the resulting board.
        pos.set(c.fen, false, &si, nullptr);
        (void)pos.fen();
    }

    std::string reason;
    // These mark the lenient side of the check: a trailing blank, missing counters, a stalemated
    // side to move, an en-passant square nobody can use, and a null pointer for the reason are all
    // accepted.
    EXPECT_TRUE(Position::is_valid_fen("4k3/8/8/8/8/8/8/4K2R w K - 0 1 ", false, &reason)) << reason;
    EXPECT_TRUE(Position::is_valid_fen("8/8/8/8/8/6k1/6p1/6K1 w - -", false, &reason)) << reason;
    EXPECT_TRUE(Position::is_valid_fen("4k3/8/8/8/8/8/8/4K2R w - e6 0 1", false, &reason)) << reason;
    EXPECT_TRUE(
        Position::is_valid_fen("bbqnnrkr/pppppppp/8/8/8/8/PPPPPPPP/BBQNNRKR w HFhf - 0 1", true, &reason))
        << reason;
    EXPECT_TRUE(Position::is_valid_fen(StartFEN, false, nullptr));
}

// Mutated FENs and random bytes: set() stays in bounds, and whatever is_valid_fen accepts is a sound
// position.
TEST(FenValidation, GarbageNeverBreaksSet) {
    PRNG rng(99);
    // Besides FEN characters there are a tab and the byte 0xff, which is negative where char is
    // signed and would index a lookup table out of range if used directly.
    const std::string alphabet = "pnbrqkPNBRQK12345678/ -wbKQkqABCDEFGHabcdefgh0369\t\xff";
    const std::vector<std::string> seeds = perft_fens();
    QUORVEX_NEED_SHARED_DATA(!seeds.empty(), "test-data/perft.epd");
    int accepted = 0;

    for (int i = 0; i < 20000; ++i) {
        std::string fen = seeds.empty() ? StartFEN : seeds[rng.rand<unsigned>() % seeds.size()];
        // One to four edits keep the text close to a real FEN, so some results still pass
        // validation. The loop stops once the text is empty, as the remainder by its size would be
        // undefined.
        const int edits = 1 + rng.rand<unsigned>() % 4;
        for (int e = 0; e < edits && !fen.empty(); ++e) {
            const std::size_t at = rng.rand<unsigned>() % fen.size();
            const char c = alphabet[rng.rand<unsigned>() % alphabet.size()];
            switch (rng.rand<unsigned>() % 3) {
                case 0: fen[at] = c; break;
                case 1: fen.insert(fen.begin() + at, c); break;
                default: fen.erase(at, 1); break;
            }
        }

        StateInfo si;
        Position pos;
        // Loading comes before validation, so rejected text is exercised too. Odd rounds use
        // Chess960 rules, and the validation below must be given the same mode for its verdict to
        // apply to this position.
        pos.set(fen, i % 2, &si, nullptr);
        (void)pos.fen();

        if (Position::is_valid_fen(fen, i % 2, nullptr)) {
            ++accepted;
            ASSERT_TRUE(pos.pos_is_ok()) << fen;
            // The move list is built once, so each undo must restore the position fully for the
            // next move in the list to remain valid.
            for (const ExtMove& m : MoveBuffer<LEGAL>(pos)) {
                StateInfo next;
                pos.do_move(m, next);
                ASSERT_TRUE(pos.pos_is_ok()) << fen;
                pos.undo_move(m);
            }
        }
    }
    // If every edited text were rejected, the checks inside the branch would never run and the
    // test would pass without proving anything about accepted positions.
    EXPECT_GT(accepted, 0);
}

} // namespace
