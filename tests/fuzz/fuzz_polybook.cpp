// Book loader and probe: any bytes load as a book (or are refused with a message), and probing
// them along a short game never reads outside the book or makes an illegal move. The first byte
// chooses the settings; with its low bit set every entry gets the start position's key, so that
// the lookup, the weighted choice, the move conversion and the repetition rule see real hits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <sstream>
#include <string>

#include "move_generation.h"
#include "polybook.h"
#include "position.h"
#include "startup.h"
#include "uci_loop.h"

using namespace Velkor;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Startup::init_tables();
    std::cout.rdbuf(nullptr); // the loader's messages are not under test
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::string image(reinterpret_cast<const char*>(data + 1), size - 1);

    std::deque<StateInfo> states(1);
    Position pos;
    pos.set(StartFEN, false, &states.back(), nullptr);

    if (mode & 1) {
        const std::uint64_t key = PolyBook::polyglot_key(pos);
        for (std::size_t e = 0; e + 16 <= image.size(); e += 16)
            for (int i = 0; i < 8; ++i) image[e + std::size_t(i)] = char(key >> (56 - 8 * i));
    }

    PolyBook book;
    std::istringstream in(image);
    book.init(in, "fuzz");
    book.useBestMove = mode & 2;
    book.maxBookMoves = 1 + (mode >> 2);
    book.rng = PRNG(1 + mode);

    // Two knight round trips bring the start position back twice (the repetition rule), then the
    // book's own moves, or the first legal move, lead on.
    const char* shuffle[] = {"g1f3", "g8f6", "f3g1", "f6g8", "g1f3", "g8f6", "f3g1", "f6g8"};
    for (int ply = 0; ply < 16; ++ply) {
        const Move bookMove = book.probe(pos);
        const MoveBuffer<LEGAL> legal(pos);
        if (!legal.size()) break;

        Move m = legal.contains(bookMove) ? bookMove : legal.begin()->move;
        if (ply < 8) {
            std::string text = shuffle[ply];
            m = UCI::to_move(pos, text);
        }
        if (!legal.contains(m)) abort();
        states.emplace_back();
        pos.do_move(m, states.back());
    }
    if (!pos.pos_is_ok()) abort();
    return 0;
}
