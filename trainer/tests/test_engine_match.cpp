#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>
#include <sstream>

#include "engine_check.h"
#include "evaluate.h"
#include "evaluate_nnue.h"
#include "move_generation.h"
#include "network.h"
#include "position.h"
#include "startup.h"

using namespace Velkor;
using namespace Velkor::Trainer;

namespace {

// Random weights large enough that accumulators clip at both ends, hidden layers saturate and
// the output layer uses its whole int8 range: every rounding of the integer pass shows.
void roughen(Model& m, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto uniform = [&](float a) { return std::uniform_real_distribution<float>(-a, a)(rng); };
    for (std::size_t i = 0; i < m.ftW.size(); ++i) m.ftW[i] *= 4.0f;
    for (std::size_t i = 0; i < m.psqtW.size(); ++i) m.psqtW[i] += uniform(0.05f);
    for (int i = 0; i < DenseSize; ++i) {
        const float limit = Model::dense_limit(i);
        m.dense[i] = limit < 10 ? uniform(i < DenseStacks ? 1.0f : limit) : uniform(1.0f);
    }
}

// Positions of random games from the start, as records and as boards.
template<typename F>
void for_random_positions(std::uint64_t seed, int count, F&& f) {
    std::mt19937_64 rng(seed);
    for (int positions = 0; positions < count;) {
        std::deque<StateInfo> states(1);
        Position pos;
        pos.set(StartFEN, false, &states.back(), nullptr);
        for (int ply = 0; ply < 120 && positions < count; ++ply, ++positions) {
            const MoveBuffer<LEGAL> moves(pos);
            if (moves.size() == 0) break;
            states.emplace_back();
            pos.do_move(moves.begin()[rng() % moves.size()], states.back());
            f(pos);
        }
    }
}

// A rough network (see roughen) from seed, as integers and as the bytes of its file.
std::string rough_network(std::uint64_t seed, QuantisedNet& q) {
    Model m;
    m.init(seed);
    roughen(m, seed + 1);
    q.description = "trainer engine-match test";
    quantise(m, q);
    std::ostringstream file;
    EXPECT_TRUE(write_network(file, q));
    return file.str();
}

} // namespace

TEST(TrainerEngineMatch, EngineEvaluatesTheTrainersFileAsTheTrainersIntegerPass) {
    Startup::init_tables();
    QuantisedNet q;
    const std::string file = rough_network(21, q);

    std::istringstream in(file);
    ASSERT_TRUE(Eval::NNUE::load_eval("trainer-test.nnue", in));

    // Random games from the start position: the engine updates its accumulators move by move,
    // the trainer computes every position from scratch.
    std::vector<Training::Record> records;
    int mismatches = 0;
    std::set<int> values;
    for_random_positions(23, 1000, [&](Position& pos) {
        const Training::Record r = Training::record_of(pos);
        Sample s;
        ASSERT_TRUE(decode(r, s)) << pos.fen();
        for (bool adjusted : {true, false}) {
            const int engine = Eval::NNUE::evaluate(pos, adjusted), ours = evaluate_quantised(q, s, adjusted);
            if (engine != ours && ++mismatches <= 5)
                ADD_FAILURE() << pos.fen() << (adjusted ? " adjusted" : "") << ": engine " << engine
                              << ", trainer " << ours;
        }
        values.insert(evaluate_quantised(q, s));
        records.push_back(r);
    });
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(values.size(), 300u) << "the network should tell the positions apart";

    // The same positions through records and FEN, as the trainer checks its exported files.
    const EngineCheck c = compare_with_engine("trainer-test-2.nnue", file, q, records);
    EXPECT_EQ(c.compared, 1000u);
    EXPECT_EQ(c.equal, c.compared) << c.firstMismatch;
}

// A run started from a network file begins as that network: its integers come back unchanged,
// and its first forward pass is the engine's evaluation of the file, exactly on the integer
// grid and within the grid's rounding on the float pass.
TEST(TrainerEngineMatch, AWarmStartBeginsAsTheNetworkItStartsFrom) {
    Startup::init_tables();
    QuantisedNet rough;
    std::vector<std::pair<std::string, std::string>> files = {
        {"a rough random network", rough_network(31, rough)}};
    if (const std::string_view embedded = Eval::NNUE::embedded_network(); !embedded.empty())
        files.emplace_back("the embedded default network", std::string(embedded));
    else
        std::printf("[ note ] this build embeds no default network; only the random one is checked\n");

    for (const auto& [what, bytes] : files) {
        SCOPED_TRACE(what);
        QuantisedNet q, again;
        std::istringstream in(bytes);
        ASSERT_TRUE(read_network(in, q));
        Model m;
        m.init(99); // the shared rows must not keep anything of this
        EXPECT_EQ(dequantise(q, m), 0u);
        again.description = q.description;
        quantise(m, again);
        std::ostringstream out;
        ASSERT_TRUE(write_network(out, again));
        EXPECT_TRUE(out.str() == bytes) << "the integers did not come back unchanged";

        std::istringstream load(bytes);
        ASSERT_TRUE(Eval::NNUE::load_eval("warm-start.nnue", load));
        // The training passes read the transformer rows as bfloat16, as the trainer builds them.
        std::vector<std::uint16_t> rows(std::size_t(InputDimensions) * FtOut);
        for (int v = 0; v < FeaturesPerBucket; ++v) build_rows(m, v, rows.data());
        int integerOff = 0, gridOff = 0, rowsOff = 0, positions = 0;
        double floatSum = 0, floatMax = 0;
        for_random_positions(33, 1000, [&](Position& pos) {
            Sample s;
            ASSERT_TRUE(decode(Training::record_of(pos), s)) << pos.fen();
            const int engine = Eval::NNUE::evaluate(pos, true);
            ++positions;
            integerOff += evaluate_quantised(again, s) != engine;
            Activations a;
            gridOff += forward(m, s, a, true) != float(engine);
            rowsOff += forward(m, s, a, true, rows.data()) != float(engine);
            const double f = std::abs(double(predict(m, s)) - engine);
            floatSum += f, floatMax = std::max(floatMax, f);
        });
        std::printf("[ %s ] plain float pass minus the engine: mean |d| %.2f, max %.2f internal units\n",
                    what.c_str(), floatSum / positions, floatMax);
        EXPECT_EQ(integerOff, 0) << "positions where the warm start's integers evaluate otherwise";
        EXPECT_EQ(gridOff, 0) << "positions where the pass on the integer grid is not the engine's value";
        EXPECT_EQ(rowsOff, 0) << "the same through the bfloat16 rows of the training passes";
        // The plain float pass differs only by the roundings it leaves out.
        EXPECT_LT(floatSum / positions, 3.0);
    }
}

// The trainer's target scaling is the engine's: on every position the hybrid evaluation gives
// the network, the engine's value and the trainer's factor times the network value differ only
// by the engine's three integer truncations (under 2.1 internal units together).
TEST(TrainerEngineMatch, TheTrainersScalingIsTheEngines) {
    Startup::init_tables();
    QuantisedNet q;
    std::istringstream in(rough_network(41, q));
    ASSERT_TRUE(Eval::NNUE::load_eval("scaling-test.nnue", in));
    const bool wasOn = Eval::useNNUE;
    Eval::useNNUE = true;
    int compared = 0, off = 0;
    for_random_positions(43, 3000, [&](Position& pos) {
        if (pos.checkers() || Eval::prefers_classical(pos)) return;
        Sample s;
        ASSERT_TRUE(decode(Training::record_of(pos), s)) << pos.fen();
        const double trainer = double(s.factor) * Eval::NNUE::evaluate(pos, true);
        const Value engine = Eval::evaluate(pos);
        ++compared;
        if (std::abs(trainer - engine) >= 2.1 && ++off <= 5)
            ADD_FAILURE() << pos.fen() << ": engine " << engine << ", trainer " << trainer;
    });
    Eval::useNNUE = wasOn;
    EXPECT_GT(compared, 1000);
    EXPECT_EQ(off, 0);
}
