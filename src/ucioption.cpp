/*
 * Defines the engine's options and carries their values to the parts that use them, along two
 * paths. An option with a handler pushes its new value into its subsystem when it is set, while
 * search_settings and network_settings pull values out of a table on request. The table must have
 * been filled by init before either of them reads it. Names and choice texts are plain strings
 * shared between the definitions and the readers, so a rename has to be made in both places.
 */
#include "ucioption.h"

#include <string>

#include "evaluate_nnue.h"
#include "learn.h"
#include "livebook.h"
#include "misc.h"
#include "montecarlo.h"
#include "polybook.h"
#include "search.h"
#include "tbprobe.h"
#include "thread.h"
#include "tt.h"

namespace Velkor {

namespace {

// The protocol spells an empty text "<empty>", and a GUI sends that spelling back to mean no file.
void on_debug_log(const Option& o) {
    // Setting the option back to "<empty>" hands the logger an empty name, the same text as the
    // option's default.
    const std::string name(o);
    Logger::start(name == "<empty>" ? "" : name);
}
void on_threads(const Option& o) { Threads.set(std::size_t(o)); }
// "Hash" holds the table and, while "MCTS" is on, the Monte-Carlo tree: both get their share,
// the table cleared and the tree emptied.
void on_hash(const Option& o) {
    // The new size is recorded before the split, since share_hash divides what has been
    // configured.
    configure_hash(std::size_t(o));
    share_hash(Threads.size(), true);
}
// Switching the tree on or off moves its share of "Hash" to or from the table.
void on_mcts(const Option& o) {
    // Single and Multi both count as on, so changing between them comes through here too and
    // leaves the tree enabled.
    configure_tree(!(o == "Off"));
    share_hash(Threads.size(), false);
}
void on_clear_hash(const Option&) { Search::clear(); }
void on_full_depth_threads(const Option& o) { Threads.set_full_depth_threads(int(o)); }
void on_livebook_url(const Option& o) { LiveBook::set_url(std::string(o)); }
void on_livebook_timeout(const Option& o) { LiveBook::set_timeout(int(o)); }
void on_livebook_retry(const Option& o) { LiveBook::set_retry(int(o)); }
void on_livebook_depth(const Option& o) { LiveBook::set_depth(int(o)); }
void on_book_file(const Option& o) { polybook.init(std::string(o)); }
void on_book_file2(const Option& o) { polybook2.init(std::string(o)); }
void on_best_book_move(const Option& o) { polybook.useBestMove = bool(o); }
void on_book_depth(const Option& o) { polybook.maxBookMoves = int(o); }
// "Off" after another mode keeps that mode and its store.
void on_persisted_learning(const Option& o) {
    // The handler ignores "Off" instead of passing it on, so learning that has been started is not
    // stopped from here.
    if (!(o == "Off")) LD.set_learning_mode(std::string(o));
}
void on_readonly_learning(const Option& o) { LD.set_read_only(bool(o)); }
void on_concurrent_experience(const Option& o) { LD.set_concurrent(bool(o)); }
void on_tb_path(const Option& o) { Tablebases::init(std::string(o)); }

// "Use NNUE", "EvalFile" and both strength-limiting switches decide whether a network is needed.
void on_eval_file(const Option&) { Eval::NNUE::init(UCI::network_settings(Options)); }

} // namespace

namespace UCI {

void init(OptionTable& table) {
    // In MiB, as the default is: 33554432 MiB is 32 TiB.
    constexpr int MaxHashMB = 33554432;
    // Every definition below adds a new name, so they go through add() rather than the checked lookup.
    struct {
        // A reference, so the definitions land in the caller's table and not in a copy. The
        // wrapper only exists to let the list below keep the bracket notation while each name goes
        // through add().
        OptionTable& table;
        Option& operator[](const std::string& name) { return table.add(name); }
    } o{table};

    // The arguments choose the kind of option: a text or a bool alone, a number followed by its
    // minimum and maximum, and last an optional handler. Since no handler runs here, a default
    // given in this list does not reach its subsystem through this function.
    o["Debug Log File"] << Option("", on_debug_log);
    o["Threads"] << Option(1, 1, 512, on_threads);
    o["Hash"] << Option(DEFAULT_HASH_MIB, 1, MaxHashMB, on_hash);
    // A handler with no value makes a button: there is nothing to store, and pressing it just runs
    // Search::clear.
    o["Clear Hash"] << Option(on_clear_hash);
    o["Ponder"] << Option(false);
    o["MultiPV"] << Option(1, 1, 500);
    o["Move Overhead"] << Option(10, 0, 5000);
    o["Slow Mover"] << Option(100, 10, 1000);
    o["UCI_Chess960"] << Option(false);
    o["UCI_AnalyseMode"] << Option(false);
    // This switch and LimitStrength_CB share the handler of "Use NNUE" and "EvalFile", because
    // network_settings combines them. The handler ignores the option it is given and reads all
    // four from the global Options.
    o["UCI_LimitStrength"] << Option(false, on_eval_file);
    o["Handicapped Depth"] << Option(false);
    o["LimitStrength_CB"] << Option(false, on_eval_file);
    o["UCI_Elo"] << Option(2850, 1350, 2850);
    o["ELO_CB"] << Option(2850, 1350, 2850);
    o["UCI_ShowWDL"] << Option(false);
    o["SyzygyPath"] << Option("<empty>", on_tb_path);
    o["SyzygyProbeDepth"] << Option(1, 1, 100);
    o["SyzygyProbeLimit"] << Option(7, 0, 7);
    o["Use NNUE"] << Option(true, on_eval_file);
    o["EvalFile"] << Option("nn-13406b1dcbe0.nnue", on_eval_file);
    // The three live book switches are read by search_settings, whereas the URL, timeout, retry
    // count and depth are pushed to LiveBook as soon as they are set.
    o["Live Book"] << Option(false);
    o["Live Book URL"] << Option(LIVEBOOK_DEFAULT_URL, on_livebook_url);
    o["Live Book Timeout"] << Option(LIVEBOOK_DEFAULT_TIMEOUT_MS, 0, 10000, on_livebook_timeout);
    o["Live Book Retry"] << Option(LIVEBOOK_DEFAULT_RETRY, 1, 100, on_livebook_retry);
    o["Live Book Diversity"] << Option(false);
    o["Live Book Contribute"] << Option(false);
    o["Live Book Depth"] << Option(LIVEBOOK_DEFAULT_DEPTH, 1, 100, on_livebook_depth);
    o["BookFile"] << Option("<empty>", on_book_file);
    o["BookFile2"] << Option("<empty>", on_book_file2);
    o["BestBookMove"] << Option(true, on_best_book_move);
    o["BookDepth"] << Option(255, 1, 255, on_book_depth);
    o["Full depth threads"] << Option(0, 0, 512, on_full_depth_threads);
    o["Opening variety"] << Option(0, 0, 40);
    // The first text holds the default followed by the choices, each after "var", as the protocol
    // lists them; the second is the starting value.
    o["Persisted learning"] << Option("Off var Off var Standard var Self", "Off", on_persisted_learning);
    o["Read only learning"] << Option(false, on_readonly_learning);
    // The choice words are compared literally in on_mcts and search_settings, so a new mode needs
    // a case in search_settings as well, or it would run as MCTS_OFF.
    o["MCTS"] << Option("Off var Off var Single var Multi", "Off", on_mcts);
    o["Multi Strategy"] << Option(20, 0, 100);
    o["Multi MinVisits"] << Option(5, 0, 1000);
    o["Concurrent Experience"] << Option(false, on_concurrent_experience);
    o["Kiruv"] << Option(false);
    o["Solvendra"] << Option(false);
    o["Murelast"] << Option(false);
}

Eval::NNUE::NetworkSettings network_settings(const OptionTable& o) {
    // The values are matched to the fields by position, so their order must follow the struct.
    // Either strength switch alone is enough to set the last one.
    return {bool(o["Use NNUE"]), std::string(o["EvalFile"]),
            bool(o["UCI_LimitStrength"]) || bool(o["LimitStrength_CB"])};
}

Search::SettingsType search_settings(const OptionTable& o) {
    // Filled by value, so the result does not follow later changes to these options.
    Search::SettingsType s;
    s.multiPV = int(o["MultiPV"]);
    s.showWDL = bool(o["UCI_ShowWDL"]);
    s.moveOverhead = int(o["Move Overhead"]);
    s.slowMover = int(o["Slow Mover"]);
    s.ponder = bool(o["Ponder"]);
    // Also matched by position: each strength switch is followed by its own Elo, and the handicap
    // flag comes last.
    s.strength = {bool(o["UCI_LimitStrength"]), int(o["UCI_Elo"]), bool(o["LimitStrength_CB"]),
                  int(o["ELO_CB"]), bool(o["Handicapped Depth"])};
    s.openingVariety = int(o["Opening variety"]);
    s.kiruv = bool(o["Kiruv"]);
    s.solvendra = bool(o["Solvendra"]);
    s.murelast = bool(o["Murelast"]);
    s.syzygyProbeLimit = int(o["SyzygyProbeLimit"]);
    s.syzygyProbeDepth = int(o["SyzygyProbeDepth"]);
    // Anything other than "Multi" or "Single" falls through to MCTS_OFF.
    s.mcts = o["MCTS"] == "Multi"    ? Search::MCTS_MULTI
             : o["MCTS"] == "Single" ? Search::MCTS_SINGLE
                                     : Search::MCTS_OFF;
    s.multiStrategy = int(o["Multi Strategy"]);
    s.multiMinVisits = int(o["Multi MinVisits"]);
    s.liveBook = bool(o["Live Book"]);
    s.liveBookDiversity = bool(o["Live Book Diversity"]);
    s.liveBookContribute = bool(o["Live Book Contribute"]);
    return s;
}

} // namespace UCI

} // namespace Velkor
