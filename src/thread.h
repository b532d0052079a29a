#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <vector>

#include "material_table.h"
#include "move_ordering.h"
#include "pawn_table.h"
#include "position.h"
#include "search.h"
#include "types.h"

namespace Velkor {

// An operating-system thread with an 8 MiB stack running obj->*fun(). The deep recursive
// search needs more stack than the platform default for secondary threads gives.
class NativeThread {
public:
    static constexpr std::size_t STACK_SIZE = 8 * 1024 * 1024;

    NativeThread() = default;
    NativeThread(const NativeThread&) = delete;
    NativeThread& operator=(const NativeThread&) = delete;

    // Starts the thread; if the system refuses, prints one line and ends the process with code 1.
    template<class T>
    void start(void (T::*fun)(), T* obj) {
        auto* call = new Call<T>{fun, obj};
        launch(&Call<T>::run, call);
    }
    // Waits for the thread to finish; a no-op when it was never started.
    void join();

private:
    template<class T>
    struct Call {
        void (T::*fun)();
        T* obj;
        static void run(void* p) {
            std::unique_ptr<Call> c(static_cast<Call*>(p));
            (c->obj->*(c->fun))();
        }
    };
    void launch(void (*run)(void*), void* arg);
    static void* start_routine(void* arg);

    pthread_t handle{};
    bool started = false;
};

// One search thread: its own position copy, root moves, histories and evaluation caches.
// Objects are over-aligned so that the hot atomic counters of different threads never share a
// cache line.
class alignas(64) Thread {
public:
    explicit Thread(std::size_t idx);
    virtual ~Thread();
    // One `go` on this thread (defined with the search).
    virtual void search();

    // Resets histories and counter moves to their empty state.
    void clear();
    // The thread's wait loop; returns when `exit` is set.
    void idle_loop();
    // Wakes the thread to run search() once.
    void start_searching();
    // Blocks until the thread has returned to its wait loop.
    void wait_until_idle();
    // True while a search() is running or about to run (takes the thread's mutex).
    bool is_searching();

    std::mutex mutex;
    std::condition_variable cv;
    std::size_t idx;
    bool exit = false, searching = true;

    Pawns::Table pawnsTable;
    Material::Table materialTable;

    std::size_t pvIndex = 0, pvGroupEnd = 0;
    std::int64_t extensionGrowthAverage[COLOR_NB] = {0, 0};
    std::uint64_t nodesLastExplosive = 0, nodesLastNormal = 0;
    ExplosionState explosionState = CALM;
    std::atomic<std::uint64_t> nodes{0}, tbHits{0}, bestMoveSwitches{0}, bestMoveChangeIndexSum{0};
    Value bestValue = VALUE_ZERO;
    int selDepth = 0, nullMoveMinPly = 0;
    Color nullMoveColor = WHITE;
    Position rootPos;
    StateInfo rootState;
    Search::RootMoves rootMoves;
    Depth rootDepth = 0, completedDepth = 0;
    Value rootWindow = VALUE_ZERO;

    CounterMoveHistory counterMoves;
    ButterflyHistory butterflyHistory;
    NearRootHistory nearRootHistory;
    CapturePieceToHistory captureHistory;
    ContinuationHistory continuationHistory[2][2];

    Score trend = SCORE_ZERO;
    bool fullDepthSearch = false;
    int positionStyle = STYLE_SOLVENDRA;
    bool withinNarrowBand = true, withinWideBand = true;

private:
    NativeThread stdThread;
};

// Thread 0: runs the driver of every `go`, keeps the clock and the state carried between moves.
class MainThread : public Thread {
public:
    using Thread::Thread;

    // The driver of one `go` (defined with the search).
    void search() override;
    // Polls the clock and the node limit; sets Threads.stop when a limit is reached.
    void check_time();
    // Before the first iteration of a search: the ring of iteration values starts at the last
    // move's score and the budget's running figures start afresh.
    void start_time_budget();
    // After each iteration: whether another one fits into the time budget of a clock game. Stops
    // the search (after "ponderhit" while pondering) or has the next iteration repeat the depth.
    // bestMoveDepth: the iteration at which the best move last changed.
    void check_time_budget(Depth bestMoveDepth);

    double lastTimeReduction = 1.0;
    Value lastBestScore = VALUE_INFINITE;
    Value iterationValues[4] = {0, 0, 0, 0};
    int checkCountdown = 0;
    bool stopAfterPonder = false;
    std::atomic<bool> ponder{false};

    // The time budget's figures within one search: the decaying sum of best-move changes, the
    // stability of the best move (the next search's lastTimeReduction) and the ring's slot.
    double changeSum = 0.0;
    double stabilityFactor = 1.0;
    int iterIdx = 0;
};

// The search threads; element 0 is the MainThread.
class ThreadPool : public std::vector<Thread*> {
public:
    // Rebuilds the pool with n threads (0 empties it), then clears histories, resizes the TT to
    // "Hash" and re-runs Search::init. Waits for a running search first.
    void set(std::size_t n);
    // Resets every thread's histories and the main thread's between-moves state; no search may run.
    void clear();
    // Starts a search of pos: waits for the previous one, builds the root moves, hands every
    // thread a copy of the root and wakes the main thread. Takes over `states` when non-null.
    void begin_search(Position& pos, StateListHandle& states, const Search::LimitsType& limits,
                      const Search::SettingsType& settings, bool ponderMode = false);
    // The root moves of pos in generation order, restricted to searchmoves when any of them is
    // legal (illegal entries are skipped).
    static Search::RootMoves root_moves(const Position& pos, const std::vector<Move>& searchmoves);
    // The thread whose result is reported, by the vote over root scores and depths; needs a
    // finished search with non-empty root moves.
    Thread* get_best_thread() const;
    // Applies "Full depth threads": thread i gets fullDepthSearch = (i >= size() - v).
    void set_full_depth_threads(int v);
    // Wakes every thread but the main one.
    void start_searching();
    // Blocks until every thread but the main one is idle.
    void wait_for_search_finished() const;
    // Blocks until the main thread is idle (the previous search has completely ended).
    void wait_until_main_idle() const;
    // Brings the pool to rest for a command that needs an idle engine. A search that only "stop"
    // or "ponderhit" can end (infinite, pondering, a mate search, no limit at all) is stopped, so
    // its "bestmove" comes out at once; a search that ends by itself (clock, depth, nodes, move
    // time, perft) is waited for. Returns when the main thread has finished the whole `go`, its
    // work after "bestmove" included. For the command-loop thread, which alone starts searches.
    // `mateEndsByItself`: a mate search is waited for too (the end of a conversation).
    void finish_search(bool mateEndsByItself = false);

    // Asks the running search to stop, from any thread. The threads see it in `stop` only once
    // the search has something worth reporting: until the main thread calls release_stop() (after
    // its first completed iteration, or when the root needs no search) the request is held.
    void request_stop();
    void release_stop();

    // The main search thread; needs a non-empty pool.
    MainThread* main() const { return static_cast<MainThread*>(front()); }
    // Sums of the threads' counters.
    std::uint64_t nodes_searched() const;
    std::uint64_t tb_hits() const;

    // `stop` ends all searching; `stopRequested` and `stopReleased` are the two halves of
    // request_stop() and release_stop(). All three are reset by begin_search.
    std::atomic<bool> stop{false}, increaseDepth{true};
    std::atomic<bool> stopRequested{false}, stopReleased{false};

private:
    StateListHandle setupStateList;
};

extern ThreadPool Threads;

// The rule of "Full depth threads" for a pool of n threads with v full-depth threads.
constexpr bool is_full_depth_thread(std::size_t i, std::size_t n, int v) {
    return std::int64_t(i) >= std::int64_t(n) - v;
}

} // namespace Velkor
