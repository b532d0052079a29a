// Probe+save throughput of the transposition table with a table far larger than the caches.
// Usage: bench_tt [megabytes = 1024] [millions of operations = 20]
//
// Timed: plain probe+save on random keys (every probe misses the caches), and the search's
// pattern, where the cluster of a coming node is prefetched some operations before its probe.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tt.h"

using namespace Velkor;

namespace {

uint64_t next_key(uint64_t& s) {
    s ^= s >> 12, s ^= s << 25, s ^= s >> 27;
    return s * 2685821657736338717ULL;
}

struct Result {
    double seconds;
    uint64_t hits;
};

// ahead = 0: no prefetch; otherwise the key `ahead` operations later is prefetched.
Result run(const std::vector<Key>& keys, std::size_t ahead) {
    uint64_t hits = 0;
    const auto start = std::chrono::steady_clock::now();

    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (ahead && i + ahead < keys.size()) TT.prefetch(keys[i + ahead]);

        bool found;
        const Key k = keys[i];
        TableEntry* tte = TT.probe(k, found);
        hits += found;
        tte->save(k, Value(k & 0x3FF), false, BOUND_LOWER, Depth(k >> 60), Move(k >> 32 & 0xFFF),
                  Value(k >> 40 & 0x3FF));
    }

    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    return {d.count(), hits};
}

} // namespace

int main(int argc, char* argv[]) {
    const std::size_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const std::size_t ops = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20) * 1000000;

    TT.resize(mb);
    TT.clear(4);

    // Fresh random keys for every run: each probe goes to a cluster not in any cache.
    std::vector<Key> keys(ops);
    uint64_t s = 0x9E3779B97F4A7C15ULL;
    auto fill_keys = [&]() {
        for (Key& k : keys) k = next_key(s);
    };

    std::printf("table %zu MiB (%zu clusters), %zu probe+save operations per run\n", mb, TT.cluster_count(),
                ops);
    fill_keys();
    run(keys, 16); // warm-up: page the whole table in

    for (std::size_t ahead : {std::size_t(0), std::size_t(4), std::size_t(16)}) {
        fill_keys();
        const Result r = run(keys, ahead);
        std::printf("prefetch %-2zu ahead: %7.2f M probe+save/s  (%.1f ns each, %.1f%% hits)\n", ahead,
                    double(ops) / r.seconds / 1e6, r.seconds * 1e9 / double(ops),
                    100.0 * double(r.hits) / double(ops));
    }
    std::printf("hashfull %d\n", TT.hashfull());
    return 0;
}
