#pragma once

#include <cstdint>

#include "misc.h"
#include "search.h"
#include "types.h"

namespace Velkor {

using Millis = std::int64_t;

// Turns the clock of one `go` into an optimum and a maximum thinking time. Used only by the
// main search thread.
class TimeManagement {
public:
    // Computes optimumTime and maximumTime for side `us` at game ply `ply` with the settings'
    // "Move Overhead", "Slow Mover" and "Ponder".
    void init(const Search::LimitsType& limits, Color us, int ply, const Search::SettingsType& settings);
    // The same with those three values given.
    void init(const Search::LimitsType& limits, Color us, int ply, int moveOverhead, int slowMover,
              bool ponder);

    // True when the clock of either side (time or increment) is given.
    static bool use_time_management(const Search::LimitsType& limits);

    // The longest a live-book query may hold this move: a quarter of the optimum time in a clock
    // game, of the move time under `movetime`, and no bound of its own otherwise. The search
    // after it has the rest, since all limits count from the `go`. Needs init.
    Millis book_wait(const Search::LimitsType& limits) const;

    Millis optimum() const { return optimumTime; }
    Millis maximum() const { return maximumTime; }
    // Milliseconds since the `go` command began.
    Millis elapsed() const { return now() - startTime; }

    Millis startTime = 0;
    Millis optimumTime = 0;
    Millis maximumTime = 0;
};

extern TimeManagement Time;

} // namespace Velkor
