#include "thread.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <new>

#include "livebook.h"
#include "misc.h"
#include "montecarlo.h"
#include "move_generation.h"
#include "tbprobe.h"
#include "tt.h"

namespace Velkor {

ThreadPool Threads;

namespace {

// Running out of threads or memory for the pool leaves nothing to search with.
[[noreturn]] void fail(const char* what, const char* detail) {
    std::cerr << "Unable to create search thread: " << what << (detail ? ": " : "") << (detail ? detail : "")
              << std::endl;
    fatal_exit(EXIT_FAILURE);
}

} // namespace

void* NativeThread::start_routine(void* arg) {
    auto* job = static_cast<std::pair<void (*)(void*), void*>*>(arg);
    auto [run, obj] = *job;
    delete job;
    run(obj);
    return nullptr;
}

void NativeThread::launch(void (*run)(void*), void* arg) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr)) fail("pthread_attr_init", std::strerror(rc));
    if (int rc = pthread_attr_setstacksize(&attr, STACK_SIZE))
        fail("pthread_attr_setstacksize", std::strerror(rc));
    auto* job = new std::pair<void (*)(void*), void*>(run, arg);
    int rc = pthread_create(&handle, &attr, start_routine, job);
    pthread_attr_destroy(&attr);
    if (rc) fail("pthread_create", std::strerror(rc));
    started = true;
}

void NativeThread::join() {
    if (started) pthread_join(handle, nullptr);
    started = false;
}

Thread::Thread(std::size_t n) : idx(n) {
    clear();
    stdThread.start(&Thread::idle_loop, this);
    wait_until_idle();
}

Thread::~Thread() {
    exit = true;
    start_searching();
    stdThread.join();
}

void Thread::clear() {
    for (auto& row : counterMoves) row.fill(MOVE_NONE);
    butterflyHistory.fill(0);
    nearRootHistory.fill(0);
    captureHistory.fill(0);

    for (bool inCheck : {false, true})
        for (bool capture : {false, true})
            for (auto& byPiece : continuationHistory[inCheck][capture])
                for (auto& table : byPiece) table.fill(0);

    // The sentinel table sits below the root and under null moves; -1 keeps it from ever
    // looking like a rewarding continuation.
    for (bool inCheck : {false, true})
        for (bool capture : {false, true}) continuationHistory[inCheck][capture][NO_PIECE][SQ_A1].fill(-1);
}

void Thread::idle_loop() {
    while (true) {
        std::unique_lock<std::mutex> lk(mutex);
        searching = false;
        cv.notify_one();
        cv.wait(lk, [&] { return searching; });
        if (exit) return;
        lk.unlock();
        search();
    }
}

void Thread::start_searching() {
    std::lock_guard<std::mutex> lk(mutex);
    searching = true;
    cv.notify_one();
}

void Thread::wait_until_idle() {
    std::unique_lock<std::mutex> lk(mutex);
    cv.wait(lk, [&] { return !searching; });
}

bool Thread::is_searching() {
    std::lock_guard<std::mutex> lk(mutex);
    return searching;
}

void ThreadPool::set(std::size_t requested) {
    if (!empty()) {
        main()->wait_until_idle();
        while (!empty()) {
            delete back();
            pop_back();
        }
    }

    if (requested == 0) return;

    try {
        reserve(requested);
        push_back(new MainThread(0));
        for (std::size_t i = 1; i < requested; ++i) push_back(new Thread(i));
    } catch (const std::bad_alloc&) {
        fail("out of memory", nullptr);
    } catch (const std::exception& e) {
        fail(e.what(), nullptr);
    }

    clear();
    share_hash(size(), true);
    Search::init();
}

void ThreadPool::clear() {
    for (Thread* th : *this) th->clear();

    if (empty()) return;
    main()->checkCountdown = 0;
    main()->lastBestScore = VALUE_INFINITE;
    main()->lastTimeReduction = 1.0;
}

void ThreadPool::set_full_depth_threads(int v) {
    for (std::size_t i = 0; i < size(); ++i) (*this)[i]->fullDepthSearch = is_full_depth_thread(i, size(), v);
}

void ThreadPool::begin_search(Position& pos, StateListHandle& states, const Search::LimitsType& limits,
                              const Search::SettingsType& settings, bool ponderMode) {
    main()->wait_until_idle();

    stop = stopRequested = stopReleased = false;
    main()->stopAfterPonder = false;
    increaseDepth = true;
    main()->ponder = ponderMode;

    Search::Limits = limits;
    Search::Settings = settings;

    Search::RootMoves rootMoves = root_moves(pos, limits.searchmoves);
    if (!rootMoves.empty())
        Tablebases::rank_root_moves(pos, rootMoves, settings.syzygyProbeLimit, settings.syzygyProbeDepth);

    if (states) setupStateList = std::move(states);

    // The root copies link into the game history through the last record's previous pointers,
    // so repetition detection sees the moves played before the root.
    const StateInfo& rootRecord = setupStateList ? setupStateList->back() : *pos.state();
    for (Thread* th : *this) {
        th->nodes = th->tbHits = th->bestMoveSwitches = th->bestMoveChangeIndexSum = 0;
        th->nullMoveMinPly = 0;
        th->rootDepth = th->completedDepth = 0;
        th->rootMoves = rootMoves;
        th->rootPos.set(pos.fen(), pos.is_chess960(), &th->rootState, th);
        th->rootState = rootRecord;
    }

    main()->start_searching();
}

Search::RootMoves ThreadPool::root_moves(const Position& pos, const std::vector<Move>& searchmoves) {
    // Words of `searchmoves` that were not legal arrive as MOVE_NONE and match nothing; a list
    // that matches no legal move at all must not leave a root without moves, so it means all.
    const MoveBuffer<LEGAL> legal(pos);
    Search::RootMoves rootMoves;
    for (const ExtMove& m : legal)
        if (searchmoves.empty() ||
            std::find(searchmoves.begin(), searchmoves.end(), m.move) != searchmoves.end())
            rootMoves.emplace_back(m.move);

    if (rootMoves.empty())
        for (const ExtMove& m : legal) rootMoves.emplace_back(m.move);
    return rootMoves;
}

Thread* ThreadPool::get_best_thread() const {
    Thread* best = front();
    std::map<Move, std::int64_t> votes;
    Value minScore = VALUE_NONE;

    for (Thread* th : *this) minScore = std::min(minScore, th->rootMoves[0].score);

    for (Thread* th : *this) {
        const Move move = th->rootMoves[0].pv[0];
        const Value score = th->rootMoves[0].score;
        votes[move] += std::int64_t(score - minScore + 14) * th->completedDepth;

        const Value bestScore = best->rootMoves[0].score;
        if (std::abs(bestScore) >= VALUE_TB_WIN_IN_MAX_PLY) {
            // A proven mate or tablebase result is only displaced by a better proven one.
            if (score > bestScore) best = th;
        } else if (score >= VALUE_TB_WIN_IN_MAX_PLY ||
                   (score > VALUE_TB_LOSS_IN_MAX_PLY && votes[move] > votes[best->rootMoves[0].pv[0]]))
            best = th;
    }

    return best;
}

void ThreadPool::start_searching() {
    for (Thread* th : *this)
        if (th != front()) th->start_searching();
}

void ThreadPool::wait_for_search_finished() const {
    for (Thread* th : *this)
        if (th != front()) th->wait_until_idle();
}

void ThreadPool::wait_until_main_idle() const {
    if (!empty()) main()->wait_until_idle();
}

void ThreadPool::finish_search(bool mateEndsByItself) {
    if (empty()) return;

    // Only the command loop starts searches and changes `ponder` or the limits, so a search seen
    // running here stays running until it is stopped or ends by itself. After "ponderhit" a
    // pondering search is a normal one and may end by itself.
    const Search::LimitsType& limits = Search::Limits;
    const bool endsByItself = limits.ends_by_itself(main()->ponder) ||
                              (mateEndsByItself && limits.mate && !limits.infinite && !main()->ponder);
    if (main()->is_searching() && !endsByItself) request_stop();

    main()->wait_until_idle();
}

// Each side stores its flag before it reads the other's (both sequentially consistent), so at
// least one of them sees both and sets `stop`: a request is never lost, and never acted on
// before the release.
void ThreadPool::request_stop() {
    if (!stopRequested.exchange(true)) LiveBook::wake();
    if (stopReleased) stop = true;
}

void ThreadPool::release_stop() {
    stopReleased = true;
    if (stopRequested) stop = true;
}

std::uint64_t ThreadPool::nodes_searched() const {
    std::uint64_t sum = 0;
    for (Thread* th : *this) sum += th->nodes.load();
    return sum;
}

std::uint64_t ThreadPool::tb_hits() const {
    std::uint64_t sum = 0;
    for (Thread* th : *this) sum += th->tbHits.load();
    return sum;
}

} // namespace Velkor
