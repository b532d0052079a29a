#pragma once

#include "types.h"

namespace Velkor::Tablebases {

// Probing settings shared by root ranking and the search. With no tables registered they stay
// at values that switch every probe off.
extern int MaxCardinality; // largest piece count of any registered table; 0 when none
extern int Cardinality;    // probe in the search only positions with at most this many pieces
extern Depth ProbeDepth;   // minimum depth for positions with exactly Cardinality pieces
extern bool RootInTB;      // the root moves were ranked by the tablebases
extern bool UseRule50;     // score cursed wins and blessed losses as draw-like

} // namespace Velkor::Tablebases
