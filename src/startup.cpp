#include "startup.h"

#include <cstddef>
#include <mutex>

#include "attack_tables.h"
#include "endgame.h"
#include "evaluate_nnue.h"
#include "kpk_bitbase.h"
#include "learn.h"
#include "piece_square.h"
#include "polybook.h"
#include "position.h"
#include "search.h"
#include "thread.h"
#include "tune.h"
#include "ucioption.h"

namespace Velkor::Startup {

void init_tables() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The cuckoo table and the bitbase need the attack tables; the endgame registry keys its
        // entries by material keys, which need the Zobrist keys.
        PSQT::init();
        Bitboards::init();
        Position::init();
        Bitbases::init();
        Endgames::init();
    });
}

void init_engine() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Nothing before the option table may read an option.
        UCI::init(Options);
        Tune::init();
        LD.init(std::string(Options["Persisted learning"]));

        init_tables();

        Threads.set(std::size_t(Options["Threads"]));
        Threads.set_full_depth_threads(int(Options["Full depth threads"]));

        polybook.init(std::string(Options["BookFile"]));
        polybook2.init(std::string(Options["BookFile2"]));

        Search::clear();

        Eval::NNUE::init(UCI::network_settings(Options));
    });
}

} // namespace Velkor::Startup
