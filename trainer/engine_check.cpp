/*
 * Decodes each record, builds an engine position from its FEN, and counts how often the engine's
 * network value equals evaluate_quantised.
 */
#include "engine_check.h"

#include <deque>
#include <sstream>

#include "evaluate_nnue.h"
#include "position.h"

namespace Velkor::Trainer {

EngineCheck compare_with_engine(const std::string& name, const std::string& fileBytes, const QuantisedNet& q,
                                const std::vector<Training::Record>& records) {
    EngineCheck result;
    std::istringstream in(fileBytes);
    // Returning with compared still 0 is what export_network takes as a refused file.
    if (!Eval::NNUE::load_eval(name, in)) return result;
    Sample s;
    for (const Training::Record& r : records) {
        // Records that do not decode stay out of compared, so equal == compared still means full
        // agreement.
        if (!decode(r, s)) continue;
        std::deque<StateInfo> states(1);
        Position pos;
        const std::string fen = Training::fen_of(r);
        pos.set(fen, false, &states.back(), nullptr);
        const int engine = Eval::NNUE::evaluate(pos, true), ours = evaluate_quantised(q, s, true);
        ++result.compared;
        if (engine == ours)
            ++result.equal;
        else if (result.firstMismatch.empty())
            result.firstMismatch =
                fen + ": engine " + std::to_string(engine) + ", trainer " + std::to_string(ours);
    }
    return result;
}

} // namespace Velkor::Trainer
