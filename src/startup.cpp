#include <iostream>

#include "attack_tables.h"
#include "endgame.h"
#include "kpk_bitbase.h"
#include "misc.h"
#include "piece_square.h"
#include "position.h"
#include "search.h"
#include "thread.h"
#include "tune.h"
#include "uci_loop.h"
#include "ucioption.h"

using namespace Velkor;

int main(int argc, char* argv[]) {
    std::cout << engine_info() << std::endl;

    CommandLine::init(argc, argv);
    Utility::init(argv[0]);

    UCI::init(Options);
    Tune::init();

    PSQT::init();
    Bitboards::init();
    Position::init();
    Bitbases::init();
    Endgames::init();

    Threads.set(size_t(Options["Threads"]));
    Threads.set_full_depth_threads(int(Options["Full depth threads"]));

    Search::clear();

    UCI::loop(argc, argv);

    Threads.set(0);
    return 0;
}
