#pragma once

// The trainer's integer pass held against the engine's own network code: the file is loaded by
// the engine's loader and every position is evaluated by both.

#include <cstdint>
#include <string>
#include <vector>

#include "network.h"
#include "training_data.h"

namespace Velkor::Trainer {

struct EngineCheck {
    std::size_t compared = 0, equal = 0;
    std::string firstMismatch; // FEN and both values of the first position that differs
};

// Loads fileBytes (a whole network file) into the engine under `name` and compares the engine's
// Eval::NNUE::evaluate(pos, true) with evaluate_quantised on every record. Needs the engine's
// tables (Startup::init_tables); replaces the engine's loaded network. compared stays 0 when the
// engine refuses the file.
EngineCheck compare_with_engine(const std::string& name, const std::string& fileBytes, const QuantisedNet& q,
                                const std::vector<Training::Record>& records);

} // namespace Velkor::Trainer
