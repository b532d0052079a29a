#pragma once

namespace Velkor::Startup {

// Builds every table that is computed once per process (piece-square, bitboards, Zobrist and
// cuckoo keys, the KPK bitbase, the endgame registry) in the order they depend on each other.
// Reads no option and starts no thread; the first call does the work, later calls return at once.
void init_tables();

// The whole start-up between the banner and the command loop: the option table with its
// defaults, the tuning registry, the tables of init_tables(), the thread pool of "Threads" with
// the "Full depth threads" flags (which also sizes the transposition table), the books of
// "BookFile" and "BookFile2", and a cleared search. The first call does the work, later calls
// return at once: a caller that resized or removed the pool since sets it again itself.
void init_engine();

} // namespace Velkor::Startup
