#include "uci_loop.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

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

// The command word of a line: its first word, without the CR of a line written on another system.
std::string command_word(const std::string& line) {
    std::istringstream is(line);
    std::string word;
    is >> word;
    return word;
}

// Standard input, read ahead on a thread of its own. The command loop takes the lines one by one,
// in the order they were written, and each acts when its turn comes: a "stop" or "quit" behind a
// command that waits for a search never reaches that search. The one exception is "isready":
// while the loop waits for a running search, it is answered at once, whatever is queued before
// it, since a GUI that gets no "readyok" takes the engine for hung.
class InputReader {
public:
    // Starts the reader, which touches nothing of the engine but the console and a read of
    // Threads.stop while the loop waits. finish() ends it: the loop joins it before leaving, so
    // no thread outlives the pool.
    InputReader() {
        if (pipe(wakeFd) != 0) wakeFd[0] = wakeFd[1] = -1;
        reader = std::thread(&InputReader::run, this);
    }
    InputReader(const InputReader&) = delete;
    InputReader& operator=(const InputReader&) = delete;

    // Ends the reader even while it waits for input that may never come (a terminal, a GUI that
    // keeps its pipe open after "quit").
    void finish() {
        if (wakeFd[1] >= 0) {
            const char c = 0;
            [[maybe_unused]] const ssize_t n = write(wakeFd[1], &c, 1);
        }
        if (reader.joinable()) reader.join();
        for (int fd : wakeFd)
            if (fd >= 0) close(fd);
    }

    struct Line {
        std::string text;
        std::int64_t readTime; // when it came in: a `go` measures its time from then
        std::uint64_t number;  // its place in the input, from 0
    };

    // The next line, blocking; nothing at the end of input.
    std::optional<Line> next() {
        std::unique_lock<std::mutex> lk(mutex);
        cv.wait(lk, [&] { return !lines.empty() || eof; });
        if (lines.empty()) return std::nullopt;
        Line line = std::move(lines.front());
        lines.pop_front();
        return line;
    }

    // How many lines have come in so far, those the loop has not taken yet included.
    std::uint64_t arrived() {
        std::lock_guard<std::mutex> lk(mutex);
        return arrivedLines;
    }

    // Between these two calls the loop waits for a running search: until that search stops, every
    // "isready" already read, or arriving now, is answered at once and taken out of the queue.
    // Once it has stopped (its "bestmove" comes next) the wait is over in a moment, and "isready"
    // keeps its place behind the command the loop is running.
    void begin_wait() {
        std::lock_guard<std::mutex> lk(mutex);
        waiting = true;
        for (auto it = lines.begin(); it != lines.end() && !Threads.stop;)
            if (command_word(it->text) == "isready") {
                answer_isready(it->text);
                it = lines.erase(it);
            } else
                ++it;
    }
    void end_wait() {
        std::lock_guard<std::mutex> lk(mutex);
        waiting = false;
    }

private:
    // Reads standard input directly (nothing else reads it), so that the wait for input can
    // also wait for finish().
    void run() {
        std::string pending;
        char chunk[65536];
        while (true) {
            pollfd fds[2] = {{0, POLLIN, 0}, {wakeFd[0], POLLIN, 0}};
            const int r = poll(fds, wakeFd[0] >= 0 ? 2 : 1, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || fds[1].revents) return; // finish() needs no more lines
            const ssize_t n = read(0, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(chunk, std::size_t(n));
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
                add(pending.substr(0, nl));
        }
        if (!pending.empty()) add(pending); // a last line without its newline
        std::lock_guard<std::mutex> lk(mutex);
        eof = true;
        cv.notify_one();
    }

    void add(std::string line) {
        std::lock_guard<std::mutex> lk(mutex);
        const std::uint64_t number = arrivedLines++;
        if (waiting && !Threads.stop && command_word(line) == "isready") {
            answer_isready(line);
            return;
        }
        lines.push_back({std::move(line), now(), number});
        cv.notify_one();
    }

    // Logged as the loop logs the lines it takes, so the debug log keeps the conversation's order.
    static void answer_isready(const std::string& line) {
        Logger::log_input(line);
        sync_cout << "readyok" << sync_endl;
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Line> lines;
    bool eof = false, waiting = false;
    std::uint64_t arrivedLines = 0;
    int wakeFd[2] = {-1, -1};
    std::thread reader;
};

InputReader* input = nullptr;

// How many input lines had come in when the running search was started: a "quit" among them was
// written before that search began.
std::uint64_t arrivedAtSearchStart = 0;

// For every command that changes what the search works on: see ThreadPool::finish_search. While
// the loop waits here, "isready" is still answered at once. At the end of the conversation a
// mate search is waited for too: it has a limit of its own.
void make_engine_idle(bool endOfConversation = false) {
    if (Threads.empty() || !Threads.main()->is_searching()) return;
    if (input) input->begin_wait();
    Threads.finish_search(endOfConversation);
    if (input) input->end_wait();
}

// After "bestmove" the main thread may still be finishing its own bookkeeping; `position` waits
// for that. It leaves a running search alone: the search works on its own copy of the root.
void wait_if_finishing() {
    if (Threads.stop) Threads.wait_until_main_idle();
}

// The text of a whole number word; nothing if it is not one (or does not fit in 64 bits).
std::optional<std::int64_t> parse_number(const std::string& word) {
    try {
        std::size_t used = 0;
        long long v = std::stoll(word, &used);
        if (used != word.size()) return std::nullopt;
        return std::int64_t(v);
    } catch (...) {
        return std::nullopt;
    }
}

bool is_go_word(const std::string& w) {
    static const char* const words[] = {"searchmoves", "wtime",    "btime", "winc", "binc",
                                        "movestogo",   "depth",    "nodes", "mate", "movetime",
                                        "perft",       "infinite", "ponder"};
    return std::any_of(std::begin(words), std::end(words), [&](const char* k) { return w == k; });
}

const char* const HelpText =
    "Quorvex speaks UCI on standard input and output. Commands:\n"
    "  uci                      identify the engine and list its options\n"
    "  isready                  answer \"readyok\", at once, also during a search\n"
    "  setoption name N [value V]  set an option (all options: docs/options.md)\n"
    "  ucinewgame               forget the previous game: clears the hash and histories\n"
    "  position startpos|fen F [moves M ...]  set up a position\n"
    "  go [wtime btime winc binc movestogo depth nodes mate movetime infinite ponder\n"
    "     searchmoves M ...]    search and answer \"bestmove\"\n"
    "  stop                     end the search at once; it answers \"bestmove\"\n"
    "  ponderhit                the expected move was played: go on as a normal search\n"
    "  quit                     end the program\n"
    "Engine commands:\n"
    "  go perft N               count the leaf nodes of the move tree to depth N; only stop ends it\n"
    "  d                        show the board, its FEN and key\n"
    "  eval                     show the evaluation of the position term by term\n"
    "  flip                     swap the colours of the position\n"
    "  bench [hash threads depth source limit evaltype]  run the benchmark to its end\n"
    "  compiler                 show how this binary was built\n"
    "  export_net [file]        write the network in use to a file\n"
    "  help                     show this text\n"
    "Commands run in the order they were written; stop, quit and ponderhit act on the search running\n"
    "when their turn comes, and isready is answered at once while a search runs.\n"
    "go, ucinewgame, setoption, bench, eval and flip first stop a search that only stop or ponderhit\n"
    "would end (infinite, ponder, mate, no limit), and wait for one that ends by itself.\n"
    "quit sent during a search stops it. At the end of input, or at a quit that was already written\n"
    "when the search began, a search with a limit of its own (mate too) ends by it; then the engine exits.";
// A new game saves what the last one taught (in "Self" mode after blending its line) and lets
// the search record and probe again.
void new_game() {
    make_engine_idle();
    if (LD.learning_mode() != LEARNING_OFF) {
        Threads.wait_until_main_idle();
        save_game_experience();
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
    if (!LD.is_paused()) save_game_experience();
}

} // namespace

const char* UCI::help_text() { return HelpText; }

void UCI::setoption(std::istringstream& is) {
    std::string token, name, value;
    is >> token;
    // Without "name" the words would be read as a name that no option has ("setoption Hash 32"
    // would ask for an option "32"); the right form helps more than that.
    const bool named = !CaseInsensitiveLess()(token, "name") && !CaseInsensitiveLess()("name", token);

    while (is >> token && token != "value") name += (name.empty() ? "" : " ") + token;

    while (is >> token) value += (value.empty() ? "" : " ") + token;

    if (!named || name.empty())
        sync_cout << "info string Usage: setoption name <name> [value <value>]" << sync_endl;
    else if (Options.count(name)) {
        make_engine_idle();
        Options[name] = value;
    } else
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
        const std::string word = token;
        Move m = UCI::to_move(pos, token);
        if (m == MOVE_NONE) {
            // The GUI and the engine now disagree about the game; silence would hide that.
            sync_cout << "info string Illegal move " << word << " in position command; moves after it ignored"
                      << sync_endl;
            break;
        }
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

UCI::GoCommand UCI::parse_go(const Position& pos, std::istream& is) {
    GoCommand go;
    Search::LimitsType& limits = go.limits;

    std::vector<std::string> words;
    for (std::string w; is >> w;) words.push_back(w);

    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& token = words[i];

        if (token == "searchmoves") {
            while (++i < words.size()) {
                std::string word = words[i];
                const Move m = UCI::to_move(pos, word);
                if (m == MOVE_NONE)
                    go.complaints.push_back("info string Illegal move " + words[i] + " in searchmoves");
                limits.searchmoves.push_back(m);
            }
            break;
        }
        if (token == "infinite") {
            limits.infinite = 1;
            continue;
        }
        if (token == "ponder") {
            go.ponder = true;
            continue;
        }
        if (!is_go_word(token)) {
            // A misspelt limit ("depht 5") is named once; its number is not a word of its own.
            go.complaints.push_back("info string Unknown go word: " + token);
            if (i + 1 < words.size() && parse_number(words[i + 1])) ++i;
            continue;
        }

        // A value that is missing (the line ends, or the next word is a go word, which is then
        // read as one), not a number, or out of its range is reported; the rest of the line is read.
        std::string shown;
        std::optional<std::int64_t> parsed;
        if (i + 1 < words.size() && !is_go_word(words[i + 1])) {
            shown = words[++i];
            parsed = parse_number(shown);
        }
        const bool isClock = token == "wtime" || token == "btime" || token == "winc" || token == "binc";
        const bool ok = parsed && (isClock || *parsed > 0);
        const std::int64_t v = ok ? *parsed : 0;
        if (!ok)
            go.complaints.push_back("info string Invalid go value: " + token +
                                    (shown.empty() ? "" : " " + shown));
        const int asInt = int(std::min<std::int64_t>(v, INT_MAX));

        if (isClock) {
            // A flag that has fallen shows as a negative clock: no time left.
            const std::int64_t t = std::max<std::int64_t>(0, v);
            if (token == "wtime")
                limits.time[WHITE] = t;
            else if (token == "btime")
                limits.time[BLACK] = t;
            else if (token == "winc")
                limits.inc[WHITE] = t;
            else
                limits.inc[BLACK] = t;
            if (token == "wtime" || token == "btime") limits.clockGiven = true;
        }
        // The smallest limit of its kind stands in for a bad one: one iteration, one node, a move
        // at once. A bad perft depth counts nothing; a bad movestogo or mate is left out.
        else if (token == "depth")
            limits.depth = ok ? asInt : 1;
        else if (token == "nodes")
            limits.nodes = ok ? v : 1;
        else if (token == "movetime")
            limits.movetime = ok ? v : 1;
        else if (token == "perft") {
            limits.perft = asInt;
            go.perftRejected = !ok;
        } else if (token == "movestogo")
            limits.movestogo = asInt;
        else if (token == "mate")
            limits.mate = asInt;
    }

    return go;
}

void UCI::go(Position& pos, std::istringstream& is, StateListHandle& states) { go(pos, is, states, now()); }

void UCI::go(Position& pos, std::istringstream& is, StateListHandle& states, std::int64_t readTime) {
    GoCommand go = parse_go(pos, is);
    go.limits.startTime = readTime;

    make_engine_idle();

    for (const std::string& line : go.complaints) sync_cout << line << sync_endl;

    if (go.perftRejected) return;

    // Counted before the search starts: a line that comes in while it starts came during it.
    if (input) arrivedAtSearchStart = input->arrived();
    Threads.begin_search(pos, states, go.limits, UCI::search_settings(Options), go.ponder);
}

void UCI::loop(int argc, char* argv[]) {
    Position pos;
    std::string token, cmd;
    StateListHandle states(new std::deque<StateInfo>(1));

    pos.set(StartFEN, false, &states->back(), Threads.main());

    for (int i = 1; i < argc; ++i) cmd += std::string(argv[i]) + " ";

    std::unique_ptr<InputReader> reader;
    if (argc == 1) input = (reader = std::make_unique<InputReader>()).get();

    do {
        std::int64_t readTime = now();
        // A "quit" that was already waiting when the running search began, or the end of input.
        bool endOfBatch = argc > 1;
        if (argc == 1) {
            std::optional<InputReader::Line> line = input->next();
            cmd = line ? line->text : "quit";
            endOfBatch = !line || line->number < arrivedAtSearchStart;
            if (line) {
                readTime = line->readTime;
                Logger::log_input(cmd);
            }
        }

        // Input piped from a file written on another system may end its lines with CR.
        if (!cmd.empty() && cmd.back() == '\r') cmd.pop_back();

        std::istringstream is(cmd);

        token.clear();
        is >> std::skipws >> token;

        if (token == "stop") Threads.request_stop();

        // "quit" acts on the search running when its turn comes. Sent while that search ran, it
        // stops it; but a perft has no partial answer, and is counted to its end. Already waiting
        // when the search began, it is the last line of a batch written ahead, and like the end of
        // input it lets the search end by its own limit (stopping only an open-ended one).
        else if (token == "quit") {
            if (endOfBatch || Search::Limits.perft)
                make_engine_idle(true);
            else
                Threads.request_stop();
            save_experience_on_quit();
        }

        else if (token == "ponderhit")
            Threads.main()->ponder = false;

        else if (token == "uci")
            sync_cout << "id name " << engine_info(true) << "\n" << Options << "\nuciok" << sync_endl;

        else if (token == "setoption")
            setoption(is);
        else if (token == "go")
            go(pos, is, states, readTime);
        else if (token == "position")
            position(pos, is, states);
        else if (token == "ucinewgame")
            new_game();
        else if (token == "isready")
            sync_cout << "readyok" << sync_endl;

        else if (token == "flip") {
            make_engine_idle();
            pos.flip();
        } else if (token == "bench") {
            make_engine_idle();
            bench(pos, is, states);
        } else if (token == "d") {
            // Probing may map a table first; the diagram is written only once it can be whole.
            const std::string tablebases = Tablebases::diagram_lines(pos);
            sync_cout << pos << tablebases << sync_endl;
        } else if (token == "eval") {
            make_engine_idle();
            trace_eval(pos);
        } else if (token == "compiler")
            sync_cout << compiler_info() << Eval::NNUE::build_info() << "\n" << sync_endl;
        else if (token == "export_net") {
            std::optional<std::string> filename;
            std::string f;
            if (is >> std::skipws >> f) filename = f;
            wait_if_finishing();
            Eval::NNUE::save_eval(filename);
        } else if (token == "help")
            sync_cout << help_text() << sync_endl;
        else if (!token.empty() && token[0] != '#')
            sync_cout << "Unknown command: " << cmd << sync_endl;

    } while (token != "quit" && argc == 1);

    // A command-line search that only "stop" could end would keep the process alive for good.
    if (argc > 1) make_engine_idle(true);

    if (reader) reader->finish();
    input = nullptr;
}

} // namespace Velkor
