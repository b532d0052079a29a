#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "types.h"

namespace Velkor {

// Value conversion between the search (relative to the root) and the table (relative to the
// node), applied at every store and probe.

// Mate and tablebase values made relative to the node at distance ply from the root.
constexpr Value toTableValue(Value v, int ply) {
    return v >= VALUE_TB_WIN_IN_MAX_PLY ? v + ply : v <= VALUE_TB_LOSS_IN_MAX_PLY ? v - ply : v;
}

// Inverse of toTableValue; a mate that cannot be reached before the fifty-move rule (given the
// half-move clock rule50) is downgraded to the largest value below the mate range.
constexpr Value fromTableValue(Value v, int ply, int rule50) {
    if (v == VALUE_NONE) return VALUE_NONE;

    if (v >= VALUE_TB_WIN_IN_MAX_PLY) {
        if (v >= VALUE_MATE_IN_MAX_PLY && VALUE_MATE - v > 99 - rule50) return VALUE_MATE_IN_MAX_PLY - 1;
        return v - ply;
    }

    if (v <= VALUE_TB_LOSS_IN_MAX_PLY) {
        if (v <= VALUE_MATED_IN_MAX_PLY && VALUE_MATE + v > 99 - rule50) return VALUE_MATED_IN_MAX_PLY + 1;
        return v + ply;
    }

    return v;
}

// One 10-byte slot of the table. Fields are written without locks by several threads; a torn
// entry is possible and callers validate what they read.
struct TableEntry {
    Move move() const { return Move(storedMove); }
    Value value() const { return Value(storedValue); }
    Value eval() const { return Value(storedEval); }
    Depth depth() const { return Depth(storedDepth) + DEPTH_OFFSET; }
    bool is_pv() const { return bool(genBound & 0x4); }
    Bound bound() const { return Bound(genBound & 0x3); }

    // Stores a search result into this slot, which must come from TT.probe(k, ...). v is already
    // converted by toTableValue; d must lie in [DEPTH_OFFSET + 1, DEPTH_OFFSET + 255].
    void save(Key k, Value v, bool pv, Bound b, Depth d, Move m, Value ev);

    uint16_t keyTag;
    uint8_t storedDepth;
    uint8_t genBound;
    uint16_t storedMove;
    int16_t storedValue;
    int16_t storedEval;
};

static_assert(sizeof(TableEntry) == 10, "TableEntry must pack into 10 bytes");

// The process-wide hash table of search results: clusters of three entries, 32 bytes each, in
// one block aligned to at least 4096 bytes.
class TranspositionTable {
public:
    static constexpr int CLUSTER_SIZE = 3;

    struct Cluster {
        TableEntry entry[CLUSTER_SIZE];
        char padding[2];
    };

    static_assert(sizeof(Cluster) == 32, "Cluster must be 32 bytes");

    static constexpr unsigned GEN_BITS = 3;
    static constexpr int GEN_STEP = 1 << GEN_BITS;
    static constexpr int GEN_MASK = (0xFF << GEN_BITS) & 0xFF;
    static constexpr int GEN_CYCLE = 255 + GEN_STEP;

    TranspositionTable() = default;
    TranspositionTable(const TranspositionTable&) = delete;
    TranspositionTable& operator=(const TranspositionTable&) = delete;
    ~TranspositionTable();

    // Next search generation; call once per `go`, before any search thread runs.
    void advance_generation() { generation = uint8_t(generation + GEN_STEP); }

    // The entry for key: the matching (or an empty) slot with found set accordingly, else the
    // least valuable slot of the cluster with found = false. Needs a sized table.
    TableEntry* probe(Key key, bool& found) const;

    // Table usage in permille, sampled on the first 1000 clusters.
    int hashfull() const;

    // Reallocates to mbSize MiB and clears. Waits for a running search first. A size that cannot
    // be allocated prints one line on stderr and ends the process with exit code 1.
    void resize(std::size_t mbSize);

    // Zeroes the table with as many short-lived threads as the "Threads" option says.
    void clear();

    // Zeroes the table with threadCount short-lived threads (at least one is used).
    void clear(std::size_t threadCount);

    // Clusters [first, first + count) that clearing worker idx of n zeroes: equal slices of
    // floor(clusters / n), the last worker also taking the remainder.
    struct Slice {
        std::size_t first, count;
    };
    static constexpr Slice clear_slice(std::size_t clusters, std::size_t n, std::size_t idx) {
        const std::size_t stride = std::size_t(double(clusters) / double(n));
        const std::size_t first = stride * idx;
        return {first, idx != n - 1 ? stride : clusters - first};
    }

    // First entry of the cluster for key: index = high 64 bits of key * numClusters.
    TableEntry* cluster_start(Key key) const {
        assert(numClusters > 0 && mul_hi64(key, numClusters) < numClusters);
        return &table[mul_hi64(key, numClusters)].entry[0];
    }

    // Starts loading key's cluster into the cache (before do_move of the child).
    void prefetch(Key key) const { __builtin_prefetch(cluster_start(key)); }

    uint8_t current_generation() const { return generation; }
    // The size of the table in MiB (0 before the first resize).
    std::size_t size_mib() const { return allocBytes / (1024 * 1024); }
    std::size_t cluster_count() const { return numClusters; }

private:
    static uint64_t mul_hi64(uint64_t a, uint64_t b) {
        return uint64_t((unsigned __int128)a * (unsigned __int128)b >> 64);
    }

    void free_table();

    std::size_t numClusters = 0;
    Cluster* table = nullptr;
    std::size_t allocBytes = 0;
    uint8_t generation = 0; // only bits 3..7 are used

    friend struct TableEntry;
};

extern TranspositionTable TT;

} // namespace Velkor
