#include "move_ordering.h"

#include <algorithm>
#include <cassert>
#include <functional>

namespace Velkor {

namespace {

// p lies in [begin, end]; std::less_equal orders pointers into different arrays too.
[[maybe_unused]] bool within(const ExtMove* p, const ExtMove* begin, const ExtMove* end) {
    const std::less_equal<const ExtMove*> le;
    return le(begin, p) && le(p, end);
}

// Quiet evasions sort after every capturing evasion.
constexpr int QUIET_EVASION_OFFSET = 1 << 28;

// Sorts the moves scoring at least `limit` to the front, in descending order; the first move
// always starts the sorted prefix and equal scores keep their generation order. Moves below the
// limit end up behind the prefix in no particular order.
void partial_insertion_sort(ExtMove* begin, ExtMove* end, int limit) {
    for (ExtMove *sortedEnd = begin, *p = begin + 1; p < end; ++p)
        if (p->value >= limit) {
            ExtMove tmp = *p, *q;
            *p = *++sortedEnd;
            for (q = sortedEnd; q != begin && *(q - 1) < tmp; --q) *q = *(q - 1);
            *q = tmp;
        }
}

// Moves the capture generator emits: every capture (en passant included) and every queen
// promotion. A refutation of this kind would come a second time from the capture stages.
bool generated_as_capture(const Position& pos, Move m) {
    return pos.capture(m) || (type_of(m) == PROMOTION && promotion_type(m) == QUEEN);
}

} // namespace

MovePicker::MovePicker(const Position& p, Move ttm, Depth d, const ButterflyHistory* mh,
                       const NearRootHistory* nrh, const CaptureHistory* cph, const ContinuationTable** ch,
                       Move cm, const Move* killers, int pl)
    : pos(p), mainHistory(mh), nearRootHistory(nrh), captureHistory(cph), continuationHistory(ch),
      ttMove(ttm), refutations{{killers[0], 0}, {killers[1], 0}, {cm, 0}}, cur(moves), endMoves(moves),
      endBadCaptures(moves), recaptureSquare(SQ_NONE), threshold(VALUE_ZERO), depth(d), ply(pl) {

    const bool usable = ttm != MOVE_NONE && pos.pseudo_legal(ttm);
    stage = (pos.checkers() ? EVASION_TT_MOVE : TT_MOVE) + !usable;
    if (!usable) ttMove = MOVE_NONE;
}

MovePicker::MovePicker(const Position& p, Move ttm, Depth d, const ButterflyHistory* mh,
                       const CaptureHistory* cph, const ContinuationTable** ch, Square rs)
    : pos(p), mainHistory(mh), nearRootHistory(nullptr), captureHistory(cph), continuationHistory(ch),
      ttMove(ttm), refutations{{MOVE_NONE, 0}, {MOVE_NONE, 0}, {MOVE_NONE, 0}}, cur(moves), endMoves(moves),
      endBadCaptures(moves), recaptureSquare(rs), threshold(VALUE_ZERO), depth(d), ply(MAX_PLY) {

    // Deep in quiescence only recaptures are searched, so a TT move elsewhere is of no use.
    const bool usable = ttm != MOVE_NONE && pos.pseudo_legal(ttm) &&
                        (pos.checkers() || depth > DEPTH_QS_RECAPTURES || to_sq(ttm) == recaptureSquare);
    stage = (pos.checkers() ? EVASION_TT_MOVE : QS_TT_MOVE) + !usable;
    if (!usable) ttMove = MOVE_NONE;
}

MovePicker::MovePicker(const Position& p, Move ttm, Value th, const CaptureHistory* cph)
    : pos(p), mainHistory(nullptr), nearRootHistory(nullptr), captureHistory(cph),
      continuationHistory(nullptr), ttMove(ttm), refutations{{MOVE_NONE, 0}, {MOVE_NONE, 0}, {MOVE_NONE, 0}},
      cur(moves), endMoves(moves), endBadCaptures(moves), recaptureSquare(SQ_NONE), threshold(th),
      depth(DEPTH_NONE), ply(MAX_PLY) {

    const bool usable =
        ttm != MOVE_NONE && pos.capture(ttm) && pos.pseudo_legal(ttm) && pos.see_ge(ttm, threshold);
    stage = PROBCUT_TT_MOVE + !usable;
    if (!usable) ttMove = MOVE_NONE;
}

// Captures are ordered by the victim's value and the capture history; quiets by the histories;
// evasions capture the most valuable checker with the least valuable piece first.
template<GenType Type>
void MovePicker::score() {
    static_assert(Type == CAPTURES || Type == QUIETS || Type == EVASIONS, "Wrong type");

    const Color us = pos.side_to_move();

    for (ExtMove& m : *this) {
        const Piece pc = pos.moved_piece(m);
        const Square to = to_sq(m);

        if constexpr (Type == CAPTURES)
            m.value =
                6 * PieceValue[MG][pos.piece_on(to)] + (*captureHistory)[pc][to][type_of(pos.piece_on(to))];

        else if constexpr (Type == QUIETS) {
            m.value = (*mainHistory)[us][from_to(m)] + 2 * (*continuationHistory[0])[pc][to] +
                      (*continuationHistory[1])[pc][to] + (*continuationHistory[3])[pc][to] +
                      (*continuationHistory[5])[pc][to];
            if (ply < NEAR_ROOT_PLIES) m.value += 6 * (*nearRootHistory)[ply][from_to(m)];
        }

        else {
            if (pos.capture(m))
                m.value = PieceValue[MG][pos.piece_on(to)] - int(type_of(pc));
            else
                m.value = (*mainHistory)[us][from_to(m)] + 2 * (*continuationHistory[0])[pc][to] -
                          QUIET_EVASION_OFFSET;
        }
    }
}

// Returns the next move between cur and endMoves that passes filter, never the TT move. BEST
// first swaps the highest-scoring remaining move (the first one on ties) to the cursor.
template<MovePicker::PickType T, typename Pred>
Move MovePicker::select(Pred filter) {
    while (cur < endMoves) {
        if constexpr (T == BEST) std::swap(*cur, *std::max_element(cur, endMoves));

        if (*cur != ttMove && filter()) return *cur++;

        cur++;
    }
    return MOVE_NONE;
}

Move MovePicker::next_move(bool skipQuiets) {
top:
    // The stages run forward from the constructor's start stage; the move cursors stay inside
    // the picker's own list (or its three refutations).
    assert(stage >= TT_MOVE && stage <= QS_CHECKS);
    assert((within(cur, moves, endMoves) && within(endMoves, moves, moves + MAX_MOVES)) ||
           (within(cur, refutations, endMoves) && within(endMoves, refutations, refutations + 3)));
    assert(within(endBadCaptures, moves, moves + MAX_MOVES));

    switch (stage) {
        case TT_MOVE:
        case EVASION_TT_MOVE:
        case QS_TT_MOVE:
        case PROBCUT_TT_MOVE: ++stage; return ttMove;

        case GEN_CAPTURES:
        case GEN_PROBCUT:
        case GEN_QS_CAPTURES:
            cur = endBadCaptures = moves;
            endMoves = generate<CAPTURES>(pos, cur);
            score<CAPTURES>();
            ++stage;
            goto top;

        case WINNING_CAPTURES:
            if (Move m = select<BEST>([&]() {
                    if (pos.see_ge(*cur, Value(-69 * cur->value / 1024))) return true;
                    // Captures that lose material wait until after the quiet moves.
                    *endBadCaptures++ = *cur;
                    return false;
                }))
                return m;

            // A counter move equal to a killer is tried only once.
            refutations[2].move =
                (refutations[2].move == refutations[0].move || refutations[2].move == refutations[1].move)
                    ? MOVE_NONE
                    : refutations[2].move;
            if (refutations[1].move == refutations[0].move) refutations[1].move = MOVE_NONE;

            cur = std::begin(refutations);
            endMoves = std::end(refutations);
            ++stage;
            [[fallthrough]];

        case REFUTATIONS:
            if (Move m = select<NEXT>([&]() {
                    if (*cur != MOVE_NONE && !generated_as_capture(pos, *cur) && pos.pseudo_legal(*cur))
                        return true;
                    // Not yielded here, so the quiet stage must not skip it either.
                    cur->move = MOVE_NONE;
                    return false;
                }))
                return m;
            ++stage;
            [[fallthrough]];

        case GEN_QUIETS:
            if (!skipQuiets) {
                cur = endBadCaptures;
                endMoves = generate<QUIETS>(pos, cur);
                score<QUIETS>();
                partial_insertion_sort(cur, endMoves, -3000 * depth);
            }
            ++stage;
            [[fallthrough]];

        case QUIET_MOVES:
            if (!skipQuiets)
                if (Move m = select<NEXT>([&]() {
                        return *cur != refutations[0].move && *cur != refutations[1].move &&
                               *cur != refutations[2].move;
                    }))
                    return m;

            // The bad captures sit at the front of the array, in the order they were deferred.
            cur = moves;
            endMoves = endBadCaptures;
            ++stage;
            [[fallthrough]];

        case LOSING_CAPTURES: return select<NEXT>([]() { return true; });

        case GEN_EVASIONS:
            cur = moves;
            endMoves = generate<EVASIONS>(pos, cur);
            score<EVASIONS>();
            ++stage;
            [[fallthrough]];

        case EVASION_MOVES: return select<BEST>([]() { return true; });

        case PROBCUT_MOVES: return select<BEST>([&]() { return pos.see_ge(*cur, threshold); });

        case QS_CAPTURES:
            if (Move m = select<BEST>(
                    [&]() { return depth > DEPTH_QS_RECAPTURES || to_sq(*cur) == recaptureSquare; }))
                return m;

            // Quiet checks only at the first quiescence ply.
            if (depth != DEPTH_QS_CHECKS) return MOVE_NONE;

            ++stage;
            [[fallthrough]];

        case GEN_QS_CHECKS:
            cur = moves;
            endMoves = generate<QUIET_CHECKS>(pos, cur);
            ++stage;
            [[fallthrough]];

        case QS_CHECKS: return select<NEXT>([]() { return true; });
    }

    return MOVE_NONE;
}

} // namespace Velkor
