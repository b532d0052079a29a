#pragma once

// A training record decoded into what the network and the loss need: the active feature
// indices of both perspectives, the layer stack, and the factor the engine applies to the
// network's value before the search sees it.

#include <cstdint>

#include "nnue_net/nnue_architecture.h"
#include "training_data.h"

namespace Velkor::Trainer {

struct Sample {
    std::uint16_t features[2][Eval::NNUE::MaxActiveFeatures]; // [0] side to move, [1] the other
    std::uint8_t count;                                       // active features per perspective
    std::uint8_t bucket;                                      // layer stack and PSQT bucket
    bool balanced;           // non-pawn material within the engine's blend margin
    float factor;            // final evaluation per internal unit of network value
    float score;             // record's search score, final units
    float result;            // 1 win, 0.5 draw, 0 loss for the side to move
    std::int16_t pawns, npm; // both colours: pawn count, midgame non-pawn material
    std::uint8_t rule50;
};

// Decodes r; false when the record cannot be a chess position the network can take (a code
// that is no piece, not exactly one king of each colour, more than 32 pieces, a side to move
// that is neither colour, a result out of range).
bool decode(const Training::Record& r, Sample& s);

// The factor between the network's value and the search score: the hybrid evaluation's
// material scaling, the fifty-move damping and the final rescaling, without their roundings.
float final_factor(int pawns, int npm, int rule50);

} // namespace Velkor::Trainer
