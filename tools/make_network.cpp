// Writes networks of the engine's file format for tests and measurements, never under the
// default name:
//   make_network random FILE [SEED]   small random weights from a fixed generator
//   make_network material FILE        zero layers; the PSQT part gives the material balance
//   make_network all DIR              random.nnue (seed 1) and material.nnue in DIR
// Missing folders of the target are made.
// The writer here is its own, byte by byte from the format, so that it does not share a fault
// with the engine's writer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nnue_net/half_ka_v2_hm.h"
#include "nnue_net/nnue_architecture.h"
#include "types.h"

using namespace Velkor;
using namespace Velkor::Eval::NNUE;

namespace {

class Writer {
public:
    explicit Writer(const std::string& path) : out(path, std::ios::binary | std::ios::trunc) {}
    void u32(std::uint32_t v) { bytes(v, 4); }
    void i32(std::int32_t v) { bytes(std::uint32_t(v), 4); }
    void i16(std::int16_t v) { bytes(std::uint16_t(v), 2); }
    void i8(std::int8_t v) { bytes(std::uint8_t(v), 1); }
    void text(const std::string& s) { out.write(s.data(), std::streamsize(s.size())); }
    bool ok() {
        out.close();
        return !out.fail();
    }

private:
    void bytes(std::uint64_t v, int n) {
        char b[8];
        for (int i = 0; i < n; ++i) b[i] = char((v >> (8 * i)) & 0xFF);
        out.write(b, n);
    }
    std::ofstream out;
};

// xorshift64*, the same generator family the engine uses for its keys.
class Random {
public:
    explicit Random(std::uint64_t seed) : s(seed ? seed : 1) {}
    std::uint64_t next() {
        s ^= s >> 12, s ^= s << 25, s ^= s >> 27;
        return s * 2685821657736338717ULL;
    }
    // Uniform in [lo, hi].
    int range(int lo, int hi) { return lo + int(next() % std::uint64_t(hi - lo + 1)); }

private:
    std::uint64_t s;
};

// The values every generator chooses; the writer puts them in file order.
struct Parameters {
    std::string description;
    std::vector<std::int16_t> biases, weights;
    std::vector<std::int32_t> psqt;
    struct Stack {
        std::vector<std::int32_t> b0, b1, b2;
        std::vector<std::int8_t> w0, w1, w2;
    } stacks[LayerStacks];

    Parameters()
        : biases(TransformedFeatureDimensions),
          weights(std::size_t(InputDimensions) * TransformedFeatureDimensions),
          psqt(std::size_t(InputDimensions) * PsqtBuckets) {
        for (Stack& s : stacks) {
            s.b0.resize(L1Outputs), s.w0.resize(L1Outputs * L1Inputs);
            s.b1.resize(L2Outputs), s.w1.resize(L2Outputs * L2PaddedInputs);
            s.b2.resize(1), s.w2.resize(OutputPaddedInputs);
        }
    }
};

bool write(const Parameters& p, const std::string& path) {
    std::error_code ec;
    if (const auto dir = std::filesystem::path(path).parent_path(); !dir.empty())
        std::filesystem::create_directories(dir, ec);
    Writer w(path);
    w.u32(Version);
    w.u32(NetworkHash);
    w.u32(std::uint32_t(p.description.size()));
    w.text(p.description);
    w.u32(TransformerHash);
    for (auto v : p.biases) w.i16(v);
    for (auto v : p.weights) w.i16(v);
    for (auto v : p.psqt) w.i32(v);
    for (const auto& s : p.stacks) {
        w.u32(StackHash);
        for (auto v : s.b0) w.i32(v);
        for (auto v : s.w0) w.i8(std::int8_t(v));
        for (auto v : s.b1) w.i32(v);
        for (auto v : s.w1) w.i8(std::int8_t(v));
        for (auto v : s.b2) w.i32(v);
        for (auto v : s.w2) w.i8(std::int8_t(v));
    }
    return w.ok();
}

// Ranges chosen so that every clipping boundary is crossed often: accumulator values fall below
// 0 and above 127, and the hidden sums land on both sides of the clipped range.
Parameters random_network(std::uint64_t seed) {
    Parameters p;
    Random r(seed);
    p.description = "Quorvex test network: random weights, seed " + std::to_string(seed);
    for (auto& v : p.biases) v = std::int16_t(r.range(0, 100));
    for (auto& v : p.weights) v = std::int16_t(r.range(-24, 24));
    for (auto& v : p.psqt) v = r.range(-3000, 3000);
    for (auto& s : p.stacks) {
        for (auto& v : s.b0) v = r.range(-2000, 2000);
        for (auto& v : s.w0) v = std::int8_t(r.range(-6, 6));
        for (auto& v : s.b1) v = r.range(-500, 500);
        for (auto& v : s.w1) v = std::int8_t(r.range(-40, 40));
        for (auto& v : s.b2) v = r.range(-1000, 1000);
        for (auto& v : s.w2) v = std::int8_t(r.range(-60, 60));
    }
    return p;
}

// Own men count for the side, the opponent's against it, 16 times the endgame value each: the
// PSQT term (own sum - other sum) / 2 is then 16 times the material balance, and the engine's
// division by 16 gives it in internal units.
Parameters material_network() {
    Parameters p;
    p.description = "Quorvex test network: material only (endgame piece values)";
    for (int bucket = 0; bucket < KingBuckets; ++bucket)
        for (PieceType pt : {PAWN, KNIGHT, BISHOP, ROOK, QUEEN})
            for (Color them : {WHITE, BLACK}) {
                // From White's perspective: White pieces are own, Black pieces theirs.
                const Piece pc = make_piece(them, pt);
                const int sign = them == WHITE ? 1 : -1;
                for (int sq = 0; sq < 64; ++sq) {
                    const std::size_t feature = std::size_t(bucket) * FeaturesPerBucket +
                                                Features::PieceSquareIndex[WHITE][pc] + std::size_t(sq);
                    for (int b = 0; b < PsqtBuckets; ++b)
                        p.psqt[feature * PsqtBuckets + std::size_t(b)] = sign * 16 * PieceValue[EG][pc];
                }
            }
    return p;
}

int usage() {
    std::fprintf(stderr, "usage: make_network random FILE [SEED] | material FILE | all DIR\n");
    return 2;
}

bool write_or_say(const Parameters& p, const std::string& path) {
    if (write(p, path)) return true;
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) return usage();
    const std::string kind = argv[1], target = argv[2];
    if (kind == "random")
        return write_or_say(random_network(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1), target) ? 0
                                                                                                        : 1;
    if (kind == "material") return write_or_say(material_network(), target) ? 0 : 1;
    if (kind == "all")
        return write_or_say(random_network(1), target + "/random.nnue") &&
                       write_or_say(material_network(), target + "/material.nnue")
                   ? 0
                   : 1;
    return usage();
}
