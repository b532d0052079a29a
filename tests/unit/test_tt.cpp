#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>

#include "tt.h"

using namespace Velkor;

namespace {

// With a 1 MiB table (2^15 clusters) the cluster index is the key's top 15 bits, so these keys
// select cluster `cluster` and carry the 16-bit tag `tag`.
constexpr std::size_t ONE_MB_CLUSTERS = 32768;
constexpr Key key_for(std::size_t cluster, uint16_t tag) { return (Key(cluster) << 49) | tag; }

class TTTest : public ::testing::Test {
protected:
    void SetUp() override {
        TT.resize(1);
        // Generation back to 0 so every test starts from the same state.
        while (TT.current_generation() != 0) TT.advance_generation();
    }

    static TableEntry* probe(Key k, bool& found) { return TT.probe(k, found); }

    static TableEntry* save(Key k, Value v, bool pv, Bound b, Depth d, Move m, Value ev) {
        bool found;
        TableEntry* tte = TT.probe(k, found);
        tte->save(k, v, pv, b, d, m, ev);
        return tte;
    }
};

} // namespace

TEST_F(TTTest, SaveThenProbeReturnsEveryField) {
    const Key k = 0x9D39247E33776D41ULL;
    const Move m = make_move(SQ_E2, SQ_E4);

    bool found = true;
    EXPECT_EQ(probe(k, found)->depth(), DEPTH_OFFSET);
    EXPECT_FALSE(found);

    save(k, -1234, true, BOUND_LOWER, 17, m, 56);
    TableEntry* tte = probe(k, found);
    ASSERT_TRUE(found);
    EXPECT_EQ(tte->move(), m);
    EXPECT_EQ(tte->value(), -1234);
    EXPECT_EQ(tte->eval(), 56);
    EXPECT_EQ(tte->depth(), 17);
    EXPECT_TRUE(tte->is_pv());
    EXPECT_EQ(tte->bound(), BOUND_LOWER);

    // The lowest depths the search stores are still "found" (stored depth 1, 6, 7).
    for (Depth d : {DEPTH_NONE, DEPTH_QS_NO_CHECKS, DEPTH_QS_CHECKS}) {
        const Key kd = k ^ (Key(d + 10) << 50); // another cluster
        save(kd, VALUE_NONE, false, BOUND_NONE, d, MOVE_NONE, 7);
        tte = probe(kd, found);
        ASSERT_TRUE(found) << d;
        EXPECT_EQ(tte->depth(), d);
        EXPECT_EQ(tte->value(), VALUE_NONE);
        EXPECT_EQ(tte->storedDepth, d - DEPTH_OFFSET);
    }
}

TEST_F(TTTest, SaveKeepsDeeperResultsOfTheSamePosition) {
    const Key k = key_for(5, 0x1234);
    const Move m1 = make_move(SQ_G1, SQ_F3), m2 = make_move(SQ_B1, SQ_C3);

    struct Case {
        const char* what;
        Bound b;
        Depth d;
        Move m;
        Value expectValue;
        Depth expectDepth;
        Move expectMove;
    };
    // Existing entry: depth 10, value 100, move m1, upper bound. Overwriting needs
    // new depth + 7 > 17 - 4, i.e. depth >= 7, or an exact bound.
    const Case cases[] = {
        {"no move keeps the old move", BOUND_LOWER, 12, MOVE_NONE, 200, 12, m1},
        {"shallow non-exact changes only the move", BOUND_LOWER, 6, m2, 100, 10, m2},
        {"shallow without move changes nothing", BOUND_UPPER, 6, MOVE_NONE, 100, 10, m1},
        {"depth at the margin overwrites", BOUND_LOWER, 7, m2, 200, 7, m2},
        {"exact always overwrites", BOUND_EXACT, 1, MOVE_NONE, 200, 1, m1},
    };

    for (const Case& c : cases) {
        TT.clear(1);
        save(k, 100, false, BOUND_UPPER, 10, m1, 0);
        TableEntry* tte = save(k, 200, false, c.b, c.d, c.m, 0);
        EXPECT_EQ(tte->value(), c.expectValue) << c.what;
        EXPECT_EQ(tte->depth(), c.expectDepth) << c.what;
        EXPECT_EQ(tte->move(), c.expectMove) << c.what;
    }

    // A different position in the slot is replaced whole, including a missing move.
    TT.clear(1);
    TableEntry* tte = save(k, 100, true, BOUND_EXACT, 30, m1, 0);
    tte->save(k ^ 1, -5, false, BOUND_UPPER, 1, MOVE_NONE, 3);
    EXPECT_EQ(tte->keyTag, uint16_t(k ^ 1));
    EXPECT_EQ(tte->move(), MOVE_NONE);
    EXPECT_EQ(tte->depth(), 1);
    EXPECT_FALSE(tte->is_pv());
}

TEST_F(TTTest, ReplacementPrefersOldAndShallowEntries) {
    struct Case {
        const char* what;
        Depth depth[3];
        int age[3]; // in searches before the current one
        int victim;
    };
    const Case cases[] = {
        {"shallowest goes", {10, 4, 8}, {0, 0, 0}, 1},
        {"first of equals goes", {6, 6, 6}, {0, 0, 0}, 0},
        {"age outweighs depth", {10, 14, 12}, {0, 1, 0}, 1},
        {"one search costs 8 plies", {10, 18, 12}, {0, 1, 0}, 0},
        {"deep but two searches old", {30, 25, 40}, {0, 0, 2}, 2},
        {"deep and one search old", {30, 25, 40}, {0, 0, 1}, 1},
    };

    const std::size_t cluster = 77;
    for (const Case& c : cases) {
        TT.clear(1);
        // Write the oldest entries first, advancing the generation in between.
        int maxAge = std::max({c.age[0], c.age[1], c.age[2]});
        for (int age = maxAge; age >= 0; --age) {
            for (int i = 0; i < 3; ++i)
                if (c.age[i] == age) {
                    TableEntry* slot = TT.cluster_start(key_for(cluster, 0)) + i;
                    slot->save(key_for(cluster, uint16_t(i + 1)), 0, true, BOUND_EXACT, c.depth[i], MOVE_NONE,
                               0);
                }
            if (age) TT.advance_generation();
        }

        bool found = true;
        TableEntry* tte = probe(key_for(cluster, 0xBEEF), found);
        EXPECT_FALSE(found) << c.what;
        EXPECT_EQ(tte - TT.cluster_start(key_for(cluster, 0)), c.victim) << c.what;
        // Choosing a victim does not modify it.
        EXPECT_EQ(tte->keyTag, uint16_t(c.victim + 1)) << c.what;
    }
}

TEST_F(TTTest, ProbeHitRefreshesGenerationAndKeepsFlags) {
    const Key k = key_for(3, 0x4444);
    save(k, 0, true, BOUND_UPPER, 5, MOVE_NONE, 0);
    TT.advance_generation();
    TT.advance_generation();

    bool found;
    TableEntry* tte = probe(k, found);
    ASSERT_TRUE(found);
    EXPECT_EQ(tte->genBound & TranspositionTable::GEN_MASK, TT.current_generation());
    EXPECT_TRUE(tte->is_pv());
    EXPECT_EQ(tte->bound(), BOUND_UPPER);
}

TEST_F(TTTest, GenerationWrapStillRanksTheNewestEntryYoungest) {
    // 32 searches bring the generation back to where it was.
    for (int i = 0; i < 32; ++i) TT.advance_generation();
    EXPECT_EQ(TT.current_generation(), 0);

    // Slot 2 is written one search before the wrap (generation 248) and deeper; slots 0 and 1 in
    // the new generation 0. The formula must still see slot 2 as the older one.
    for (int i = 0; i < 31; ++i) TT.advance_generation();
    ASSERT_EQ(TT.current_generation(), 248);

    const std::size_t cluster = 9;
    TableEntry* slots = TT.cluster_start(key_for(cluster, 0));
    slots[2].save(key_for(cluster, 3), 0, true, BOUND_EXACT, 12, MOVE_NONE, 0);
    TT.advance_generation();
    slots[0].save(key_for(cluster, 1), 0, true, BOUND_EXACT, 8, MOVE_NONE, 0);
    slots[1].save(key_for(cluster, 2), 0, false, BOUND_NONE, 8, MOVE_NONE, 0);

    bool found;
    EXPECT_EQ(probe(key_for(cluster, 0x7777), found), &slots[2]);
    EXPECT_FALSE(found);
}

TEST_F(TTTest, HashfullCountsCurrentGenerationOnly) {
    EXPECT_EQ(TT.cluster_count(), ONE_MB_CLUSTERS);
    EXPECT_EQ(TT.hashfull(), 0);

    // Two entries in each of the first 1000 clusters: 2000 / 3 = 666.
    for (std::size_t c = 0; c < 1000; ++c)
        for (uint16_t t = 1; t <= 2; ++t) save(key_for(c, t), 0, false, BOUND_LOWER, 3, MOVE_NONE, 0);
    EXPECT_EQ(TT.hashfull(), 666);

    for (std::size_t c = 0; c < 1000; ++c) save(key_for(c, 3), 0, false, BOUND_LOWER, 3, MOVE_NONE, 0);
    EXPECT_EQ(TT.hashfull(), 1000);

    // Clusters past the sample do not count.
    save(key_for(5000, 1), 0, false, BOUND_LOWER, 3, MOVE_NONE, 0);
    EXPECT_EQ(TT.hashfull(), 1000);

    TT.advance_generation();
    EXPECT_EQ(TT.hashfull(), 0);
}

TEST_F(TTTest, ResizeSetsSizeAlignsAndClears) {
    save(key_for(1, 1), 0, false, BOUND_LOWER, 3, MOVE_NONE, 0);

    for (std::size_t mb : {std::size_t(2), std::size_t(1024), std::size_t(1)}) {
        TT.resize(mb);
        EXPECT_EQ(TT.cluster_count(), mb * 1024 * 1024 / 32);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(TT.cluster_start(0)) % 4096, 0u);
        EXPECT_EQ(TT.hashfull(), 0);

        // The highest key selects the last cluster.
        const auto* first = reinterpret_cast<const char*>(TT.cluster_start(0));
        const auto* last = reinterpret_cast<const char*>(TT.cluster_start(~Key(0)));
        EXPECT_EQ(std::size_t(last - first), (TT.cluster_count() - 1) * 32);
    }
}

TEST_F(TTTest, ClearZeroesEverySlice) {
    // Dirty every cluster, clear with several workers, then find no entry anywhere.
    for (std::size_t c = 0; c < ONE_MB_CLUSTERS; ++c)
        for (uint16_t t = 1; t <= 3; ++t)
            save(key_for(c, t), 1, true, BOUND_EXACT, 20, make_move(SQ_A2, SQ_A3), 1);

    for (std::size_t workers : {std::size_t(3), std::size_t(7), std::size_t(1)}) {
        TT.clear(workers);
        std::size_t dirty = 0;
        for (std::size_t c = 0; c < ONE_MB_CLUSTERS; ++c) {
            const TableEntry* e = TT.cluster_start(key_for(c, 0));
            for (int i = 0; i < 3; ++i)
                dirty += e[i].keyTag || e[i].storedDepth || e[i].genBound || e[i].storedMove ||
                         e[i].storedValue || e[i].storedEval;
        }
        EXPECT_EQ(dirty, 0u) << workers;
        for (std::size_t c = 0; c < ONE_MB_CLUSTERS; c += 997)
            save(key_for(c, 9), 1, true, BOUND_EXACT, 20, MOVE_NONE, 1);
    }
}

TEST(TTClearSlice, WorkersSplitTheTableAndTheLastTakesTheRest) {
    struct Case {
        std::size_t clusters, n;
        std::size_t counts[4];
    };
    const Case cases[] = {
        {10, 3, {3, 3, 4}},
        {10, 1, {10}},
        {2, 4, {0, 0, 0, 2}},
        {32768, 4, {8192, 8192, 8192, 8192}},
    };
    for (const Case& c : cases) {
        std::size_t next = 0;
        for (std::size_t i = 0; i < c.n; ++i) {
            const auto s = TranspositionTable::clear_slice(c.clusters, c.n, i);
            EXPECT_EQ(s.count, c.counts[i]) << c.clusters << "/" << c.n << " worker " << i;
            if (s.count) {
                EXPECT_EQ(s.first, next);
            }
            next = s.first + s.count;
        }
        EXPECT_EQ(next, c.clusters);
    }
}

TEST(TTValues, ConversionsAroundMateAndTablebaseRanges) {
    struct Case {
        Value v;
        int ply, rule50;
        Value stored, readBack;
    };
    const Case cases[] = {
        {100, 5, 0, 100, 100},          {VALUE_NONE, 5, 0, VALUE_NONE + 5, VALUE_NONE},
        {31500, 9, 0, 31500, 31500},    {31600, 9, 0, 31609, 31600}, // tablebase win: never downgraded
        {31600, 9, 99, 31609, 31600},   {31990, 4, 0, 31994, 31990}, // mate in 10 plies from the root
        {-31990, 4, 0, -31994, -31990},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toTableValue(c.v, c.ply), c.stored) << c.v;
        if (c.v != VALUE_NONE) {
            EXPECT_EQ(fromTableValue(c.stored, c.ply, c.rule50), c.readBack) << c.v;
        }
    }
    EXPECT_EQ(fromTableValue(VALUE_NONE, 7, 0), VALUE_NONE);

    // A stored mate 10 plies away is too far when the clock is already at 95.
    EXPECT_EQ(fromTableValue(31990, 3, 95), 31753);
    EXPECT_EQ(fromTableValue(-31990, 3, 95), -31753);
    EXPECT_EQ(fromTableValue(31990, 3, 0), 31987);
    // Exactly reachable: 99 - 89 = 10 plies.
    EXPECT_EQ(fromTableValue(31990, 3, 89), 31987);
    EXPECT_EQ(fromTableValue(31990, 3, 90), 31753);
}

namespace {

// Caps the address space first, so the request fails whatever the machine's overcommit policy.
void resize_with_capped_memory(std::size_t mb) {
    const rlimit lim{rlim_t(4) << 30, rlim_t(4) << 30};
    setrlimit(RLIMIT_AS, &lim);
    TT.resize(mb);
}

} // namespace

TEST(TTDeath, UnallocatableSizeExitsWithOneLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer allocators do not return null on failure";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(resize_with_capped_memory(65536), ::testing::ExitedWithCode(1),
                "^Failed to allocate 65536MB for transposition table\\.\n$");
}
