#include <iostream>
#include <string_view>

#include "livebook.h"
#include "misc.h"
#include "startup.h"
#include "thread.h"
#include "uci_loop.h"

using namespace Velkor;

int main(int argc, char* argv[]) {
    std::cout << engine_info() << std::endl;

    // The usual questions at a terminal are answered without starting the engine.
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "--version")) {
        if (std::string_view(argv[1]) == "--help") std::cout << UCI::help_text() << std::endl;
        return 0;
    }

    CommandLine::init(argc, argv);
    Utility::init(argv[0]);

    Startup::init_engine();

    UCI::loop(argc, argv);

    // A live-book transfer still running after "quit" would hold up the exit until its time-out.
    LiveBook::cancel_transfers();
    Threads.set(0);
    return 0;
}
