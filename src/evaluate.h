#pragma once

#include <string>

#include "material_table.h"
#include "pawn_table.h"
#include "types.h"

namespace Velkor {

class Position;

// Evaluation switches of strength limiting; the search sets them before every search.
// They start on, so an evaluation before the first search includes every term.
extern bool pawnsToEvaluate;
extern bool winnableToEvaluate;
extern bool imbalancesToEvaluate;

namespace Eval {

// True when the network is in use; while false every evaluation is classical.
extern bool useNNUE;

// The per-term breakdown written by the traced evaluation and read back by `trace`.
namespace Trace {
// Terms 1..6 are the piece types (pawns .. king safety); the rest follow.
enum Term : int {
    MATERIAL = 8,
    IMBALANCE,
    MOBILITY,
    THREAT,
    PASSED,
    SPACE,
    WINNABLE,
    TOTAL,
    TERM_NB
};
// [term][colour], White's and Black's share of each term; filled by `trace`.
extern Score scores[TERM_NB][COLOR_NB];
} // namespace Trace

// What the classical evaluation reads besides the position: the caches and the search's hints.
// Normally taken from the position's thread; tests and threadless callers can give their own.
struct Context {
    Material::Table* materialTable;
    Pawns::Table* pawnsTable;
    Score trend;       // dynamic contempt of the running search, White's view
    Value bestValue;   // best root value of the running search (widens lazy exits)
    int positionStyle; // STYLE_* mask of the node being evaluated
};

// The static evaluation used by the search, side to move's point of view, damped, clamped and
// rescaled. Uses the position's thread; a threadless position gets a private per-OS-thread cache
// and neutral search hints.
Value evaluate(const Position& pos);

// The raw classical value (before damping, clamping and rescaling), side to move's view.
Value classical(const Position& pos, const Context& ctx);

// The final steps every raw value goes through: fifty-move damping, clamp below the tablebase
// range, and the fixed rescaling by 16/31.
Value finish(Value raw, int rule50);

// The material scale of a network value in the hybrid evaluation, in 1024ths: the network is
// trusted more with more pawns (both colours) and non-pawn material (midgame values) on the board.
constexpr int network_scale(int pawns, int npm) { return 898 + 24 * pawns + npm * 33 / 1024; }

// What the search sees per unit of network value: network_scale and finish without their
// roundings (the trainer's target scaling; finish's clamp aside).
constexpr double network_factor(int pawns, int npm, int rule50) {
    return network_scale(pawns, npm) / 1024.0 * (rule50 < 207 ? 207 - rule50 : 0) / 207.0 * 32.0 / 62.0;
}

// Positions with fewer pieces than this (kings and pawns included) are evaluated classically.
// quorvex-1 needed 16: it had learnt endgames from too few games. quorvex-2 plays them as well
// with the network as without, so the limit is 0 and the network takes every position the
// other rule gives it. A build can set another limit (CMake's QUORVEX_NETWORK_MIN_PIECES), so
// that each new network can be played against the limit it is measured with.
#ifdef QUORVEX_NETWORK_MIN_PIECES
constexpr int NetworkMinPieces = QUORVEX_NETWORK_MIN_PIECES;
#else
constexpr int NetworkMinPieces = 0;
#endif

// Whether the classical evaluation is chosen over the network for this position (an endgame
// below the limit, or a large piece-square imbalance relative to the material and the fifty-move
// counter).
bool prefers_classical(const Position& pos);

// Chess960 correction of the network value for cornered bishops, side to move's view.
Value fix_FRC(const Position& pos);

// The report of the `eval` command. Resets the trend and best value of the position's thread,
// writes the global trace table; call only while no search runs.
std::string trace(Position& pos);
// The same, with explicit inputs (trend and bestValue are used as given).
std::string trace(Position& pos, const Context& ctx);

} // namespace Eval

} // namespace Velkor
