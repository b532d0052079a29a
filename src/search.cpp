#include "search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "evaluate.h"
#include "evaluate_nnue.h"
#include "livebook.h"
#include "misc.h"
#include "montecarlo.h"
#include "move_generation.h"
#include "move_ordering.h"
#include "polybook.h"
#include "position.h"
#include "tbprobe.h"
#include "thread.h"
#include "time_management.h"
#include "tt.h"
#include "uci_text.h"

namespace Velkor {

bool limitStrength = false;
int openingVariety = 0;
bool useLearning = false;
std::atomic<bool> enabledLearningProbe{false};
std::vector<PersistedLearningMove> gameLine;

namespace Search {

LimitsType Limits;
SettingsType Settings;

int uciElo = 0;
int depthLimit = 0;
bool kiruv = false;
bool solvendra = false;
bool murelast = false;

int getHandicapDepth(int elo) {
    if (elo <= 1350) return elo / 450 + 1;
    if (elo <= 1999) return (2 * elo - 104) / 649;
    if (elo <= 2199) return (2 * elo - 2607) / 199;
    if (elo <= 2399) return (2 * elo - 2410) / 199;
    return (7 * elo - 10950) / 450;
}

StrengthSettings strength_settings(const StrengthOptions& o, int goDepth) {
    StrengthSettings s;
    s.limitStrength = o.uciLimitStrength || o.limitStrengthCB;
    s.uciElo = o.uciLimitStrength ? o.uciEloOption : o.eloCB;

    // The handicap is a cap: a `go depth` below it still ends the search first.
    s.depthLimit = goDepth;
    if (s.limitStrength && o.handicappedDepth) {
        const int handicap = getHandicapDepth(s.uciElo);
        s.depthLimit = goDepth ? std::min(goDepth, handicap) : handicap;
    }

    s.pawnsToEvaluate = s.uciElo > 1999 || !s.limitStrength;
    s.winnableToEvaluate = s.uciElo > 2199 || !s.limitStrength;
    s.imbalancesToEvaluate = s.uciElo > 2399 || !s.limitStrength;
    return s;
}

} // namespace Search

namespace {

using Search::RootMove;
using Search::Stack;

// The root is searched by the PV code with a few differences, selected at compile time.
constexpr NodeType Root = NodeType(2);

int Reductions[256];

// Thread stacks, extensions and the TT's 8-bit depth field all stay within this bound.
constexpr Depth MAX_SEARCH_DEPTH = MAX_PLY - 1;

// The key of a singular verification search differs from the node's by a mix of the excluded move.
constexpr Key mix_key(Key n) { return n * 6364136223846793005ULL + 1442695040888963407ULL; }

// Style thresholds: a value seen from the side to move.
constexpr Value NARROW_BAND = 144;
constexpr Value WIDE_BAND = 290;

int style_of(Value v) {
    return v < -72   ? STYLE_MURELAST
           : v < -30 ? STYLE_MURELAST | STYLE_SOLVENDRA
           : v < 31  ? STYLE_SOLVENDRA
           : v < 73  ? STYLE_SOLVENDRA | STYLE_KIRUV
                     : STYLE_KIRUV;
}

void classify(Thread* th, Value v) {
    th->positionStyle = style_of(v);
    th->withinNarrowBand = std::abs(v) < NARROW_BAND;
    th->withinWideBand = std::abs(v) < WIDE_BAND;
}

void set_style(Thread* th, int style, bool narrow, bool wide) {
    th->positionStyle = style;
    th->withinNarrowBand = narrow;
    th->withinWideBand = wide;
}

// Symmetry breaker for repetition lines: +1 or -1 depending on the node counter.
Value draw_value(const Thread* th) {
    return Value(2 * int(th->nodes.load(std::memory_order_relaxed) & 1) - 1);
}

int reduction(bool improving, Depth d, int mn, int closeResults) {
    const int product = Reductions[d] * Reductions[mn];
    return (product + 534) / 1024 + (!improving && product > 904) + (closeResults > 2);
}

constexpr int futility_move_count(bool improving, Depth depth) {
    return (depth * depth + 3) / (improving ? 1 : 2);
}

void update_pv(Move* pv, Move move, const Move* childPv) {
    for (*pv++ = move; childPv && *childPv != MOVE_NONE;) *pv++ = *childPv++;
    *pv = MOVE_NONE;
}

void update_continuation_histories(Stack* ss, Piece pc, Square to, int bonus) {
    for (int i : {1, 2, 4, 6}) {
        // Only the two most recent plies matter when the side to move is in check.
        if (ss->inCheck && i > 2) break;
        if (is_ok((ss - i)->currentMove)) (*(ss - i)->continuationHistory)[pc][to] << bonus;
    }
}

void update_quiet_stats(const Position& pos, Stack* ss, Move move, int bonus, Depth depth) {
    if (ss->killers[0] != move) {
        ss->killers[1] = ss->killers[0];
        ss->killers[0] = move;
    }

    Thread* th = pos.this_thread();
    const Color us = pos.side_to_move();
    th->butterflyHistory[us][from_to(move)] << bonus;
    update_continuation_histories(ss, pos.moved_piece(move), to_sq(move), bonus);

    if (is_ok((ss - 1)->currentMove)) {
        const Square prevSq = to_sq((ss - 1)->currentMove);
        th->counterMoves[pos.piece_on(prevSq)][prevSq] = move;
    }

    if (depth > 11 && ss->ply < NEAR_ROOT_PLIES)
        th->nearRootHistory[ss->ply][from_to(move)] << history_bonus(depth - 7);
}

void update_all_stats(const Position& pos, Stack* ss, Move bestMove, Value bestValue, Value beta,
                      Square prevSq, const Move* quietsSearched, int quietCount, const Move* capturesSearched,
                      int captureCount, Depth depth) {
    Thread* th = pos.this_thread();
    const Color us = pos.side_to_move();
    const Piece movedPiece = pos.moved_piece(bestMove);
    const int bonus1 = history_bonus(depth + 1);
    const int bonus2 = bestValue > beta + PawnValueMg ? bonus1 : history_bonus(depth);

    if (!pos.capture_or_promotion(bestMove)) {
        update_quiet_stats(pos, ss, bestMove, bonus2, depth);
        for (int i = 0; i < quietCount; ++i) {
            th->butterflyHistory[us][from_to(quietsSearched[i])] << -bonus2;
            update_continuation_histories(ss, pos.moved_piece(quietsSearched[i]), to_sq(quietsSearched[i]),
                                          -bonus2);
        }
    } else
        th->captureHistory[movedPiece][to_sq(bestMove)][type_of(pos.piece_on(to_sq(bestMove)))] << bonus1;

    // An early quiet move of the previous ply that was refuted here gets a malus.
    if (((ss - 1)->moveCount == 1 + (ss - 1)->ttFound || (ss - 1)->currentMove == (ss - 1)->killers[0]) &&
        !pos.captured_piece())
        update_continuation_histories(ss - 1, pos.piece_on(prevSq), prevSq, -bonus1);

    for (int i = 0; i < captureCount; ++i) {
        const Move m = capturesSearched[i];
        th->captureHistory[pos.moved_piece(m)][to_sq(m)][type_of(pos.piece_on(to_sq(m)))] << -bonus1;
    }
}

// Search-explosion control: a thread whose extensions keep deepening the tree for millions of
// nodes is damped until its growth calms down again.
ExplosionState search_explosion(Thread* th) {
    constexpr std::int64_t LIMIT = 8388608; // 2% of 4096 * 1024, times 100
    constexpr std::uint64_t SPELL = 6000000;

    const std::uint64_t nodes = th->nodes.load(std::memory_order_relaxed);
    const bool explosive =
        th->extensionGrowthAverage[WHITE] * 100 > LIMIT || th->extensionGrowthAverage[BLACK] * 100 > LIMIT;

    if (explosive)
        th->nodesLastExplosive = nodes;
    else
        th->nodesLastNormal = nodes;

    if (explosive && th->explosionState == CALM && nodes - th->nodesLastNormal > SPELL)
        th->explosionState = DAMPING;
    else if (th->explosionState == DAMPING && nodes - th->nodesLastExplosive > SPELL)
        th->explosionState = CALM;

    return th->explosionState;
}

// A cut-off without a search (from the table or the experience store) still teaches the
// histories: a quiet move that beats beta is rewarded and an early quiet reply of the opponent
// that allowed it is penalised; a quiet move that fails low is penalised.
void update_cutoff_stats(const Position& pos, Stack* ss, Move move, bool failsHigh, Depth depth,
                         Square prevSq) {
    const bool quiet = !pos.capture_or_promotion(move);
    if (failsHigh) {
        if (quiet) update_quiet_stats(pos, ss, move, history_bonus(depth), depth);

        if ((ss - 1)->moveCount <= 2 && !pos.captured_piece())
            update_continuation_histories(ss - 1, pos.piece_on(prevSq), prevSq, -history_bonus(depth + 1));
    } else if (quiet) {
        const int penalty = -history_bonus(depth);
        pos.this_thread()->butterflyHistory[pos.side_to_move()][from_to(move)] << penalty;
        update_continuation_histories(ss, pos.moved_piece(move), to_sq(move), penalty);
    }
}

// What the experience store knows about a node (all neutral without a probe).
struct LearnedInfo {
    int count = 0;         // stored moves of the position: the first ones are not reduced
    bool hit = false;      // the best stored entry is at least as deep as the node
    bool inWindow = false; // ... with a score strictly inside the window
    bool failLow = false;  // ... with a score below alpha
    Value value = VALUE_NONE;
};

// Step 12. The experience store: its best move for the position serves as the hash move when
// the table has none, and a stored score from at least this depth ends a non-PV node like a
// table hit (it was searched at least as deeply). Otherwise the score still says where the node
// stands. Stored scores are relative to their position, like table values. Returns the node's
// value on a cut-off, else VALUE_NONE.
template<bool PvNode>
Value probe_learning(const Position& pos, Stack* ss, Key posKey, Depth depth, Value alpha, Value beta,
                     Square prevSq, Move& ttMove, LearnedInfo& learned) {
    const LearningMove* first = nullptr;
    learned.count = LD.probe(posKey, first);
    if (!first) return VALUE_NONE;

    // Set by many threads, only ever to true during a search; a load first keeps the cache
    // line shared.
    if (!enabledLearningProbe.load(std::memory_order_relaxed))
        enabledLearningProbe.store(true, std::memory_order_relaxed);

    if (!ttMove) ttMove = first->move;

    if (first->depth < depth) return VALUE_NONE;
    learned.hit = true;
    learned.value = fromTableValue(first->score, ss->ply, pos.rule50_count());
    if (learned.value == VALUE_NONE) return VALUE_NONE;

    if (!PvNode) {
        if (first->move) update_cutoff_stats(pos, ss, first->move, learned.value >= beta, depth, prevSq);
        if (pos.rule50_count() < 90) return learned.value;
    }

    learned.inWindow = alpha < learned.value && learned.value < beta;
    learned.failLow = learned.value < alpha;
    return VALUE_NONE;
}

// Tablebase WDL probe inside the search; false when the tables cannot answer.
bool probe_wdl(Position& pos, int& wdl) {
    Tablebases::ProbeState result;
    wdl = Tablebases::probe_wdl_score(pos, result);
    return result != Tablebases::PROBE_FAIL;
}

// Per-thread generator for "Opening variety": each OS thread gets its own seed.
std::uint64_t next_variety_seed() {
    static std::atomic<std::uint64_t> counter{0};
    return 0x9E3779B97F4A7C15ULL * (counter.fetch_add(1) + 1);
}

int variety_draw(int range) {
    thread_local PRNG rng(next_variety_seed());
    return int(rng.rand<std::uint64_t>() % std::uint64_t(range + 1));
}

template<NodeType nodeType>
Value qsearch(Position& pos, Stack* ss, Value alpha, Value beta, Depth depth = 0);

template<NodeType nodeType>
Value search(Position& pos, Stack* ss, Value alpha, Value beta, Depth depth, bool cutNode);

// The continuation tables of the moves 1, 2, 4 and 6 plies back, in the layout the move picker
// reads (the slots of plies 3 and 5 stay empty).
struct ContinuationTables {
    explicit ContinuationTables(const Stack* ss)
        : t{(ss - 1)->continuationHistory,
            (ss - 2)->continuationHistory,
            nullptr,
            (ss - 4)->continuationHistory,
            nullptr,
            (ss - 6)->continuationHistory} {}
    operator const ContinuationTable**() { return t; }
    const ContinuationTable* operator[](int i) const { return t[i]; }

    const ContinuationTable* t[CONTINUATION_PLIES];
};

// A node where the line ends without a search: at the deepest ply the stack holds a node not in
// check returns its static evaluation (and takes its style from it); anything else (a draw, an
// aborted search) returns draw, balanced, inside both bands.
Value end_of_line(Position& pos, const Stack* ss, Value draw) {
    Thread* th = pos.this_thread();
    if (ss->ply >= MAX_PLY && !ss->inCheck) {
        const Value v = Eval::evaluate(pos);
        classify(th, v);
        return v;
    }
    set_style(th, STYLE_SOLVENDRA, true, true);
    return draw;
}

// Saves the thread's style fields and puts them back when it goes out of scope, so that a
// child's view never leaks into its parent, however the child search is left.
class StyleGuard {
public:
    explicit StyleGuard(Thread* t)
        : th(t), style(t->positionStyle), narrow(t->withinNarrowBand), wide(t->withinWideBand) {}
    // For a child search: the child then sees the parent's static evaluation from its own side.
    StyleGuard(Thread* t, Value parentEval) : StyleGuard(t) { classify(t, -parentEval); }
    ~StyleGuard() { set_style(th, style, narrow, wide); }

    StyleGuard(const StyleGuard&) = delete;
    StyleGuard& operator=(const StyleGuard&) = delete;

private:
    Thread* th;
    int style;
    bool narrow, wide;
};

// A verification search re-enters the node's own stack entry; this puts back, when it goes out
// of scope, what the node's later steps and children read there: the move count, the table hit,
// the static evaluation, the depth (nodeDepth, the node's current one) and the thread's style.
class FrameGuard {
public:
    FrameGuard(Thread* th, Stack* s, Depth nodeDepth)
        : style(th), ss(s), depth(nodeDepth), moveCount(s->moveCount), ttFound(s->ttFound),
          staticEval(s->staticEval) {}
    ~FrameGuard() {
        ss->moveCount = moveCount;
        ss->ttFound = ttFound;
        ss->staticEval = staticEval;
        ss->depth = depth;
    }

    FrameGuard(const FrameGuard&) = delete;
    FrameGuard& operator=(const FrameGuard&) = delete;

private:
    StyleGuard style;
    Stack* ss;
    Depth depth;
    int moveCount;
    bool ttFound;
    Value staticEval;
};

// A null-window search of this node without `move`, against bound b: the singular-extension and
// multi-cut verifications.
Value search_excluding(Position& pos, Stack* ss, Move move, Value b, Depth d, Depth nodeDepth, bool cutNode) {
    const FrameGuard frame(pos.this_thread(), ss, nodeDepth);
    ss->excludedMove = move;
    const Value v = search<NonPV>(pos, ss, b - 1, b, d, cutNode);
    ss->excludedMove = MOVE_NONE;
    return v;
}

// Step 13. Tablebase probe at an interior node: a result that is exact or cuts is stored and
// returned; at PV nodes a bound that does not cut still raises bestValue and alpha or caps
// maxValue. Returns VALUE_NONE when the search goes on.
template<bool PvNode>
Value probe_tablebases(Position& pos, Stack* ss, TableEntry* tte, Key posKey, Depth depth, Value& alpha,
                       Value beta, Value& bestValue, Value& maxValue) {
    if (!Tablebases::Cardinality) return VALUE_NONE;

    Thread* thisThread = pos.this_thread();
    const int piecesCount = popcount(pos.pieces());
    int wdl = 0;

    if (piecesCount > Tablebases::Cardinality ||
        (piecesCount == Tablebases::Cardinality && depth < Tablebases::ProbeDepth) ||
        pos.rule50_count() != 0 || pos.can_castle(ANY_CASTLING))
        return VALUE_NONE;

    const bool found = probe_wdl(pos, wdl);

    // Probing may touch the disk: let the main thread look at the clock right after.
    if (thisThread == Threads.main()) static_cast<MainThread*>(thisThread)->checkCountdown = 0;

    if (!found) return VALUE_NONE;

    thisThread->tbHits.fetch_add(1, std::memory_order_relaxed);

    const int drawScore = Tablebases::UseRule50 ? 1 : 0;
    const Value value = wdl < -drawScore  ? ss->ply - (VALUE_MATE_IN_MAX_PLY - 1)
                        : wdl > drawScore ? VALUE_MATE_IN_MAX_PLY - 1 - ss->ply
                                          : VALUE_DRAW + 2 * wdl * drawScore;
    const Bound b = wdl < -drawScore ? BOUND_UPPER : wdl > drawScore ? BOUND_LOWER : BOUND_EXACT;

    if (b == BOUND_EXACT || (b == BOUND_LOWER ? value >= beta : value <= alpha)) {
        // A bound never replaces an entry of this position that is at least as deep.
        const Depth tbDepth = std::min(MAX_PLY - 1, depth + 6);
        if (!(ss->ttFound && b != BOUND_EXACT && tte->depth() >= tbDepth))
            tte->save(posKey, toTableValue(value, ss->ply), ss->wasPv, b, tbDepth, MOVE_NONE, VALUE_NONE);
        return value;
    }

    if (PvNode) {
        if (b == BOUND_LOWER)
            bestValue = value, alpha = std::max(alpha, value);
        else
            maxValue = value;
    }
    return VALUE_NONE;
}

// Step 14 for a node not in check: the static evaluation from the table, the experience store
// or the evaluation itself (a fresh one is cached in the table), then the node's style from
// it. Returns eval, which a table bound pointing the right way may have replaced.
Value evaluate_node(Position& pos, Stack* ss, TableEntry* tte, Key posKey, Value ttValue,
                    const LearnedInfo& learned, bool excluded, Value drawValue) {
    Value eval;
    if (ss->ttFound) {
        ss->staticEval = eval = tte->eval();
        if (eval == VALUE_NONE) ss->staticEval = eval = Eval::evaluate(pos);
        if (eval == VALUE_DRAW) eval = drawValue;

        // The table value is a better estimate when its bound points the right way.
        if (ttValue != VALUE_NONE && (tte->bound() & (ttValue > eval ? BOUND_LOWER : BOUND_UPPER)))
            eval = ttValue;
    } else if (learned.hit) {
        ss->staticEval = eval = learned.value;
        if (eval == VALUE_NONE) ss->staticEval = eval = Eval::evaluate(pos);
        if (eval == VALUE_DRAW) eval = drawValue;
    } else {
        ss->staticEval = eval = Eval::evaluate(pos);
        if (!excluded) tte->save(posKey, VALUE_NONE, ss->wasPv, BOUND_NONE, DEPTH_NONE, MOVE_NONE, eval);
    }
    classify(pos.this_thread(), eval);
    return eval;
}

// Step 19, null move: if passing still fails high, the node is very likely a cut node. Not in
// a row, not without pieces (zugzwang), not when the opponent's last move had a fine history
// or the evaluation is not clearly above beta. Returns the value the node returns, or
// VALUE_NONE when the search goes on.
Value null_move(Position& pos, Stack* ss, StateInfo& st, Depth depth, Value beta, Value eval, int improvement,
                bool cutNode, bool noCycle, bool learnedFailLow) {
    Thread* thisThread = pos.this_thread();
    const Color us = pos.side_to_move();

    if (!((ss - 1)->currentMove != MOVE_NULL && (ss - 1)->historyScore < 23767 && eval >= beta &&
          eval >= ss->staticEval && ss->staticEval >= beta - 20 * depth - improvement / 15 + 204 &&
          pos.non_pawn_material(us) && (noCycle || thisThread->withinWideBand) && !learnedFailLow &&
          (ss->ply >= thisThread->nullMoveMinPly || us != thisThread->nullMoveColor) &&
          (thisThread->rootDepth < 11 || thisThread->withinWideBand || MoveBuffer<LEGAL>(pos).size() >= 6)))
        return VALUE_NONE;

    Depth R = thisThread->positionStyle == STYLE_SOLVENDRA ? depth / 3 + 4 : (81 * depth + 1090) / 256;
    R += std::min(int(eval - beta) / 205, 3);

    ss->currentMove = MOVE_NULL;
    ss->continuationHistory = &thisThread->continuationHistory[0][0][NO_PIECE][SQ_A1];

    Value nullValue;
    {
        const StyleGuard child(thisThread, ss->staticEval);
        pos.make_null_move(st);
        nullValue = -search<NonPV>(pos, ss + 1, -beta, -beta + 1, depth - R, !cutNode);
        pos.unmake_null_move();
    }

    if (nullValue < beta) return VALUE_NONE;

    // An unproven mate from a null move is not trusted.
    if (nullValue >= VALUE_TB_WIN_IN_MAX_PLY) nullValue = beta;

    if (thisThread->nullMoveMinPly || (depth < 14 && std::abs(beta) < VALUE_KNOWN_WIN)) return nullValue;

    // At high depth, verify with null move disabled for us for a while (zugzwang).
    thisThread->nullMoveMinPly = ss->ply + 3 * (depth - R) / 4;
    thisThread->nullMoveColor = us;

    Value v;
    {
        // The verification searches this very node; the node goes on with its own frame, and
        // with the PV flag it had, when the verification does not confirm the cut.
        const FrameGuard frame(thisThread, ss, depth);
        const bool wasPv = ss->wasPv;
        v = search<NonPV>(pos, ss, beta - 1, beta, depth - R, false);
        ss->wasPv = wasPv;
    }

    thisThread->nullMoveMinPly = 0;

    return v >= beta ? nullValue : VALUE_NONE;
}

// Step 20. ProbCut: a good capture that beats beta by a margin in a shallow search cuts. Not
// near mate scores, and not when the table already says a search this deep stays below the
// margin. Returns the value the node returns, or VALUE_NONE when the search goes on.
Value probcut(Position& pos, Stack* ss, StateInfo& st, TableEntry* tte, Key posKey, Move ttMove,
              Value ttValue, Move excludedMove, Depth depth, Value beta, bool improving, bool cutNode) {
    Thread* thisThread = pos.this_thread();
    const Value probCutBeta = beta + 209 - 44 * improving;

    if (ss->ttFound && tte->depth() >= depth - 3 && ttValue != VALUE_NONE && ttValue < probCutBeta)
        return VALUE_NONE;

    MovePicker mp(pos, ttMove, probCutBeta - ss->staticEval, &thisThread->captureHistory);
    const bool ttPv = ss->wasPv;
    ss->wasPv = false;

    for (Move move; (move = mp.next_move()) != MOVE_NONE;) {
        if (move == excludedMove || !pos.legal(move)) continue;

        ss->currentMove = move;
        ss->continuationHistory =
            &thisThread->continuationHistory[ss->inCheck][pos.capture_or_promotion(move)]
                                            [pos.moved_piece(move)][to_sq(move)];

        Value value;
        {
            const StyleGuard child(thisThread, ss->staticEval);
            pos.do_move(move, st);

            // Confirm with a quiescence search first, then a reduced search.
            value = -qsearch<NonPV>(pos, ss + 1, -probCutBeta, -probCutBeta + 1);
            if (value >= probCutBeta)
                value = -search<NonPV>(pos, ss + 1, -probCutBeta, -probCutBeta + 1, depth - 4, !cutNode);

            pos.undo_move(move);
        }

        if (value >= probCutBeta) {
            // The flag stored is the one from before ProbCut cleared it.
            if (!(ss->ttFound && tte->depth() >= depth - 3 && ttValue != VALUE_NONE))
                tte->save(posKey, toTableValue(value, ss->ply), ttPv, BOUND_LOWER, depth - 3, move,
                          ss->staticEval);
            return value;
        }
    }
    ss->wasPv = ttPv;
    return VALUE_NONE;
}

// What the steps of the moves loop know about the move being searched.
struct MoveInfo {
    Move move;
    Piece movedPiece;
    Square to;
    bool captureOrPromotion, givesCheck;
    int moveCount, style;
    int cont1, cont2, cont4; // continuation histories of the move 1, 2 and 4 plies back
};

// What the table said about the node, as the moves loop uses it.
struct TableInfo {
    TableEntry* tte;
    Move ttMove;
    Value ttValue;
    bool ttCapture;
};

// Step d. The extension of one move (negative when it is reduced instead), or, in `cutoff`, a
// value the whole node returns because the verification showed it fails high anyway.
struct Extension {
    Depth depth = 0;
    Value cutoff = VALUE_NONE;
};

template<NodeType nodeType>
Extension extension_of(Position& pos, Stack* ss, StateInfo& st, const MoveInfo& mi, const TableInfo& tt,
                       Move excludedMove, Depth depth, Value beta, bool cutNode, bool& singularQuietFlag) {
    constexpr bool PvNode = nodeType != NonPV;
    constexpr bool rootNode = nodeType == Root;
    Thread* thisThread = pos.this_thread();
    const Move move = mi.move;
    Extension ext;

    if (rootNode) {
        if (mi.style == STYLE_SOLVENDRA && mi.captureOrPromotion && mi.moveCount != 1)
            ext.depth = 1;
        else if (mi.givesCheck && depth >= 7 && std::abs(ss->staticEval) > 100)
            ext.depth = 1;
        else if (move == tt.ttMove && move == ss->killers[0] && mi.cont1 > 9999)
            ext.depth = 1;
    } else if (move == tt.ttMove && !excludedMove && std::abs(tt.ttValue) < VALUE_KNOWN_WIN &&
               (tt.tte->bound() & BOUND_LOWER) && tt.tte->depth() >= depth - 3 &&
               depth >= (PvNode ? 7 + thisThread->withinNarrowBand : 6 + !thisThread->withinNarrowBand)) {
        // Singular extension: the hash move is much better than every alternative.
        const Value singularBeta = tt.ttValue - 3 * depth;
        const Depth singularDepth =
            PvNode ? (depth - 1 + 2 * thisThread->withinNarrowBand) / 2 : (depth - 1) / 2;

        const Value value = search_excluding(pos, ss, move, singularBeta, singularDepth, depth, cutNode);

        if (value < singularBeta) {
            ext.depth = 1;
            singularQuietFlag = !tt.ttCapture;
            if (!PvNode && value < singularBeta - 75 && ss->doubleExtensionCount <= 6) ext.depth = 2;
        }
        // Multi-cut: several moves beat beta, so this node will fail high anyway.
        else if (singularBeta >= beta)
            ext.cutoff = singularBeta;
        // The hash move is not singular but fails high: reduce it instead.
        else if (tt.ttValue >= beta) {
            if (mi.style == STYLE_SOLVENDRA)
                ext.depth = -2;
            else
                ext.depth =
                    search_excluding(pos, ss, move, beta, (depth + 3) / 2, depth, cutNode) >= beta ? -2 : 0;
        }
    } else if (PvNode && depth > 8 && !excludedMove && !tt.ttMove && mi.moveCount == 1 &&
               mi.captureOrPromotion) {
        // A PV node without a hash move whose first capture beats beta by a margin.
        const Value margin = beta + 2 * depth;
        ss->currentMove = move;
        ss->continuationHistory = &thisThread->continuationHistory[ss->inCheck][true][mi.movedPiece][mi.to];
        Value v;
        {
            const StyleGuard child(thisThread, ss->staticEval);
            pos.do_move(move, st, mi.givesCheck);
            v = -search<NonPV>(pos, ss + 1, -margin, -margin + 1, depth - 4, true);
            pos.undo_move(move);
        }

        if (v >= beta) {
            if (search_excluding(pos, ss, move, beta, depth / 2, depth, false) >= beta)
                ext.cutoff = beta;
            else
                ext.depth = 1;
        }
    } else if (mi.style == STYLE_SOLVENDRA && mi.captureOrPromotion && mi.moveCount != 1 &&
               (PvNode || cutNode))
        ext.depth = 1;
    else if (mi.givesCheck && depth > 6 && std::abs(ss->staticEval) > 100)
        ext.depth = 1;
    else if (PvNode && move == tt.ttMove && move == ss->killers[0] && mi.cont1 >= 10000)
        ext.depth = 1;

    return ext;
}

// Root only: the searched move's score and line for the iterative deepening, and the best-move
// changes that the time manager and the reductions read.
void update_root_move(Thread* th, Stack* ss, Move move, Value value, Value alpha, int moveCount) {
    RootMove& rm = *std::find(th->rootMoves.begin(), th->rootMoves.end(), move);

    rm.averageScore = rm.averageScore == -VALUE_INFINITE ? value : (2 * value + rm.averageScore) / 3;

    if (moveCount == 1 || value > alpha) {
        rm.score = value;
        rm.selDepth = th->selDepth;
        rm.pv.resize(1);
        for (const Move* m = (ss + 1)->pv; m && *m != MOVE_NONE; ++m) rm.pv.push_back(*m);

        if (moveCount > 1 && th->pvIndex == 0) {
            ++th->bestMoveSwitches;
            th->bestMoveChangeIndexSum += std::uint64_t(moveCount - 1);
        }
    } else
        // Moves that did not beat alpha are sorted behind the ones that did.
        rm.score = -VALUE_INFINITE;
}

} // namespace

Depth Search::reduced_depth(const Position& child, Stack* ss, const ReductionInput& in) {
    const Thread* thisThread = child.this_thread();
    const Color us = ~child.side_to_move();
    const Value absEval = std::abs(ss->staticEval);
    int r = reduction(in.improving, in.depth, in.moveCount, in.closeResultCount);

    if (!in.pvNode) {
        if (ss->wasPv) r -= 2;
    } else {
        if (in.bestMoveCount <= 3 && (absEval >= WIDE_BAND || in.window >= thisThread->rootWindow / 4))
            r -= 1;
        if (ss->wasPv && !in.expectFailLow) r -= 2;
    }

    // Stable best move at the root: reduce the rest more.
    if ((!in.pvNode || in.rootNode) && (absEval < WIDE_BAND || thisThread->rootDepth > 10) &&
        thisThread->bestMoveSwitches.load(std::memory_order_relaxed) <= 2)
        r += 1;

    if (in.rootNode && absEval >= NARROW_BAND &&
        64 * in.depth < int(thisThread->bestMoveChangeIndexSum.load(std::memory_order_relaxed)))
        r -= 1;

    // A king short of escape squares after the move: search the move deeper.
    if (thisThread->rootDepth > 10 && absEval >= NARROW_BAND) r -= child.king_danger();

    // The opponent is already deep in a long move list: its reply here is unusual.
    if ((ss - 1)->moveCount > 13 && (in.style != STYLE_KIRUV || (ss - 1)->moveCount + 5 >= in.moveCount))
        r -= in.captureOrPromotion && in.depth < 12 ? 2 : 1;

    if (in.singularQuiet) r -= 1;

    if (!in.pvNode && in.cutNode && in.move != ss->killers[0] && absEval < WIDE_BAND) r += 2;

    if (in.ttCapture && absEval < WIDE_BAND) r += 1;

    ss->historyScore =
        thisThread->butterflyHistory[us][from_to(in.move)] + in.cont1 + in.cont2 + in.cont4 - 4923;
    r -= ss->historyScore / 14721;

    // A negative reduction may search beyond the full depth, by at most `deeper` plies.
    int deeper;
    if (r >= -1 || (absEval < NARROW_BAND &&
                    thisThread->counterMoves[in.movedPiece][to_sq(in.move)] == (ss + 1)->killers[0]))
        deeper = 0;
    else if (in.moveCount <= 5)
        deeper = 2;
    else if (!in.pvNode)
        deeper = in.cutNode && in.moveCount <= 7 ? 1 : 0;
    else
        deeper = in.depth > 6 ? 1 : 0;

    const Depth d = in.newDepth - r;
    return d < 1 ? 1 : std::min(d, in.newDepth + deeper);
}

namespace {

template<NodeType nodeType>
Value search(Position& pos, Stack* ss, Value alpha, Value beta, Depth depth, bool cutNode) {
    constexpr bool PvNode = nodeType != NonPV;
    constexpr bool rootNode = nodeType == Root;

    Thread* thisThread = pos.this_thread();
    const Value drawValue = draw_value(thisThread);

    // Extensions can push a long forced line past every depth table; keep depth bounded.
    depth = std::min(depth, MAX_SEARCH_DEPTH);

    // Step 1. A thread whose tree keeps exploding does not deepen further along this line.
    if (!rootNode && ss->ply > 10 && search_explosion(thisThread) == DAMPING)
        depth = std::min(depth, (ss - 1)->depth);

    // Step 2. The evaluation may simplify at shallow non-PV nodes.
    pos.shallowDepth = PvNode ? false : depth < 8;

    // Step 3. A side that can force a repetition is at least at a draw.
    const bool cycle = pos.rule50_count() >= 3 && pos.has_upcoming_cycle(ss->ply);
    const bool noCycle = !cycle;
    if (!rootNode && alpha < VALUE_DRAW && cycle) {
        alpha = drawValue;
        if (alpha >= beta) return alpha;
    }

    // Step 4. Leaves are resolved by the quiescence search.
    if (depth <= 0) return qsearch < PvNode ? PV : NonPV > (pos, ss, alpha, beta);

    Move pv[MAX_PLY + 1], capturesSearched[32], quietsSearched[64];
    StateInfo st;
    Key posKey;
    Move ttMove, move, excludedMove, bestMove;
    Depth newDepth;
    Value bestValue, value, ttValue, eval, maxValue;
    bool improving, ttCapture;
    int moveCount, captureCount, quietCount, bestMoveCount = 0, improvement = 0;
    int closeResultCount = 0;
    bool singularQuietFlag = false;

    // Step 5. Node initialisation.
    const Color us = pos.side_to_move();
    ss->inCheck = pos.checkers();
    moveCount = captureCount = quietCount = ss->moveCount = 0;
    bestValue = -VALUE_INFINITE;
    maxValue = VALUE_INFINITE;

    if (thisThread == Threads.main()) static_cast<MainThread*>(thisThread)->check_time();

    if (PvNode && thisThread->selDepth < ss->ply + 1) thisThread->selDepth = ss->ply + 1;

    if (!rootNode) {
        // Step 6. Aborted search, draw, or the end of the stack.
        if (Threads.stop.load(std::memory_order_relaxed) || pos.is_draw(ss->ply) || ss->ply >= MAX_PLY)
            return end_of_line(pos, ss, drawValue);

        // Step 7. Mate distance pruning: no line from here beats a shorter mate already found.
        alpha = std::max(mated_in(ss->ply), alpha);
        beta = std::min(mate_in(ss->ply + 1), beta);
        if (alpha >= beta) return alpha;
    }

    // Step 8. The children start with clean killers, flags and history scores, and the
    // explosion guard learns whether this ply deepened the line.
    (ss + 1)->wasPv = false;
    (ss + 1)->excludedMove = bestMove = MOVE_NONE;
    (ss + 2)->killers[0] = (ss + 2)->killers[1] = MOVE_NONE;
    ss->doubleExtensionCount = (ss - 1)->doubleExtensionCount;
    ss->depth = depth;
    const Square prevSq = to_sq((ss - 1)->currentMove);

    if (PvNode && ss->ply == 1)
        (ss + 3)->historyScore = 0;
    else
        (ss + 2)->historyScore = 0;

    {
        std::int64_t& avg = thisThread->extensionGrowthAverage[us];
        avg = avg * 4095 / 4096 + 1024 * ((ss - 1)->depth < depth);
    }

    // Step 9. Transposition table lookup.
    excludedMove = ss->excludedMove;
    posKey = excludedMove ? pos.key() ^ mix_key(Key(excludedMove)) : pos.key();
    TableEntry* tte = TT.probe(posKey, ss->ttFound);
    ttValue = ss->ttFound ? fromTableValue(tte->value(), ss->ply, pos.rule50_count()) : VALUE_NONE;
    ttMove = rootNode      ? thisThread->rootMoves[thisThread->pvIndex].pv[0]
             : ss->ttFound ? tte->move()
                           : MOVE_NONE;
    ttCapture = ttMove && pos.capture_or_promotion(ttMove);
    if (!excludedMove) ss->wasPv = PvNode || (ss->ttFound && tte->is_pv());

    // Step 10. Quiet moves that led into deep PV nodes near the root are worth remembering.
    if (ss->wasPv && depth > 12 && ss->ply >= 1 && ss->ply <= 4 && !pos.captured_piece() &&
        is_ok((ss - 1)->currentMove))
        thisThread->nearRootHistory[ss->ply - 1][from_to((ss - 1)->currentMove)] << history_bonus(depth - 5);

    // Step 11. Non-PV cut-off from the table, unless a repetition is close in an unclear position.
    if (!PvNode && ss->ttFound && (noCycle || thisThread->withinWideBand) &&
        tte->depth() > depth - int(thisThread->idx & 1) && ttValue != VALUE_NONE &&
        (tte->bound() & (ttValue >= beta ? BOUND_LOWER : BOUND_UPPER))) {
        if (ttMove) update_cutoff_stats(pos, ss, ttMove, ttValue >= beta, depth, prevSq);

        if (pos.rule50_count() < 90) return ttValue;
    }

    // Step 12. Experience store.
    LearnedInfo learned;
    if (!excludedMove && !useLearning && LD.learning_mode() != LEARNING_OFF) {
        const Move tableMove = ttMove;
        value = probe_learning<PvNode>(pos, ss, posKey, depth, alpha, beta, prevSq, ttMove, learned);
        if (value != VALUE_NONE) return value;
        if (ttMove != tableMove) ttCapture = pos.capture_or_promotion(ttMove);
    }

    // Step 13. Tablebase probe; the root is ranked by the tables before the search, and an
    // excluded-move search asks about a different set of moves than the tables answer for.
    if (!rootNode && !excludedMove) {
        value = probe_tablebases<PvNode>(pos, ss, tte, posKey, depth, alpha, beta, bestValue, maxValue);
        if (value != VALUE_NONE) return value;
    }

    // Step 14. Static evaluation. A node in check has none, prunes nothing before its moves
    // and searches every evasion.
    if (ss->inCheck) {
        ss->staticEval = eval = VALUE_NONE;
        set_style(thisThread, STYLE_KIRUV, false, false);
        improving = false;
    } else {
        eval = evaluate_node(pos, ss, tte, posKey, ttValue, learned, excludedMove, drawValue);

        // Step 15. A quiet move that worsened the mover's evaluation is ordered later next time.
        if (is_ok((ss - 1)->currentMove) && !(ss - 1)->inCheck && !pos.captured_piece()) {
            const int bonus = std::clamp(-4 * depth * ((ss - 1)->staticEval + ss->staticEval), -1000, 1000);
            thisThread->butterflyHistory[~us][from_to((ss - 1)->currentMove)] << bonus;
        }

        // Step 16. Full-depth threads prune nothing.
        if (thisThread->fullDepthSearch)
            improving = true;
        else {
            // Step 17. Improving: the evaluation rose since this side's last move (or the one
            // before, when that was in check), so pruning margins can be tighter.
            improvement = (ss - 2)->staticEval != VALUE_NONE   ? ss->staticEval - (ss - 2)->staticEval
                          : (ss - 4)->staticEval != VALUE_NONE ? ss->staticEval - (ss - 4)->staticEval
                                                               : 200;
            improving = improvement > 0;
            if (learned.inWindow) {
                improvement = 0;
                improving = true;
            }

            // Step 18. King danger, judged only in deep searches where it is worth its cost:
            // a king short of escape squares is not pruned around.
            const bool kingDanger = thisThread->rootDepth >= 11 ? pos.king_danger() : false;

            // Step 19. Child-node futility and null move, depending on how balanced the node is.
            const bool narrow = thisThread->withinNarrowBand;
            bool tryFutility, tryNull;
            if (!PvNode) {
                tryFutility = depth <= 8 && (narrow || !kingDanger);
                tryNull = narrow ? !excludedMove : !kingDanger;
            } else {
                tryFutility = !narrow && depth <= 8 && !kingDanger;
                tryNull = !narrow && !kingDanger;
            }

            // A position far above beta at low depth will not fall below it.
            if (tryFutility && eval <= VALUE_KNOWN_WIN + 4999 && eval - 214 * (depth - improving) >= beta)
                return eval;

            if (tryNull) {
                value =
                    null_move(pos, ss, st, depth, beta, eval, improvement, cutNode, noCycle, learned.failLow);
                if (value != VALUE_NONE) return value;
            }

            // Step 20. ProbCut (non-PV nodes only).
            if (!PvNode && depth > 4 && std::abs(beta) < VALUE_TB_WIN_IN_MAX_PLY && !learned.failLow) {
                value = probcut(pos, ss, st, tte, posKey, ttMove, ttValue, excludedMove, depth, beta,
                                improving, cutNode);
                if (value != VALUE_NONE) return value;
            }

            // Step 21. Without a hash move the node is probably less important: search it shallower.
            if (!PvNode) {
                if (!ttMove && cutNode && depth > 8 && thisThread->positionStyle == STYLE_SOLVENDRA)
                    depth -= 1;
            } else if (!rootNode && !ttMove && thisThread->positionStyle != STYLE_SOLVENDRA && depth > 5)
                depth -= 2;
        }
    }

    // Step 22. Moves loop preparation; nodes in check join here.

    // A small ProbCut in check: a deep capture hash move far above beta cuts.
    if (!PvNode && ss->inCheck && ttCapture && depth > 3 && (tte->bound() & BOUND_LOWER) &&
        tte->depth() >= depth - 3 && std::abs(beta) <= VALUE_KNOWN_WIN &&
        std::abs(ttValue) <= VALUE_KNOWN_WIN && ttValue >= beta + 409)
        return beta + 409;

    ContinuationTables contHist(ss);

    const Move countermove = thisThread->counterMoves[pos.piece_on(prevSq)][prevSq];

    const int fmc = futility_move_count(improving, depth);
    const int fmcPlus = !ss->inCheck && !excludedMove ? fmc + std::max(0, ss->staticEval - beta) / 64 : fmc;

    const bool expectFailLow =
        PvNode && ttMove && ss->ttFound && (tte->bound() & BOUND_UPPER) && tte->depth() >= depth;

    const TableInfo tt{tte, ttMove, ttValue, ttCapture};

    MovePicker mp(pos, ttMove, depth, &thisThread->butterflyHistory, &thisThread->nearRootHistory,
                  &thisThread->captureHistory, contHist, countermove, ss->killers, ss->ply);

    value = bestValue;
    bool moveCountPruning = false;

    // Step 23. Loop through the moves until none is left or one fails high.
    while ((move = mp.next_move(moveCountPruning)) != MOVE_NONE) {
        if (move == excludedMove) continue;

        // At the root only the moves of the current MultiPV group are searched.
        if (rootNode && !std::count(thisThread->rootMoves.begin() + thisThread->pvIndex,
                                    thisThread->rootMoves.begin() + thisThread->pvGroupEnd, move))
            continue;

        if (!rootNode && !pos.legal(move)) continue;

        ss->moveCount = ++moveCount;

        if (rootNode && thisThread == Threads.main() && Time.elapsed() > 3000)
            sync_cout << "info depth " << depth << " currmove " << UCI::move(move, pos.is_chess960())
                      << " currmovenumber " << moveCount + thisThread->pvIndex << sync_endl;

        if (PvNode) (ss + 1)->pv = nullptr;

        const Square to = to_sq(move);
        const Piece movedPiece = pos.moved_piece(move);
        const MoveInfo mi{.move = move,
                          .movedPiece = movedPiece,
                          .to = to,
                          .captureOrPromotion = pos.capture_or_promotion(move),
                          .givesCheck = pos.gives_check(move),
                          .moveCount = moveCount,
                          .style = thisThread->positionStyle,
                          .cont1 = (*contHist[0])[movedPiece][to],
                          .cont2 = (*contHist[1])[movedPiece][to],
                          .cont4 = (*contHist[3])[movedPiece][to]};
        const bool captureOrPromotion = mi.captureOrPromotion;
        const int style = mi.style;

        newDepth = depth - 1;

        // Step a. In a balanced position a mating check needs no search.
        bool mates = false;
        if (mi.givesCheck && style == STYLE_SOLVENDRA) {
            pos.do_move(move, st, true);
            mates = MoveBuffer<LEGAL>(pos).size() == 0;
            pos.undo_move(move);
        }

        if (mates) {
            value = mate_in(ss->ply + 1);
            if (PvNode && (moveCount == 1 || (value > alpha && value < beta))) {
                (ss + 1)->pv = pv;
                pv[0] = MOVE_NONE;
            }
        } else {
            // Step b. Full-depth threads neither prune, extend nor reduce (steps c and d).
            if (!thisThread->fullDepthSearch) {
                // Step c. Pruning at shallow depth.
                if (!rootNode && bestValue > VALUE_TB_LOSS_IN_MAX_PLY && pos.non_pawn_material(us) &&
                    (!PvNode || thisThread->withinWideBand)) {
                    const int limit =
                        !PvNode && style == STYLE_MURELAST && !thisThread->withinWideBand ? fmc : fmcPlus;
                    moveCountPruning = moveCount >= limit;

                    const int lmrDepth =
                        std::max(newDepth - reduction(improving, depth, moveCount, closeResultCount), 0);

                    if (captureOrPromotion || mi.givesCheck) {
                        // Captures with a poor history and no depth left are not worth a search,
                        // except in simplified positions where every capture may matter.
                        if (!mi.givesCheck && lmrDepth == 0 &&
                            thisThread->captureHistory[movedPiece][to][type_of(pos.piece_on(to))] < 0 &&
                            !(style != STYLE_MURELAST && pos.non_pawn_material() <= 1650))
                            continue;

                        // Captures and checks that lose too much material.
                        if (!pos.see_ge(move, Value(-218 * depth))) continue;
                    } else {
                        // Quiet moves with bad continuation history.
                        if (lmrDepth <= 4) {
                            if (style == STYLE_MURELAST) {
                                if (mi.cont1 + mi.cont2 + mi.cont4 < 4000 - 4000 * depth) continue;
                            } else if (mi.cont1 < 23 - 23 * depth * depth &&
                                       mi.cont2 < 23 - 23 * depth * depth)
                                continue;
                        }

                        // Futility pruning of the parent: the move cannot lift the eval over alpha.
                        if (!ss->inCheck && lmrDepth < 8 && ss->staticEval + 172 + 145 * lmrDepth <= alpha)
                            continue;

                        // Quiet moves that lose material.
                        if (!pos.see_ge(move, Value(-21 * lmrDepth * (lmrDepth + 1)))) continue;
                    }
                }

                // Step d. Extensions.
                const Extension ext = extension_of<nodeType>(pos, ss, st, mi, tt, excludedMove, depth, beta,
                                                             cutNode, singularQuietFlag);
                if (ext.cutoff != VALUE_NONE) return ext.cutoff;

                newDepth = depth - 1 + ext.depth;
                ss->doubleExtensionCount = (ss - 1)->doubleExtensionCount + (ext.depth == 2);
            }

            // Step e. Make the move and search it.
            TT.prefetch(pos.key_after(move));
            ss->currentMove = move;
            ss->continuationHistory =
                &thisThread->continuationHistory[ss->inCheck][captureOrPromotion][movedPiece][to];

            const StyleGuard child(thisThread, ss->staticEval);
            pos.do_move(move, st, mi.givesCheck);

            // Late move reduction: moves ordered late are searched shallower with a null window
            // first, and again at full depth only when they beat alpha.
            const bool doLMR = depth >= 3 && !thisThread->fullDepthSearch && moveCount > learned.count &&
                               moveCount > (rootNode ? 3 : 1) &&
                               !(ss->wasPv && captureOrPromotion && (!cutNode || (ss - 1)->moveCount <= 1));

            if (doLMR) {
                const Search::ReductionInput in{.pvNode = PvNode,
                                                .rootNode = rootNode,
                                                .cutNode = cutNode,
                                                .improving = improving,
                                                .captureOrPromotion = captureOrPromotion,
                                                .ttCapture = ttCapture,
                                                .singularQuiet = singularQuietFlag,
                                                .expectFailLow = expectFailLow,
                                                .depth = depth,
                                                .newDepth = newDepth,
                                                .moveCount = moveCount,
                                                .bestMoveCount = bestMoveCount,
                                                .closeResultCount = closeResultCount,
                                                .style = style,
                                                .window = beta - alpha,
                                                .move = move,
                                                .movedPiece = movedPiece,
                                                .cont1 = mi.cont1,
                                                .cont2 = mi.cont2,
                                                .cont4 = mi.cont4};
                const Depth d = Search::reduced_depth(pos, ss, in);

                value = -search<NonPV>(pos, ss + 1, -(alpha + 1), -alpha, d, true);
                if (ss->staticEval - value < 30 && depth > 7) ++closeResultCount;

                if (value > alpha && d < newDepth) {
                    value = -search<NonPV>(pos, ss + 1, -(alpha + 1), -alpha, newDepth, !cutNode);

                    if (!captureOrPromotion) {
                        const int bonus = value > alpha ? history_bonus(newDepth) : -history_bonus(newDepth);
                        update_continuation_histories(ss, movedPiece, to, bonus);
                    }
                }
            } else if (!PvNode || moveCount > 1)
                value = -search<NonPV>(pos, ss + 1, -(alpha + 1), -alpha, newDepth, !cutNode);

            // Full window for the first move and for moves that may enter the PV.
            if (PvNode && (moveCount == 1 || (value > alpha && value < beta))) {
                (ss + 1)->pv = pv;
                pv[0] = MOVE_NONE;
                value = -search<PV>(pos, ss + 1, -beta, -alpha, std::min(depth + 1, newDepth), false);
            }

            // Step f. Undo the move; the guard gives the node its own style back.
            pos.undo_move(move);
        }

        if (Threads.stop.load(std::memory_order_relaxed)) {
            set_style(thisThread, STYLE_SOLVENDRA, true, true);
            return VALUE_ZERO;
        }

        if (rootNode) update_root_move(thisThread, ss, move, value, alpha, moveCount);

        // Step g. New best move?
        if (value > bestValue) {
            bestValue = value;

            if (value > alpha) {
                bestMove = move;

                if (PvNode) update_pv(ss->pv, move, (ss + 1)->pv);

                if (PvNode && value < beta) {
                    alpha = value;
                    ++bestMoveCount;
                } else
                    break; // fail high
            }
        }

        if (move != bestMove) {
            if (captureOrPromotion && captureCount < 32)
                capturesSearched[captureCount++] = move;
            else if (!captureOrPromotion && quietCount < 64)
                quietsSearched[quietCount++] = move;
        }
    }

    // Step 24. Mate, stalemate, histories and the TT store.
    if (!moveCount)
        bestValue = excludedMove ? alpha : ss->inCheck ? mated_in(ss->ply) : VALUE_DRAW;
    else if (bestMove)
        update_all_stats(pos, ss, bestMove, bestValue, beta, prevSq, quietsSearched, quietCount,
                         capturesSearched, captureCount, depth);
    else if (!pos.captured_piece() && (PvNode || depth >= 3)) {
        // The previous move was good enough that nothing here beat alpha.
        const bool doubled = thisThread->positionStyle == STYLE_SOLVENDRA && (PvNode || cutNode);
        update_continuation_histories(ss - 1, pos.piece_on(prevSq), prevSq,
                                      history_bonus(depth) * (doubled ? 2 : 1));
    }

    if (PvNode) bestValue = std::min(bestValue, maxValue);

    if (bestValue <= alpha)
        ss->wasPv = ss->wasPv || ((ss - 1)->wasPv && depth > 3);
    else if (depth > 3)
        ss->wasPv = ss->wasPv && (ss + 1)->wasPv;

    if (!excludedMove && !(rootNode && thisThread->pvIndex))
        tte->save(posKey, toTableValue(bestValue, ss->ply), ss->wasPv,
                  bestValue >= beta    ? BOUND_LOWER
                  : PvNode && bestMove ? BOUND_EXACT
                                       : BOUND_UPPER,
                  depth, bestMove, ss->staticEval);

    return bestValue;
}

template<NodeType nodeType>
Value qsearch(Position& pos, Stack* ss, Value alpha, Value beta, Depth depth) {
    constexpr bool PvNode = nodeType == PV;

    Thread* thisThread = pos.this_thread();
    Move pv[MAX_PLY + 1];
    StateInfo st;

    // Step 1. A PV node starts with an empty line and gives its child a buffer for its own.
    if (PvNode) {
        (ss + 1)->pv = pv;
        ss->pv[0] = MOVE_NONE;
    }

    Move bestMove = MOVE_NONE;
    ss->inCheck = pos.checkers();
    int moveCount = 0;

    // Most nodes of a search are capture-search nodes: polled only in the main search, the clock
    // would be read too rarely to keep a budget of a few milliseconds.
    if (thisThread == Threads.main()) static_cast<MainThread*>(thisThread)->check_time();

    // Step 2. Draw or the end of the stack.
    if (pos.is_draw(ss->ply) || ss->ply >= MAX_PLY) return end_of_line(pos, ss, VALUE_DRAW);

    // Step 3. Transposition table lookup; checks count only at the first level.
    const Depth ttDepth = ss->inCheck || depth >= DEPTH_QS_CHECKS ? DEPTH_QS_CHECKS : DEPTH_QS_NO_CHECKS;
    const Key posKey = pos.key();
    TableEntry* tte = TT.probe(posKey, ss->ttFound);
    const Value ttValue =
        ss->ttFound ? fromTableValue(tte->value(), ss->ply, pos.rule50_count()) : VALUE_NONE;
    const Move ttMove = ss->ttFound ? tte->move() : MOVE_NONE;
    const bool pvHit = ss->ttFound && tte->is_pv();

    // Step 4. Non-PV cut-off from the table.
    if (!PvNode) {
        const bool noCycle = !(pos.rule50_count() >= 3 && pos.has_upcoming_cycle(ss->ply));
        if (ss->ttFound && (noCycle || thisThread->withinWideBand) && ttValue != VALUE_NONE &&
            tte->depth() >= ttDepth && (tte->bound() & (ttValue >= beta ? BOUND_LOWER : BOUND_UPPER)))
            return ttValue;
    }

    // Step 5. Stand pat.
    Value bestValue, futilityBase;
    if (ss->inCheck) {
        ss->staticEval = VALUE_NONE;
        set_style(thisThread, STYLE_KIRUV, false, false);
        bestValue = futilityBase = -VALUE_INFINITE;
    } else {
        if (ss->ttFound) {
            ss->staticEval = bestValue = tte->eval();
            if (bestValue == VALUE_NONE) ss->staticEval = bestValue = Eval::evaluate(pos);
            classify(thisThread, bestValue);

            if (ttValue != VALUE_NONE && (tte->bound() & (ttValue > bestValue ? BOUND_LOWER : BOUND_UPPER))) {
                bestValue = ttValue;
                classify(thisThread, ttValue);
            }
        } else {
            ss->staticEval = bestValue =
                (ss - 1)->currentMove != MOVE_NULL ? Eval::evaluate(pos) : -(ss - 1)->staticEval;
            classify(thisThread, bestValue);
        }

        if (bestValue >= beta) {
            if (!ss->ttFound)
                tte->save(posKey, toTableValue(bestValue, ss->ply), false, BOUND_LOWER, DEPTH_NONE, MOVE_NONE,
                          ss->staticEval);
            return bestValue;
        }

        if (PvNode && bestValue > alpha) alpha = bestValue;

        futilityBase = bestValue + 155;
    }

    // Step 6. The picker orders by the histories of the moves 1, 2, 4 and 6 plies back.
    ContinuationTables contHist(ss);

    MovePicker mp(pos, ttMove, depth, &thisThread->butterflyHistory, &thisThread->captureHistory, contHist,
                  to_sq((ss - 1)->currentMove));

    // Step 7. Captures, promotions, first-level checks, or all evasions.
    Move move;
    while ((move = mp.next_move()) != MOVE_NONE) {
        if (!pos.legal(move)) continue;

        const bool givesCheck = pos.gives_check(move);
        const bool captureOrPromotion = pos.capture_or_promotion(move);
        ++moveCount;

        // Futility: captures that cannot lift the score over alpha are skipped.
        if (bestValue > VALUE_TB_LOSS_IN_MAX_PLY && !givesCheck && futilityBase > -VALUE_KNOWN_WIN &&
            type_of(move) != PROMOTION) {
            if (moveCount > 2) continue;

            const Value futilityValue = futilityBase + PieceValue[EG][pos.piece_on(to_sq(move))];
            if (futilityValue <= alpha) {
                bestValue = std::max(bestValue, futilityValue);
                continue;
            }

            if (futilityBase <= alpha && !pos.see_ge(move, VALUE_ZERO + 1)) {
                bestValue = std::max(bestValue, futilityBase);
                continue;
            }
        }

        // Moves that lose material, unless every move seems to lose anyway.
        if (bestValue > VALUE_TB_LOSS_IN_MAX_PLY && !pos.see_ge(move)) continue;

        TT.prefetch(pos.key_after(move));
        const Piece movedPiece = pos.moved_piece(move);
        const Square to = to_sq(move);
        ss->currentMove = move;
        ss->continuationHistory =
            &thisThread->continuationHistory[ss->inCheck][captureOrPromotion][movedPiece][to];

        // Quiet checks and evasions that history says are bad.
        if (!captureOrPromotion && bestValue > VALUE_TB_LOSS_IN_MAX_PLY &&
            (*contHist[0])[movedPiece][to] < 0 && (*contHist[1])[movedPiece][to] < 0)
            continue;

        Value value;
        {
            const StyleGuard child(thisThread, ss->staticEval);
            pos.do_move(move, st, givesCheck);
            value = -qsearch<nodeType>(pos, ss + 1, -beta, -alpha, depth - 1);
            pos.undo_move(move);
        }

        if (value > bestValue) {
            bestValue = value;

            if (value > alpha) {
                bestMove = move;

                if (PvNode) update_pv(ss->pv, move, (ss + 1)->pv);

                if (PvNode && value < beta)
                    alpha = value;
                else
                    break; // fail high
            }
        }
    }

    // Step 8. Opening variety: a small random bonus in full-pawn positions that are not lost.
    // Proven results (mates, tablebase scores) are never disturbed.
    if (openingVariety && std::abs(bestValue) < VALUE_TB_WIN_IN_MAX_PLY &&
        bestValue + openingVariety * PawnValueEg / 100 >= 0 && pos.count<PAWN>() > 12)
        bestValue += variety_draw(openingVariety);

    // Step 9. Checkmate.
    if (ss->inCheck && bestValue == -VALUE_INFINITE) return mated_in(ss->ply);

    // Step 10. Store the result; a quiescence result is a bound, never exact.
    tte->save(posKey, toTableValue(bestValue, ss->ply), pvHit, bestValue >= beta ? BOUND_LOWER : BOUND_UPPER,
              ttDepth, bestMove, ss->staticEval);

    return bestValue;
}

// Whether thread idx runs the Monte-Carlo search for this `go`.
bool uses_monte_carlo(std::size_t idx, bool rootDrawish) {
    if (Search::Settings.mcts == Search::MCTS_SINGLE) return idx == 1 && !rootDrawish;
    if (Search::Settings.mcts == Search::MCTS_MULTI) return idx >= 1 && !rootDrawish;
    return false;
}

// The root result of a search deep enough to be worth keeping: straight into the
// experience store, or in "Self" mode onto the game line (with the score the store already
// knows for that move, so a game's blending starts from what earlier games learned).
void record_root_result(const Position& rootPos, const Thread* best) {
    const Search::RootMove& rm = best->rootMoves[0];
    if (best->completedDepth <= 4 || LD.learning_mode() == LEARNING_OFF || LD.is_paused() ||
        std::abs(rm.score) >= VALUE_INFINITE)
        return;

    const Key key = rootPos.key();
    LearningMove lm{best->completedDepth, rm.score, rm.pv[0], 100};

    if (LD.learning_mode() == LEARNING_SELF) {
        const LearningMove* known = LD.probe_move(key, lm.move);
        if (known && known->score != VALUE_NONE) lm.score = known->score;
        gameLine.push_back(PersistedLearningMove{key, lm});
    } else
        LD.add_new_learning(key, lm);
}

// A game looks decided when the reported score is far beyond any positional edge, the
// game is very long, or the tables cover the root. Only a root that was searched (at least one
// iteration) or that has no move at all can tell: a book move or a search stopped before its
// first iteration carries no score.
bool game_decided(const Position& rootPos, const Thread* best) {
    const Search::RootMove& rm = best->rootMoves[0];
    const bool noMoves = rm.pv[0] == MOVE_NONE;
    if (!noMoves && (best->completedDepth < 1 || rm.score == -VALUE_INFINITE)) return false;

    return (rm.score != VALUE_NONE && std::abs(rm.score) > 1872) || rootPos.game_ply() > 500 ||
           popcount(rootPos.pieces()) <= Tablebases::MaxCardinality;
}

// At the end of a decided game the experience is saved once, and nothing more is recorded until
// the next game.
void learn_from_game_end(const Position& rootPos, const Thread* best) {
    if (LD.learning_mode() == LEARNING_OFF || LD.is_paused() || !game_decided(rootPos, best)) return;

    save_game_experience();
    LD.set_paused(true);
}

// The opening books and then the live book, asked in order; the first that has a move for the
// root answers. A pondering search is not asked the live book: the move is not ours yet, and
// the wait would come out of our clock after "ponderhit".
Move probe_books(Position& pos, bool pondering) {
    Move m = polybook.probe(pos);
    if (!m) m = polybook2.probe(pos);
    if (!m && !pondering) m = LiveBook::probe(pos, Time.book_wait(Search::Limits));
    return m;
}

} // namespace

void putGameLineIntoLearningTable() {
    if (gameLine.size() < 2) return;

    // A temporal-difference step in pawn hundredths: each result moves halfway towards the
    // discounted result of the engine's next move. Mate and tablebase scores are not pawns: a
    // blend with one would make up a mate distance, or a win of dozens of pawns from a position
    // no search scored so. A record that has one, or whose next record has one, keeps its score.
    const auto blendable = [](Value v) { return std::abs(v) < VALUE_TB_WIN_IN_MAX_PLY; };
    for (std::size_t i = gameLine.size() - 1; i-- > 0;) {
        LearningMove& lm = gameLine[i].learningMove;
        const Value next = gameLine[i + 1].learningMove.score;
        if (blendable(lm.score) && blendable(next)) {
            const int s = lm.score * 100 / PawnValueEg;
            const int t = next * 100 / PawnValueEg;
            const int blended = int(s * 0.5 + t * 0.99 * 0.5);
            lm.score = blended * PawnValueEg / 100;
        }
        LD.add_new_learning(gameLine[i].key, lm);
    }
    gameLine.clear();
}

void save_game_experience() {
    if (LD.learning_mode() == LEARNING_OFF) return;
    if (LD.learning_mode() == LEARNING_SELF) putGameLineIntoLearningTable();
    if (!LD.is_read_only()) LD.persist();
}

namespace Search {

void init() {
    Reductions[0] = 0;
    for (int i = 1; i < 256; ++i)
        Reductions[i] = int((21.9 + std::log(double(Threads.size())) / 2) * std::log(double(i)));

    LiveBook::init();
}

void clear() {
    Threads.wait_until_main_idle();
    LiveBook::clear();
    TT.clear();
    MCTS.clear(hash_shares(Threads.size()).treeMiB);
    Threads.clear();
    Tablebases::reload();
}

void RootStack::reset(ContinuationTable* noHistory) {
    for (int i = 0; i < STACK_SIZE; ++i) {
        entries[i] = Stack{};
        entries[i].ply = i - STACK_SENTINELS;
        entries[i].continuationHistory = noHistory;
    }
}

Value search_at_ply(Position& pos, int ply, Value alpha, Value beta, Depth depth, bool pvNode) {
    Thread* th = pos.this_thread();
    RootStack stack(&th->continuationHistory[0][0][NO_PIECE][SQ_A1]);

    Stack* ss = stack.at(std::clamp(ply, 0, MAX_PLY));
    Move pv[MAX_PLY + 1];
    pv[0] = MOVE_NONE;
    ss->pv = pv;
    th->nullMoveMinPly = 0;
    return pvNode ? Velkor::search<PV>(pos, ss, alpha, beta, depth, false)
                  : Velkor::search<NonPV>(pos, ss, beta - 1, beta, depth, false);
}

Value pv_search(Position& pos, Stack* ss, Value alpha, Value beta, Depth depth) {
    return Velkor::search<PV>(pos, ss, alpha, beta, depth, false);
}

} // namespace Search

Value minimax_value(Position& pos, Search::Stack* ss, Depth depth, Value alpha, Value beta) {
    Move pv[MAX_PLY + 1];
    pv[0] = MOVE_NONE;
    ss->pv = pv;
    if (Threads.stop) return VALUE_ZERO;

    // Every fail moves its bound by at least 18 and the bounds are finite, so this ends.
    Value v;
    while (true) {
        v = search<PV>(pos, ss, alpha, beta, depth, false);
        if (v > alpha && v < beta) break;
        if (v >= beta)
            beta = v < VALUE_INFINITE - 18 ? v + 18 : VALUE_INFINITE;
        else {
            beta = (alpha + beta) / 2;
            alpha = v > -VALUE_INFINITE + 18 ? v - 18 : -VALUE_INFINITE;
        }
        if (Threads.stop) break;
    }
    return v;
}

bool Search::RootMove::extract_ponder_from_tt(Position& pos) {
    StateInfo st;

    if (pv[0] == MOVE_NONE) return false;

    pos.do_move(pv[0], st);
    bool ttHit;
    TableEntry* tte = TT.probe(pos.key(), ttHit);
    if (ttHit) {
        const Move m = tte->move();
        if (MoveBuffer<LEGAL>(pos).contains(m)) pv.push_back(m);
    }
    pos.undo_move(pv[0]);
    return pv.size() > 1;
}

void Thread::search() {
    Search::RootStack stack(&continuationHistory[0][0][NO_PIECE][SQ_A1]);
    Stack* ss = stack.at(0);
    Move pv[MAX_PLY + 1];
    pv[0] = MOVE_NONE;
    ss->pv = pv;

    bestValue = -VALUE_INFINITE;
    Value alpha = -VALUE_INFINITE, beta = VALUE_INFINITE, delta = -VALUE_INFINITE;

    MainThread* mainThread = this == Threads.main() ? static_cast<MainThread*>(this) : nullptr;
    if (mainThread) mainThread->start_time_budget();

    // The game moved on by two plies since the last search.
    for (int sq = 0; sq < 4096; ++sq) {
        nearRootHistory[0][sq] = int16_t(nearRootHistory[2][sq]);
        nearRootHistory[1][sq] = int16_t(nearRootHistory[3][sq]);
        nearRootHistory[2][sq] = 0;
        nearRootHistory[3][sq] = 0;
    }

    const std::size_t multiPV = std::min(std::size_t(Search::Settings.multiPV), rootMoves.size());

    // The personality switches seed the root's style.
    positionStyle =
        STYLE_KIRUV * Search::kiruv + STYLE_SOLVENDRA * Search::solvendra + STYLE_MURELAST * Search::murelast;
    withinNarrowBand = withinWideBand = !Search::kiruv && !Search::murelast;

    extensionGrowthAverage[WHITE] = extensionGrowthAverage[BLACK] = 0;
    nodesLastExplosive = nodesLastNormal = nodes.load();
    explosionState = CALM;
    trend = SCORE_ZERO;

    const bool rootDrawish = rootPos.rule50_count() >= 90 || rootPos.has_upcoming_cycle(0);

    // A thread chosen for the Monte-Carlo search searches alpha-beta only when the node table
    // has no room for the root.
    if (uses_monte_carlo(idx, rootDrawish) && run_monte_carlo(rootPos)) return;

    int repeatDepthCount = 0;
    int researches = 0;
    Move lastBestMove = MOVE_NONE;
    Depth lastBestMoveDepth = 0;

    while (++rootDepth < MAX_PLY && !Threads.stop &&
           !(mainThread && Search::depthLimit && rootDepth > Search::depthLimit)) {
        for (RootMove& rm : rootMoves) rm.previousScore = rm.score;

        std::size_t pvFirst = 0;
        pvGroupEnd = 0;

        if (!Threads.increaseDepth) ++repeatDepthCount;

        const int base = 13 + 4 * researches;
        researches = 0;

        for (pvIndex = 0; pvIndex < multiPV && !Threads.stop; ++pvIndex) {
            // Moves of equal tablebase rank form one group searched together.
            if (pvIndex == pvGroupEnd) {
                pvFirst = pvGroupEnd;
                for (pvGroupEnd++; pvGroupEnd < rootMoves.size(); pvGroupEnd++)
                    if (rootMoves[pvGroupEnd].tbRank != rootMoves[pvFirst].tbRank) break;
            }

            selDepth = 0;

            // Aspiration window around the move's running average.
            if (rootDepth >= 4) {
                const Value prev = rootMoves[pvIndex].averageScore;
                delta = base + prev * prev / 16384;
                alpha = std::max(prev - delta, -VALUE_INFINITE);
                beta = std::min(prev + delta, VALUE_INFINITE);
                classify(this, prev);

                const int tr = 113 * prev / (std::abs(prev) + 147);
                trend = rootPos.side_to_move() == WHITE ? make_score(tr, tr / 2) : -make_score(tr, tr / 2);
            }

            int failHighCount = 0;
            while (true) {
                const Depth adjustedDepth = std::max(1, rootDepth - failHighCount - repeatDepthCount);
                rootWindow = beta - alpha;
                bestValue = Velkor::search<Root>(rootPos, ss, alpha, beta, adjustedDepth, false);

                std::stable_sort(rootMoves.begin() + pvIndex, rootMoves.begin() + pvGroupEnd);

                if (Threads.stop) break;

                if (mainThread && multiPV == 1 && (bestValue <= alpha || bestValue >= beta) &&
                    Time.elapsed() > 3000)
                    sync_cout << UCI::pv(rootPos, rootDepth, alpha, beta) << sync_endl;

                if (bestValue <= alpha) {
                    beta = (alpha + beta) / 2;
                    alpha = std::max(bestValue - delta, -VALUE_INFINITE);
                    failHighCount = 0;
                    if (mainThread) mainThread->stopAfterPonder = false;
                } else if (bestValue >= beta) {
                    beta = std::min(bestValue + delta, VALUE_INFINITE);
                    ++failHighCount;
                } else
                    break;

                ++researches;
                delta += delta / 4 + 5;
            }

            std::stable_sort(rootMoves.begin() + pvFirst, rootMoves.begin() + pvIndex + 1);

            if (mainThread && (Threads.stop || pvIndex + 1 == multiPV || Time.elapsed() > 3000))
                sync_cout << UCI::pv(rootPos, rootDepth, alpha, beta) << sync_endl;
        }

        if (!Threads.stop) completedDepth = rootDepth;

        // From now on there is a searched move to report, and a stop may take effect.
        if (mainThread && completedDepth > 0) Threads.release_stop();

        if (rootMoves[0].pv[0] != lastBestMove) {
            lastBestMove = rootMoves[0].pv[0];
            lastBestMoveDepth = rootDepth;
        }

        // A mate within the requested distance ends the search.
        if (Search::Limits.mate && bestValue >= VALUE_MATE_IN_MAX_PLY &&
            VALUE_MATE - bestValue <= 2 * Search::Limits.mate)
            Threads.stop = true;

        if (mainThread) mainThread->check_time_budget(lastBestMoveDepth);
    }

    if (mainThread) {
        mainThread->lastTimeReduction = mainThread->stabilityFactor;
        Threads.release_stop();
    }
}

void MainThread::search() {
    using namespace Search;

    // Step 1. Perft counts instead of searching.
    if (Limits.perft) {
        // A count has no partial answer worth waiting for: "stop" ends it at once.
        Threads.release_stop();
        nodes = perft<true>(rootPos, Limits.perft, &Threads.stop);
        // A count cut short by "stop" or "quit" is no answer; giving it as the total would mislead.
        if (Threads.stop)
            sync_cout << "info string Perft stopped; no total" << sync_endl;
        else
            sync_cout << "\nNodes searched: " << nodes.load() << "\n" << sync_endl;
        return;
    }

    // Step 2. The per-search set-up: the network, the clock, the table's generation, the
    // experience store and the switches of the options.
    limitStrength = Settings.strength.uciLimitStrength || Settings.strength.limitStrengthCB;

    // Ends the process when the network the options ask for is not the one loaded.
    Eval::NNUE::verify();

    const Color us = rootPos.side_to_move();
    Time.init(Limits, us, rootPos.game_ply(), Settings);
    TT.advance_generation();

    enabledLearningProbe = false;
    useLearning = false;
    // Entries of `position` commands that came during the previous search; no helper runs yet.
    if (LD.learning_mode() != LEARNING_OFF) LD.add_deferred();

    openingVariety = Settings.openingVariety;

    kiruv = Settings.kiruv;
    solvendra = Settings.solvendra;
    murelast = Settings.murelast;

    const StrengthSettings strength = strength_settings(Settings.strength, Limits.depth);
    uciElo = strength.uciElo;
    depthLimit = strength.depthLimit;
    pawnsToEvaluate = strength.pawnsToEvaluate;
    winnableToEvaluate = strength.winnableToEvaluate;
    imbalancesToEvaluate = strength.imbalancesToEvaluate;

    // Step 3. A root without moves is reported as it stands, a book move is played as it is, and
    // anything else is searched by every thread.
    if (rootMoves.empty()) {
        rootMoves.emplace_back(MOVE_NONE);
        sync_cout << "info depth 0 score " << UCI::value(rootPos.checkers() ? -VALUE_MATE : VALUE_DRAW)
                  << sync_endl;
    } else {
        Move bookMove = MOVE_NONE;
        if (!Limits.infinite && !Limits.mate) bookMove = probe_books(rootPos, ponder);

        if (bookMove && std::count(rootMoves.begin(), rootMoves.end(), bookMove)) {
            LiveBook::book_move_found();
            for (Thread* th : Threads) {
                auto it = std::find(th->rootMoves.begin(), th->rootMoves.end(), bookMove);
                std::swap(th->rootMoves[0], *it);
            }
        } else {
            LiveBook::search_started();
            Threads.start_searching();
            Thread::search();
        }
    }

    // A root without moves or answered by a book has nothing left to search before a stop.
    Threads.release_stop();

    // Step 4. A finished search may not report before "stop" or "ponderhit" in infinite or ponder
    // mode.
    while (!Threads.stop && (ponder || Limits.infinite)) std::this_thread::yield();

    // Step 5. The helpers stop, and the thread whose result is reported is chosen.
    Threads.stop = true;
    Threads.wait_for_search_finished();

    Thread* bestThread = this;
    if (Settings.multiPV == 1 && !depthLimit && rootMoves[0].pv[0] != MOVE_NONE)
        bestThread = Threads.get_best_thread();

    lastBestScore = bestThread->rootMoves[0].score;

    // Step 6. The helpers have stopped: the store may change again, and the root result goes in.
    if (LD.learning_mode() != LEARNING_OFF) {
        LD.add_deferred();
        record_root_result(rootPos, bestThread);
    }

    if (!enabledLearningProbe) useLearning = true;

    // Step 7. The report: the chosen thread's line when it is not this one, then "bestmove".
    if (bestThread != this)
        sync_cout << UCI::pv(bestThread->rootPos, bestThread->completedDepth, -VALUE_INFINITE, VALUE_INFINITE)
                  << sync_endl;

    RootMove& best = bestThread->rootMoves[0];
    std::ostringstream line;
    line << "bestmove " << UCI::move(best.pv[0], rootPos.is_chess960());
    if (best.pv.size() > 1 || best.extract_ponder_from_tt(rootPos))
        line << " ponder " << UCI::move(best.pv[1], rootPos.is_chess960());
    sync_cout << line.str() << sync_endl;

    // Step 8. A decided game saves its experience; the live book may be sent the move.
    learn_from_game_end(rootPos, bestThread);
    LiveBook::contribute(rootPos, best.pv[0]);
}

} // namespace Velkor
