#pragma once

namespace Velkor::Tune {

// Registers the tunable parameters as options; this build tunes nothing, so it changes nothing.
void init();

} // namespace Velkor::Tune
