// Network reader: any bytes, seekable or not, either fail to load or give a network that
// evaluates a few positions without undefined behaviour, whatever its weights are.
//
// The first byte chooses how the rest is read. 0: the bytes are the whole file. 1: the same from
// a stream that cannot seek (the description is then read in pieces). 2: the bytes are the start
// of a file that is padded with zeros to the size its own description length asks for, so that
// the transformer, the stacks, their hash words and the end-of-file test are reached too; the
// stack hash words are stamped in unless the top bit of the first byte is set.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <streambuf>
#include <string>

#include "evaluate_nnue.h"
#include "nnue_net/nnue_architecture.h"
#include "position.h"
#include "startup.h"

using namespace Velkor;

namespace {

class Unseekable : public std::streambuf {
public:
    explicit Unseekable(std::string& bytes) { setg(bytes.data(), bytes.data(), bytes.data() + bytes.size()); }
};

const char* Fens[] = {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
                      "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 11", "4k3/8/8/8/8/8/3PP3/4K3 b - - 0 1"};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Startup::init_tables();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int mode = data[0] % 3;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    bool loaded;
    if (mode == 1) {
        Unseekable buffer(bytes);
        std::istream in(&buffer);
        loaded = Eval::NNUE::load_eval("fuzz", in);
    } else {
        if (mode == 2 && bytes.size() >= 12) {
            std::uint32_t length;
            std::memcpy(&length, bytes.data() + 8, 4);
            length &= 0xFFF;
            std::memcpy(bytes.data() + 8, &length, 4);
            // The size the header claims, or one byte less or more.
            const std::size_t claimed = Eval::NNUE::FileBytesWithoutDescription + length;
            const std::size_t target = claimed + (data[0] / 3 % 3 == 1) - (data[0] / 3 % 3 == 2);
            if (bytes.size() < target) bytes.resize(target, '\0');
            // Unless told otherwise, the stacks get their hash words, so whole files load.
            if (!(data[0] & 0x80))
                for (int i = 0; i < Eval::NNUE::LayerStacks; ++i) {
                    const std::size_t at =
                        claimed - std::size_t(Eval::NNUE::LayerStacks - i) * Eval::NNUE::StackBytes;
                    if (at + 4 <= bytes.size() && at >= size - 1)
                        std::memcpy(bytes.data() + at, &Eval::NNUE::StackHash, 4);
                }
        }
        std::istringstream in(bytes);
        loaded = Eval::NNUE::load_eval("fuzz", in);
    }

    if (loaded)
        for (const char* fen : Fens) {
            StateInfo st;
            Position pos;
            pos.set(fen, false, &st, nullptr);
            Eval::NNUE::evaluate(pos, true);
            Eval::NNUE::trace(pos);
        }
    return 0;
}
