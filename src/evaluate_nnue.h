#pragma once

// The network evaluation: loading, saving and checking the network file, and evaluating a
// position with it. The parameters are shared read-only by all search threads; loading and
// saving happen only while no search runs.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "types.h"

namespace Velkor {

class Position;

namespace Eval {

// The name of the network loaded last; "None" until a load succeeds.
extern std::string currentEvalFileName;

namespace NNUE {

// The options the network depends on.
struct NetworkSettings {
    bool useNNUE = true;        // "Use NNUE"
    std::string evalFile;       // "EvalFile"; empty means the default name
    bool limitStrength = false; // "UCI_LimitStrength" or "LimitStrength_CB": the classical evaluation
};

// Keeps the settings for verify(), sets Eval::useNNUE from them and, when it is on, loads the
// network they name unless that name is already loaded: first the embedded image (default name
// only), then the working directory, then the executable's directory. Prints nothing; verify()
// reports. Call only while no search runs.
void init(const NetworkSettings& settings);

// Reads a whole network from stream; on success it replaces the loaded one and the name becomes
// `name`. A failed load leaves the loaded network and its name as they were.
bool load_eval(const std::string& name, std::istream& stream);

// Writes the loaded network to filename, or without one to the default name when the loaded
// network is the default. The target is replaced only by a completely written file. Prints one
// line saying what happened; true on success.
bool save_eval(const std::optional<std::string>& filename);

// The whole network in the file format; read_parameters installs it only if it is complete,
// well-formed and followed by nothing.
bool read_parameters(std::istream& stream);
bool write_parameters(std::ostream& stream);

// The network image the build embeds as the default (the whole file); empty when it embeds none.
std::string_view embedded_network();

// Whether a network is loaded (under any name).
bool is_loaded();

// The network value, side to move's point of view. `adjusted` blends the PSQT and positional
// parts by material balance (the search's use). Needs a loaded network; updates the position's
// accumulators incrementally and allocates nothing.
Value evaluate(const Position& pos, bool adjusted);

// Recomputes both accumulators of the position's current state from the board alone, ignoring
// earlier states and the thread's refresh cache: the values every faster route must equal (tests
// and the report use it). Needs a loaded network.
void refresh_from_board(const Position& pos);

// The network's report: derived piece values on a board grid and the per-bucket table.
// Needs a loaded network; leaves the position as it was.
std::string trace(Position& pos);

// Reports which evaluation the coming search uses. When the network is required but the
// configured file is not the one loaded it prints the error lines and ends the process with
// exit code 1. Runs on the command thread or the main search thread.
void verify();

// One line for the `compiler` command: the embedded network's description and the vector code.
std::string build_info();

// The value v (internal units) as a sign and pawns with two decimals in a field of six.
std::string format_cp_aligned_dot(Value v);
// The five-character cell of the trace's piece grid.
std::string format_cp_compact(Value v);

} // namespace NNUE

} // namespace Eval

} // namespace Velkor
