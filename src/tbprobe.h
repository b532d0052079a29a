#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "search.h"
#include "types.h"

namespace Velkor {

class Position;

namespace Tablebases {

// Win/draw/loss from the side to move's view; blessed and cursed results are the ones the
// fifty-move rule turns into draws.
enum WDLScore : int {
    WDL_LOSS = -2,
    WDL_BLESSED_LOSS = -1,
    WDL_DRAW = 0,
    WDL_CURSED_WIN = 1,
    WDL_WIN = 2
};

// Outcome of a probe. PROBE_CHANGE_STM only comes from a DTZ table that stores the other side
// to move; PROBE_ZEROING_BEST_MOVE means a capture or pawn move is best, so the DTZ table was
// not consulted.
enum ProbeState : int {
    PROBE_CHANGE_STM = -1,
    PROBE_FAIL = 0,
    PROBE_OK = 1,
    PROBE_ZEROING_BEST_MOVE = 2
};

// Probing settings shared by root ranking and the search. With no tables registered they stay
// at values that switch every probe off.
extern int MaxCardinality; // largest piece count of any registered table; 0 when none
extern int Cardinality;    // probe in the search only positions with at most this many pieces
extern Depth ProbeDepth;   // minimum depth for positions with exactly Cardinality pieces
extern bool RootInTB;      // the root moves were ranked by the tablebases
extern bool UseRule50;     // score cursed wins and blessed losses as draw-like

// Rebuilds the registry from a colon-separated list of directories ("" or "<empty>" for none):
// unmaps every table, registers each table whose WDL file is found and prints "info string Found
// N tablebases". Files are mapped only when first probed. No search may run.
void init(const std::string& paths);
// init with the paths of the last init again ("" before the first): a new game maps the tables
// afresh.
void reload();

// The WDL value of pos with captures (en passant included) resolved by a small search. result
// is PROBE_FAIL when some needed table is missing or rejected. pos must have no castling rights;
// it is left as it was. Thread-safe; the first probe of a table maps and checks its file.
WDLScore probe_wdl_score(Position& pos, ProbeState& result);

// Signed distance in plies to the next capture or pawn move under best play (winning side
// positive; beyond 100 for cursed wins and blessed losses), 0 for draws and on failure
// (result PROBE_FAIL). Same needs as probe_wdl_score.
int probe_dtz(Position& pos, ProbeState& result);

// Ranks the root moves of a covered root (no castling rights, at most Cardinality pieces) by
// the tables, DTZ first and WDL when a DTZ probe fails: sets every move's tbRank and tbScore and
// sorts the moves by rank (stable), or leaves every rank 0. Also sets the probing settings of
// the search that follows: Cardinality and ProbeDepth from the values of "SyzygyProbeLimit" and
// "SyzygyProbeDepth" and from MaxCardinality (0 when the ranking leaves nothing to probe),
// RootInTB and UseRule50. Called once per `go` with the root's game history in pos, before the
// search threads start.
void rank_root_moves(Position& pos, Search::RootMoves& rootMoves, int probeLimit, Depth probeDepth);

// DTZ ranking of the root moves: rank 1000 for a win the fifty-move counter allows, less as the
// counter nears its end, 0 for draws, -1000 for losses; tbScore to match. False when a probe
// failed (ranks then partly set).
bool root_probe(Position& pos, Search::RootMoves& rootMoves);

// WDL ranking of the root moves (ranks -1000, -899, 0, 899, 1000); false when a probe failed.
bool root_probe_wdl(Position& pos, Search::RootMoves& rootMoves);

// The "Tablebases WDL" and "Tablebases DTZ" lines of the `d` diagram (each after a newline), or
// nothing when pos has castling rights or more pieces than any registered table.
std::string diagram_lines(const Position& pos);

// "Loss", "Blessed loss", "Draw", "Cursed win", "Win"; any other value prints "None".
std::ostream& operator<<(std::ostream& os, WDLScore wdl);
// "Probed opponent side", "Failed", "Success", "Best move zeroes DTZ"; otherwise "None".
std::ostream& operator<<(std::ostream& os, ProbeState state);

// A table file image held in memory and read without the registry or a mapping, so that tests
// and fuzz targets can hand it exact-size and corrupt images. code names the material with the
// first side as White ("KRPvKR"); the magic decides whether it is a WDL or a DTZ table. The
// image must outlive the object.
class TableImage {
public:
    TableImage(const std::string& code, const std::uint8_t* bytes, std::size_t size);
    ~TableImage();
    TableImage(const TableImage&) = delete;
    TableImage& operator=(const TableImage&) = delete;

    // Whether the magic and every header field were accepted.
    bool valid() const;
    bool is_dtz() const;
    // The value stored for pos, captures not resolved: the WDL score, or for a DTZ table the
    // distance the table gives for a position whose WDL value is wdl. pos must have the table's
    // material (either colour). result is PROBE_FAIL when the image cannot answer, and
    // PROBE_CHANGE_STM when a DTZ table stores the other side to move.
    int probe(const Position& pos, WDLScore wdl, ProbeState& result) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace Tablebases

} // namespace Velkor
