// The Monte-Carlo tree: its node table, every descent checked against an oracle that works out
// selection, expansion and backup from the tree as it was before the descent, the hand-worked
// trees of a mate in one and of a single legal move, the memory budget, and the threads that
// the "MCTS" option puts on the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "misc.h"
#include "montecarlo.h"
#include "move_generation.h"
#include "position.h"
#include "search.h"
#include "startup.h"
#include "test_data.h"
#include "thread.h"
#include "tt.h"
#include "uci_loop.h"
#include "ucioption.h"

using namespace Velkor;
using QuorvexTest::StartFen;

namespace {

// Qd8 is the only mate; no other move wins anything like it.
const std::string MateInOne = "6k1/5ppp/8/8/8/8/5PPP/3Q2K1 w - - 0 1";
// The knight's check leaves Black one move, Kg8; the material is close enough for open values.
const std::string SingleMove = "7k/5Npp/8/8/8/8/8/6K1 b - - 0 1";
// A king alone against the whole army: every value is decided, so no node is judged by
// alpha-beta and the tree grows below the root's children.
const std::string Crushing = "4k3/8/8/8/8/8/PPPPPPPP/RNBQKBNR w KQ - 0 1";
const std::string Middlegame = "r1bq1rk1/pp2bppp/2n1pn2/3p4/2PP4/2N1PN2/PP3PPP/R2QKB1R w KQ - 0 9";

// Standard output while it is alive goes into a string.
struct Capture {
    Capture() : old(std::cout.rdbuf(text.rdbuf())) {}
    ~Capture() { std::cout.rdbuf(old); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::string str() const { return text.str(); }

    std::ostringstream text;
    std::streambuf* old;
};

// A root position owned by pool thread 1, which stays idle: the driver runs on the test's thread.
struct Root {
    explicit Root(const std::string& fen) : states(new StateList(1)) {
        pos.set(fen, false, &states->back(), Threads[1]);
    }
    StateListHandle states;
    Position pos;
};

// Moves made on a position and taken back in reverse order.
struct Line {
    explicit Line(Position& p) : pos(p) {}
    ~Line() {
        while (!moves.empty()) {
            pos.undo_move(moves.back());
            moves.pop_back();
        }
    }
    void push(Move m) {
        states.emplace_back();
        pos.do_move(m, states.back());
        moves.push_back(m);
    }
    Position& pos;
    std::deque<StateInfo> states;
    std::vector<Move> moves;
};

MonteCarloSettings settings(bool multi, std::int64_t descents, int strategy = 20, int minVisits = 5) {
    MonteCarloSettings s;
    s.multi = multi;
    s.strategy = strategy;
    s.minVisits = minVisits;
    s.maxDescents = descents;
    return s;
}

Move move_of(const Position& pos, std::string text) { return UCI::to_move(pos, text); }

const Edge* edge_of(const mctsNodeInfo* n, Move m) {
    for (int i = 0; i < n->childCount; ++i)
        if (n->children[i].move == m) return &n->children[i];
    return nullptr;
}

std::size_t count_lines(const std::string& text, const std::string& prefix) {
    std::size_t n = 0;
    std::istringstream is(text);
    for (std::string line; std::getline(is, line);) n += line.rfind(prefix, 0) == 0;
    return n;
}

// Runs `go infinite` with the other limits given, polls `until` (for at most two minutes) and
// then stops the search: what a test checks never depends on how soon a thread gets the CPU.
std::string run_go_until(const std::string& fen, Search::LimitsType limits,
                         const std::function<bool()>& until) {
    StateListHandle states(new StateList(1));
    Position pos;
    pos.set(fen, false, &states->back(), Threads.main());
    Capture out;
    limits.infinite = 1;
    limits.startTime = now();
    Threads.begin_search(pos, states, limits, UCI::search_settings(Options), false);
    for (const auto deadline = now() + 120000; !until() && now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Threads.stop = true;
    Threads.wait_until_main_idle();
    return out.str();
}

// A helper thread that has started and gone back to sleep: a tree thread done with its descents.
bool finished(std::size_t i) { return Threads[i]->nodes > 0 && !Threads[i]->is_searching(); }

class MonteCarloTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Startup::init_engine(); }

    void SetUp() override { reset_pool(2); }

    void TearDown() override {
        Options["MCTS"] = std::string("Off");
        Search::Limits = Search::LimitsType();
        Threads.set(0);
    }

    static void reset_pool(std::size_t threads) {
        Options["Hash"] = std::string("16");
        Options["MultiPV"] = std::string("1");
        Options["MCTS"] = std::string("Off");
        Threads.set(threads);
        Search::clear();
        Threads.stop = false;
        Search::Limits = Search::LimitsType();
    }
};

// ---------------------------------------------------------------------------------------------
// Node table, conversions, orderings

TEST_F(MonteCarloTest, TableKeepsOneRecordPerKeyPairAndSharesTranspositions) {
    MCTS.clear(1);
    mctsNodeInfo* a = MCTS.insert(42, 1);
    mctsNodeInfo* b = MCTS.insert(42, 2);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(MCTS.find(42, 1), a);
    EXPECT_EQ(MCTS.find(42, 2), b);
    EXPECT_EQ(MCTS.insert(42, 2), b) << "a second insertion finds the first record";
    EXPECT_EQ(MCTS.find(42, 3), nullptr);
    EXPECT_EQ(MCTS.size(), 2u) << "a lookup without creation inserts nothing";
    EXPECT_EQ(a->visits.load(), 0);
    EXPECT_EQ(a->childCount, 0);
    EXPECT_EQ(a->abDepth, 1);
    EXPECT_EQ(a->abValue, VALUE_NONE);

    Root r(StartFen);
    const std::vector<std::vector<std::string>> orders = {{"g1f3", "g8f6", "b1c3", "b8c6"},
                                                          {"b1c3", "b8c6", "g1f3", "g8f6"}};
    std::vector<mctsNodeInfo*> found;
    for (const auto& order : orders) {
        Line line(r.pos);
        for (const std::string& m : order) line.push(move_of(r.pos, m));
        found.push_back(get_node(r.pos, found.empty()));
    }
    ASSERT_NE(found[0], nullptr);
    EXPECT_EQ(found[0], found[1]) << "two move orders reach one record";

    MCTS.clear(1);
    EXPECT_EQ(MCTS.find(42, 1), nullptr);
    EXPECT_EQ(get_node(r.pos, false), nullptr);
    EXPECT_EQ(MCTS.size(), 0u);
}

TEST_F(MonteCarloTest, BudgetBoundsTheRecordsAndRecordsNeverMove) {
    MCTS.clear(1);
    const std::size_t cap = MCTS.capacity();
    EXPECT_EQ(cap, 1024 * 1024 / NodeTable::RECORD_COST);

    std::vector<mctsNodeInfo*> recs;
    for (std::size_t i = 0; i < cap; ++i) recs.push_back(MCTS.insert(Key(i) * 0x9E3779B97F4A7C15ULL, i));
    ASSERT_EQ(std::count(recs.begin(), recs.end(), nullptr), 0);
    EXPECT_FALSE(MCTS.report_full()) << "not full before an insertion fails";

    EXPECT_EQ(MCTS.insert(7, 7), nullptr) << "no record beyond the budget";
    EXPECT_EQ(MCTS.size(), cap);
    EXPECT_TRUE(MCTS.report_full());
    EXPECT_FALSE(MCTS.report_full()) << "the full table is reported once";
    EXPECT_EQ(MCTS.insert(0, 0), recs[0]) << "existing records are still found when full";
    for (std::size_t i = 0; i < cap; ++i) ASSERT_EQ(MCTS.find(Key(i) * 0x9E3779B97F4A7C15ULL, i), recs[i]);
    EXPECT_LE(MCTS.memory_used(), 1024u * 1024) << "records and index stay within the budget";

    MCTS.clear(0);
    EXPECT_EQ(MCTS.capacity(), 1u) << "a zero budget still holds a root";

    // Without a new game in between, a changed "Hash" gives the tree its half at once.
    Options["Hash"] = std::string("4");
    EXPECT_EQ(MCTS.capacity(), 2 * 1024 * 1024 / NodeTable::RECORD_COST);
    EXPECT_EQ(MCTS.size(), 0u);
    Options["Hash"] = std::string("16");
}

TEST_F(MonteCarloTest, MemoryGrowsWithTheTreeNotWithTheBudget) {
    // A large budget costs nothing until records need it: the first record brings one block of
    // records and the first index, and the index doubles as the records fill it.
    MCTS.clear(64 * 1024);
    ASSERT_NE(MCTS.insert(1, 1), nullptr);
    const std::size_t first =
        NodeTable::BLOCK_RECORDS * sizeof(mctsNodeInfo) + NodeTable::FIRST_SLOTS * sizeof(mctsNodeInfo*);
    EXPECT_EQ(MCTS.memory_used(), first);

    std::vector<mctsNodeInfo*> recs;
    for (std::size_t i = 0; i < 5000; ++i) recs.push_back(MCTS.insert(Key(i) * 0x9E3779B97F4A7C15ULL + 2, i));
    ASSERT_EQ(std::count(recs.begin(), recs.end(), nullptr), 0);
    EXPECT_LE(MCTS.memory_used(), (MCTS.size() + NodeTable::BLOCK_RECORDS) * NodeTable::RECORD_COST);
    for (std::size_t i = 0; i < recs.size(); ++i)
        ASSERT_EQ(MCTS.find(Key(i) * 0x9E3779B97F4A7C15ULL + 2, i), recs[i]) << "found after the index grew";
    MCTS.clear(16);
}

TEST_F(MonteCarloTest, TheTreeTakesHalfOfHashFromTheTableWhileTreeThreadsRun) {
    // The table keeps all of "Hash" without tree threads: "MCTS" off, or one thread only.
    struct Case {
        const char* mcts;
        std::size_t threads, table, tree;
    };
    const Case cases[] = {{"Off", 2, 16, 8}, {"Single", 1, 16, 8}, {"Single", 2, 8, 8}, {"Multi", 4, 8, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mcts) + " " + std::to_string(c.threads));
        Options["MCTS"] = std::string(c.mcts);
        Threads.set(c.threads);
        EXPECT_EQ(TT.size_mib(), c.table);
        EXPECT_EQ(MCTS.budget_mib(), c.tree);
    }
    // The option alone moves the share.
    Options["MCTS"] = std::string("Off");
    EXPECT_EQ(TT.size_mib(), 16u);
    EXPECT_EQ(hash_shares(1, true).tableMiB + hash_shares(1, true).treeMiB, 1u);
    EXPECT_EQ(hash_shares(1025, true).tableMiB, 513u);
}

TEST_F(MonteCarloTest, ConcurrentLookupsAndCreationsMakeOneRecordPerKey) {
    MCTS.clear(16);
    constexpr int Keys = 1499; // prime, so every stride below visits every key
    std::vector<std::thread> workers;
    std::vector<std::vector<mctsNodeInfo*>> seen(4, std::vector<mctsNodeInfo*>(Keys));
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < Keys; ++i) {
                // Each thread walks the keys in its own order, with the table's creation pattern.
                const int k = (i * (2 * t + 1)) % Keys;
                const Key key1 = Key(k % 97), key2 = Key(k);
                mctsNodeInfo* n = MCTS.find(key1, key2);
                if (!n) {
                    createLock.acquire();
                    n = MCTS.insert(key1, key2);
                    createLock.release();
                }
                n->visits.fetch_add(1, std::memory_order_relaxed);
                seen[t][k] = n;
            }
        });
    for (auto& w : workers) w.join();

    EXPECT_EQ(MCTS.size(), std::size_t(Keys));
    for (int k = 0; k < Keys; ++k) {
        for (int t = 1; t < 4; ++t) ASSERT_EQ(seen[t][k], seen[0][k]) << "key " << k;
        EXPECT_EQ(seen[0][k]->visits.load(), 4);
    }
}

TEST(MonteCarloValues, ConversionsAndEdgeOrderings) {
    const std::pair<double, Value> toValue[] = {{0.995, 10000}, {0.005, -10000}, {0.75, 223},
                                                {0.25, -223},   {0.5, 0},        {0.99, 936}};
    for (auto [q, v] : toValue) EXPECT_EQ(probability_to_value(q), v) << q;
    EXPECT_DOUBLE_EQ(value_to_probability(0), 0.5);
    EXPECT_NEAR(value_to_probability(223), 0.75, 0.001);
    EXPECT_NEAR(value_to_probability(-223) + value_to_probability(223), 1.0, 1e-15);

    const Edge a{MOVE_NONE, 3.0, 0.1, 0.0, 0.0}, b{MOVE_NONE, 2.0, 0.9, 0.0, 0.0};
    EXPECT_TRUE(COMPARE_ROBUST_CHOICE(a, b)) << "30.1 before 20.9";
    EXPECT_FALSE(COMPARE_ROBUST_CHOICE(b, a));
    EXPECT_TRUE(COMPARE_PRIOR(b, a));
    EXPECT_FALSE(COMPARE_PRIOR(a, a));
}

// ---------------------------------------------------------------------------------------------
// The oracle: one descent at a time, the tree before and after it.

struct EdgeSnap {
    Move move;
    double visits, prior, valueSum, meanValue;
    bool operator==(const EdgeSnap&) const = default;
};

struct NodeSnap {
    std::int64_t visits;
    int abDepth;
    Value abValue;
    std::vector<EdgeSnap> edges;
    bool operator==(const NodeSnap&) const = default;
};

using Snapshot = std::map<const mctsNodeInfo*, NodeSnap>;

Snapshot snapshot() {
    Snapshot s;
    MCTS.for_each([&](const mctsNodeInfo& n) {
        NodeSnap& ns = s[&n];
        ns.visits = n.visits;
        ns.abDepth = n.abDepth;
        ns.abValue = n.abValue;
        for (int i = 0; i < n.childCount; ++i) {
            const Edge& e = n.children[i];
            ns.edges.push_back({e.move, e.visits, e.prior, e.valueSum, e.meanValue});
        }
    });
    return s;
}

// How the descents of one scenario ended.
struct LeafKinds {
    int expanded = 0, alphaBeta = 0, terminal = 0, withoutRecord = 0;
};

// The selection score as the tree's rule states it: the mean once trusted, else 1; plus the
// prior scaled by the root of the parent's visits and divided by one plus the edge's losses.
double expected_ucb(const NodeSnap& n, const EdgeSnap& e, const MonteCarloSettings& s) {
    const bool trusted = s.multi ? e.visits > s.minVisits : e.visits != 0;
    return (trusted ? e.meanValue : 1.0) +
           std::sqrt(double(n.visits)) * e.prior / (1 + e.visits - e.valueSum);
}

double best_mean(const NodeSnap& n) {
    double best = -1e12;
    for (const EdgeSnap& e : n.edges) best = std::max(best, e.meanValue);
    return best;
}

// Whether a node below the root may be judged by alpha-beta, and whether it must be.
bool ab_eligible(const NodeSnap& n, bool isRoot, const MonteCarloSettings& s) {
    return !isRoot && std::abs(n.abValue) <= 9999 && (!s.multi || n.edges.size() >= 6);
}
bool ab_due(const NodeSnap& n, bool isRoot, const MonteCarloSettings& s) {
    return ab_eligible(n, isRoot, s) && (!s.multi || s.strategy == 0);
}

void check_invariants(const Snapshot& snap) {
    for (const auto& [rec, n] : snap) {
        if (n.visits == 0) {
            EXPECT_TRUE(n.edges.empty()) << "an unexpanded node has no edges";
            continue;
        }
        double sum = 0;
        for (const EdgeSnap& e : n.edges) {
            sum += e.visits;
            EXPECT_GE(e.valueSum, 0.0);
            EXPECT_LE(e.valueSum, e.visits + 1e-9);
        }
        EXPECT_EQ(double(n.visits), 1 + sum) << "a node counts its expansion and every descent through it";
    }
}

// Follows the one path whose visits rose, then checks the leaf and the backup along the path.
void check_descent(Position& pos, const Snapshot& before, const Snapshot& after, const MonteCarloSettings& s,
                   LeafKinds& kinds) {
    check_invariants(after);

    const mctsNodeInfo* root = get_node(pos, false);
    ASSERT_NE(root, nullptr);

    struct Step {
        const mctsNodeInfo* rec;
        std::size_t edge;
    };
    std::vector<Step> path;
    std::set<const mctsNodeInfo*> touched{root};
    Line line(pos);
    const mctsNodeInfo* rec = root;

    while (rec) {
        auto b = before.find(rec);
        if (b == before.end() || b->second.visits == 0) break; // a new leaf
        const NodeSnap& was = b->second;
        const NodeSnap& now = after.at(rec);

        std::vector<std::size_t> changed;
        for (std::size_t i = 0; i < now.edges.size(); ++i)
            if (now.edges[i].visits != was.edges[i].visits) changed.push_back(i);
        if (changed.empty()) break; // judged by alpha-beta or terminal

        ASSERT_EQ(changed.size(), 1u) << "one edge per node and descent";
        const std::size_t i = changed[0];
        EXPECT_EQ(now.edges[i].visits, was.edges[i].visits + 1);
        EXPECT_EQ(now.visits, was.visits + 1);
        EXPECT_FALSE(ab_due(was, rec == root, s)) << "went past a node due for alpha-beta";

        double best = -1e12;
        for (const EdgeSnap& e : was.edges) best = std::max(best, expected_ucb(was, e, s));
        EXPECT_GE(expected_ucb(was, was.edges[i], s), best - 1e-9) << "the edge with the best score is taken";

        path.push_back({rec, i});
        line.push(now.edges[i].move);
        rec = get_node(pos, false);
        touched.insert(rec);
    }
    ASSERT_FALSE(path.empty()) << "every descent leaves the root through an edge";

    const EdgeSnap& lastBefore = before.at(path.back().rec).edges[path.back().edge];
    const EdgeSnap& lastAfter = after.at(path.back().rec).edges[path.back().edge];
    bool alphaBeta = false;
    double reward;

    if (!rec) {
        // The table had no room: an alpha-beta result whose complement is the edge's new prior.
        ++kinds.withoutRecord;
        alphaBeta = true;
        reward = 1 - lastAfter.prior;
    } else if (before.find(rec) == before.end() || before.at(rec).visits == 0) {
        const NodeSnap& leaf = after.at(rec);
        if (leaf.visits == 0) {
            ++kinds.terminal; // a draw by rule before any expansion
            reward = 0.5;
        } else {
            ++kinds.expanded;
            EXPECT_EQ(leaf.visits, 1);
            const MoveBuffer<LEGAL> legal(pos);
            EXPECT_EQ(leaf.edges.size(), std::min<std::size_t>(legal.size(), MAX_CHILDREN));
            std::set<Move> moves;
            for (std::size_t i = 0; i < leaf.edges.size(); ++i) {
                const EdgeSnap& e = leaf.edges[i];
                EXPECT_TRUE(legal.contains(e.move));
                moves.insert(e.move);
                EXPECT_EQ(e.visits, 0.0);
                EXPECT_EQ(e.valueSum, 0.0);
                if (i) {
                    EXPECT_LE(e.prior, leaf.edges[i - 1].prior) << "edges sorted by prior";
                }
            }
            EXPECT_EQ(moves.size(), leaf.edges.size()) << "no move twice";
            if (!leaf.edges.empty()) {
                EXPECT_EQ(leaf.abValue, probability_to_value(leaf.edges[0].prior));
                reward = leaf.edges[0].prior;
            } else
                reward = pos.checkers() ? 0.0 : 0.5;
        }
    } else {
        const NodeSnap& was = before.at(rec);
        const NodeSnap& now = after.at(rec);
        if (now.abDepth != was.abDepth) {
            ++kinds.alphaBeta;
            alphaBeta = true;
            EXPECT_TRUE(ab_eligible(was, rec == root, s));
            EXPECT_EQ(now.abDepth, was.abDepth + 1);
            EXPECT_LE(std::abs(now.abValue), 9999)
                << "a decided alpha-beta value is brought into the open band";
            EXPECT_EQ(now.edges, was.edges);
            reward = value_to_probability(now.abValue);
        } else {
            ++kinds.terminal;
            EXPECT_FALSE(ab_due(was, rec == root, s));
            reward = now.edges.empty() && pos.checkers() ? 0.0 : 0.5;
        }
    }

    if (alphaBeta) {
        EXPECT_DOUBLE_EQ(lastAfter.prior, 1 - reward) << "an alpha-beta result replaces the edge's prior";
    } else {
        EXPECT_EQ(lastAfter.prior, lastBefore.prior);
    }

    // Backup: each edge gains the complement of the reward below it, which above the leaf is the
    // best mean of the child node (pure minimax).
    for (std::size_t k = path.size(); k-- > 0;) {
        const NodeSnap& now = after.at(path[k].rec);
        const EdgeSnap& e = now.edges[path[k].edge];
        const EdgeSnap& was = before.at(path[k].rec).edges[path[k].edge];
        EXPECT_NEAR(e.valueSum - was.valueSum, 1 - reward, 1e-12) << "edge at ply " << k + 1;
        EXPECT_NEAR(e.meanValue, e.valueSum / e.visits, 1e-12);
        if (k + 1 < path.size()) {
            EXPECT_EQ(e.prior, was.prior);
        }
        reward = best_mean(now);
    }

    // Nothing else changed; the report may only add unexpanded records along its variation.
    for (const auto& [r, now] : after) {
        if (touched.count(r)) continue;
        auto b = before.find(r);
        if (b != before.end()) {
            EXPECT_EQ(now, b->second) << "a record off the path changed";
        } else {
            EXPECT_TRUE(now.visits == 0 && now.edges.empty()) << "a new record off the path";
        }
    }
}

LeafKinds run_oracle(const std::string& fen, const MonteCarloSettings& s, int descents) {
    LeafKinds kinds;
    Root r(fen);
    auto mc = std::make_unique<MonteCarlo>(r.pos, s);
    for (int d = 0; d < descents; ++d) {
        const Snapshot before = snapshot();
        {
            Capture out;
            mc->search();
        }
        const Snapshot after = snapshot();
        check_descent(r.pos, before, after, s, kinds);
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "after descent " << d + 1;
            break;
        }
    }
    EXPECT_EQ(r.pos.fen(), fen) << "the driver leaves the position at the root";
    return kinds;
}

TEST_F(MonteCarloTest, EveryDescentFollowsTheSelectionExpansionAndBackupRules) {
    struct Case {
        const char* name;
        std::string fen;
        MonteCarloSettings s;
        int descents;
        bool wantsAlphaBeta, wantsDeepTree, wantsTerminal;
    };
    const Case cases[] = {
        // Single mode judges every open node below the root by alpha-beta.
        {"single, opening", StartFen, settings(false, 1), 40, true, false, false},
        {"single, mate in one", MateInOne, settings(false, 1), 10, false, false, true},
        {"single, decided values", Crushing, settings(false, 1), 40, false, true, false},
        {"multi, never alpha-beta", Middlegame, settings(true, 1, 100, 5), 60, false, true, false},
        {"multi, alpha-beta at every eligible node", Middlegame, settings(true, 1, 0, 0), 40, true, false,
         false},
        {"multi, mixed, means trusted at once", Middlegame, settings(true, 1, 20, 0), 60, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Search::clear();
        const LeafKinds k = run_oracle(c.fen, c.s, c.descents);
        EXPECT_GT(k.expanded, 0);
        if (c.wantsAlphaBeta) {
            EXPECT_GT(k.alphaBeta, 0);
        }
        if (c.s.multi && c.s.strategy == 100) {
            EXPECT_EQ(k.alphaBeta, 0);
        }
        if (c.wantsDeepTree) {
            EXPECT_GT(k.expanded, c.descents / 2) << "the tree grows below the root's children";
        }
        if (c.wantsTerminal) {
            EXPECT_GT(k.terminal, 0);
        }
        EXPECT_EQ(k.withoutRecord, 0);
    }
}

TEST_F(MonteCarloTest, AFullTableEvaluatesNewPositionsWithoutRecords) {
    MCTS.clear(0); // room for the root only
    const LeafKinds k = run_oracle(Middlegame, settings(false, 1), 30);
    EXPECT_EQ(k.withoutRecord, 30);
    EXPECT_EQ(MCTS.size(), 1u);

    // The report walks the variation only as far as records exist.
    Root r(Middlegame);
    Capture out;
    MonteCarlo mc(r.pos, settings(false, 1));
    mc.search();
    EXPECT_EQ(Threads[1]->rootMoves[0].pv.size(), 1u);
    EXPECT_EQ(count_lines(out.str(), "info depth "), 1u);
}

// ---------------------------------------------------------------------------------------------
// Trees worked out by hand

TEST_F(MonteCarloTest, MateInOneDrawsEveryDescentAndReportsTheMate) {
    Root r(MateInOne);
    const Move mate = move_of(r.pos, "d1d8");
    MonteCarloSettings s = settings(false, 5);
    s.reportDescents = true;

    Capture out;
    MonteCarlo mc(r.pos, s);
    const mctsNodeInfo* root = mc.root_node();
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->visits.load(), 1);
    EXPECT_EQ(root->children[0].move, mate) << "the mate has the highest prior";
    EXPECT_GT(root->children[0].prior, 0.99);
    EXPECT_LT(root->children[1].prior, root->children[0].prior);
    EXPECT_EQ(root->abValue, 10000) << "a node's value is the prior of its best move";

    // First descent: every edge scores 1 + prior, so the mate is taken; the mated leaf is
    // expanded without edges and returns 0, so the mate's mean is 1. Later descents: the mate
    // scores 1 + sqrt(N) against 1 + sqrt(N) * prior for the others.
    ASSERT_TRUE(mc.search());
    EXPECT_EQ(mc.descents(), 5);
    EXPECT_EQ(root->visits.load(), 6);
    const Edge* e = edge_of(root, mate);
    EXPECT_EQ(double(e->visits), 5.0);
    EXPECT_EQ(double(e->valueSum), 5.0);
    EXPECT_EQ(double(e->meanValue), 1.0);
    for (int i = 1; i < root->childCount; ++i) EXPECT_EQ(double(root->children[i].visits), 0.0);

    Line line(r.pos);
    line.push(mate);
    const mctsNodeInfo* leaf = get_node(r.pos, false);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->visits.load(), 1);
    EXPECT_EQ(leaf->childCount, 0);

    const Search::RootMove& best = Threads[1]->rootMoves[0];
    EXPECT_EQ(best.pv, std::vector<Move>{mate});
    EXPECT_EQ(best.score, 10000);
    EXPECT_EQ(Threads[1]->rootMoves.size(), std::size_t(root->childCount));
    EXPECT_NE(out.str().find("info descents 5\ninfo depth 2 seldepth 2 multipv 1 score cp 4807 "),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find(" pv d1d8\n"), std::string::npos);
}

TEST_F(MonteCarloTest, SingleLegalMoveTakesTheLeafPriorThenItsAlphaBetaValue) {
    Root r(SingleMove);
    MonteCarlo mc(r.pos, settings(false, 1));
    const mctsNodeInfo* root = mc.root_node();
    ASSERT_EQ(root->childCount, 1);
    const Edge& e = root->children[0];
    const double prior0 = e.prior;
    const auto child_record = [&] {
        Line line(r.pos);
        line.push(e.move);
        return get_node(r.pos, false);
    };

    Capture out;
    mc.search();
    const mctsNodeInfo* child = child_record();
    ASSERT_TRUE(child && child->visits.load() == 1 && child->childCount > 0);
    // The new leaf's reward is its best prior, seen by White; the edge's mover is Black.
    const double r1 = child->children[0].prior;
    EXPECT_EQ(root->visits.load(), 2);
    EXPECT_EQ(double(e.visits), 1.0);
    EXPECT_DOUBLE_EQ(e.valueSum, 1 - r1);
    EXPECT_EQ(double(e.prior), prior0);
    ASSERT_LE(std::abs(child->abValue), 9999) << "the fixture needs an open value below the root";

    // The second descent judges the child by alpha-beta at depth 2, whose result replaces the
    // edge's prior and adds to its value.
    mc.search();
    EXPECT_EQ(child->abDepth, 2);
    const double r2 = value_to_probability(child->abValue);
    EXPECT_EQ(root->visits.load(), 3);
    EXPECT_EQ(double(e.visits), 2.0);
    EXPECT_DOUBLE_EQ(e.prior, 1 - r2);
    EXPECT_DOUBLE_EQ(e.valueSum, (1 - r1) + (1 - r2));
}

TEST_F(MonteCarloTest, UcbTrustsTheMeanAfterEnoughVisits) {
    Root r(StartFen);
    mctsNodeInfo* node = MCTS.insert(1, 1);
    node->visits = 16;
    struct Case {
        bool multi;
        int minVisits;
        double visits, valueSum, expected;
    };
    // base + sqrt(16) * 0.5 / (1 + visits - valueSum), base = 1 until the mean is trusted.
    const Case cases[] = {
        {true, 5, 5, 2.0, 1.0 + 2.0 / 4.0},     {true, 5, 6, 2.4, 0.4 + 2.0 / 4.6},
        {true, 0, 1, 0.5, 0.5 + 2.0 / 1.5},     {false, 5, 0, 0.0, 1.0 + 2.0 / 1.0},
        {false, 5, 1, 0.25, 0.25 + 2.0 / 1.75},
    };
    for (const Case& c : cases) {
        MonteCarlo mc(r.pos, settings(c.multi, 1, 20, c.minVisits));
        const Edge e{MOVE_NONE, c.visits, 0.5, c.valueSum, c.visits ? c.valueSum / c.visits : 0.0};
        EXPECT_NEAR(mc.ucb(node, e), c.expected, 1e-12) << c.multi << " " << c.visits;
    }
}

TEST_F(MonteCarloTest, RootsWithoutMovesAndWithMoreThan128) {
    struct Case {
        const char* fen;
        int edges;
        const char* report;
    };
    const Case cases[] = {
        {"7k/6Q1/6K1/8/8/8/8/8 b - - 0 1", 0, "info depth 0 score mate 0\n"},
        {"7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", 0, "info depth 0 score cp 0\n"},
        {"R6R/3Q4/1Q4Q1/4Q3/2Q4Q/Q4Q2/pp1Q4/kBNN1KB1 w - - 0 1", 128, "info depth "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fen);
        Search::clear();
        Root r(c.fen);
        Capture out;
        MonteCarlo mc(r.pos, settings(false, 3));
        ASSERT_TRUE(mc.search());
        EXPECT_EQ(mc.root_node()->childCount, c.edges);
        EXPECT_EQ(out.str().rfind(c.report, 0), 0u) << out.str();
        if (!c.edges) {
            EXPECT_EQ(Threads[1]->rootMoves[0].pv[0], MOVE_NONE);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Results the tree must not keep

TEST_F(MonteCarloTest, AStopDuringExpansionLeavesTheNodeForTheNextSearch) {
    Root r(StartFen);
    Capture out;
    Threads.stop = true;
    {
        MonteCarlo mc(r.pos, settings(false, 10));
        ASSERT_NE(mc.root_node(), nullptr);
        EXPECT_EQ(mc.root_node()->visits.load(), 0);
        EXPECT_EQ(mc.root_node()->childCount, 0);
        EXPECT_TRUE(mc.search());
        EXPECT_EQ(out.str(), "") << "nothing to report before the root has edges";
    }
    Threads.stop = false;
    MonteCarlo mc(r.pos, settings(false, 10));
    EXPECT_EQ(mc.root_node()->visits.load(), 1);
    EXPECT_EQ(mc.root_node()->childCount, 20);
}

TEST_F(MonteCarloTest, RepetitionsAreDrawsEvenInCheck) {
    struct Case {
        const char* name;
        std::string fen;
        std::vector<std::string> moves;
        double reward;
    };
    const Case cases[] = {
        // The fifth move repeats the position after the first, Black in check: a perpetual.
        {"perpetual check",
         "7k/6p1/7p/8/8/8/8/1K2Q3 w - - 0 1",
         {"e1e8", "h8h7", "e8e4", "h7h8", "e4e8"},
         0.5},
        {"checkmate", MateInOne, {"d1d8"}, 0.0},
        {"stalemate", "7k/8/6K1/5Q2/8/8/8/8 w - - 0 1", {"f5f7"}, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Search::clear();
        Root r(c.fen);
        MonteCarlo mc(r.pos, settings(false, 1));
        for (const std::string& m : c.moves) mc.do_move(move_of(r.pos, m));
        mctsNodeInfo* leaf = get_node(r.pos, true);
        ASSERT_EQ(leaf->visits.load(), 0);
        const auto reward = mc.playout_policy(leaf);
        ASSERT_TRUE(reward.has_value());
        EXPECT_EQ(*reward, c.reward);
        for (std::size_t i = 0; i < c.moves.size(); ++i) mc.undo_move();
        EXPECT_EQ(r.pos.fen(), c.fen);
    }
}

// ---------------------------------------------------------------------------------------------
// The threads that search the tree

TEST_F(MonteCarloTest, TheOptionChoosesTheMonteCarloThreads) {
    struct Case {
        std::size_t threads;
        const char* mode;
        std::string fen;
        std::size_t reports;
    };
    const std::string Drawish = "r1bq1rk1/pp2bppp/2n1pn2/3p4/2PP4/2N1PN2/PP3PPP/R2QKB1R w KQ - 95 60";
    const Case cases[] = {
        {1, "Single", StartFen, 0}, {2, "Off", StartFen, 0},   {2, "Single", StartFen, 1},
        {4, "Single", StartFen, 1}, {4, "Multi", StartFen, 3}, {4, "Multi", Drawish, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " " + c.mode + " " + c.fen);
        reset_pool(c.threads);
        Options["MCTS"] = std::string(c.mode);
        // Five descents for the tree threads; the search is stopped once they are done.
        Search::LimitsType limits;
        limits.depth = 5;
        const std::string out = run_go_until(c.fen, limits, [&] {
            // The helpers: tree threads done, alpha-beta threads well into their iterations.
            for (std::size_t i = 1; i < c.threads; ++i)
                if (i <= c.reports ? !finished(i) : Threads[i]->nodes < 20000) return false;
            return true;
        });
        EXPECT_EQ(count_lines(out, "info descents 5"), c.reports) << out;
        EXPECT_EQ(count_lines(out, "bestmove "), 1u);
        for (std::size_t i = 1; i < c.threads; ++i) {
            const bool monteCarlo = i <= c.reports;
            EXPECT_EQ(Threads[i]->completedDepth == 0, monteCarlo) << "thread " << i;
        }
    }
}

TEST_F(MonteCarloTest, AThreadWhoseRootFindsNoRoomSearchesAlphaBeta) {
    Options["MCTS"] = std::string("Single");
    for (std::size_t i = 0; MCTS.size() < MCTS.capacity(); ++i) MCTS.insert(Key(i), 0);
    const std::string out = run_go_until(StartFen, {}, [] { return Threads[1]->nodes > 100000; });
    EXPECT_EQ(count_lines(out, "info descents "), 0u);
    EXPECT_EQ(count_lines(out, "info string MCTS node table full at "), 1u) << out;
    EXPECT_GT(Threads[1]->completedDepth, 0);
}

TEST_F(MonteCarloTest, ThreadsSharingTheTreeKeepItsCountsExact) {
    reset_pool(4);
    Options["MCTS"] = std::string("Multi");
    Options["Multi Strategy"] = std::string("50");
    const std::string out = run_go_until(Middlegame, {}, [] {
        return Threads[1]->nodes > 40000 && Threads[2]->nodes > 40000 && Threads[3]->nodes > 40000;
    });
    Options["Multi Strategy"] = std::string("20");

    EXPECT_EQ(count_lines(out, "bestmove "), 1u);
    EXPECT_GT(MCTS.size(), 10u);
    const Snapshot tree = snapshot();
    check_invariants(tree);

    std::set<std::pair<Key, Key>> keys;
    MCTS.for_each([&](const mctsNodeInfo& n) { keys.insert({n.key1, n.key2}); });
    EXPECT_EQ(keys.size(), MCTS.size()) << "no position has two records";
}

} // namespace
