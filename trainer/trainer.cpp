/*
 * Trains the network with Adam, measures it on held-out records, and saves and restores a run. A
 * batch passes through stages that hand over shared buffers: samples are decoded and
 * differentiated, their active features are grouped by row, the dense parameters are updated, and
 * then each touched transformer row sums its gradients and takes its step. A stage may start only
 * when the one before has finished, which holds because the pool's run returns after its last
 * worker. Work is split so that no two threads write the same element, and sums run in a fixed
 * order to keep steps repeatable.
 */
#include "trainer.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace Velkor::Trainer {

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Adam on n parameters with gradient g; lrT and epsT carry the bias corrections of this step.
inline void adam_update(float* __restrict w, float* __restrict m, float* __restrict v,
                        const float* __restrict g, int n, float lrT, float epsT, const AdamSettings& a,
                        float limit) {
    const float b1 = a.beta1, b2 = a.beta2;
    for (int j = 0; j < n; ++j) {
        const float mj = m[j] = b1 * m[j] + (1.0f - b1) * g[j];
        const float vj = v[j] = b2 * v[j] + (1.0f - b2) * g[j] * g[j];
        // The weight is clamped after the step while the moments are not, so a weight at its limit
        // can leave it again once the gradient turns.
        w[j] = std::min(std::max(w[j] - lrT * mj / (std::sqrt(vj) + epsT), -limit), limit);
    }
}

// The accumulator gradients wait for the row pass as bfloat16: half the memory traffic of the
// largest buffer, and eight bits of precision are far finer than the noise of a batch gradient.
inline void store_bf16(const float* __restrict in, std::uint16_t* __restrict out, int n) {
    for (int j = 0; j < n; ++j) out[j] = to_bf16(in[j]);
}

} // namespace

// Buffers are sized once for the largest batch, so train_batch must not be given more than
// batchSize samples. Each sample has two accumulator gradients of FtOut values, and occurrences
// has room for a full board in both perspectives. The extra entry of start closes the range of the
// last feature.
Trainer::Trainer(ThreadPool& threads, int batchSize, LossSettings loss, AdamSettings a)
    : mW(model.ftW.size()), vW(model.ftW.size()), mP(model.psqtW.size()), vP(model.psqtW.size()),
      mD(DenseSize), vD(DenseSize), lossSettings(loss), pool(threads), batch(batchSize), adam(a),
      samples(batchSize), dPsqt(batchSize), bucketOf(batchSize), valid(batchSize),
      dAcc(std::size_t(batchSize) * 2 * FtOut),
      counts(MaxChunks, std::vector<std::uint32_t>(InputDimensions)), start(InputDimensions + 1),
      occurrences(std::size_t(batchSize) * 2 * MaxActiveFeatures), lossSum(MaxChunks) {
    for (int c = 0; c < MaxChunks; ++c) denseGrad.emplace_back(DenseSize);
}

// Row is a feature index, or InputDimensions + v for the row shared by the features of one piece
// and square. The moments lie at the same offsets as their weights. The caller must be the only
// thread working on this row.
void Trainer::update_row(int row, const float* g, const float* gp, float lrT, float epsT) {
    const std::size_t w = std::size_t(row) * FtOut, p = std::size_t(row) * PsqtBuckets;
    adam_update(model.ftW.data() + w, mW.data() + w, vW.data() + w, g, FtOut, lrT, epsT, adam, MaxRowWeight);
    adam_update(model.psqtW.data() + p, mP.data() + p, vP.data() + p, gp, PsqtBuckets, lrT, epsT, adam, 1e6f);
}

// Takes one Adam step on n records and returns the mean loss of those that decode, or 0 if none
// does. n must be at least 1. Gradients are divided by n, rejected records included.
double Trainer::train_batch(const DataSet& data, const std::uint32_t* indices, int n, float lr) {
    const float scale = 1.0f / float(n);
    // Work goes out in chunks of samples, four per thread, each with its own dense gradient and
    // feature counts: a thread that the machine slows down holds nobody up, and the sums still
    // come out in chunk order, so a step depends on the thread count but not on the timing.
    const int chunks = std::max(1, std::min({MaxChunks, 4 * pool.size(), n / 64}));
    const int chunkSize = (n + chunks - 1) / chunks;
    // Threads draw item numbers from a shared counter until it runs out. Relaxed order is enough,
    // since the counter only has to give each number once; the pool's mutex makes the results
    // visible to the next stage.
    auto run_dynamic = [&](int items, const std::function<void(int)>& work) {
        nextItem.store(0, std::memory_order_relaxed);
        pool.run([&](int) {
            for (int c; (c = nextItem.fetch_add(1, std::memory_order_relaxed)) < items;) work(c);
        });
    };

    auto t0 = Clock::now();
    // The rows that forward reads are built in full on the first batch. Later batches rebuild only
    // those they touched, so the weights must be in place before training starts.
    if (rows.empty()) {
        rows.resize(std::size_t(InputDimensions) * FtOut);
        run_dynamic(FeaturesPerBucket, [&](int v) { build_rows(model, v, rows.data()); });
    }
    run_dynamic(chunks, [&](int c) {
        float* g = denseGrad[c].data();
        std::memset(g, 0, sizeof(float) * DenseSize);
        std::vector<std::uint32_t>& count = counts[c];
        std::fill(count.begin(), count.end(), 0u);
        double loss = 0;
        Activations act;
        alignas(64) float grad[2 * FtOut];
        for (int i = c * chunkSize; i < std::min(n, (c + 1) * chunkSize); ++i) {
            Sample& s = samples[i];
            valid[i] = decode(data[indices[i]], s);
            if (!valid[i]) {
                // A count of 0 keeps a rejected sample out of the grouping, so the old gradients
                // still in its dAcc slot are not read.
                s.count = 0;
                dPsqt[i] = 0;
                bucketOf[i] = 0;
                continue;
            }
            // The loss sees the value through the engine's scaling, as the search sees it.
            const float value = forward(model, s, act, onGrid, rows.data());
            const LossTerms lt = sigmoid_loss(value * s.factor, target_of(s, lossSettings), lossSettings.k);
            loss += lt.loss;
            // The chain rule through the scaling: the derivative by the scaled prediction times
            // the factor is the derivative by the network value. The dense part is added to the
            // chunk's own g, the accumulator part goes to grad.
            backward(model, s, act, lt.dPrediction * s.factor * scale, grad, g, dPsqt[i]);
            bucketOf[i] = s.bucket;
            store_bf16(grad, dAcc.data() + std::size_t(i) * 2 * FtOut, 2 * FtOut);
            for (int k = 0; k < 2; ++k)
                for (int j = 0; j < s.count; ++j) ++count[s.features[k][j]];
        }
        lossSum[c] = loss;
    });
    times.samples += seconds_since(t0);

    // Group the occurrences by feature, in chunk and sample order: first each chunk's offset
    // within its features, then where every feature starts.
    t0 = Clock::now();
    constexpr int FeatureBlock = 1024;
    // The counts turn into offsets. If three chunks hold a feature 2, 0 and 3 times, their entries
    // become 0, 2 and 2 and the total 5 is stored one place ahead, ready for the running sum
    // below.
    run_dynamic((InputDimensions + FeatureBlock - 1) / FeatureBlock, [&](int b) {
        for (int f = b * FeatureBlock; f < std::min(InputDimensions, (b + 1) * FeatureBlock); ++f) {
            std::uint32_t total = 0;
            for (int c = 0; c < chunks; ++c) {
                const std::uint32_t k = counts[c][f];
                counts[c][f] = total;
                total += k;
            }
            start[f + 1] = total;
        }
    });
    start[0] = 0;
    // Totals of 5 and 2 for the first two features give starts of 0, 5 and 7, so feature f owns
    // the entries from start[f] up to start[f + 1]. Each step needs the one before, so this runs
    // on one thread.
    for (int f = 0; f < InputDimensions; ++f) start[f + 1] += start[f];

    // Counted before the corrections are computed: at step 0 both would be 0 and the rate below
    // would divide by zero.
    ++step;
    const float bc1 = 1.0f - std::pow(adam.beta1, float(step)),
                bc2 = 1.0f - std::pow(adam.beta2, float(step));
    // Moves both bias corrections out of the inner loop. On the first update of a parameter at
    // step 1 they cancel the factors 1 - beta, leaving a step of about lr whatever the size of the
    // gradient.
    const float lrT = lr * std::sqrt(bc2) / bc1, epsT = adam.eps * std::sqrt(bc2);

    // The scatter by chunk, then the dense parameters by slice: the chunks' gradients summed
    // in chunk order, then Adam.
    constexpr int DenseSlice = 4096;
    const int slices = (DenseSize + DenseSlice - 1) / DenseSlice;
    // Scatter items and dense slices use separate data, so they can share one queue and finish in
    // any order.
    run_dynamic(chunks + slices, [&](int item) {
        if (item < chunks) {
            std::vector<std::uint32_t>& cursor = counts[item];
            for (int i = item * chunkSize; i < std::min(n, (item + 1) * chunkSize); ++i)
                for (int k = 0; k < 2; ++k)
                    for (int j = 0; j < samples[i].count; ++j) {
                        const int f = samples[i].features[k][j];
                        // The code holds sample and perspective: sample 5 seen from the second
                        // side is 11, which is also the number of its gradient block in dAcc. Each
                        // chunk writes only the places its offsets reserve, so no lock is needed.
                        occurrences[start[f] + cursor[f]++] = std::uint32_t(i * 2 + k);
                    }
            return;
        }
        const int lo = (item - chunks) * DenseSlice, hi = std::min(DenseSize, lo + DenseSlice);
        float* g0 = denseGrad[0].data();
        // The sum builds up in the first chunk's buffer, so the loop starts at 1. Slices cover
        // separate index ranges and may do this at the same time.
        for (int c = 1; c < chunks; ++c) {
            const float* gc = denseGrad[c].data();
            for (int i = lo; i < hi; ++i) g0[i] += gc[i];
        }
        for (int i = lo; i < hi; ++i)
            adam_update(model.dense.data() + i, mD.data() + i, vD.data() + i, g0 + i, 1, lrT, epsT, adam,
                        Model::dense_limit(i));
    });
    times.sort += seconds_since(t0);

    // Every touched transformer row: its gradient is the sum of the accumulator gradients of
    // the samples where the feature is active, and only its owner thread writes it.
    t0 = Clock::now();
    // Work is handed out by shared row, so the thread that updates the 32 rows of one piece and
    // square also sums their gradients into the shared row, with no other writer.
    nextFeature.store(0, std::memory_order_relaxed);
    pool.run([&](int) {
        alignas(64) float g[FtOut], gShared[FtOut];
        float gp[PsqtBuckets], gpShared[PsqtBuckets];
        constexpr int Chunk = 8;
        for (;;) {
            const int v0 = nextFeature.fetch_add(Chunk, std::memory_order_relaxed);
            if (v0 >= FeaturesPerBucket) break;
            for (int v = v0; v < std::min(v0 + Chunk, FeaturesPerBucket); ++v) {
                bool touched = false;
                // Visits the same piece and square in each king bucket. With 704 features per
                // bucket, v = 504 goes through 504, 1208, 1912 and so on.
                for (int f = v; f < InputDimensions; f += FeaturesPerBucket) {
                    const std::uint32_t b = start[f], e = start[f + 1];
                    // A feature that did not occur is left alone: neither its weights nor its
                    // moments change, though the step count for the bias corrections moves on.
                    if (b == e) continue;
                    if (!touched) {
                        std::memset(gShared, 0, sizeof(gShared));
                        std::memset(gpShared, 0, sizeof(gpShared));
                        touched = true;
                    }
                    std::memset(g, 0, sizeof(g));
                    std::memset(gp, 0, sizeof(gp));
                    for (std::uint32_t o = b; o < e; ++o) {
                        const std::uint32_t occ = occurrences[o];
                        if (o + 2 < e) prefetch_row(dAcc.data() + std::size_t(occurrences[o + 2]) * FtOut);
                        const std::uint16_t* __restrict d = dAcc.data() + std::size_t(occ) * FtOut;
                        for (int j = 0; j < FtOut; ++j) g[j] += from_bf16(d[j]);
                        const std::uint32_t i = occ >> 1;
                        // The value takes half the difference of the two PSQT sums, so the second
                        // perspective gets the opposite sign. Only the sample's own bucket
                        // receives a gradient.
                        gp[bucketOf[i]] += (occ & 1) ? -dPsqt[i] : dPsqt[i];
                    }
                    for (int j = 0; j < FtOut; ++j) gShared[j] += g[j];
                    for (int j = 0; j < PsqtBuckets; ++j) gpShared[j] += gp[j];
                    update_row(f, g, gp, lrT, epsT);
                }
                // Comes after the loop because the shared gradient is complete only then. The
                // combined rows are rebuilt last, from the updated feature rows and shared row,
                // for the next batch's forward pass.
                if (touched) {
                    update_row(InputDimensions + v, gShared, gpShared, lrT, epsT);
                    build_rows(model, v, rows.data());
                }
            }
        }
    });
    times.rows += seconds_since(t0);

    double loss = 0;
    for (int c = 0; c < chunks; ++c) loss += lossSum[c];
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += valid[i];
    return ok ? loss / ok : 0.0;
}

// Each worker takes a fixed range and writes its own part: 10 records on four threads split at 0,
// 2, 5, 7 and 10. It predicts from the model's weights directly, so it also works before the first
// batch.
EvalStats Trainer::evaluate(const DataSet& data, const std::vector<std::uint32_t>& indices) const {
    const int T = pool.size();
    std::vector<EvalStats> part(T);
    const std::size_t n = indices.size();
    pool.run([&](int t) {
        EvalStats& e = part[t];
        Sample s;
        for (std::size_t i = n * t / T; i < n * (t + 1) / T; ++i) {
            if (!decode(data[indices[i]], s)) continue;
            const float p = predict(model, s, onGrid) * s.factor;
            e.loss += sigmoid_loss(p, target_of(s, lossSettings), lossSettings.k).loss;
            // A difference of 208 final units counts as 100, so an error of 416 adds 200.
            e.absErrorCp += std::abs(p - s.score) * 100.0 / 208.0;
            ++e.count;
        }
    });
    EvalStats r;
    for (const EvalStats& e : part) r.loss += e.loss, r.absErrorCp += e.absErrorCp, r.count += e.count;
    // Only records that decoded are counted, and with none the division is skipped.
    if (r.count) r.loss /= double(r.count), r.absErrorCp /= double(r.count);
    return r;
}

namespace {

constexpr char Magic[8] = {'Q', 'V', 'X', 'T', 'R', 'N', '0', '1'};

// Copies the bytes of the value in the machine's own order, so T must be trivially copyable and a
// checkpoint suits machines with the same layout.
template<typename T>
void put(std::ostream& o, const T& v) {
    o.write(reinterpret_cast<const char*>(&v), sizeof(T));
}
template<typename T>
bool get(std::istream& i, T& v) {
    return bool(i.read(reinterpret_cast<char*>(&v), sizeof(T)));
}
void put_array(std::ostream& o, const FloatArray& a) {
    put(o, std::uint64_t(a.size()));
    o.write(reinterpret_cast<const char*>(a.data()), std::streamsize(a.size() * sizeof(float)));
}
bool get_array(std::istream& i, FloatArray& a) {
    std::uint64_t n;
    // The stored length must equal that of the array already allocated, so a checkpoint of a
    // network with other dimensions is refused and nothing is resized.
    return get(i, n) && n == a.size() &&
           i.read(reinterpret_cast<char*>(a.data()), std::streamsize(a.size() * sizeof(float)));
}

} // namespace

// Fields have no names in the file, so load_checkpoint must read them in exactly this order and
// with the same types.
bool save_checkpoint(const std::string& path, const Trainer& t, const RunState& s, std::string& error) {
    const std::string tmp = path + ".tmp";
    {
        // The inner scope closes the stream before the file is renamed.
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        o.write(Magic, sizeof(Magic));
        put(o, t.step);
        put(o, s.positionsSeen);
        put(o, s.epochsDone);
        put(o, s.lastValLoss);
        put(o, std::uint32_t(s.snapshot.size()));
        for (const auto& [name, records] : s.snapshot) {
            put(o, std::uint32_t(name.size()));
            o.write(name.data(), std::streamsize(name.size()));
            put(o, records);
        }
        for (const FloatArray* a :
             {&t.model.ftW, &t.model.psqtW, &t.model.dense, &t.mW, &t.vW, &t.mP, &t.vP, &t.mD, &t.vD})
            put_array(o, *a);
        o.flush();
        if (!o) {
            error = "cannot write " + tmp;
            return false;
        }
    }
    // Replaced in one step, so a stop while writing keeps the previous checkpoint.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + tmp + " to " + path;
        return false;
    }
    return true;
}

// Reads straight into t and s, so after a false return they may hold part of the file and must not
// be used. The combined rows are not stored; a fresh trainer builds them in its first batch.
bool load_checkpoint(const std::string& path, Trainer& t, RunState& s, std::string& error) {
    std::ifstream i(path, std::ios::binary);
    char magic[8];
    if (!i || !i.read(magic, 8) || std::memcmp(magic, Magic, 8) != 0) {
        error = path + " is not a trainer checkpoint";
        return false;
    }
    std::uint32_t files = 0;
    // The bounds on the file count here and on the name length below keep a damaged number from
    // causing a huge loop or allocation.
    bool ok = get(i, t.step) && get(i, s.positionsSeen) && get(i, s.epochsDone) && get(i, s.lastValLoss) &&
              get(i, files) && files < 1000000;
    s.snapshot.clear();
    for (std::uint32_t f = 0; ok && f < files; ++f) {
        std::uint32_t len = 0;
        std::uint64_t records = 0;
        ok = get(i, len) && len < 4096;
        std::string name(ok ? len : 0, '\0');
        ok = ok && i.read(name.data(), len) && get(i, records);
        if (ok) s.snapshot[name] = records;
    }
    // Must list the arrays in the order in which they were saved; arrays of equal size, such as
    // the two moments, would otherwise be swapped without an error.
    for (FloatArray* a :
         {&t.model.ftW, &t.model.psqtW, &t.model.dense, &t.mW, &t.vW, &t.mP, &t.vP, &t.mD, &t.vD})
        ok = ok && get_array(i, *a);
    if (!ok) error = path + " is damaged or from another trainer";
    return ok;
}

} // namespace Velkor::Trainer
