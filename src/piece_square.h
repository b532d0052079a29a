#pragma once

#include "types.h"

namespace Velkor::PSQT {

// Material plus square bonus of every piece on every square, from White's view
// (black entries are negative); rows of codes 0, 7, 8 and 15 are zero.
extern Score psq[PIECE_NB][SQUARE_NB];

// Fills psq; runs once at start-up before any position is set up.
void init();

} // namespace Velkor::PSQT
