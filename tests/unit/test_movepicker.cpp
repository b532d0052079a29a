#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "attack_tables.h"
#include "move_generation.h"
#include "move_ordering.h"
#include "position.h"
#include "startup.h"

using namespace Velkor;

namespace {

class MovePickerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Startup::init_tables(); }
};

// The tables a picker reads, filled with sparse random values so that ties happen too.
struct Tables {
    ButterflyHistory butterfly;
    NearRootHistory nearRoot;
    CaptureHistory capture;
    ContinuationTable cont[CONTINUATION_PLIES];
    const ContinuationTable* contPtr[CONTINUATION_PLIES];

    void randomize(PRNG& rng) {
        auto draw = [&](int d) {
            const uint64_t r = rng.rand<uint64_t>();
            return (r & 3) == 0 ? 0 : int(r >> 33) % (2 * d + 1) - d;
        };
        for (auto& side : butterfly)
            for (auto& e : side) e = int16_t(draw(BUTTERFLY_D));
        for (auto& row : nearRoot)
            for (auto& e : row) e = int16_t(draw(NEAR_ROOT_D));
        for (auto& pc : capture)
            for (auto& to : pc)
                for (auto& e : to) e = int16_t(draw(CAPTURE_D));
        for (int i = 0; i < CONTINUATION_PLIES; ++i) {
            for (auto& pc : cont[i])
                for (auto& e : pc) e = int16_t(draw(CONTINUATION_D));
            // The picker reads only the tables of plies 1, 2, 4 and 6 back.
            contPtr[i] = (i == 2 || i == 4) ? nullptr : &cont[i];
        }
    }
};

int capture_score(const Position& pos, const Tables& t, Move m) {
    const Piece victim = pos.piece_on(to_sq(m));
    return 6 * PieceValue[MG][victim] + t.capture[pos.moved_piece(m)][to_sq(m)][type_of(victim)];
}

int quiet_score(const Position& pos, const Tables& t, Move m, int ply) {
    const Piece pc = pos.moved_piece(m);
    const Square to = to_sq(m);
    int v = t.butterfly[pos.side_to_move()][from_to(m)] + 2 * t.cont[0][pc][to] + t.cont[1][pc][to] +
            t.cont[3][pc][to] + t.cont[5][pc][to];
    return ply < NEAR_ROOT_PLIES ? v + 6 * t.nearRoot[ply][from_to(m)] : v;
}

int evasion_score(const Position& pos, const Tables& t, Move m) {
    const Piece pc = pos.moved_piece(m);
    if (pos.capture(m)) return PieceValue[MG][pos.piece_on(to_sq(m))] - int(type_of(pc));
    return t.butterfly[pos.side_to_move()][from_to(m)] + 2 * t.cont[0][pc][to_sq(m)] - (1 << 28);
}

template<GenType T>
std::vector<Move> generated(const Position& pos) {
    MoveBuffer<T> list(pos);
    return std::vector<Move>(list.begin(), list.end());
}

bool contains(const std::vector<Move>& v, Move m) { return std::find(v.begin(), v.end(), m) != v.end(); }

struct Picked {
    Move m;
    int stage; // the picker's stage right after it returned m
};

// Runs a picker to exhaustion; skipFrom = index of the first call made with skipQuiets.
std::vector<Picked> drain(MovePicker& mp, std::size_t skipFrom = SIZE_MAX) {
    std::vector<Picked> out;
    for (std::size_t i = 0;; ++i) {
        Move m = mp.next_move(i >= skipFrom);
        if (m == MOVE_NONE) break;
        out.push_back({m, mp.current_stage()});
        if (out.size() > 2 * MAX_MOVES) break;
    }
    return out;
}

std::vector<Move> moves_of(const std::vector<Picked>& p) {
    std::vector<Move> v;
    for (const Picked& x : p) v.push_back(x.m);
    return v;
}

std::string describe(const Position& pos, Move m) { return pos.fen() + " move " + std::to_string(int(m)); }

// Random games from varied starts: castling, en passant, promotions, checks.
const char* const START_FENS[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 10",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
    "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
    "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8",
    "8/PPP4k/8/8/8/8/4Kppp/8 w - - 0 1",
};

// Visits positions of random legal games and calls f(pos, rng, earlierMoves) on each.
template<typename F>
void for_random_positions(int gamesPerStart, int plies, F&& f) {
    PRNG rng(0x5EEDF00DULL);
    std::vector<Move> earlier; // moves of other positions: hash-collision TT moves and killers
    for (const char* fen : START_FENS)
        for (int g = 0; g < gamesPerStart; ++g) {
            std::deque<StateInfo> states(1);
            Position pos;
            pos.set(fen, false, &states.back(), nullptr);
            for (int ply = 0; ply < plies; ++ply) {
                MoveBuffer<LEGAL> legal(pos);
                if (!legal.size()) break;
                f(pos, rng, earlier);
                const Move m = legal.begin()[rng.rand<uint64_t>() % legal.size()];
                earlier.push_back(m);
                if (earlier.size() > 64) earlier.erase(earlier.begin());
                states.emplace_back();
                pos.do_move(m, states.back());
            }
        }
}

// A move for a TT or refutation slot: none, legal, pseudo-legal (maybe illegal), from another
// position, or random bits.
Move random_slot_move(const Position& pos, PRNG& rng, const std::vector<Move>& earlier) {
    const uint64_t r = rng.rand<uint64_t>();
    switch (r % 6) {
        case 0: return MOVE_NONE;
        case 1:
        case 2: {
            MoveBuffer<LEGAL> l(pos);
            return l.begin()[(r >> 8) % l.size()];
        }
        case 3: {
            const std::vector<Move> ps =
                pos.checkers() ? generated<EVASIONS>(pos) : generated<NON_EVASIONS>(pos);
            return ps.empty() ? MOVE_NONE : ps[(r >> 8) % ps.size()];
        }
        case 4: return earlier.empty() ? MOVE_NULL : earlier[(r >> 8) % earlier.size()];
        default: return Move(int((r >> 16) & 0xFFFF));
    }
}

} // namespace

TEST(HistoryStats, GravityUpdateAndBonus) {
    struct Case {
        int start, bonus, expect;
    };
    // D = 14365 (butterfly): entry += b - entry * |b| / D, truncating.
    const Case cases[] = {
        {0, 1000, 1000},          {1000, 1000, 1931}, // 1000 + 1000 - 1000000 / 14365 (69)
        {-1000, 1000, 69},                            // -1000 + 1000 - (-1000000 / 14365), truncated: -(-69)
        {5000, -2000, 2304},                          // 5000 - 2000 - 10000000 / 14365 (696)
        {14365, 14365, 14365},                        // saturated stays saturated
        {-14365, -14365, -14365}, {14365, 50000, 14365}, // an oversized bonus is clamped to D
        {0, -50000, -14365},
    };
    for (const Case& c : cases) {
        StatsEntry<int16_t, BUTTERFLY_D> e;
        e = int16_t(c.start);
        e << c.bonus;
        EXPECT_EQ(int(e), c.expect) << c.start << " " << c.bonus;
    }

    // The continuation tables' larger divisor saturates at their own D.
    StatsEntry<int16_t, CONTINUATION_D> ce;
    ce = int16_t(CONTINUATION_D);
    ce << CONTINUATION_D;
    EXPECT_EQ(int(ce), CONTINUATION_D);

    struct BonusCase {
        Depth d;
        int bonus;
    };
    const BonusCase bonusCases[] = {{0, -215}, {1, 20}, {7, 1682}, {8, 2000}, {30, 2000}};
    for (const BonusCase& c : bonusCases) EXPECT_EQ(history_bonus(c.d), c.bonus) << c.d;

    auto table = std::make_unique<CaptureHistory>();
    table->fill(-7);
    EXPECT_EQ(int((*table)[W_QUEEN][SQ_H8][ROOK]), -7);
    EXPECT_EQ(int((*table)[NO_PIECE][SQ_A1][NO_PIECE_TYPE]), -7);
}

// The main-search picker over random positions with random TT moves, killers and counter
// moves: every legal move exactly once, stages in order, each stage holding what it should.
TEST_F(MovePickerTest, MainSearchYieldsEveryLegalMoveOnceInStageOrder) {
    auto t = std::make_unique<Tables>();
    int positions = 0, inCheck = 0, ttUsed = 0, losing = 0;

    for_random_positions(12, 80, [&](const Position& pos, PRNG& rng, const std::vector<Move>& earlier) {
        t->randomize(rng);
        const Move ttm = random_slot_move(pos, rng, earlier);
        Move killers[2] = {random_slot_move(pos, rng, earlier), random_slot_move(pos, rng, earlier)};
        Move counter = random_slot_move(pos, rng, earlier);
        const int r = int(rng.rand<uint64_t>() % 8);
        if (r == 0) counter = killers[1];
        if (r == 1) killers[1] = killers[0];
        if (r == 2) counter = ttm;
        const Depth depth = 1 + int(rng.rand<uint64_t>() % 14);
        const int ply = int(rng.rand<uint64_t>() % 7);

        MovePicker mp(pos, ttm, depth, &t->butterfly, &t->nearRoot, &t->capture, t->contPtr, counter, killers,
                      ply);
        const std::vector<Picked> picked = drain(mp);
        const std::vector<Move> seq = moves_of(picked);
        const std::vector<Move> legal = generated<LEGAL>(pos);
        const bool usableTT = ttm != MOVE_NONE && pos.pseudo_legal(ttm);
        const std::string where = describe(pos, ttm);
        ++positions;
        inCheck += bool(pos.checkers());

        // Exactly once each, and every legal move is there.
        std::set<Move> unique(seq.begin(), seq.end());
        ASSERT_EQ(unique.size(), seq.size()) << where;
        for (Move m : legal) ASSERT_TRUE(unique.count(m)) << where << " misses " << int(m);

        // The TT move comes first exactly when it is usable.
        ASSERT_EQ(!seq.empty() && seq[0] == ttm && usableTT, usableTT) << where;
        ttUsed += usableTT;

        // Stages never go back, and each yielded move belongs to its stage.
        const std::vector<Move> caps = pos.checkers() ? std::vector<Move>{} : generated<CAPTURES>(pos);
        const std::vector<Move> quiets = pos.checkers() ? std::vector<Move>{} : generated<QUIETS>(pos);
        const std::vector<Move> evas = pos.checkers() ? generated<EVASIONS>(pos) : std::vector<Move>{};
        int lastStage = -1, lastScore = 0;
        std::vector<Move> quietSeq, refuted;
        for (std::size_t i = 0; i < picked.size(); ++i) {
            const Move m = picked[i].m;
            const int s = picked[i].stage;
            ASSERT_GE(s, lastStage) << where;
            const bool newStage = s != lastStage;
            lastStage = s;
            switch (s) {
                case GEN_CAPTURES:
                case GEN_EVASIONS:
                    ASSERT_EQ(i, 0u) << where;
                    ASSERT_TRUE(pos.pseudo_legal(m)) << where;
                    break;
                case WINNING_CAPTURES: {
                    ASSERT_TRUE(contains(caps, m)) << where;
                    const int sc = capture_score(pos, *t, m);
                    ASSERT_TRUE(pos.see_ge(m, -69 * sc / 1024)) << where;
                    ASSERT_TRUE(newStage || sc <= lastScore) << where << " not best-first";
                    lastScore = sc;
                    break;
                }
                case REFUTATIONS:
                    ASSERT_TRUE(m == killers[0] || m == killers[1] || m == counter) << where;
                    ASSERT_TRUE(pos.pseudo_legal(m) && !pos.capture(m)) << where;
                    refuted.push_back(m);
                    break;
                case QUIET_MOVES:
                    ASSERT_TRUE(contains(quiets, m)) << where;
                    ASSERT_FALSE(contains(refuted, m)) << where;
                    quietSeq.push_back(m);
                    break;
                case LOSING_CAPTURES: {
                    ASSERT_TRUE(contains(caps, m)) << where;
                    const int sc = capture_score(pos, *t, m);
                    ASSERT_FALSE(pos.see_ge(m, -69 * sc / 1024)) << where;
                    ASSERT_TRUE(newStage || sc <= lastScore) << where << " not in deferral order";
                    lastScore = sc;
                    ++losing;
                    break;
                }
                case EVASION_MOVES: {
                    ASSERT_TRUE(contains(evas, m)) << where;
                    const int sc = evasion_score(pos, *t, m);
                    ASSERT_TRUE(newStage || sc <= lastScore) << where << " not best-first";
                    lastScore = sc;
                    break;
                }
                default: FAIL() << where << " unexpected stage " << s;
            }
        }

        // Quiet moves scoring at least -3000 * depth lead the quiet stage, best first and in
        // generation order among equals.
        const int limit = -3000 * depth;
        std::size_t k = 0;
        for (Move m : quietSeq) k += quiet_score(pos, *t, m, ply) >= limit;
        for (std::size_t i = 0; i < k; ++i) {
            const int sc = quiet_score(pos, *t, quietSeq[i], ply);
            ASSERT_GE(sc, limit) << where << " quiet " << i;
            if (i > 0) {
                const int prev = quiet_score(pos, *t, quietSeq[i - 1], ply);
                ASSERT_LE(sc, prev) << where << " quiet " << i;
                if (sc == prev) {
                    const auto at = [&](Move x) {
                        return std::find(quiets.begin(), quiets.end(), x) - quiets.begin();
                    };
                    ASSERT_LT(at(quietSeq[i - 1]), at(quietSeq[i])) << where << " unstable at " << i;
                }
            }
        }
    });

    // The sample must really cover the interesting cases.
    EXPECT_GT(positions, 3000);
    EXPECT_GT(inCheck, 100);
    EXPECT_GT(ttUsed, 1000);
    EXPECT_GT(losing, 100);
}

// skipQuiets from the start or from the middle of the quiet stage removes quiet moves only.
TEST_F(MovePickerTest, SkipQuietsDropsOnlyQuietMoves) {
    auto t = std::make_unique<Tables>();
    int checked = 0;

    for_random_positions(4, 60, [&](const Position& pos, PRNG& rng, const std::vector<Move>& earlier) {
        if (pos.checkers()) return;
        t->randomize(rng);
        const Move ttm = random_slot_move(pos, rng, earlier);
        Move killers[2] = {random_slot_move(pos, rng, earlier), random_slot_move(pos, rng, earlier)};
        const Move counter = random_slot_move(pos, rng, earlier);

        MovePicker full(pos, ttm, 5, &t->butterfly, &t->nearRoot, &t->capture, t->contPtr, counter, killers,
                        2);
        const std::vector<Picked> all = drain(full);

        // Start skipping at a random point of the sequence.
        const std::size_t skipFrom = rng.rand<uint64_t>() % (all.size() + 1);
        MovePicker part(pos, ttm, 5, &t->butterfly, &t->nearRoot, &t->capture, t->contPtr, counter, killers,
                        2);
        const std::vector<Picked> some = drain(part, skipFrom);

        // Same moves up to the switch; after it, exactly the non-quiet-stage moves that remained.
        std::vector<Move> expect;
        for (std::size_t i = 0; i < all.size(); ++i)
            if (i < skipFrom || all[i].stage != QUIET_MOVES) expect.push_back(all[i].m);
        ASSERT_EQ(moves_of(some), expect) << describe(pos, ttm) << " skip from " << skipFrom;
        ++checked;
    });
    EXPECT_GT(checked, 1000);
}

TEST_F(MovePickerTest, QuiescenceYieldsCapturesRecapturesAndChecksByDepth) {
    auto t = std::make_unique<Tables>();
    int checked = 0, withChecks = 0;

    for_random_positions(6, 80, [&](const Position& pos, PRNG& rng, const std::vector<Move>& earlier) {
        t->randomize(rng);
        const Move ttm = random_slot_move(pos, rng, earlier);
        const Depth depth = std::array<Depth, 5>{0, -1, -4, -5, -8}[rng.rand<uint64_t>() % 5];
        const std::vector<Move> caps = pos.checkers() ? std::vector<Move>{} : generated<CAPTURES>(pos);
        // Recapture square: usually the destination of some capture, sometimes any square.
        const Square rs = (!caps.empty() && rng.rand<uint64_t>() % 4)
                              ? to_sq(caps[rng.rand<uint64_t>() % caps.size()])
                              : Square(rng.rand<uint64_t>() % 64);

        MovePicker mp(pos, ttm, depth, &t->butterfly, &t->capture, t->contPtr, rs);
        const std::vector<Picked> picked = drain(mp);
        const std::vector<Move> seq = moves_of(picked);

        std::set<Move> expect;
        const bool usableTT = ttm != MOVE_NONE && pos.pseudo_legal(ttm) &&
                              (pos.checkers() || depth > DEPTH_QS_RECAPTURES || to_sq(ttm) == rs);
        if (usableTT) expect.insert(ttm);
        if (pos.checkers())
            for (Move m : generated<EVASIONS>(pos)) expect.insert(m);
        else {
            for (Move m : caps)
                if (depth > DEPTH_QS_RECAPTURES || to_sq(m) == rs) expect.insert(m);
            if (depth == DEPTH_QS_CHECKS)
                for (Move m : generated<QUIET_CHECKS>(pos)) expect.insert(m), ++withChecks;
        }

        const std::string where = describe(pos, ttm) + " depth " + std::to_string(depth);
        ASSERT_EQ(std::set<Move>(seq.begin(), seq.end()).size(), seq.size()) << where;
        ASSERT_EQ(std::set<Move>(seq.begin(), seq.end()), expect) << where;
        // Only a usable TT move is returned by the TT stage.
        const int afterTT = pos.checkers() ? GEN_EVASIONS : GEN_QS_CAPTURES;
        ASSERT_EQ(!seq.empty() && picked[0].stage == afterTT, usableTT) << where;
        ASSERT_TRUE(!usableTT || seq[0] == ttm) << where;
        ++checked;
    });
    EXPECT_GT(checked, 2000);
    EXPECT_GT(withChecks, 100);
}

TEST_F(MovePickerTest, ProbCutYieldsCapturesPassingTheThreshold) {
    auto t = std::make_unique<Tables>();
    int checked = 0;

    for_random_positions(6, 80, [&](const Position& pos, PRNG& rng, const std::vector<Move>& earlier) {
        if (pos.checkers()) return;
        t->randomize(rng);
        const Move ttm = random_slot_move(pos, rng, earlier);
        const Value th = Value(int(rng.rand<uint64_t>() % 1400) - 400);

        MovePicker mp(pos, ttm, th, &t->capture);
        const std::vector<Picked> picked = drain(mp);
        const std::vector<Move> seq = moves_of(picked);

        const bool usableTT =
            ttm != MOVE_NONE && pos.capture(ttm) && pos.pseudo_legal(ttm) && pos.see_ge(ttm, th);
        std::set<Move> expect;
        if (usableTT) expect.insert(ttm);
        for (Move m : generated<CAPTURES>(pos))
            if (pos.see_ge(m, th)) expect.insert(m);

        const std::string where = describe(pos, ttm) + " threshold " + std::to_string(th);
        ASSERT_EQ(std::set<Move>(seq.begin(), seq.end()).size(), seq.size()) << where;
        ASSERT_EQ(std::set<Move>(seq.begin(), seq.end()), expect) << where;
        ASSERT_EQ(!seq.empty() && picked[0].stage == GEN_PROBCUT, usableTT) << where;
        ASSERT_TRUE(!usableTT || seq[0] == ttm) << where;
        ++checked;
    });
    EXPECT_GT(checked, 2000);
}

// Hand-made positions for the rules a random sample may hit too rarely to show clearly.
TEST_F(MovePickerTest, FixturesForRefutationsLosingCapturesAndBadTTMoves) {
    // Empty histories: the order is decided by material alone.
    auto t = std::make_unique<Tables>();
    for (int i = 0; i < CONTINUATION_PLIES; ++i) t->contPtr[i] = &t->cont[i];
    StateInfo st;
    Position pos;

    // After 1.e4 e5: a counter move equal to killer 2 comes once, right after the killers.
    pos.set("rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2", false, &st, nullptr);
    {
        const Move k[2] = {make_move(SQ_G1, SQ_F3), make_move(SQ_B1, SQ_C3)};
        MovePicker mp(pos, MOVE_NONE, 3, &t->butterfly, &t->nearRoot, &t->capture, t->contPtr, k[1], k, 0);
        const std::vector<Picked> p = drain(mp);
        ASSERT_GE(p.size(), 2u);
        EXPECT_EQ(p[0].m, k[0]);
        EXPECT_EQ(p[1].m, k[1]);
        EXPECT_EQ(p[2].stage, QUIET_MOVES);
        const std::vector<Move> seq = moves_of(p);
        EXPECT_EQ(std::count(seq.begin(), seq.end(), k[1]), 1);
        EXPECT_EQ(p.size(), MoveBuffer<LEGAL>(pos).size());
    }

    // A capture as killer, a killer equal to the TT move and a knight move that is not possible:
    // none of them comes from the refutation stage, and each real move still comes once.
    pos.set("rnbqkbnr/ppp1pppp/8/3p4/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2", false, &st, nullptr);
    {
        const Move tt = make_move(SQ_G1, SQ_F3);
        const Move k[2] = {make_move(SQ_E4, SQ_D5), tt};
        MovePicker mp(pos, tt, 3, &t->butterfly, &t->nearRoot, &t->capture, t->contPtr,
                      make_move(SQ_B1, SQ_D2), k, 0);
        const std::vector<Picked> p = drain(mp);
        for (const Picked& x : p) EXPECT_NE(x.stage, REFUTATIONS);
        EXPECT_EQ(p[0].m, tt);
        EXPECT_EQ(p[1].m, k[0]);
        EXPECT_EQ(p.size(), MoveBuffer<LEGAL>(pos).size());
    }

    // Qxd5 loses the queen: it comes after every quiet move, and also when quiets are skipped.
    pos.set("4k3/8/4p3/3p4/8/8/8/3QK3 w - - 0 1", false, &st, nullptr);
    {
        const Move qxd5 = make_move(SQ_D1, SQ_D5);
        const Move none[2] = {MOVE_NONE, MOVE_NONE};
        MovePicker mp(pos, MOVE_NONE, 3, &t->butterfly, &t->nearRoot, &t->capture, t->contPtr, MOVE_NONE,
                      none, 0);
        const std::vector<Picked> p = drain(mp);
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p.back().m, qxd5);
        EXPECT_EQ(p.back().stage, LOSING_CAPTURES);
        EXPECT_EQ(p.size(), MoveBuffer<LEGAL>(pos).size());

        MovePicker skip(pos, MOVE_NONE, 3, &t->butterfly, &t->nearRoot, &t->capture, t->contPtr, MOVE_NONE,
                        none, 0);
        const std::vector<Picked> s = drain(skip, 0);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].m, qxd5);
    }

    // A TT move that is not pseudo-legal here is never returned; generation starts at once.
    {
        const Move bad = make_move(SQ_E1, SQ_E3);
        const Move none[2] = {MOVE_NONE, MOVE_NONE};
        MovePicker mp(pos, bad, 3, &t->butterfly, &t->nearRoot, &t->capture, t->contPtr, MOVE_NONE, none, 0);
        EXPECT_EQ(mp.current_stage(), GEN_CAPTURES);
        EXPECT_FALSE(contains(moves_of(drain(mp)), bad));

        MovePicker pc(pos, make_move(SQ_D1, SQ_D5), Value(0), &t->capture);
        EXPECT_EQ(pc.current_stage(), GEN_PROBCUT); // the capture fails the exchange test
        EXPECT_TRUE(drain(pc).empty());
    }

    // Quiescence: exd5 recaptures on d5, exf5 captures elsewhere, Ra8+ is the only quiet check.
    pos.set("4k3/8/8/3p1p2/4P3/8/8/R3K3 w - - 0 1", false, &st, nullptr);
    {
        struct Case {
            Depth depth;
            std::vector<Move> expect;
        };
        const Move exd5 = make_move(SQ_E4, SQ_D5), exf5 = make_move(SQ_E4, SQ_F5);
        const Move ra8 = make_move(SQ_A1, SQ_A8);
        const Case cases[] = {
            {0, {exd5, exf5, ra8}}, {-1, {exd5, exf5}}, {-4, {exd5, exf5}}, {-5, {exd5}}, {-9, {exd5}},
        };
        for (const Case& c : cases) {
            MovePicker mp(pos, MOVE_NONE, c.depth, &t->butterfly, &t->capture, t->contPtr, SQ_D5);
            std::vector<Move> got = moves_of(drain(mp));
            std::sort(got.begin(), got.end());
            std::vector<Move> want = c.expect;
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want) << "depth " << c.depth;
        }

        // Deep in quiescence a TT move off the recapture square is dropped, one on it is kept.
        MovePicker off(pos, exf5, -6, &t->butterfly, &t->capture, t->contPtr, SQ_D5);
        EXPECT_EQ(moves_of(drain(off)), std::vector<Move>{exd5});
        MovePicker on(pos, exd5, -6, &t->butterfly, &t->capture, t->contPtr, SQ_D5);
        EXPECT_EQ(on.current_stage(), QS_TT_MOVE);
        EXPECT_EQ(moves_of(drain(on)), std::vector<Move>{exd5});
    }
}
