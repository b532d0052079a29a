#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>
#include <sstream>

#include "engine_check.h"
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

} // namespace

TEST(TrainerEngineMatch, EngineEvaluatesTheTrainersFileAsTheTrainersIntegerPass) {
    Startup::init_tables();
    Model m;
    m.init(21);
    roughen(m, 22);
    QuantisedNet q;
    q.description = "trainer engine-match test";
    quantise(m, q);
    std::ostringstream file;
    ASSERT_TRUE(write_network(file, q));

    std::istringstream in(file.str());
    ASSERT_TRUE(Eval::NNUE::load_eval("trainer-test.nnue", in));

    // Random games from the start position: the engine updates its accumulators move by move,
    // the trainer computes every position from scratch.
    std::mt19937_64 rng(23);
    std::vector<Training::Record> records;
    int positions = 0, mismatches = 0;
    std::set<int> values;
    while (positions < 1000) {
        std::deque<StateInfo> states(1);
        Position pos;
        pos.set(StartFEN, false, &states.back(), nullptr);
        for (int ply = 0; ply < 120 && positions < 1000; ++ply) {
            const MoveBuffer<LEGAL> moves(pos);
            if (moves.size() == 0) break;
            states.emplace_back();
            pos.do_move(moves.begin()[rng() % moves.size()], states.back());
            const Training::Record r = record_of(pos);
            Sample s;
            ASSERT_TRUE(decode(r, s)) << pos.fen();
            for (bool adjusted : {true, false}) {
                const int engine = Eval::NNUE::evaluate(pos, adjusted),
                          ours = evaluate_quantised(q, s, adjusted);
                if (engine != ours && ++mismatches <= 5)
                    ADD_FAILURE() << pos.fen() << (adjusted ? " adjusted" : "") << ": engine " << engine
                                  << ", trainer " << ours;
            }
            values.insert(evaluate_quantised(q, s));
            records.push_back(r);
            ++positions;
        }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(values.size(), 300u) << "the network should tell the positions apart";

    // The same positions through records and FEN, as the trainer checks its exported files.
    const EngineCheck c = compare_with_engine("trainer-test-2.nnue", file.str(), q, records);
    EXPECT_EQ(c.compared, 1000u);
    EXPECT_EQ(c.equal, c.compared) << c.firstMismatch;
}
