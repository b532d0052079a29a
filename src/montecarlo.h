#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "position.h"
#include "search.h"
#include "types.h"

namespace Velkor {

// A field that several Monte-Carlo threads read and write without a lock: loads and stores are
// relaxed atomics, so a reader may see a slightly stale value but never a torn one. Copies take
// a snapshot, which lets edges be copied and sorted like plain values.
template<typename T>
class Relaxed {
public:
    Relaxed(T v = T()) : value(v) {}
    Relaxed(const Relaxed& o) : value(o.load()) {}
    Relaxed& operator=(const Relaxed& o) {
        store(o.load());
        return *this;
    }
    Relaxed& operator=(T v) {
        store(v);
        return *this;
    }
    operator T() const { return load(); }

    T load() const { return value.load(std::memory_order_relaxed); }
    void store(T v) { value.store(v, std::memory_order_relaxed); }
    // An increment that no concurrent increment can lose.
    void add(T d) { value.fetch_add(d, std::memory_order_relaxed); }

private:
    std::atomic<T> value;
};

// A lock for critical sections of a few field updates; 1 means free. Waiters yield the processor
// rather than block, so a holder must never wait for anything while it holds the lock.
class Spinlock {
public:
    void acquire();
    void release() { state.store(1, std::memory_order_release); }

private:
    std::atomic<int> state{1};
};

// Serialises the creation of records in "Multi" mode.
extern Spinlock createLock;

// One move of a node with its statistics. Values are win probabilities in [0, 1] for the side
// that makes the move.
struct Edge {
    Move move = MOVE_NONE;
    Relaxed<double> visits = 0.0;
    Relaxed<double> prior = 0.0;
    Relaxed<double> valueSum = 0.0;
    Relaxed<double> meanValue = 0.0;
};

// What best_child returns for a node without edges; nothing may write through it.
extern Edge EDGE_NONE;

enum EdgeStatistic : int {
    EDGE_BY_UCB,
    EDGE_BY_VISITS,
    EDGE_BY_MEAN_VALUE
};

// Edge orderings for sorting: descending prior; descending visits with the prior breaking ties.
inline bool COMPARE_PRIOR(const Edge& a, const Edge& b) { return a.prior > b.prior; }
inline bool COMPARE_ROBUST_CHOICE(const Edge& a, const Edge& b) {
    return 10 * a.visits + a.prior > 10 * b.visits + b.prior;
}

constexpr int MAX_CHILDREN = 128;

// One position of the Monte-Carlo tree. A record becomes visible to other threads with visits 0;
// the expansion fills the edges and then publishes them by storing visits = 1 with release order,
// so a reader that loads visits >= 1 (acquire) sees every edge the expansion wrote.
struct mctsNodeInfo {
    Spinlock lock;
    Key key1 = 0; // the position's key
    Key key2 = 0; // its pawn key
    std::atomic<std::int64_t> visits{0};
    Relaxed<int> childCount = 0;
    Edge children[MAX_CHILDREN];
    Relaxed<int> abDepth = 1;
    Relaxed<Value> abValue = VALUE_NONE;
    std::atomic<mctsNodeInfo*> next{nullptr}; // the next record of the same bucket

    // True once the expansion has published the edges.
    bool expanded() const { return visits.load(std::memory_order_acquire) >= 1; }
};

// The process-wide node table, keyed by (key1, key2). Records live in blocks that never move
// and are found through an index of record pointers; both grow as the tree grows. A full index
// is replaced by one twice its size, and the old one stays readable until clear, so lookups need
// no lock while one thread inserts, and pointers to records stay valid until clear. The records
// and the index may use at most the memory budget given to clear(); then insertion fails.
class NodeTable {
public:
    NodeTable() = default;
    NodeTable(const NodeTable&) = delete;
    NodeTable& operator=(const NodeTable&) = delete;

    // The record of (key1, key2), or null. Safe while another thread inserts.
    mctsNodeInfo* find(Key key1, Key key2) const;
    // The record of (key1, key2), created when absent; null when the budget is used up or memory
    // runs out. Only one thread may insert at a time (createLock in "Multi" mode).
    mctsNodeInfo* insert(Key key1, Key key2);
    // Destroys every record and sets the budget, in MiB, for the records created after it. No
    // search may run: every pointer into the table becomes invalid.
    void clear(std::size_t budgetMiB);

    std::size_t size() const { return count.load(std::memory_order_relaxed); }
    // The number of records the budget allows.
    std::size_t capacity() const { return limit; }
    // The budget of the last clear, in MiB.
    std::size_t budget_mib() const { return budget; }
    // Bytes held by records and indexes (grows in blocks, never beyond the budget but for one
    // record when the budget is below one record).
    std::size_t memory_used() const { return allocated; }
    // True the first time it is called after the table filled up (once per clear).
    bool report_full() { return full.load(std::memory_order_relaxed) && !fullReported.exchange(true); }

    // Calls f on every record; no search may run.
    template<typename F>
    void for_each(F f) const {
        std::size_t left = size();
        for (const Block& b : blocks)
            for (std::size_t i = 0; i < b.size && left; ++i, --left) f(b.records[i]);
    }

    // Records per block, and the first index's slots.
    static constexpr std::size_t BLOCK_RECORDS = 256;
    static constexpr std::size_t FIRST_SLOTS = 1024;
    // What one record may cost the budget: the record and its share of the indexes (at most a
    // quarter full after a doubling, with the retired halves beside it: 8 slots of 8 bytes).
    static constexpr std::size_t RECORD_COST = sizeof(mctsNodeInfo) + 8 * sizeof(mctsNodeInfo*);

private:
    // Open addressing with linear probing; a slot goes from null to a record once and stays so.
    struct Index {
        explicit Index(std::size_t slotCount) : mask(slotCount - 1), slots(new Slot[slotCount]()) {}
        using Slot = std::atomic<mctsNodeInfo*>;
        std::size_t mask;
        std::unique_ptr<Slot[]> slots;
    };
    struct Block {
        std::unique_ptr<mctsNodeInfo[]> records;
        std::size_t size;
    };

    // Places rec in idx; the index has a free slot.
    static void place(Index& idx, mctsNodeInfo* rec);

    std::atomic<const Index*> current{nullptr};
    std::vector<std::unique_ptr<Index>> indexes; // the current one last
    std::vector<Block> blocks;
    std::size_t used = 0; // records handed out from the last block
    std::size_t limit = 0;
    std::size_t budget = 0;
    std::size_t allocated = 0;
    std::atomic<std::size_t> count{0};
    std::atomic<bool> full{false}, fullReported{false};
};

extern NodeTable MCTS;

// How "Hash" MiB are shared between the transposition table and the tree. The tree may use half
// of it (rounded down); while tree threads can run ("MCTS" other than "Off" with two threads or
// more) the table has the rest, otherwise all of it, and no thread grows the tree.
struct HashShares {
    std::size_t tableMiB, treeMiB;
};
HashShares hash_shares(std::size_t hashMiB, bool treeThreads);
// The default of "Hash" in MiB.
inline constexpr int DEFAULT_HASH_MIB = 16;
// "Hash" and whether "MCTS" is on, as their handlers last gave them (until then the defaults:
// DEFAULT_HASH_MIB, off); the sharings below and the pool's rebuilds go by them.
void configure_hash(std::size_t hashMiB);
void configure_tree(bool on);
// The shares of the configured "Hash" with the configured "MCTS" and threadCount threads.
HashShares hash_shares(std::size_t threadCount);
// Gives the transposition table and the tree their shares of the configured "Hash" for
// threadCount threads: the table is reallocated (and so cleared) when its size changes or always
// is set, the tree emptied when its budget changes or always is set. Waits for a running search
// first.
void share_hash(std::size_t threadCount, bool always);

// The record of pos, or null; with create, an absent record is inserted (null only when the table
// is full). Creation needs createLock when other threads may be using the table.
mctsNodeInfo* get_node(const Position& pos, bool create);

// Conversions between search values and win probabilities for the side to move.
double value_to_probability(Value v);
Value probability_to_value(double q);

// The settings one Monte-Carlo search runs with; of_search takes "MCTS", "Multi Strategy" and
// "Multi MinVisits" from the current search's settings, and the descent budget from its depth.
struct MonteCarloSettings {
    bool multi = false;
    int strategy = 20;
    int minVisits = 5;
    std::int64_t maxDescents = 100'000'000'000'000;
    bool reportDescents = false;

    static MonteCarloSettings of_search();
};

// The Monte-Carlo tree search of one thread, on the thread's root position. The tree lives in
// MCTS and outlives the object. Large (it holds a state record per ply): allocate it on the heap.
class alignas(64) MonteCarlo {
public:
    static constexpr int PLY_LIMIT = 244; // tree depth and alpha-beta depth stay below this

    // Finds or creates the root record and expands it when new. pos must belong to a pool thread
    // and stays at the root whenever no method of this object runs.
    MonteCarlo(Position& p, const MonteCarloSettings& s);
    MonteCarlo(const MonteCarlo&) = delete;
    MonteCarlo& operator=(const MonteCarlo&) = delete;

    // Descends until the search stops or the descent budget is used, then reports. Returns false,
    // having done nothing, when the table has no room for the root.
    bool search();

    mctsNodeInfo* root_node() const { return root; }
    std::int64_t descents() const { return descentCount; }

    // The steps the tests drive by hand.
    double ucb(const mctsNodeInfo* node, const Edge& edge) const;
    // The reward of a leaf for its side to move; nothing when a stop cut its expansion short.
    std::optional<double> playout_policy(mctsNodeInfo* node);
    void do_move(Move move);
    void undo_move();

private:
    void create_root();
    bool computational_budget();
    // One descent; the node it ends at, or null when the table had no room for its last position
    // (useAlphaBeta is then set and the position is evaluated without a record).
    mctsNodeInfo* tree_policy();
    Edge* best_child(mctsNodeInfo* node, EdgeStatistic statistic) const;
    // Expands nodes[ply]; false when a stop interrupted it (the node then stays unexpanded).
    bool generate_moves();
    double calculate_prior(Move move);
    Value evaluate_with_minimax(Depth depth, const mctsNodeInfo* node);
    Value evaluate_with_minimax(Depth depth);
    void backup(double reward, bool alphaBeta);
    bool is_terminal(const mctsNodeInfo* node) const;
    bool should_output_result() const;
    void emit_principal_variation();

    static constexpr int ARRAY_SIZE = Search::STACK_SIZE;
    static constexpr int OFFSET = Search::STACK_SENTINELS;

    // The tuning constants of the tree: pure minimax backup, exploration by the prior scaled
    // with the parent's visits and damped by the edge's losses, priors from depth-1 searches.
    static constexpr double backupMinimax = 1.0;
    static constexpr double unexpandedValue = 1.0;
    static constexpr double explorationConstant = 1.0;
    static constexpr double lossesAvoidance = 1.0;
    static constexpr double logTermFactor = 0.0;
    static constexpr bool useParentVisits = true;
    static constexpr Depth quietPriorDepth = 1;
    static constexpr Depth sharpPriorDepth = 1;

    mctsNodeInfo*& node_at(int p) { return nodes[p + OFFSET]; }
    Edge*& edge_at(int p) { return edges[p + OFFSET]; }
    Search::Stack* stack_at(int p) { return stack.at(p); }

    // The creation pattern: a lookup, then creation under createLock in "Multi" mode.
    mctsNodeInfo* find_or_create();
    // Takes back a descent without recording anything: moves unmade, visits returned.
    void abandon_descent();
    void lock(mctsNodeInfo* n) const {
        if (settings.multi) n->lock.acquire();
    }
    void unlock(mctsNodeInfo* n) const {
        if (settings.multi) n->lock.release();
    }

    Position& pos;
    const MonteCarloSettings settings;
    mctsNodeInfo* root = nullptr;
    int ply = 1;
    int maximumPly = 1;
    std::int64_t descentCount = 0;
    std::int64_t startTime = 0, lastOutputTime = 0;
    std::int64_t maxDescents;
    bool useAlphaBeta = false;

    mctsNodeInfo* nodes[ARRAY_SIZE];
    Edge* edges[ARRAY_SIZE];
    Search::RootStack stack;
    StateInfo states[ARRAY_SIZE];
};

// Runs one Monte-Carlo search on pos with the options' settings; false when the node table had
// no room for the root, so that the caller searches with alpha-beta instead.
bool run_monte_carlo(Position& pos);

} // namespace Velkor
