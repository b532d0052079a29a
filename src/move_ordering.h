#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "move_generation.h"
#include "position.h"
#include "types.h"

namespace Velkor {

// One history slot. Assigning sets it; `<<` applies the gravity update
// entry += b - entry * |b| / D, which keeps the entry within [-D, D] without ever rescaling the
// table. The bonus is clamped to [-D, D] first so no caller can push the entry out of range.
template<typename T, int D>
class StatsEntry {
    T entry;

public:
    void operator=(const T& v) { entry = v; }
    operator const T&() const { return entry; }

    void operator<<(int bonus) {
        static_assert(D <= 32767, "D overflows int16 entries");
        bonus = std::clamp(bonus, -D, D);
        int e = int(entry);
        e += bonus - e * std::abs(bonus) / D;
        entry = T(e);
    }
};

// Multi-dimensional table of StatsEntry: Stats<int16_t, D, 2, 4096> is an [2][4096] array.
template<typename T, int D, int Size, int... Sizes>
struct Stats : public std::array<Stats<T, D, Sizes...>, Size> {
    using stats = Stats<T, D, Size, Sizes...>;

    // Sets every slot to v.
    void fill(const T& v) {
        using entry = StatsEntry<T, D>;
        static_assert(sizeof(stats) % sizeof(entry) == 0);
        entry* p = reinterpret_cast<entry*>(this);
        std::fill(p, p + sizeof(*this) / sizeof(entry), v);
    }
};

template<typename T, int D, int Size>
struct Stats<T, D, Size> : public std::array<StatsEntry<T, D>, Size> {};

constexpr int BUTTERFLY_D = 14365;
constexpr int NEAR_ROOT_D = 10692;
constexpr int CAPTURE_D = 10692;
constexpr int CONTINUATION_D = 29952;

constexpr int NEAR_ROOT_PLIES = 4;

// [side to move][from-to]: quiet move successes and failures.
using ButterflyHistory = Stats<int16_t, BUTTERFLY_D, COLOR_NB, 4096>;

// [ply 0..3][from-to]: quiet best moves found deep near the root.
using NearRootHistory = Stats<int16_t, NEAR_ROOT_D, NEAR_ROOT_PLIES, 4096>;

// [moved piece][to][captured piece type]: captures and promotions.
using CaptureHistory = Stats<int16_t, CAPTURE_D, PIECE_NB, SQUARE_NB, PIECE_TYPE_NB>;
// The same table under the name the thread object declares it with.
using CapturePieceToHistory = CaptureHistory;

// [piece][to] of the current move, selected by a move some plies earlier.
using ContinuationTable = Stats<int16_t, CONTINUATION_D, PIECE_NB, SQUARE_NB>;

// [piece][to] of an earlier move -> its ContinuationTable. A thread keeps one per
// [in check][capture or promotion], i.e. `ContinuationHistory continuationHistory[2][2]`.
using ContinuationHistory = std::array<std::array<ContinuationTable, SQUARE_NB>, PIECE_NB>;

// [piece][to] of the previous move -> the quiet move that refuted it.
using CounterMoveHistory = std::array<std::array<Move, SQUARE_NB>, PIECE_NB>;

// Bonus (or, negated, malus) for a history update at depth d; 2000 from d = 8 on.
constexpr int history_bonus(Depth d) { return std::min(6 * d * d + 229 * d - 215, 2000); }

// Stages of the move picker, in their numeric order.
enum Stages : int {
    TT_MOVE,
    GEN_CAPTURES,
    WINNING_CAPTURES,
    REFUTATIONS,
    GEN_QUIETS,
    QUIET_MOVES,
    LOSING_CAPTURES,

    EVASION_TT_MOVE,
    GEN_EVASIONS,
    EVASION_MOVES,

    PROBCUT_TT_MOVE,
    GEN_PROBCUT,
    PROBCUT_MOVES,

    QS_TT_MOVE,
    GEN_QS_CAPTURES,
    QS_CAPTURES,
    GEN_QS_CHECKS,
    QS_CHECKS
};

// Number of continuation tables a picker reads: the moves 1..6 plies back; only the entries
// for plies 1, 2, 4 and 6 (indices 0, 1, 3, 5) are read, the others may be null.
constexpr int CONTINUATION_PLIES = 6;

// Staged move generator for one node. next_move() yields pseudo-legal moves (the caller still
// tests `legal`), the TT move first, and returns MOVE_NONE when exhausted. The position and the
// tables must outlive the picker; it allocates nothing.
class MovePicker {
    enum PickType {
        NEXT,
        BEST
    };

public:
    MovePicker(const MovePicker&) = delete;
    MovePicker& operator=(const MovePicker&) = delete;

    // Main search (and root). killers points to two moves; cont to CONTINUATION_PLIES tables.
    MovePicker(const Position& p, Move ttm, Depth d, const ButterflyHistory* mh, const NearRootHistory* nrh,
               const CaptureHistory* cph, const ContinuationTable** ch, Move cm, const Move* killers, int pl);

    // Quiescence search; rs is the to-square of the previous move.
    MovePicker(const Position& p, Move ttm, Depth d, const ButterflyHistory* mh, const CaptureHistory* cph,
               const ContinuationTable** ch, Square rs);

    // ProbCut: captures whose exchange gains at least th. The side to move must not be in check.
    MovePicker(const Position& p, Move ttm, Value th, const CaptureHistory* cph);

    // Next move to try, or MOVE_NONE. skipQuiets suppresses the quiet-move stages only.
    Move next_move(bool skipQuiets = false);

    // Current stage (one of Stages); mainly for tests and diagnostics.
    int current_stage() const { return stage; }

private:
    template<PickType T, typename Pred>
    Move select(Pred filter);
    template<GenType>
    void score();
    ExtMove* begin() { return cur; }
    ExtMove* end() { return endMoves; }

    const Position& pos;
    const ButterflyHistory* mainHistory;
    const NearRootHistory* nearRootHistory;
    const CaptureHistory* captureHistory;
    const ContinuationTable** continuationHistory;
    Move ttMove;
    ExtMove refutations[3], *cur, *endMoves, *endBadCaptures;
    int stage;
    Square recaptureSquare;
    Value threshold;
    Depth depth;
    int ply;
    ExtMove moves[MAX_MOVES];
};

} // namespace Velkor
