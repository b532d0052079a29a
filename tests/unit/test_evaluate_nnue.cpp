// The network file and the network evaluation: loading and its failures, export, the value and
// report against an independent Python evaluator, and the incremental accumulator against a
// refresh. The networks come from tools/make_network, written by CTest into the build tree.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "attack_tables.h"
#include "engine_tables.h"
#include "evaluate_nnue.h"
#include "move_generation.h"
#include "nnue_net/half_ka_v2_hm.h"
#include "nnue_net/nnue_architecture.h"
#include "nnue_net/nnue_common.h"
#include "nnue_net/nnue_layers.h"
#include "nnue_net/simd.h"
#include "position.h"
#include "startup.h"
#include "test_data.h"

using namespace Velkor;
using QuorvexTest::Board;
namespace NNUE = Velkor::Eval::NNUE;

namespace {

const std::string Nets = QUORVEX_TEST_NETS;
const std::string RandomNet = Nets + "/random.nnue";
const std::string MaterialNet = Nets + "/material.nnue";

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), std::streamsize(bytes.size()));
}

std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "quorvex_nnue_" + std::to_string(::getpid()) + "_" + name;
}

// The tool's random network, read once; every test that changes the loaded network loads this
// one back before it ends.
const std::string& random_bytes() {
    static const std::string bytes = read_file(RandomNet);
    return bytes;
}

bool load(const std::string& name, const std::string& bytes) {
    std::istringstream in(bytes);
    return NNUE::load_eval(name, in);
}

class NetworkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Startup::init_tables(); }

    void SetUp() override {
        ASSERT_GT(random_bytes().size(), Eval::NNUE::FileBytesWithoutDescription)
            << RandomNet << " is missing or has another size: run the tests through ctest, whose "
            << "fixture writes it with tools/make_network";
        if (Eval::currentEvalFileName != RandomNet) {
            ASSERT_TRUE(load(RandomNet, random_bytes()));
        }
    }
};

TEST_F(NetworkTest, ExportingAndReloadingGivesTheSameBytes) {
    // The engine's writer agrees byte for byte with the tool's independent one.
    std::ostringstream out;
    ASSERT_TRUE(NNUE::write_parameters(out));
    EXPECT_TRUE(out.str() == random_bytes());

    const std::string first = temp_path("first.nnue"), second = temp_path("second.nnue");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(NNUE::save_eval(first));
    std::ifstream in(first, std::ios::binary);
    ASSERT_TRUE(NNUE::load_eval("exported", in));
    ASSERT_TRUE(NNUE::save_eval(second));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Network saved successfully to " + first + "\nNetwork saved successfully to " + second + "\n");
    EXPECT_TRUE(read_file(first) == random_bytes());
    EXPECT_TRUE(read_file(second) == random_bytes());
    std::remove(first.c_str());
    std::remove(second.c_str());
}

TEST_F(NetworkTest, ExportWithoutAFileNameNeedsTheDefaultNetwork) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(NNUE::save_eval(std::nullopt));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to export a net. A non-embedded net can only be saved if the filename is specified\n");
    EXPECT_FALSE(std::ifstream(Eval::NNUE::DefaultEvalFile).good());
}

// A byte changed at `offset` (little-endian 32-bit value), or bytes cut or appended.
std::string patched(std::string bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + std::size_t(i)] = char((value >> (8 * i)) & 0xFF);
    return bytes;
}

TEST_F(NetworkTest, MalformedFilesFailAndLeaveTheLoadedNetworkInPlace) {
    Board board("r1bq1rk1/ppp1nppp/4n3/3p3Q/3P4/1BP1B3/PP1N2PP/R4RK1 w - - 1 16");
    const Value before = NNUE::evaluate(board.pos, true);
    const std::string& good = random_bytes();
    const std::size_t description = good.size() - Eval::NNUE::FileBytesWithoutDescription;
    const std::size_t transformerHash = 12 + description;
    const std::size_t lastStackHash = good.size() - Eval::NNUE::StackBytes;

    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"one byte longer", good + '\0'},
        {"one byte shorter", good.substr(0, good.size() - 1)},
        {"only the header", good.substr(0, 12 + description)},
        {"empty", ""},
        {"another version", patched(good, 0, Eval::NNUE::Version + 1)},
        {"another network hash", patched(good, 4, Eval::NNUE::NetworkHash ^ 1)},
        {"another transformer hash", patched(good, transformerHash, 0)},
        {"another hash of the last stack", patched(good, lastStackHash, Eval::NNUE::StackHash + 1)},
        {"a description longer than the file", patched(good, 8, 0xFFFFFFF0u)},
        {"a description one byte longer", patched(good, 8, description + 1)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(load("broken.nnue", c.bytes)) << c.what;
        EXPECT_EQ(Eval::currentEvalFileName, RandomNet) << c.what;
        EXPECT_EQ(NNUE::evaluate(Board(board.pos.fen()).pos, true), before) << c.what;
    }

    // Only the description differs: the network loads and evaluates the same.
    std::string renamed =
        good.substr(0, 8) + std::string(4, '\0') + "another text" + good.substr(12 + description);
    renamed = patched(renamed, 8, 12);
    ASSERT_TRUE(load("renamed.nnue", renamed));
    EXPECT_EQ(Eval::currentEvalFileName, "renamed.nnue");
    EXPECT_EQ(NNUE::evaluate(Board(board.pos.fen()).pos, true), before);
}

// A stream that cannot seek, like a pipe: the reader cannot ask its size in advance.
class Unseekable : public std::streambuf {
public:
    explicit Unseekable(const std::string& bytes) : data(bytes) {
        setg(data.data(), data.data(), data.data() + data.size());
    }

private:
    std::string data;
};

TEST_F(NetworkTest, AForgedDescriptionLengthAllocatesNothingOnAStreamOfUnknownSize) {
    // Under the sanitizers a 4 GB request would abort the test; the reader takes only what arrives.
    Unseekable buffer(patched(random_bytes().substr(0, 4096), 8, 0xFFFFFFF0u));
    std::istream in(&buffer);
    EXPECT_FALSE(NNUE::load_eval("forged.nnue", in));

    Unseekable whole(random_bytes());
    std::istream wholeIn(&whole);
    EXPECT_TRUE(NNUE::load_eval("unseekable.nnue", wholeIn));
}

TEST_F(NetworkTest, AnExportThatCannotBeWrittenLeavesTheTargetAsItWas) {
    const std::string target = temp_path("target.nnue");
    write_file(target, "an older network");

    // A file-size limit makes the write fail part-way, as a full disk would.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStdout();
    const bool saved = NNUE::save_eval(target);
    const std::string said = testing::internal::GetCapturedStdout();
    setrlimit(RLIMIT_FSIZE, &old);

    EXPECT_FALSE(saved);
    EXPECT_EQ(said, "Failed to export a net\n");
    EXPECT_EQ(read_file(target), "an older network");
    EXPECT_FALSE(std::ifstream(target + ".partial-" + std::to_string(::getpid())).good());
    std::remove(target.c_str());
}

// The report file of tools/nnue_reference.py: per FEN the two values and the trace text.
struct Reference {
    std::string fen;
    int adjusted = 0, plain = 0;
    std::string trace;
};

std::vector<Reference> read_reference(const std::string& path) {
    std::vector<Reference> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("fen ", 0) == 0)
            out.push_back({line.substr(4), 0, 0, ""});
        else if (line.rfind("adjusted ", 0) == 0)
            out.back().adjusted = std::stoi(line.substr(9));
        else if (line.rfind("plain ", 0) == 0)
            out.back().plain = std::stoi(line.substr(6));
        else if (line == "trace")
            while (std::getline(in, line) && line != "end") out.back().trace += line + "\n";
    }
    return out;
}

TEST_F(NetworkTest, ValuesAndReportEqualTheIndependentEvaluator) {
    const auto reference = read_reference(Nets + "/reference.txt");
    ASSERT_GE(reference.size(), 50u) << "the reference report " << Nets << "/reference.txt is missing; ctest "
                                     << "writes it with tools/nnue_reference.py";
    for (const Reference& r : reference) {
        Board board(r.fen, QuorvexTest::is_chess960_fen(r.fen));
        EXPECT_EQ(NNUE::evaluate(board.pos, true), r.adjusted) << r.fen;
        EXPECT_EQ(NNUE::evaluate(board.pos, false), r.plain) << r.fen;
        const std::string fenBefore = board.pos.fen();
        EXPECT_EQ(NNUE::trace(board.pos), r.trace) << r.fen;
        EXPECT_EQ(board.pos.fen(), fenBefore);
    }
}

TEST_F(NetworkTest, MaterialNetworkGivesTheMaterialBalance) {
    ASSERT_TRUE(load(MaterialNet, read_file(MaterialNet)));
    const struct {
        const char* fen;
        Value balance; // side to move's view
    } cases[] = {
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 0},
        {"rnb1kbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", QueenValueEg},
        {"rnb1kbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1", -QueenValueEg},
        {"4k3/8/8/8/8/8/3PP3/4K3 b - - 0 1", -2 * PawnValueEg},
    };
    for (const auto& c : cases) EXPECT_EQ(NNUE::evaluate(Board(c.fen).pos, false), c.balance) << c.fen;
    ASSERT_TRUE(load(RandomNet, random_bytes()));
}

TEST_F(NetworkTest, RefreshesStartNoNetworkFromAnotherOnesAccumulators) {
    // Each thread keeps accumulators by king square to start refreshes from; after a load they
    // belong to another network and must not be used.
    const char* queenDown = "rnb1kbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
    const Value withRandom = NNUE::evaluate(Board(queenDown).pos, false);
    ASSERT_TRUE(load(MaterialNet, read_file(MaterialNet)));
    EXPECT_EQ(NNUE::evaluate(Board(queenDown).pos, false), QueenValueEg);
    ASSERT_TRUE(load(RandomNet, random_bytes()));
    EXPECT_EQ(NNUE::evaluate(Board(queenDown).pos, false), withRandom);
}

TEST(NetworkFormat, PawnTextsOfTheReport) {
    const struct {
        Value v;
        const char* aligned;
        const char* compact;
    } cases[] = {
        {Value(-208), "-  1.00", "-1.00"},   {Value(0), "   0.00", " 0.00"},
        {Value(1234), "+  5.93", "+5.93"},   {Value(2080), "+ 10.00", "+10.0"},
        {Value(-20800), "-100.00", "-100 "}, {Value(1), "+  0.00", "+0.00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NNUE::format_cp_aligned_dot(c.v), c.aligned) << c.v;
        EXPECT_EQ(NNUE::format_cp_compact(c.v), c.compact) << c.v;
    }
}

// A layer's sums by the definition, for comparison with its vector code.
template<typename Layer>
std::vector<std::int32_t> plain_affine(const Layer& layer, const std::vector<std::uint8_t>& in,
                                       const std::vector<std::int8_t>& rows, int outputs) {
    std::vector<std::int32_t> out(outputs);
    const int width = int(in.size());
    for (int i = 0; i < outputs; ++i) {
        std::int64_t sum = layer.biases[i];
        for (int j = 0; j < width; ++j) sum += int(in[j]) * rows[std::size_t(i) * width + j];
        out[i] = std::int32_t(sum);
    }
    return out;
}

// Weights within +-limit, inputs 0..127 (all 127 in the first round: the largest sums), through
// the layer's file reader, so that it chooses its fast path as for a real network.
template<typename Layer>
void expect_layer_sums(int outputs, int inputs, int limit, int rounds) {
    PRNG rng(limit);
    const int width = Layer::PaddedInputs;
    std::vector<std::int8_t> rows(std::size_t(outputs) * width);
    for (std::int8_t& w : rows) w = std::int8_t(int(rng.rand<unsigned>() % (2 * limit + 1)) - limit);
    std::string bytes(std::size_t(outputs) * 4, '\0');
    for (int i = 0; i < outputs; ++i) {
        const std::int32_t bias = std::int32_t(rng.rand<unsigned>() % 20001) - 10000;
        std::memcpy(&bytes[std::size_t(i) * 4], &bias, 4);
    }
    bytes.append(reinterpret_cast<const char*>(rows.data()), rows.size());
    std::unique_ptr<Layer, NNUE::AlignedDeleter> layer(NNUE::allocate_zeroed<Layer>(64));
    std::istringstream stream(bytes);
    ASSERT_TRUE(layer->read_parameters(stream));

    for (int round = 0; round < rounds; ++round) {
        alignas(64) std::uint8_t in[2048] = {};
        std::vector<std::uint8_t> plain(width, 0);
        for (int j = 0; j < inputs; ++j) plain[j] = in[j] = round == 0 ? 127 : rng.rand<unsigned>() % 128;
        std::int32_t out[32];
        layer->propagate(in, out);
        const auto expected = plain_affine(*layer, plain, rows, outputs);
        for (int i = 0; i < outputs; ++i)
            ASSERT_EQ(out[i], expected[i])
                << "weights within " << limit << ", round " << round << ", output " << i;
    }
}

TEST(NetworkLayers, VectorSumsEqualTheDefinitionForSmallAndFullRangeWeights) {
    // Small weights let the affine layer add 16-bit pair sums over several chunks before widening
    // them; full-range ones must not. Both must give the exact sums.
    for (int limit : {3, 16, 40, 128}) {
        expect_layer_sums<NNUE::Layers::AffineTransform<NNUE::L1Inputs, NNUE::L1Outputs>>(
            NNUE::L1Outputs, NNUE::L1Inputs, limit, 20);
        expect_layer_sums<NNUE::Layers::GroupedAffineTransform<NNUE::L1Outputs, NNUE::L2Outputs>>(
            NNUE::L2Outputs, NNUE::L1Outputs, limit, 20);
        expect_layer_sums<NNUE::Layers::AffineTransform<NNUE::L2Outputs, 1>>(1, NNUE::L2Outputs, limit, 20);
    }
}

// The whole stack against its definition, with biases from small to far beyond what the clipping
// passes (the sums after the shift leave 16 bits both ways), so that every clipping of the vector
// code, which saturates through 16 and 8 bits, is compared with the plain one.
TEST(NetworkLayers, TheStackEqualsTheDefinitionForSumsOfEveryRange) {
    using NNUE::L1Inputs, NNUE::L1Outputs, NNUE::L2Outputs;
    constexpr int L2Padded = NNUE::L2PaddedInputs, OutPadded = NNUE::OutputPaddedInputs;
    const auto clip = [](std::int64_t x) { return std::uint8_t(std::clamp<std::int64_t>(x >> 6, 0, 127)); };
    for (int scale : {1 << 8, 1 << 14, 1 << 20, 1 << 26}) {
        PRNG rng(scale);
        const auto bias = [&] { return std::int32_t(rng.rand<std::uint64_t>() % (2 * scale + 1)) - scale; };
        const auto weight = [&] { return std::int8_t(int(rng.rand<unsigned>() % 256) - 128); };
        std::vector<std::int32_t> b0(L1Outputs), b1(L2Outputs), b2(1);
        std::vector<std::int8_t> w0(L1Outputs * L1Inputs), w1(L2Outputs * L2Padded), w2(OutPadded);
        std::string bytes(4, '\0');
        const std::uint32_t hash = NNUE::StackHash;
        std::memcpy(bytes.data(), &hash, 4);
        const auto put = [&](auto& values, auto make) {
            for (auto& v : values) v = make();
            bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof values[0]);
        };
        put(b0, bias), put(w0, weight), put(b1, bias), put(w1, weight), put(b2, bias), put(w2, weight);
        std::unique_ptr<NNUE::Layers::LayerStack, NNUE::AlignedDeleter> stack(
            NNUE::allocate_zeroed<NNUE::Layers::LayerStack>(64));
        std::istringstream stream(bytes);
        ASSERT_TRUE(stack->read_parameters(stream));

        int clippedLow = 0, clippedHigh = 0;
        for (int round = 0; round < 50; ++round) {
            alignas(64) std::uint8_t in[L1Inputs];
            for (std::uint8_t& x : in) x = rng.rand<unsigned>() % 2 ? rng.rand<unsigned>() % 128 : 0;
            // Input j of the stack is the file's input inputOrder[j].
            std::uint8_t a0[L2Padded] = {}, a1[OutPadded] = {};
            for (int i = 0; i < L1Outputs; ++i) {
                std::int64_t sum = b0[i];
                for (int j = 0; j < L1Inputs; ++j)
                    sum += in[j] * w0[std::size_t(i) * L1Inputs + stack->inputOrder[j]];
                a0[i] = clip(sum);
                clippedLow += (sum >> 6) < 0;
                clippedHigh += (sum >> 6) > 127;
            }
            for (int i = 0; i < L2Outputs; ++i) {
                std::int64_t sum = b1[i];
                for (int j = 0; j < L2Padded; ++j) sum += a0[j] * w1[std::size_t(i) * L2Padded + j];
                a1[i] = clip(sum);
            }
            std::int64_t z = b2[0];
            for (int j = 0; j < OutPadded; ++j) z += a1[j] * w2[j];
            ASSERT_EQ(stack->propagate(in), std::int32_t(z))
                << "biases within " << scale << ", round " << round;
        }
        if (scale == 1 << 26) {
            EXPECT_GT(clippedLow, 0);
            EXPECT_GT(clippedHigh, 0);
        }
    }
}

// The accumulator of the current state must equal one computed from the board alone.
void expect_equals_refresh(const Position& pos, const std::string& where) {
    Board fresh(pos.fen(), pos.is_chess960());
    NNUE::refresh_from_board(fresh.pos);
    ASSERT_EQ(NNUE::evaluate(pos, true), NNUE::evaluate(fresh.pos, true)) << where;
    const auto& a = pos.state()->accumulator;
    const auto& b = fresh.pos.state()->accumulator;
    for (Color c : {WHITE, BLACK}) {
        ASSERT_TRUE(a.computed[c]);
        ASSERT_EQ(std::memcmp(a.values[c], b.values[c], sizeof a.values[c]), 0) << where;
        ASSERT_EQ(std::memcmp(a.psqtValues[c], b.psqtValues[c], sizeof a.psqtValues[c]), 0) << where;
    }
}

// Starting points that reach every kind of move soon: castling both ways (also Chess960), en
// passant, promotions with and without capture, king walks in the endgame.
const struct {
    const char* fen;
    bool chess960;
} WalkStarts[] = {
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", false},
    {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 10", false},
    {"rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3", false},
    {"n1n5/PPPk4/8/8/8/8/4Kppp/5N1N b - - 0 1", false},
    {"4k3/pppppppp/8/8/8/8/PPPPPPPP/4K3 w - - 0 1", false},
    {"rnbqkbnr/pp1p1ppp/8/2pPp3/8/8/PPP1PPPP/RNBQKBNR w KQkq e6 0 3", false},
    {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 11", false},
    {"bqnb1rkr/pp3ppp/3ppn2/2p5/5P2/P2P4/NPP1P1PP/BQ1BNRKR w HFhf - 2 9", true},
    {"2r1kr2/8/8/8/8/8/8/1R2K1R1 w GBfc - 0 1", true},
};

TEST_F(NetworkTest, IncrementalUpdatesEqualARefreshAlongRandomLines) {
    PRNG rng(20240601);
    std::uint64_t digest = 0;
    int evaluations = 0, nullMoves = 0, kingMoves = 0, captures = 0, promotions = 0, castlings = 0,
        enPassants = 0;

    for (int line = 0; line < 2000; ++line) {
        const auto& start = WalkStarts[line % std::size(WalkStarts)];
        StateInfo root;
        Position pos;
        pos.set(start.fen, start.chess960, &root, nullptr);
        std::vector<std::unique_ptr<StateInfo>> states;
        std::vector<Move> played;

        // Down a random line, sometimes back up a few plies and down another, as a search goes;
        // evaluations are skipped at random so that updates span several plies.
        for (int step = 0; step < 40; ++step) {
            if (!played.empty() && rng.rand<unsigned>() % 8 == 0) {
                for (int back = 1 + int(rng.rand<unsigned>() % 3); back > 0 && !played.empty(); --back) {
                    if (played.back() == MOVE_NULL)
                        pos.unmake_null_move();
                    else
                        pos.undo_move(played.back());
                    played.pop_back();
                    states.pop_back();
                }
            } else {
                MoveBuffer<LEGAL> moves(pos);
                if (!moves.size()) break;
                states.push_back(std::make_unique<StateInfo>());
                if (!pos.checkers() && rng.rand<unsigned>() % 10 == 0) {
                    pos.make_null_move(*states.back());
                    played.push_back(MOVE_NULL);
                    ++nullMoves;
                } else {
                    // The rare kinds of move are taken half the time they are there.
                    std::vector<Move> special;
                    for (const ExtMove& em : moves)
                        if (type_of(em.move) != NORMAL) special.push_back(em.move);
                    const Move m = !special.empty() && rng.rand<unsigned>() % 2
                                       ? special[rng.rand<unsigned>() % special.size()]
                                       : moves.begin()[rng.rand<unsigned>() % moves.size()].move;
                    kingMoves += type_of(pos.moved_piece(m)) == KING;
                    captures += pos.capture(m);
                    promotions += type_of(m) == PROMOTION;
                    castlings += type_of(m) == CASTLING;
                    enPassants += type_of(m) == EN_PASSANT;
                    pos.do_move(m, *states.back());
                    played.push_back(m);
                }
            }
            if (rng.rand<unsigned>() % 2) {
                const std::string where = std::string(start.fen) + " line " + std::to_string(line) +
                                          " step " + std::to_string(step) + " at " + pos.fen();
                expect_equals_refresh(pos, where);
                if (HasFatalFailure()) return;
                digest = digest * 0x9E3779B97F4A7C15ULL + std::uint64_t(NNUE::evaluate(pos, false));
                ++evaluations;
            }
        }
    }

    EXPECT_GT(evaluations, 30000);
    for (int n : {nullMoves, kingMoves, captures, promotions, castlings, enPassants})
        EXPECT_GT(n, 50) << nullMoves << " " << kingMoves << " " << captures << " " << promotions << " "
                         << castlings << " " << enPassants;
    // Every vector path (AVX2, SSSE3, plain C++) must give these very values; the test command
    // runs this test in a build of each.
    EXPECT_EQ(digest, 7242552812835957227ULL) << "vector code " << NNUE::Simd::Name;
}

// The random network with a weight outside 8 bits in every fifth feature column: the engine keeps
// the other columns in 8 bits and these in 16.
std::string with_wide_columns(const std::string& bytes) {
    std::string wide = bytes;
    std::uint32_t description;
    std::memcpy(&description, &wide[8], 4);
    const std::size_t weights = 12 + description + 4 + 2 * NNUE::TransformedFeatureDimensions;
    for (int f = 0; f < NNUE::InputDimensions; f += 5) {
        const std::int16_t w = std::int16_t(f % 2 ? 300 + f % 97 : -300 - f % 89);
        std::memcpy(&wide[weights + 2 * (std::size_t(f) * NNUE::TransformedFeatureDimensions + f % 1024)], &w,
                    2);
    }
    return wide;
}

// Perspective p's sums by the definition, read from the file's bytes: biases plus the weights of
// every piece's feature, with 16-bit wrap-around.
std::vector<std::int16_t> plain_sums(const std::string& bytes, const Position& pos, Color p) {
    constexpr int Half = NNUE::TransformedFeatureDimensions;
    std::uint32_t description;
    std::memcpy(&description, &bytes[8], 4);
    const char* biases = &bytes[12 + description + 4];
    const char* weights = biases + 2 * Half;
    std::vector<std::int16_t> sums(Half);
    std::memcpy(sums.data(), biases, 2 * Half);
    for (Bitboard b = pos.pieces(); b;) {
        const Square s = pop_lsb(b);
        const unsigned f = NNUE::Features::make_index(p, s, pos.piece_on(s), pos.square<KING>(p));
        for (int j = 0; j < Half; ++j) {
            std::int16_t w;
            std::memcpy(&w, weights + 2 * (std::size_t(f) * Half + j), 2);
            sums[j] = std::int16_t(std::uint16_t(sums[j]) + std::uint16_t(w));
        }
    }
    return sums;
}

TEST_F(NetworkTest, WideAndNarrowColumnsGiveTheFileSums) {
    const std::string wide = with_wide_columns(random_bytes());
    ASSERT_TRUE(load("wide.nnue", wide));
    std::ostringstream out;
    ASSERT_TRUE(NNUE::write_parameters(out));
    EXPECT_TRUE(out.str() == wide) << "the export must give back the file's 16-bit weights";

    // Along short random lines from every start (king moves, captures, castling included), the
    // incremental and cached sums equal the definition.
    PRNG rng(7);
    for (const auto& start : WalkStarts) {
        StateInfo root;
        Position pos;
        pos.set(start.fen, start.chess960, &root, nullptr);
        std::vector<std::unique_ptr<StateInfo>> states;
        for (int ply = 0; ply < 24; ++ply) {
            MoveBuffer<LEGAL> moves(pos);
            if (!moves.size()) break;
            states.push_back(std::make_unique<StateInfo>());
            pos.do_move(moves.begin()[rng.rand<unsigned>() % moves.size()].move, *states.back());
            NNUE::evaluate(pos, false);
            for (Color c : {WHITE, BLACK}) {
                const auto expected = plain_sums(wide, pos, c);
                ASSERT_EQ(
                    std::memcmp(pos.state()->accumulator.values[c], expected.data(), 2 * expected.size()), 0)
                    << start.fen << " ply " << ply << " at " << pos.fen();
            }
        }
    }
    ASSERT_TRUE(load(RandomNet, random_bytes()));
}

} // namespace
