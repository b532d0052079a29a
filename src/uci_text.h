#pragma once

#include <string>

#include "types.h"

// The protocol's text of values, squares, moves and "info" lines, which the command loop, the
// search, the Monte-Carlo search and the live book all speak.

namespace Velkor {

class Position;

namespace UCI {

// Text formats of the protocol.
std::string value(Value v);              // "cp N" or "mate N"
std::string wdl(Value v, int ply);       // " wdl W D L", per mille
std::string square(Square s);            // "e4"
std::string move(Move m, bool chess960); // "e2e4", "e7e8q", "(none)", "0000"
// One "info" line per principal variation of the thread that owns pos, joined by newlines.
std::string pv(const Position& pos, Depth depth, Value alpha, Value beta);

// The legal move of pos whose coordinate text is str, or MOVE_NONE; a five-letter str has its
// promotion letter lowered in place.
Move to_move(const Position& pos, std::string& str);

// Expected win share in per mille of a score at a game ply.
int win_rate_model(Value v, int ply);

} // namespace UCI

} // namespace Velkor
