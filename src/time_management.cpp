#include "time_management.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "thread.h"

namespace Velkor {

TimeManagement Time;

bool TimeManagement::use_time_management(const Search::LimitsType& limits) {
    return limits.use_time_management();
}

void TimeManagement::init(const Search::LimitsType& limits, Color us, int ply,
                          const Search::SettingsType& settings) {
    init(limits, us, ply, settings.moveOverhead, settings.slowMover, settings.ponder);
}

void TimeManagement::init(const Search::LimitsType& limits, Color us, int ply, int moveOverhead,
                          int slowMover, bool ponder) {
    startTime = limits.startTime;

    Millis myTime = limits.time[us];
    const Millis myInc = limits.inc[us];

    // An exhausted own clock leaves nothing to divide. With an increment the coming move is paid
    // for by that increment alone, so budget as if it were the whole clock; without one, move at
    // once.
    if (myTime <= 0) {
        if (myInc <= 0) {
            optimumTime = maximumTime = 0;
            return;
        }
        myTime = myInc;
    }

    const int mtg = limits.movestogo > 0 && limits.movestogo < 50 ? limits.movestogo : 50;

    Millis timeLeft = std::max<Millis>(1, myTime + myInc * (mtg - 1) - Millis(moveOverhead) * (2 + mtg));

    // Setting an overhead aside for each of the mtg moves to come takes all of a clock below
    // (mtg + 2) overheads, and every move would then be played after a token search. Only this
    // move's overhead is certain: three fifths of what is left after it are always shared out,
    // and the rest is kept for the lag of the moves to come, which a long game at a low clock
    // still has to pay. Below 20 overheads the share shrinks with the clock, so that its last
    // overheads go on that lag rather than on searching. A clock of more than about twice the
    // reservation (1.3 s at an overhead of 10 ms in sudden death) keeps more after it, and the
    // reservation decides there.
    const Millis fullShareClock = 20 * Millis(moveOverhead);
    Millis share = (myTime - moveOverhead) * 3 / 5;
    if (myTime < fullShareClock) share = share * myTime / fullShareClock;
    const bool lowClock = share > timeLeft;
    timeLeft = std::max(timeLeft, share);
    timeLeft = slowMover * timeLeft / 100;

    const double optExtra = std::clamp(1.0 + 12.0 * double(myInc) / double(myTime), 1.0, 1.12);

    double optScale, maxScale;
    if (limits.movestogo == 0) {
        optScale =
            std::min(0.0084 + std::pow(ply + 3.0, 0.5) * 0.0042, 0.2 * double(myTime) / double(timeLeft)) *
            optExtra;
        maxScale = std::min(7.0, 4.0 + ply / 12.0);
    } else {
        optScale = std::min((0.88 + ply / 116.4) / mtg, 0.88 * double(myTime) / double(timeLeft));
        maxScale = std::min(6.3, 1.5 + 0.11 * mtg);
    }

    optimumTime = Millis(optScale * double(timeLeft));
    maximumTime = Millis(std::min(0.8 * double(myTime) - moveOverhead, maxScale * double(optimumTime)));
    // A long think (up to seven times the optimum) is paid back by the moves after it; a low
    // clock has no moves to spare for that, and at most two and a half optimums go on one move.
    if (lowClock) maximumTime = std::min(maximumTime, optimumTime * 5 / 2);

    if (ponder) optimumTime += optimumTime / 4;
}

Millis TimeManagement::book_wait(const Search::LimitsType& limits) const {
    if (use_time_management(limits)) return optimumTime / 4;
    if (limits.movetime) return limits.movetime / 4;
    return std::numeric_limits<Millis>::max();
}

void MainThread::check_time() {
    if (--checkCountdown > 0) return;

    const Search::LimitsType& limits = Search::Limits;
    checkCountdown = limits.nodes ? int(std::min<std::int64_t>(1024, limits.nodes / 1024)) : 1024;

    if (ponder) return;

    // The hard limit keeps a margin for the answer's way out; the overhead is charged by the
    // allocation already, and on the budget of a low clock (a maximum of 12 ms at 200 ms) a fixed
    // 10 ms would leave the search almost nothing.
    const Millis elapsed = Time.elapsed();
    const Millis margin = std::min<Millis>(10, Time.maximum() / 4);
    if ((TimeManagement::use_time_management(limits) &&
         (elapsed > Time.maximum() - margin || stopAfterPonder)) ||
        (limits.movetime && elapsed >= limits.movetime) ||
        (limits.nodes && std::int64_t(Threads.nodes_searched()) >= limits.nodes))
        Threads.request_stop();
}

void MainThread::start_time_budget() {
    for (Value& v : iterationValues) v = lastBestScore == VALUE_INFINITE ? VALUE_ZERO : lastBestScore;
    changeSum = 0.0;
    stabilityFactor = 1.0;
    iterIdx = 0;
}

void MainThread::check_time_budget(Depth bestMoveDepth) {
    const Search::LimitsType& limits = Search::Limits;
    // A budget spent while pondering ends the search only once the move is ours.
    const auto stop_now = [this] {
        if (ponder)
            stopAfterPonder = true;
        else
            Threads.stop = true;
    };

    changeSum /= 2;
    if (TimeManagement::use_time_management(limits) && !Threads.stop && !stopAfterPonder) {
        const double evalDropFactor = std::clamp(
            (318 + 6 * (lastBestScore - bestValue) + 6 * (iterationValues[iterIdx] - bestValue)) / 825.0, 0.5,
            1.5);

        stabilityFactor = bestMoveDepth + 9 < completedDepth ? 1.92 : 0.95;
        const double carryFactor = (1.47 + lastTimeReduction) / (2.32 * stabilityFactor);

        for (Thread* th : Threads) {
            changeSum += double(th->bestMoveSwitches.load());
            th->bestMoveSwitches = 0;
            th->bestMoveChangeIndexSum = 0;
        }

        const double instabilityFactor =
            1.073 + std::max(1.0, 2.25 - 9.9 / rootDepth) * changeSum / double(Threads.size());

        double timeBudget = double(Time.optimum()) * evalDropFactor * carryFactor * instabilityFactor;
        if (rootMoves.size() == 1) timeBudget = std::min(500.0, timeBudget);
        // At a clock of a few hundred milliseconds the factors above can cut a move to a
        // millisecond or two, barely more than the search's own start: a move the optimum
        // allows 5 ms gets at least that.
        timeBudget = std::max(timeBudget, std::min(5.0, double(Time.optimum())));

        const double elapsed = double(Time.elapsed());
        if (elapsed > timeBudget)
            stop_now();
        else if (Threads.increaseDepth && !ponder && elapsed > timeBudget * 0.58)
            Threads.increaseDepth = false;
        else
            Threads.increaseDepth = true;
    }

    // In a game a proven mate is not worth more iterations once the depth is well past its
    // distance: they only repeat the same line while the clock runs.
    const Value rootScore = rootMoves[0].score;
    if (TimeManagement::use_time_management(limits) && !limits.infinite && !Threads.stop &&
        rootScore != -VALUE_INFINITE && std::abs(rootScore) >= VALUE_MATE_IN_MAX_PLY &&
        rootDepth > 2 * (VALUE_MATE - std::abs(rootScore)) + 10)
        stop_now();

    iterationValues[iterIdx] = bestValue;
    iterIdx = (iterIdx + 1) & 3;
}

} // namespace Velkor
