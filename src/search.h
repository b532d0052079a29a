#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "learn.h"
#include "move_ordering.h"
#include "types.h"

namespace Velkor {

class Position;

// Search-explosion state of a thread (fields live in Thread).
enum ExplosionState : int {
    CALM = 0,
    DAMPING = 1
};

enum NodeType : int {
    NonPV = 0,
    PV = 1
};

namespace Search {

// One entry per ply of the search stack. The root stack has 7 sentinel entries below the root.
struct Stack {
    Move* pv;
    ContinuationTable* continuationHistory;
    int ply;
    Move currentMove;
    Move excludedMove;
    Move killers[2];
    Value staticEval;
    Depth depth;
    int historyScore;
    int moveCount;
    bool inCheck;
    bool wasPv;
    bool ttFound;
    int doubleExtensionCount;
};

// Stack entries below the root (sentinels) and the total size of a thread's stack.
constexpr int STACK_SENTINELS = 7;
constexpr int STACK_SIZE = MAX_PLY + 10;

// The stack of a search from the root. The search looks back at the plies and continuation
// histories of the entries up to STACK_SENTINELS below its own, so every entry is numbered with
// its ply and points at `noHistory`, an empty table of the searching thread; the rest is zero.
struct RootStack {
    RootStack() = default;
    explicit RootStack(ContinuationTable* noHistory) { reset(noHistory); }
    void reset(ContinuationTable* noHistory);
    // The entry of that ply; from -STACK_SENTINELS up to STACK_SIZE - STACK_SENTINELS - 1.
    Stack* at(int ply) { return &entries[ply + STACK_SENTINELS]; }

    Stack entries[STACK_SIZE];
};

// One legal root move with its scores and principal variation.
struct RootMove {
    explicit RootMove(Move m) : pv(1, m) {}

    // Appends a ponder move from the TT when pv has one move; true when pv then holds two or more.
    bool extract_ponder_from_tt(Position& pos);

    bool operator==(const Move& m) const { return pv[0] == m; }
    // Sorting order: higher score first, then higher previous score.
    bool operator<(const RootMove& m) const {
        return m.score != score ? m.score < score : m.previousScore < previousScore;
    }

    Value score = -VALUE_INFINITE;
    Value previousScore = -VALUE_INFINITE;
    Value averageScore = -VALUE_INFINITE;
    int selDepth = 0;
    int tbRank = 0;
    Value tbScore = VALUE_NONE;
    std::vector<Move> pv;
};

using RootMoves = std::vector<RootMove>;

// Limits of one `go` command; all fields zero/empty by default.
struct LimitsType {
    // A clock of either side, or an increment alone ("wtime 0 winc 100" is still a clock game);
    // `clockGiven` keeps "wtime 0 btime 0" a clock game, in which the side to move has no time.
    bool use_time_management() const {
        return clockGiven || time[WHITE] || time[BLACK] || inc[WHITE] || inc[BLACK];
    }
    // True when a search with these limits stops without "stop": a clock, depth, node or move-time
    // limit, or a perft, and neither `infinite` nor pondering holds it back.
    bool ends_by_itself(bool pondering) const {
        return !infinite && !pondering && (perft || use_time_management() || depth || nodes || movetime);
    }

    std::vector<Move> searchmoves;
    int64_t time[COLOR_NB] = {0, 0};
    int64_t inc[COLOR_NB] = {0, 0};
    int64_t movetime = 0;
    int64_t startTime = 0;
    int movestogo = 0;
    int depth = 0;
    int mate = 0;
    int perft = 0;
    int infinite = 0;
    int64_t nodes = 0;
    bool clockGiven = false;
};

extern LimitsType Limits;

// Per-search switches, set by the main thread at the start of every search.
extern int uciElo;
extern int depthLimit;
extern bool kiruv;
extern bool solvendra;
extern bool murelast;

// The iteration depth after which a search limited to `elo` with "Handicapped Depth" stops:
// 4 at 1350, rising in steps to 20 at 2850.
int getHandicapDepth(int elo);

// The strength-limiting options as one search reads them.
struct StrengthOptions {
    bool uciLimitStrength;
    int uciEloOption;
    bool limitStrengthCB;
    int eloCB;
    bool handicappedDepth;

    bool operator==(const StrengthOptions&) const = default;
};
// What they make of one search: "UCI_Elo" wins over "ELO_CB" when both pairs are on; the depth
// limit is the smaller of the handicap and the `go` depth (goDepth 0 = none, depthLimit 0 = no
// limit); the evaluation switches are all on unless strength is limited.
struct StrengthSettings {
    bool limitStrength;
    int uciElo;
    int depthLimit;
    bool pawnsToEvaluate, winnableToEvaluate, imbalancesToEvaluate;
};
StrengthSettings strength_settings(const StrengthOptions& options, int goDepth);

// Which helper threads "MCTS" gives the Monte-Carlo search: none, thread 1, or all of them.
enum MonteCarloMode : int {
    MCTS_OFF,
    MCTS_SINGLE,
    MCTS_MULTI
};

// The options one search reads, taken from the table once per `go` and handed to the pool with
// the limits, so that a search never sees a setting change half-way. The defaults are the
// options' defaults.
struct SettingsType {
    int multiPV = 1;
    bool showWDL = false;
    int moveOverhead = 10;
    int slowMover = 100;
    bool ponder = false;
    StrengthOptions strength = {false, 2850, false, 2850, false};
    int openingVariety = 0;
    bool kiruv = false, solvendra = false, murelast = false;
    int syzygyProbeLimit = 7;
    int syzygyProbeDepth = 1;
    MonteCarloMode mcts = MCTS_OFF;
    int multiStrategy = 20;
    int multiMinVisits = 5;
    bool liveBook = false, liveBookDiversity = false, liveBookContribute = false;

    bool operator==(const SettingsType&) const = default;
};

// The settings of the current search; written by ThreadPool::begin_search before it wakes the
// main thread, read by the search threads.
extern SettingsType Settings;

// Fills the reduction table for the current thread count; needs the thread pool built.
void init();
// Waits for the main thread to be idle, then clears the TT and all histories.
void clear();

// What the late-move reduction of one move depends on besides the thread, the child position
// and the stack.
struct ReductionInput {
    bool pvNode, rootNode, cutNode, improving, captureOrPromotion, ttCapture, singularQuiet, expectFailLow;
    Depth depth, newDepth;
    int moveCount, bestMoveCount, closeResultCount, style;
    Value window; // beta - alpha of the node
    Move move;
    Piece movedPiece;
    int cont1, cont2, cont4; // continuation histories of the move 1, 2 and 4 plies back
};

// The depth of the reduced null-window search of a move just made: child is the position after
// it (owned by the searching thread), ss the stack entry of the node that made it. Sets
// ss->historyScore, which the child's null move reads.
Depth reduced_depth(const Position& child, Stack* ss, const ReductionInput& in);

// Searches pos `ply` plies below the root on a fresh stack (tests and diagnostics): as a PV node
// with the window (alpha, beta), or as a non-PV node with the null window (beta - 1, beta).
// pos must belong to a pool thread that is not searching.
Value search_at_ply(Position& pos, int ply, Value alpha, Value beta, Depth depth, bool pvNode = true);

// The PV search of pos on the caller's stack: ss and the entries around it must be set up as the
// search sets up its own (plies, continuation histories, the moves that led to pos).
Value pv_search(Position& pos, Stack* ss, Value alpha, Value beta, Depth depth);

} // namespace Search

// The PV search of pos on ss with the window (alpha, beta), widened by 18 beyond every bound it
// fails until the value falls inside; 0 when the search is stopped before it starts, else the
// last value found. ss->pv is pointed at a buffer of its own.
Value minimax_value(Position& pos, Search::Stack* ss, Depth depth, Value alpha, Value beta);

// Per-search globals read outside the search.
extern bool limitStrength;
extern int openingVariety;

// Learning: while useLearning is set the search does not probe the experience store; any search
// thread whose probe finds an entry sets enabledLearningProbe. gameLine holds this game's root
// results in "Self" mode, in the order of the engine's moves.
extern bool useLearning;
extern std::atomic<bool> enabledLearningProbe;
extern std::vector<PersistedLearningMove> gameLine;

// Folds the game line into the experience store, each result blended with the (already blended)
// result of the engine's next move, and empties it; the last result is not added, and a line of
// fewer than two results is left as it is. No search may run, or only the main thread after it.
void putGameLineIntoLearningTable();

// Saves what the game taught: in "Self" mode its line is folded into the store first, then the
// store is written unless it is read-only. Nothing when learning is off. Same conditions as
// putGameLineIntoLearningTable.
void save_game_experience();

} // namespace Velkor
