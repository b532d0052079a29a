#pragma once

// One optimisation step over a batch, on all threads: the forward and backward pass per sample,
// Adam on the dense layers, and sparse Adam on the transformer rows the batch touched.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dataset.h"
#include "network.h"
#include "thread_pool.h"

namespace Velkor::Trainer {

struct LossSettings {
    float lambda = 0.9f; // weight of the search score in the target; the rest is the game result
    float k = 832.0f;    // sigmoid scale in final units (400 centipawns)
};

inline float target_of(const Sample& s, const LossSettings& l) {
    return l.lambda / (1.0f + std::exp(-s.score / l.k)) + (1.0f - l.lambda) * s.result;
}

struct AdamSettings {
    float beta1 = 0.9f, beta2 = 0.999f, eps = 1e-8f;
};

// Wall time spent in each phase of the steps so far, in seconds.
struct PhaseTimes {
    double samples = 0, sort = 0, dense = 0, rows = 0;
};

struct EvalStats {
    double loss = 0, absErrorCp = 0; // means over the valid samples
    std::uint64_t count = 0;
};

class Trainer {
public:
    Trainer(ThreadPool& pool, int batchSize, LossSettings loss, AdamSettings adam = {});

    Model model;
    FloatArray mW, vW, mP, vP, mD, vD; // Adam moments of transformer, PSQT and dense parameters
    std::uint64_t step = 0;
    PhaseTimes times;

    // One step on n <= batch size records; returns the mean loss of the valid records.
    double train_batch(const DataSet& data, const std::uint32_t* indices, int n, float lr);

    // Loss and mean absolute error against the search score over the given records.
    EvalStats evaluate(const DataSet& data, const std::vector<std::uint32_t>& indices) const;

    LossSettings lossSettings;
    bool onGrid = false; // quantisation-aware forward passes (see forward())

private:
    void update_row(int row, const float* g, const float* gp, float lrT, float epsT);

    ThreadPool& pool;
    int batch;
    AdamSettings adam;
    std::vector<Sample> samples;
    std::vector<float> dPsqt;
    std::vector<std::uint8_t> bucketOf; // the samples' buckets, compact for the row pass
    std::vector<std::uint8_t> valid;
    std::vector<std::uint16_t> dAcc; // per sample and perspective, bfloat16
    std::vector<std::uint16_t> rows; // the transformer rows of the forward pass, built on first use
    std::vector<FloatArray> denseGrad;
    static constexpr int MaxChunks = 64;
    std::vector<std::vector<std::uint32_t>> counts; // per chunk, per feature
    std::vector<std::uint32_t> start;               // first occurrence of each feature
    std::vector<std::uint32_t> occurrences;         // sample * 2 + perspective, grouped by feature
    std::vector<double> lossSum;
    std::atomic<int> nextFeature{0}, nextItem{0};
};

// Checkpoints: the float model with its optimiser state and the run's position, so that a
// stopped run continues exactly where it stopped, on the same data snapshot.
struct RunState {
    std::uint64_t positionsSeen = 0; // training positions consumed so far
    std::uint32_t epochsDone = 0;
    double lastValLoss = 0;
    std::map<std::string, std::uint64_t> snapshot; // file name -> records used
};

bool save_checkpoint(const std::string& path, const Trainer& t, const RunState& s, std::string& error);
bool load_checkpoint(const std::string& path, Trainer& t, RunState& s, std::string& error);

} // namespace Velkor::Trainer
