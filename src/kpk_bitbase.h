#pragma once

#include "types.h"

namespace Velkor::Bitbases {

// Builds the king-and-pawn versus king bitbase by retrograde classification; call once at start-up.
void init();

// Whether White wins with the given kings and pawn and side to move; the pawn must be on files A-D.
bool is_win(Square wksq, Square wpsq, Square bksq, Color stm);

} // namespace Velkor::Bitbases
