// FEN reader: any text either is rejected with a reason or yields a position that survives
// a round trip through fen() and making and unmaking every legal move.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "attack_tables.h"
#include "move_generation.h"
#include "position.h"
#include "startup.h"

using namespace Velkor;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Startup::init_tables();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    bool chess960 = data[0] & 1;
    std::string fen(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string reason;
    if (!Position::is_valid_fen(fen, chess960, &reason)) return 0;

    StateInfo st;
    Position pos;
    pos.set(fen, chess960, &st, nullptr);

    StateInfo st2;
    Position again;
    std::string out = pos.fen();
    if (!Position::is_valid_fen(out, chess960, &reason)) abort();
    again.set(out, chess960, &st2, nullptr);
    if (again.fen() != out || again.key() != pos.key()) abort();

    std::deque<StateInfo> states;
    for (const auto& m : MoveBuffer<LEGAL>(pos)) {
        states.emplace_back();
        pos.do_move(m, states.back(), pos.gives_check(m));
        pos.undo_move(m);
    }
    if (pos.fen() != out) abort();
    return 0;
}
