#include "tt.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>
#include <thread>
#include <vector>

#include "misc.h"
#include "thread.h"

namespace Velkor {

TranspositionTable TT;

namespace {

constexpr std::size_t MIB = 1024 * 1024;
constexpr std::size_t PAGE_ALIGN = 4096;
constexpr std::size_t HUGE_ALIGN = 2 * MIB;

// Aligned block of `bytes` (a multiple of 4096). Large tables are aligned to 2 MiB and offered
// to the kernel for transparent huge pages, which cuts TLB misses on random probes.
void* aligned_large_alloc(std::size_t bytes) {
    const std::size_t align = bytes >= HUGE_ALIGN ? HUGE_ALIGN : PAGE_ALIGN;
    const std::size_t size = (bytes + align - 1) / align * align;
    void* mem = std::aligned_alloc(align, size);
#if defined(MADV_HUGEPAGE)
    if (mem && align == HUGE_ALIGN) madvise(mem, size, MADV_HUGEPAGE);
#endif
    return mem;
}

// One helper per search thread ("Threads"), one before the pool exists.
std::size_t configured_threads() { return std::max<std::size_t>(Threads.size(), 1); }

} // namespace

void TableEntry::save(Key k, Value v, bool pv, Bound b, Depth d, Move m, Value ev) {
    const uint16_t k16 = uint16_t(k);

    // A result without a move must not wipe the move known for this very position.
    if (m != MOVE_NONE || k16 != keyTag) storedMove = uint16_t(m);

    // Keep a deeper entry of the same position unless the new result is exact.
    if (b == BOUND_EXACT || k16 != keyTag || d - DEPTH_OFFSET > storedDepth - 4) {
        keyTag = k16;
        storedDepth = uint8_t(d - DEPTH_OFFSET);
        genBound = uint8_t(TT.generation | (pv ? 4 : 0) | b);
        storedValue = int16_t(v);
        storedEval = int16_t(ev);
    }
}

TranspositionTable::~TranspositionTable() { free_table(); }

void TranspositionTable::free_table() {
    std::free(table);
    table = nullptr;
    numClusters = 0;
    allocBytes = 0;
}

TableEntry* TranspositionTable::probe(Key key, bool& found) const {
    TableEntry* const tte = cluster_start(key);
    const uint16_t key16 = uint16_t(key);

    for (int i = 0; i < CLUSTER_SIZE; ++i)
        if (tte[i].keyTag == key16 || !tte[i].storedDepth) {
            // Touching the entry makes it young again, so it survives the next replacements.
            tte[i].genBound = uint8_t(generation | (tte[i].genBound & (GEN_STEP - 1)));
            found = bool(tte[i].storedDepth);
            return &tte[i];
        }

    // Replace the slot whose depth is worth least once its age is charged against it. The age is
    // computed modulo the 5-bit generation cycle, so wrap-around still ranks recent entries young.
    auto worth = [this](const TableEntry& e) {
        return int(e.storedDepth) - ((GEN_CYCLE + generation - e.genBound) & GEN_MASK);
    };

    TableEntry* replace = tte;
    for (int i = 1; i < CLUSTER_SIZE; ++i)
        if (worth(*replace) > worth(tte[i])) replace = &tte[i];

    found = false;
    return replace;
}

int TranspositionTable::hashfull() const {
    const std::size_t sample = std::min<std::size_t>(1000, numClusters);
    if (!sample) return 0;

    int cnt = 0;
    for (std::size_t i = 0; i < sample; ++i)
        for (int j = 0; j < CLUSTER_SIZE; ++j)
            cnt += table[i].entry[j].storedDepth && (table[i].entry[j].genBound & GEN_MASK) == generation;

    return sample == 1000 ? cnt / CLUSTER_SIZE : int(cnt * 1000 / (CLUSTER_SIZE * sample));
}

void TranspositionTable::resize(std::size_t mbSize) {
    if (!Threads.empty()) Threads.wait_until_main_idle();

    free_table();

    const std::size_t clusters = mbSize * MIB / sizeof(Cluster);
    void* mem = clusters ? aligned_large_alloc(clusters * sizeof(Cluster)) : nullptr;
    if (!mem) {
        std::cerr << "Failed to allocate " << mbSize << "MB for transposition table." << std::endl;
        fatal_exit(EXIT_FAILURE);
    }

    table = static_cast<Cluster*>(mem);
    numClusters = clusters;
    allocBytes = clusters * sizeof(Cluster);
    clear();
}

void TranspositionTable::clear() { clear(configured_threads()); }

void TranspositionTable::clear(std::size_t threadCount) {
    const std::size_t n = std::max<std::size_t>(threadCount, 1);
    std::vector<std::thread> workers;
    workers.reserve(n);

    auto clearSlice = [this, n](std::size_t idx) {
        const Slice s = clear_slice(numClusters, n, idx);
        if (s.count) std::memset(static_cast<void*>(&table[s.first]), 0, s.count * sizeof(Cluster));
    };

    for (std::size_t idx = 0; idx < n; ++idx) {
        // A worker the system refuses to start is done here instead: the table must end up zeroed.
        try {
            workers.emplace_back(clearSlice, idx);
        } catch (const std::system_error&) {
            clearSlice(idx);
        }
    }

    for (std::thread& th : workers) th.join();
}

} // namespace Velkor
