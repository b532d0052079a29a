#include "uci_loop.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "benchmark.h"
#include "evaluate_nnue.h"
#include "learn.h"
#include "misc.h"
#include "move_generation.h"
#include "position.h"
#include "search.h"
#include "tbprobe.h"
#include "thread.h"
#include "time_management.h"
#include "tt.h"
#include "ucioption.h"

namespace Velkor {

namespace {

// After "bestmove" the main thread may still be finishing its own bookkeeping; commands that
// change what it works on wait for it. A search that is still running (no stop requested) is
// left alone: the controlling program must not send these commands then, and waiting would
// keep the loop from ever reading the "stop" that ends it.
void wait_if_finishing() {
    if (Threads.stop) Threads.wait_until_main_idle();
}

// Reads a whole number word; false (and nothing stored) if the word is missing or not a number.
template<typename T>
bool read_number(std::istringstream& is, T& out) {
    std::string token;
    if (!(is >> token)) return false;
    try {
        size_t used = 0;
        long long v = std::stoll(token, &used);
        if (used != token.size()) return false;
        out = T(v);
        return true;
    } catch (...) {
        return false;
    }
}

// A new game saves what the last one taught (in "Self" mode after blending its line) and lets
// the search record and probe again.
void new_game() {
    wait_if_finishing();
    if (LD.learning_mode() != LEARNING_OFF) {
        Threads.wait_until_main_idle();
        if (LD.learning_mode() == LEARNING_SELF) putGameLineIntoLearningTable();
        if (!LD.is_read_only()) LD.persist();
        useLearning = false;
        LD.set_paused(false);
    }
    Search::clear();
}

// On quit the experience of an undecided game is saved, including the result of the search
// still running (a decided game was saved when it was decided).
void save_experience_on_quit() {
    if (LD.learning_mode() == LEARNING_OFF || LD.is_paused()) return;
    Threads.wait_until_main_idle();
    if (LD.is_paused()) return;
    if (LD.learning_mode() == LEARNING_SELF) putGameLineIntoLearningTable();
    if (!LD.is_read_only()) LD.persist();
}

} // namespace

void UCI::setoption(std::istringstream& is) {
    wait_if_finishing();

    std::string token, name, value;
    is >> token; // "name"

    while (is >> token && token != "value") name += (name.empty() ? "" : " ") + token;

    while (is >> token) value += (value.empty() ? "" : " ") + token;

    if (Options.count(name))
        Options[name] = value;
    else
        sync_cout << "No such option: " << name << sync_endl;
}

void UCI::position(Position& pos, std::istringstream& is, StateListHandle& states) {
    std::string token, fen;
    is >> token;

    if (token == "startpos") {
        fen = StartFEN;
        is >> token; // "moves"
    } else if (token == "fen")
        while (is >> token && token != "moves") fen += token + " ";
    else
        return;

    bool chess960 = bool(Options["UCI_Chess960"]);
    std::string reason;
    if (!Position::is_valid_fen(fen, chess960, &reason)) {
        sync_cout << "info string Invalid FEN, position unchanged: " << reason << sync_endl;
        return;
    }

    wait_if_finishing();

    states = StateListHandle(new std::deque<StateInfo>(1));
    pos.set(fen, chess960, &states->back(), Threads.main());

    // In "Standard" mode the moves of the game are experience too, without a score. While a
    // search runs its threads probe the store, so the entries wait until it has ended.
    const bool learn = LD.learning_mode() == LEARNING_STANDARD && !LD.is_paused();
    const bool searching = learn && Threads.main()->is_searching();

    while (is >> token) {
        Move m = UCI::to_move(pos, token);
        if (m == MOVE_NONE) break;
        if (learn) {
            const LearningMove lm{0, VALUE_NONE, m, 100};
            if (searching)
                LD.defer_new_learning(pos.key(), lm);
            else
                LD.add_new_learning(pos.key(), lm);
        }
        states->emplace_back();
        pos.do_move(m, states->back(), pos.gives_check(m));
    }
}

void UCI::go(Position& pos, std::istringstream& is, StateListHandle& states) {
    Search::LimitsType limits;
    std::string token;
    bool ponderMode = false;

    limits.startTime = now();

    while (is >> token)
        if (token == "searchmoves") {
            while (is >> token) limits.searchmoves.push_back(UCI::to_move(pos, token));
        } else if (token == "wtime" || token == "btime" || token == "winc" || token == "binc" ||
                   token == "nodes" || token == "movetime") {
            int64_t v = 0;
            bool ok = read_number(is, v);
            if (token == "wtime")
                limits.time[WHITE] = ok ? v : 0;
            else if (token == "btime")
                limits.time[BLACK] = ok ? v : 0;
            else if (token == "winc")
                limits.inc[WHITE] = ok ? v : 0;
            else if (token == "binc")
                limits.inc[BLACK] = ok ? v : 0;
            else if (token == "nodes")
                limits.nodes = ok ? v : 0;
            else
                limits.movetime = ok ? v : 0;
            if (!ok) break;
        } else if (token == "movestogo" || token == "depth" || token == "mate" || token == "perft") {
            int v = 0;
            bool ok = read_number(is, v);
            if (token == "movestogo")
                limits.movestogo = ok ? v : 0;
            else if (token == "depth")
                limits.depth = ok ? v : 0;
            else if (token == "mate")
                limits.mate = ok ? v : 0;
            else
                limits.perft = ok ? v : 0;
            if (!ok) break;
        } else if (token == "infinite")
            limits.infinite = 1;
        else if (token == "ponder")
            ponderMode = true;

    Threads.begin_search(pos, states, limits, ponderMode);
}

void UCI::loop(int argc, char* argv[]) {
    Position pos;
    std::string token, cmd;
    StateListHandle states(new std::deque<StateInfo>(1));

    pos.set(StartFEN, false, &states->back(), Threads.main());

    for (int i = 1; i < argc; ++i) cmd += std::string(argv[i]) + " ";

    do {
        if (argc == 1 && !getline(std::cin, cmd)) cmd = "quit";

        // Input piped from a file written on another system may end its lines with CR.
        if (!cmd.empty() && cmd.back() == '\r') cmd.pop_back();

        std::istringstream is(cmd);

        token.clear();
        is >> std::skipws >> token;

        if (token == "quit" || token == "stop") {
            Threads.stop = true;
            if (token == "quit") save_experience_on_quit();
        }

        else if (token == "ponderhit")
            Threads.main()->ponder = false;

        else if (token == "uci")
            sync_cout << "id name " << engine_info(true) << "\n" << Options << "\nuciok" << sync_endl;

        else if (token == "setoption")
            setoption(is);
        else if (token == "go")
            go(pos, is, states);
        else if (token == "position")
            position(pos, is, states);
        else if (token == "ucinewgame")
            new_game();
        else if (token == "isready")
            sync_cout << "readyok" << sync_endl;

        else if (token == "flip")
            pos.flip();
        else if (token == "bench")
            bench(pos, is, states);
        else if (token == "d") {
            // Probing may map a table first; the diagram is written only once it can be whole.
            const std::string tablebases = Tablebases::diagram_lines(pos);
            sync_cout << pos << tablebases << sync_endl;
        } else if (token == "eval")
            trace_eval(pos);
        else if (token == "compiler")
            sync_cout << compiler_info() << Eval::NNUE::build_info() << "\n" << sync_endl;
        else if (token == "export_net") {
            std::optional<std::string> filename;
            std::string f;
            if (is >> std::skipws >> f) filename = f;
            wait_if_finishing();
            Eval::NNUE::save_eval(filename);
        } else if (!token.empty() && token[0] != '#')
            sync_cout << "Unknown command: " << cmd << sync_endl;

    } while (token != "quit" && argc == 1);
}

std::string UCI::value(Value v) {
    std::stringstream ss;

    if (std::abs(v) < VALUE_MATE_IN_MAX_PLY)
        ss << "cp " << v * 100 / PawnValueEg;
    else
        ss << "mate " << (v > 0 ? VALUE_MATE - v + 1 : -VALUE_MATE - v) / 2;

    return ss.str();
}

int UCI::win_rate_model(Value v, int ply) {
    double m = std::min(ply, 240) / 64.0;
    double a = ((-3.68389304 * m + 30.07065921) * m - 60.52878723) * m + 149.53378557;
    double b = ((-2.0181857 * m + 15.85685038) * m - 29.83452023) * m + 47.59078827;
    double x = std::clamp(double(100 * v) / PawnValueEg, -2000.0, 2000.0);

    return int(0.5 + 1000 / (1 + std::exp((a - x) / b)));
}

std::string UCI::wdl(Value v, int ply) {
    std::stringstream ss;

    int wdl_w = win_rate_model(v, ply);
    int wdl_l = win_rate_model(-v, ply);
    int wdl_d = 1000 - wdl_w - wdl_l;
    ss << " wdl " << wdl_w << " " << wdl_d << " " << wdl_l;

    return ss.str();
}

std::string UCI::square(Square s) { return square_text(s); }

std::string UCI::move(Move m, bool chess960) { return move_text(m, chess960); }

std::string UCI::pv(const Position& pos, Depth depth, Value alpha, Value beta) {
    std::stringstream ss;
    Millis elapsed = Time.elapsed() + 1;
    const Search::RootMoves& rootMoves = pos.this_thread()->rootMoves;
    size_t pvIdx = pos.this_thread()->pvIndex;
    size_t multiPV = std::min(size_t(Options["MultiPV"]), rootMoves.size());
    uint64_t nodesSearched = Threads.nodes_searched();
    uint64_t tbHits = Threads.tb_hits() + (Tablebases::RootInTB ? rootMoves.size() : 0);

    for (size_t i = 0; i < multiPV; ++i) {
        bool updated = rootMoves[i].score != -VALUE_INFINITE;

        if (depth == 1 && !updated && i > 0) continue;

        Depth d = updated ? depth : std::max(1, depth - 1);
        Value v = updated ? rootMoves[i].score : rootMoves[i].previousScore;

        if (v == -VALUE_INFINITE) v = VALUE_ZERO;

        bool tb = Tablebases::RootInTB && std::abs(v) < VALUE_MATE_IN_MAX_PLY;
        v = tb ? rootMoves[i].tbScore : v;

        if (ss.rdbuf()->in_avail()) // Not at first line
            ss << "\n";

        ss << "info"
           << " depth " << d << " seldepth " << rootMoves[i].selDepth << " multipv " << i + 1 << " score "
           << UCI::value(v);

        if (Options["UCI_ShowWDL"]) ss << UCI::wdl(v, pos.game_ply());

        if (i == pvIdx && !tb) ss << (v >= beta ? " lowerbound" : v <= alpha ? " upperbound" : "");

        ss << " nodes " << nodesSearched << " nps " << nodesSearched * 1000 / uint64_t(elapsed);

        if (elapsed > 1000) ss << " hashfull " << TT.hashfull();

        ss << " tbhits " << tbHits << " time " << elapsed << " pv";

        for (Move m : rootMoves[i].pv) ss << " " << UCI::move(m, pos.is_chess960());
    }

    return ss.str();
}

Move UCI::to_move(const Position& pos, std::string& str) {
    if (str.length() == 5) str[4] = char(tolower(static_cast<unsigned char>(str[4])));

    for (const auto& m : MoveBuffer<LEGAL>(pos))
        if (str == UCI::move(m, pos.is_chess960())) return m;

    return MOVE_NONE;
}

} // namespace Velkor
