#include "montecarlo.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <optional>
#include <sched.h>
#include <string>

#include "misc.h"
#include "move_generation.h"
#include "move_ordering.h"
#include "thread.h"
#include "tt.h"
#include "uci_text.h"

namespace Velkor {

Spinlock createLock;
Edge EDGE_NONE;
NodeTable MCTS;

namespace {

// Scale between search values and win probabilities.
constexpr double VALUE_SCALE = 203.77396313709565;

// Tree values stay inside this band; beyond it a value counts as decided and the node is no
// longer evaluated by alpha-beta.
constexpr Value DECIDED = 10000;

// The alpha-beta windows around a node's last value, and the amount they widen by.
constexpr Value WINDOW = 18;

} // namespace

void Spinlock::acquire() {
    if (state.fetch_sub(1, std::memory_order_acquire) == 1) return;

    // Failed attempts leave the counter below zero; release stores 1, so that does no harm.
    while (true) {
        while (state.load(std::memory_order_relaxed) <= 0) sched_yield();
        if (state.fetch_sub(1, std::memory_order_acquire) == 1) return;
    }
}

mctsNodeInfo* NodeTable::find(Key key1, Key key2) const {
    const Index* idx = current.load(std::memory_order_acquire);
    if (!idx) return nullptr;

    for (std::size_t i = key1 & idx->mask;; i = (i + 1) & idx->mask) {
        mctsNodeInfo* n = idx->slots[i].load(std::memory_order_acquire);
        if (!n) return nullptr;
        if (n->key1 == key1 && n->key2 == key2) return n;
    }
}

void NodeTable::place(Index& idx, mctsNodeInfo* rec) {
    std::size_t i = rec->key1 & idx.mask;
    while (idx.slots[i].load(std::memory_order_relaxed)) i = (i + 1) & idx.mask;
    idx.slots[i].store(rec, std::memory_order_release);
}

mctsNodeInfo* NodeTable::insert(Key key1, Key key2) {
    if (mctsNodeInfo* n = find(key1, key2)) return n;

    const std::size_t n = size();
    if (n >= limit) {
        full = true;
        return nullptr;
    }

    try {
        // An index at most half full keeps probes short. A reader still on the old index misses
        // only records added since, and looks again under createLock.
        const std::size_t slots = indexes.empty() ? 0 : indexes.back()->mask + 1;
        if (2 * (n + 1) > slots) {
            auto bigger = std::make_unique<Index>(std::max(FIRST_SLOTS, 2 * slots));
            std::size_t left = n;
            for (const Block& b : blocks)
                for (std::size_t i = 0; i < b.size && left; ++i, --left) place(*bigger, &b.records[i]);
            allocated += (bigger->mask + 1) * sizeof(Index::Slot);
            indexes.push_back(std::move(bigger));
            current.store(indexes.back().get(), std::memory_order_release);
        }
        if (blocks.empty() || used == blocks.back().size) {
            const std::size_t records = std::min(BLOCK_RECORDS, limit - n);
            blocks.push_back({std::make_unique<mctsNodeInfo[]>(records), records});
            allocated += records * sizeof(mctsNodeInfo);
            used = 0;
        }
    } catch (const std::bad_alloc&) {
        full = true;
        return nullptr;
    }

    // Blocks are fresh after every clear, so the record still has its initial values. Its keys
    // are written before the index publishes it.
    mctsNodeInfo* rec = &blocks.back().records[used++];
    rec->key1 = key1;
    rec->key2 = key2;
    place(*indexes.back(), rec);
    count.store(n + 1, std::memory_order_relaxed);
    return rec;
}

void NodeTable::clear(std::size_t budgetMiB) {
    current.store(nullptr, std::memory_order_relaxed);
    std::vector<std::unique_ptr<Index>>().swap(indexes);
    std::vector<Block>().swap(blocks);
    used = 0;
    allocated = 0;
    count = 0;
    full = false;
    fullReported = false;
    budget = budgetMiB;
    limit = std::max<std::size_t>(1, budgetMiB * 1024 * 1024 / RECORD_COST);
}

HashShares hash_shares(std::size_t hashMiB, bool treeThreads) {
    const std::size_t tree = hashMiB / 2;
    return {treeThreads ? hashMiB - tree : hashMiB, tree};
}

namespace {
std::size_t configuredHashMiB = DEFAULT_HASH_MIB;
bool configuredTree = false;
} // namespace

void configure_hash(std::size_t hashMiB) { configuredHashMiB = hashMiB; }

void configure_tree(bool on) { configuredTree = on; }

HashShares hash_shares(std::size_t threadCount) {
    return hash_shares(configuredHashMiB, configuredTree && threadCount >= 2);
}

void share_hash(std::size_t threadCount, bool always) {
    const HashShares shares = hash_shares(threadCount);
    if (always || TT.size_mib() != shares.tableMiB) TT.resize(shares.tableMiB);
    if (always || MCTS.budget_mib() != shares.treeMiB) MCTS.clear(shares.treeMiB);
}

mctsNodeInfo* get_node(const Position& pos, bool create) {
    return create ? MCTS.insert(pos.key(), pos.pawn_key()) : MCTS.find(pos.key(), pos.pawn_key());
}

double value_to_probability(Value v) { return 1.0 / (1.0 + std::exp(-double(v) / VALUE_SCALE)); }

Value probability_to_value(double q) {
    if (q > 0.99) return DECIDED;
    if (q < 0.01) return -DECIDED;
    return Value(std::log(q / (1.0 - q)) * VALUE_SCALE);
}

MonteCarloSettings MonteCarloSettings::of_search() {
    MonteCarloSettings s;
    s.multi = Search::Settings.mcts == Search::MCTS_MULTI;
    s.strategy = Search::Settings.multiStrategy;
    s.minVisits = Search::Settings.multiMinVisits;
    if (Search::Limits.depth) s.maxDescents = Search::Limits.depth;
    s.reportDescents = Search::Limits.depth != 0;
    return s;
}

MonteCarlo::MonteCarlo(Position& p, const MonteCarloSettings& s)
    : pos(p), settings(s), maxDescents(s.maxDescents) {
    create_root();
}

bool run_monte_carlo(Position& pos) {
    auto mc = std::make_unique<MonteCarlo>(pos, MonteCarloSettings::of_search());
    return mc->search();
}

bool MonteCarlo::search() {
    create_root();
    if (!root) return false;

    while (computational_budget()) {
        useAlphaBeta = false;
        mctsNodeInfo* node = tree_policy();
        std::optional<double> reward;

        if (useAlphaBeta && node) {
            const Depth d = std::min(int(node->abDepth), PLY_LIMIT - ply);
            Value v = evaluate_with_minimax(d, node);
            if (!Threads.stop) {
                if (v == VALUE_ZERO) v = node->abValue;
                // A mate seen by alpha-beta enters the tree as a decided value that still prefers
                // the shorter way to it.
                if (v >= DECIDED)
                    v = DECIDED - (node->abDepth + ply);
                else if (v <= -DECIDED)
                    v = node->abDepth + ply - DECIDED;
                reward = value_to_probability(v);
                lock(node);
                node->abValue = v;
                unlock(node);
                if (!settings.multi) maximumPly = std::max(maximumPly, ply + node->abDepth);
            } else {
                lock(node);
                if (node->abDepth > 1) node->abDepth = node->abDepth - 1;
                unlock(node);
            }
        } else if (useAlphaBeta) {
            // The table is full: the position has no record, so the edge that leads to it keeps
            // the count of its evaluations and each one searches a ply deeper.
            const Depth d = std::min(int(edge_at(ply - 1)->visits) + 1, PLY_LIMIT - ply);
            Value v = evaluate_with_minimax(d);
            if (!Threads.stop) {
                if (v >= DECIDED)
                    v = DECIDED - (d + ply);
                else if (v <= -DECIDED)
                    v = d + ply - DECIDED;
                reward = value_to_probability(v);
                if (!settings.multi) maximumPly = std::max(maximumPly, ply + d);
            }
        } else
            reward = playout_policy(node);

        // A result cut short by the stop would stay in the tree for the rest of the game.
        if (!reward) {
            abandon_descent();
            continue;
        }

        backup(*reward, useAlphaBeta);

        if (should_output_result()) emit_principal_variation();
    }

    emit_principal_variation();
    return true;
}

void MonteCarlo::create_root() {
    ply = 1;
    maximumPly = 1;
    descentCount = 0;
    startTime = lastOutputTime = now();

    // The alpha-beta searches of the tree's nodes look back along this stack as along a thread's.
    stack.reset(&pos.this_thread()->continuationHistory[0][0][NO_PIECE][SQ_A1]);
    std::fill(std::begin(nodes), std::end(nodes), nullptr);
    std::fill(std::begin(edges), std::end(edges), nullptr);

    root = find_or_create();
    node_at(ply) = root;

    // A root kept from an earlier search of the game keeps its statistics.
    if (root && root->visits.load(std::memory_order_acquire) == 0) generate_moves();
}

bool MonteCarlo::computational_budget() {
    if (pos.this_thread() == Threads.main()) static_cast<MainThread*>(pos.this_thread())->check_time();
    return descentCount < maxDescents && !Threads.stop;
}

mctsNodeInfo* MonteCarlo::tree_policy() {
    ++descentCount;

    if (root->childCount == 0) return root;

    mctsNodeInfo* n = node_at(ply);
    if (!n->expanded()) return n;

    while (true) {
        if (is_terminal(n)) return n;

        const int r = std::rand();

        // Below the root, a node whose value is still open may be judged by alpha-beta at a
        // depth that grows with every visit instead of growing the tree.
        if (!(ply == 1 && n == root) && n->abValue >= -DECIDED + 1 && n->abValue <= DECIDED - 1) {
            const bool byAlphaBeta = !settings.multi || (n->childCount >= 6 && settings.strategy <= r % 100);
            if (byAlphaBeta) {
                if (settings.multi) {
                    lock(n);
                    n->abDepth = std::min(n->abDepth + 1, PLY_LIMIT - ply);
                    unlock(n);
                } else
                    n->abDepth = n->abDepth + 1;
                useAlphaBeta = true;
                return n;
            }
        }

        // The visits counted on the way down act as losses until the reward arrives, which
        // steers other threads away from the same line.
        Edge* e = best_child(n, EDGE_BY_UCB);
        edge_at(ply) = e;
        n->visits.fetch_add(1, std::memory_order_relaxed);
        e->visits.add(1.0);
        e->meanValue = e->valueSum / e->visits;

        do_move(e->move);
        n = find_or_create();
        node_at(ply) = n;
        if (!n) {
            useAlphaBeta = true;
            return nullptr;
        }
        if (!n->expanded()) return n;
    }
}

Edge* MonteCarlo::best_child(mctsNodeInfo* node, EdgeStatistic statistic) const {
    Edge* best = &EDGE_NONE;
    double bestValue = -1e12;

    const int n = node->childCount;
    for (int i = 0; i < n; ++i) {
        Edge& e = node->children[i];
        const double v = statistic == EDGE_BY_UCB      ? ucb(node, e)
                         : statistic == EDGE_BY_VISITS ? double(e.visits)
                                                       : double(e.meanValue);
        if (v > bestValue) {
            bestValue = v;
            best = &e;
        }
    }
    return best;
}

double MonteCarlo::ucb(const mctsNodeInfo* node, const Edge& edge) const {
    const double parentVisits = double(node->visits.load(std::memory_order_relaxed));
    const double n = edge.visits;
    const bool trusted = settings.multi ? n > settings.minVisits : n != 0;
    const double base = trusted ? double(edge.meanValue) : unexpandedValue;
    const double c = useParentVisits ? explorationConstant * std::sqrt(parentVisits) : explorationConstant;

    // The accumulated losses of the edge cannot be negative; a reader racing with another
    // thread's update may see the value sum ahead of the visits, so the sum is clamped.
    const double losses = std::max(0.0, n - edge.valueSum);
    const double divisor = losses * lossesAvoidance + n * (1 - lossesAvoidance);

    double score = base + c * edge.prior / (1 + divisor);
    if constexpr (logTermFactor != 0.0) score += logTermFactor * std::sqrt(std::log(parentVisits) / (n + 1));
    return score;
}

std::optional<double> MonteCarlo::playout_policy(mctsNodeInfo* node) {
    // Repetitions, the fifty-move rule and the ply limit are draws whether or not the side to
    // move is in check; only a node without moves is lost in check.
    if (is_terminal(node)) return node->expanded() && node->childCount == 0 && pos.checkers() ? 0.0 : 0.5;

    node_at(ply) = node;
    if (!generate_moves()) return std::nullopt;
    if (node->childCount) return node->children[0].prior;
    return pos.checkers() ? 0.0 : 0.5;
}

bool MonteCarlo::generate_moves() {
    mctsNodeInfo* node = node_at(ply);
    lock(node);

    if (node->visits.load(std::memory_order_relaxed) != 0) {
        unlock(node);
        return true;
    }

    Thread* th = pos.this_thread();
    Search::Stack* ss = stack_at(ply);
    const ContinuationTable* contHist[CONTINUATION_PLIES] = {(ss - 1)->continuationHistory,
                                                             (ss - 2)->continuationHistory,
                                                             nullptr,
                                                             (ss - 4)->continuationHistory,
                                                             nullptr,
                                                             (ss - 6)->continuationHistory};
    const Square prevSq = to_sq((ss - 1)->currentMove);
    const Move counterMove = th->counterMoves[pos.piece_on(prevSq)][prevSq];

    MovePicker mp(pos, MOVE_NONE, 30, &th->butterflyHistory, &th->nearRootHistory, &th->captureHistory,
                  contHist, counterMove, ss->killers, ply);

    int moveCount = 0, children = 0;
    double bestPrior = 0.0;
    for (Move m; (m = mp.next_move()) != MOVE_NONE;) {
        if (!pos.legal(m)) continue;

        ss->moveCount = ++moveCount;
        const double p = calculate_prior(m);

        // Priors of a stopped search mean nothing; the node waits for the next search.
        if (Threads.stop) {
            unlock(node);
            return false;
        }

        bestPrior = std::max(bestPrior, p);
        if (children < MAX_CHILDREN) node->children[children++] = Edge{m, 0.0, p, 0.0, 0.0};
    }

    std::sort(node->children, node->children + children, COMPARE_PRIOR);
    node->childCount = children;
    if (bestPrior > 0.0) node->abValue = probability_to_value(bestPrior);
    node->visits.store(1, std::memory_order_release);

    unlock(node);
    return true;
}

double MonteCarlo::calculate_prior(Move move) {
    const Depth depth =
        ply < 3 || pos.capture(move) || pos.gives_check(move) ? sharpPriorDepth : quietPriorDepth;

    do_move(move);
    const Value v = evaluate_with_minimax(depth);
    undo_move();

    // v is the opponent's value.
    return value_to_probability(-v);
}

Value MonteCarlo::evaluate_with_minimax(Depth depth) {
    Search::Stack* ss = stack_at(ply);
    ss->ply = ply;
    ss->currentMove = ss->excludedMove = MOVE_NONE;
    Move pv[MAX_PLY + 1];
    pv[0] = MOVE_NONE;
    ss->pv = pv;
    return Search::pv_search(pos, ss, -VALUE_INFINITE, VALUE_INFINITE, depth);
}

Value MonteCarlo::evaluate_with_minimax(Depth depth, const mctsNodeInfo* node) {
    Search::Stack* ss = stack_at(ply);
    ss->ply = ply;
    ss->currentMove = ss->excludedMove = MOVE_NONE;

    const Value w = node->abValue;
    const Value alpha = w > -VALUE_INFINITE + WINDOW ? w - WINDOW : -VALUE_INFINITE;
    const Value beta = w < VALUE_INFINITE - WINDOW ? w + WINDOW : VALUE_INFINITE;
    return minimax_value(pos, ss, depth, alpha, beta);
}

void MonteCarlo::backup(double reward, bool alphaBeta) {
    while (ply > 1) {
        undo_move();

        // The reward so far is for the side to move below this edge; the edge's mover sees the
        // complement.
        const double r = 1.0 - reward;
        Edge* e = edge_at(ply);
        mctsNodeInfo* n = node_at(ply);

        lock(n);
        if (alphaBeta) e->prior = r;
        e->valueSum = e->valueSum + r;
        e->meanValue = e->valueSum / e->visits;
        unlock(n);

        reward = best_child(n, EDGE_BY_MEAN_VALUE)->meanValue * backupMinimax + r * (1 - backupMinimax);
        alphaBeta = false;
    }
}

void MonteCarlo::abandon_descent() {
    while (ply > 1) {
        undo_move();
        Edge* e = edge_at(ply);
        e->visits.add(-1.0);
        const double v = e->visits;
        e->meanValue = v >= 1 ? e->valueSum / v : 0.0;
        node_at(ply)->visits.fetch_sub(1, std::memory_order_relaxed);
    }
}

bool MonteCarlo::is_terminal(const mctsNodeInfo* node) const {
    if (node->expanded() && node->childCount == 0) return true;
    if (ply >= PLY_LIMIT) return true;
    if (pos.rule50_count() >= 100 && (!pos.checkers() || MoveBuffer<LEGAL>(pos).size())) return true;

    // A repetition inside the tree; the root is ply - 1 plies up.
    const int d = pos.state()->repetition;
    return d != 0 && d < ply - 1;
}

void MonteCarlo::do_move(Move move) {
    Thread* th = pos.this_thread();
    Search::Stack* ss = stack_at(ply);
    ss->ply = ply;
    ss->currentMove = move;
    ss->inCheck = pos.checkers();
    ss->continuationHistory = &th->continuationHistory[ss->inCheck][pos.capture_or_promotion(move)]
                                                      [pos.moved_piece(move)][to_sq(move)];
    pos.do_move(move, states[ply + OFFSET], pos.gives_check(move));
    ++ply;
    maximumPly = std::max(maximumPly, ply);
}

void MonteCarlo::undo_move() {
    --ply;
    pos.undo_move(stack_at(ply)->currentMove);
}

bool MonteCarlo::should_output_result() const {
    if (pos.this_thread() != Threads.main()) return false;

    const std::int64_t t = now();
    const std::int64_t elapsed = t - startTime, sinceLast = t - lastOutputTime;
    const std::int64_t interval = elapsed <= 1098     ? 100
                                  : elapsed <= 10998  ? 1000
                                  : elapsed <= 60998  ? 10000
                                  : elapsed <= 359998 ? 30000
                                                      : 60000;
    return sinceLast >= interval;
}

mctsNodeInfo* MonteCarlo::find_or_create() {
    mctsNodeInfo* n = get_node(pos, false);
    if (n) return n;

    // The second lookup under the lock finds a record another thread created meanwhile.
    if (settings.multi) createLock.acquire();
    n = get_node(pos, true);
    if (settings.multi) createLock.release();

    if (!n && MCTS.report_full())
        sync_cout << "info string MCTS node table full at " << MCTS.size()
                  << " nodes; a larger Hash gives it more room" << sync_endl;
    return n;
}

void MonteCarlo::emit_principal_variation() {
    // A stop before the root's expansion leaves nothing to report.
    if (!root->expanded()) return;

    Thread* th = pos.this_thread();
    std::string report;

    if (root->childCount == 0) {
        th->rootMoves.assign(1, Search::RootMove(MOVE_NONE));
        report = "info depth 0 score " + UCI::value(pos.checkers() ? -VALUE_MATE : VALUE_DRAW);
    } else {
        std::vector<Edge> sorted(root->children, root->children + root->childCount);
        std::sort(sorted.begin(), sorted.end(), settings.multi ? COMPARE_PRIOR : COMPARE_ROBUST_CHOICE);

        th->rootMoves.clear();
        for (const Edge& e : sorted) {
            Search::RootMove& rm = th->rootMoves.emplace_back(e.move);
            rm.score = rm.previousScore = probability_to_value(e.meanValue);
        }

        // The principal variation follows the most visited edges as far as the tree reaches.
        const auto legal = [&](Move m) { return m != MOVE_NONE && pos.pseudo_legal(m) && pos.legal(m); };
        Search::RootMove& best = th->rootMoves[0];
        int made = 0;
        for (Move m = best.pv[0]; legal(m);) {
            do_move(m);
            ++made;
            mctsNodeInfo* rec = find_or_create();
            if (!rec) break;
            if (settings.multi) maximumPly = std::max(maximumPly, ply + rec->abDepth);
            if (!rec->expanded() || rec->childCount == 0 || is_terminal(rec)) break;
            m = best_child(rec, EDGE_BY_VISITS)->move;
            if (legal(m)) best.pv.push_back(m);
        }
        while (made--) undo_move();

        for (Search::RootMove& rm : th->rootMoves) rm.selDepth = maximumPly;
        th->pvIndex = 0;
        report = UCI::pv(pos, maximumPly, -VALUE_INFINITE, VALUE_INFINITE);
    }

    // One lock for both lines, so that the reports of several tree threads never interleave.
    if (settings.reportDescents) report = "info descents " + std::to_string(descentCount) + "\n" + report;
    sync_cout << report << sync_endl;
    lastOutputTime = now();
}

} // namespace Velkor
