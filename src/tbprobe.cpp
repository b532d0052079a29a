#include "tbprobe.h"

namespace Velkor::Tablebases {

int MaxCardinality = 0;
int Cardinality = 0;
Depth ProbeDepth = 0;
bool RootInTB = false;
bool UseRule50 = true;

} // namespace Velkor::Tablebases
