#include <iostream>

#include "livebook.h"
#include "misc.h"
#include "startup.h"
#include "thread.h"
#include "uci_loop.h"

using namespace Velkor;

int main(int argc, char* argv[]) {
    std::cout << engine_info() << std::endl;

    CommandLine::init(argc, argv);
    Utility::init(argv[0]);

    Startup::init_engine();

    UCI::loop(argc, argv);

    // A live-book transfer still running after "quit" would hold up the exit until its time-out.
    LiveBook::cancel_transfers();
    Threads.set(0);
    return 0;
}
