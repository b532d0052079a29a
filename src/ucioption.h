#pragma once

#include "option_table.h"

namespace Velkor {

namespace Search {
struct SettingsType;
}
namespace Eval::NNUE {
struct NetworkSettings;
}

// The engine's options; filled once by UCI::init at start-up.
inline OptionTable Options;

namespace UCI {
// Creates the engine's 43 options with their defaults, in listing order; runs no handler.
void init(OptionTable& o);
// What one search reads of the options of a table that init filled.
Search::SettingsType search_settings(const OptionTable& o);
// What the network depends on among them.
Eval::NNUE::NetworkSettings network_settings(const OptionTable& o);
} // namespace UCI

} // namespace Velkor
