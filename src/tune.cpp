#include "tune.h"

namespace Velkor::Tune {

void init() {}

} // namespace Velkor::Tune
