// quorvex_trainer: trains the engine's network on self-play records and writes it in the
// engine's file format.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dataset.h"
#include "engine_check.h"
#include "evaluate_nnue.h"
#include "network.h"
#include "startup.h"
#include "thread_pool.h"
#include "trainer.h"

using namespace Velkor::Trainer;

namespace {

// The handler only sets this flag and run_train reads it between batches, so a signal does not cut
// a weight update short: the batch in progress ends first, then the checkpoint is written.
std::atomic<bool> stopRequested{false};
extern "C" void on_signal(int) { stopRequested.store(true); }

// Some defaults mean "derive it later": positions 0 falls back to epochs, epochSize 0 to the
// number of training records, threads 0 to the hardware's count, and a negative lrMin to lr / 20.
struct Options {
    std::string mode = "train";
    std::vector<std::string> data;
    std::string out = ".";
    std::string checkpoint, output, init;
    double epochs = 10;
    std::uint64_t positions = 0, epochSize = 0;
    int batch = 16384;
    double lr = 1e-3, lrMin = -1, lrGamma = 0.3, lrStepEpochs = 1;
    std::string schedule = "cosine";
    int warmup = 100;
    float lambda = 0.9f, k = 832.0f;
    int threads = 0;
    std::uint64_t seed = 1;
    double valFraction = 0.01;
    std::uint64_t valMax = 100000, compare = 10000;
    bool resume = false;
    double progressSeconds = 10;
    double gridFrom = 0.75;
    std::uint64_t engineCheck = 1000;
};

// The defaults quoted here repeat the initial values in Options by hand, so a change to one needs
// the same change in the other.
void usage() {
    std::puts("usage: quorvex_trainer [train] --data FILE|GLOB [--data ...] --out DIR [options]\n"
              "       quorvex_trainer export --checkpoint FILE --output FILE.nnue [--data FILE|GLOB ...]\n"
              "\n"
              "training:\n"
              "  --epochs N           epochs to train (default 10; may be fractional)\n"
              "  --positions N        train this many positions instead of a number of epochs\n"
              "  --epoch-size N       positions per epoch (default: all training positions)\n"
              "  --batch N            positions per step (default 16384)\n"
              "  --lr X               peak learning rate (default 0.001)\n"
              "  --lr-schedule S      cosine (default), step or constant\n"
              "  --lr-min X           cosine: final learning rate (default lr/20)\n"
              "  --lr-gamma X         step: factor per step (default 0.3)\n"
              "  --lr-step-epochs N   step: epochs per step (default 1)\n"
              "  --warmup N           linear warm-up over the first N steps (default 100)\n"
              "  --lambda X           weight of the search score in the target, the rest the result (0.9)\n"
              "  --k X                sigmoid scale in internal units (default 832 = 400 centipawns)\n"
              "  --threads N          worker threads (default: all cores)\n"
              "  --seed N             seed of the initial weights and the shuffles (default 1)\n"
              "  --val-fraction X     held-out share of the records, by blocks (default 0.01)\n"
              "  --val-max N          held-out positions evaluated per epoch (default 100000)\n"
              "  --compare N          held-out positions for the float-versus-quantised report (10000)\n"
              "  --init FILE          start from this network file (the default network's name:\n"
              "                       the one this build embeds) instead of random weights\n"
              "  --resume             continue from DIR/checkpoint.bin on the same data snapshot\n"
              "  --progress S         seconds between progress lines (default 10)\n"
              "  --engine-check N     held-out positions the engine's own network code evaluates\n"
              "                       after an export, to equal the trainer's integers (1000)\n"
              "  --grid-from F        train on the file's integer grid after this share of the\n"
              "                       positions (default 0.75; 1 = never)\n"
              "\n"
              "The run writes DIR/checkpoint.bin after every epoch and on SIGINT/SIGTERM, and\n"
              "DIR/final.nnue at the end.");
}

// Returns false only for the help options, which main answers with the usage text and exit code 0;
// bad input throws and ends in main's handler. The mode is recognised only as the first argument.
// Later words without a dash are data files, so a glob the shell has expanded after --data still
// works: the first name goes to --data and the others are picked up as bare words.
bool parse(int argc, char** argv, Options& o) {
    int i = 1;
    if (i < argc && (std::string(argv[i]) == "train" || std::string(argv[i]) == "export")) o.mode = argv[i++];
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        // Advances i past the value, so the loop's own ++i lands on the next option. The value is
        // taken whatever it looks like, which lets a negative number through.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        // Counts are read as floating point too and converted by the caller, so "--positions 1e6"
        // gives 1000000.
        auto num = [&]() { return std::stod(next()); };
        if (a == "--data")
            o.data.push_back(next());
        else if (a == "--out")
            o.out = next();
        else if (a == "--checkpoint")
            o.checkpoint = next();
        else if (a == "--output")
            o.output = next();
        else if (a == "--epochs")
            o.epochs = num();
        else if (a == "--positions")
            o.positions = std::uint64_t(num());
        else if (a == "--epoch-size")
            o.epochSize = std::uint64_t(num());
        else if (a == "--batch")
            o.batch = int(num());
        else if (a == "--lr")
            o.lr = num();
        else if (a == "--lr-schedule")
            o.schedule = next();
        else if (a == "--lr-min")
            o.lrMin = num();
        else if (a == "--lr-gamma")
            o.lrGamma = num();
        else if (a == "--lr-step-epochs")
            o.lrStepEpochs = num();
        else if (a == "--warmup")
            o.warmup = int(num());
        else if (a == "--lambda")
            o.lambda = float(num());
        else if (a == "--k")
            o.k = float(num());
        else if (a == "--threads")
            o.threads = int(num());
        else if (a == "--seed")
            o.seed = std::uint64_t(num());
        else if (a == "--val-fraction")
            o.valFraction = num();
        else if (a == "--val-max")
            o.valMax = std::uint64_t(num());
        else if (a == "--compare")
            o.compare = std::uint64_t(num());
        else if (a == "--init")
            o.init = next();
        else if (a == "--resume")
            o.resume = true;
        else if (a == "--progress")
            o.progressSeconds = num();
        else if (a == "--grid-from")
            o.gridFrom = num();
        else if (a == "--engine-check")
            o.engineCheck = std::uint64_t(num());
        else if (a == "--help" || a == "-h")
            return false;
        else if (!a.empty() && a[0] != '-')
            o.data.push_back(a);
        else
            throw std::runtime_error("unknown option " + a);
    }
    // A batch of 0 would make n 0 in run_train's loop, which would then never reach its budget.
    if (o.batch < 1 || o.batch > (1 << 20)) throw std::runtime_error("--batch must be 1..1048576");
    if (o.schedule != "cosine" && o.schedule != "step" && o.schedule != "constant")
        throw std::runtime_error("--lr-schedule must be cosine, step or constant");
    // With both given, run_train would load the checkpoint and ignore the network, yet describe
    // would still name it as the starting point.
    if (o.resume && !o.init.empty())
        throw std::runtime_error("--init starts a new run from a network; --resume continues a run");
    if (o.lambda < 0 || o.lambda > 1) throw std::runtime_error("--lambda must be 0..1");
    // The negated form also refuses NaN, which stod accepts.
    if (!(o.k > 0)) throw std::runtime_error("--k must be positive");
    // A share of exactly 1 is refused as well, since it would leave nothing to train on.
    if (o.valFraction < 0 || o.valFraction >= 1) throw std::runtime_error("--val-fraction must be 0..1");
    return true;
}

// Up to max records spread evenly over the held-out set.
std::vector<std::uint32_t> spread(const std::vector<std::uint32_t>& v, std::uint64_t max) {
    // Past this line v is longer than max, so the indices below are distinct. With max 0 and a
    // non-empty v the loop does not run and the result is empty.
    if (v.size() <= max) return v;
    std::vector<std::uint32_t> r;
    // Multiplying before dividing keeps the steps even: 10 entries and max 4 pick indices 0, 2, 5
    // and 7.
    for (std::uint64_t i = 0; i < max; ++i) r.push_back(v[std::size_t(i * v.size() / max)]);
    return r;
}

// Quantises, writes the file and reports how far the engine's integers are from the floats.
bool export_network(const Model& m, const std::string& path, const std::string& description,
                    const DataSet* data, const std::vector<std::uint32_t>& compareSet,
                    const LossSettings& loss, std::uint64_t engineCheck) {
    QuantisedNet q;
    q.description = description;
    quantise(m, q);
    {
        // The inner block closes the file before its size is taken and before it is read back for
        // the engine check.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // The explicit flush brings a write error, such as a full disk, to light here; in the
        // destructor it would go unnoticed.
        if (!write_network(out, q) || !out.flush()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return false;
        }
    }
    std::printf("wrote %s (%zu bytes)\n", path.c_str(), std::size_t(std::filesystem::file_size(path)));
    // Without held-out records there is nothing to measure, and the written file alone counts as
    // success.
    if (!data || compareSet.empty()) return true;

    // The spread against the plain float pass and against the pass on the integer grid.
    struct Spread {
        // Absolute differences are kept one by one for the percentiles, while the sums keep the
        // sign (mean) and the square (rms).
        std::vector<double> abs;
        double sum = 0, sumSq = 0;
        void add(double d) { abs.push_back(std::abs(d)), sum += d, sumSq += d * d; }
        // Needs at least one difference, because it divides by the count and reads the last
        // element. Sorting is done in place, so abs is no longer in sample order afterwards.
        void print(const char* what) {
            std::sort(abs.begin(), abs.end());
            const double n = double(abs.size());
            double sumAbs = 0;
            for (double a : abs) sumAbs += a;
            // Takes the element at rank p * n of the sorted list: with 1000 differences p50 is
            // index 500 and p99 index 990.
            auto pct = [&](double p) { return abs[std::min(abs.size() - 1, std::size_t(p * n))]; };
            std::printf(
                "quantised minus %s on %zu held-out positions (internal units): mean %.2f, mean |d| %.2f, "
                "rms %.2f, |d| p50 %.1f p90 %.1f p99 %.1f max %.1f\n",
                what, abs.size(), sum / n, sumAbs / n, std::sqrt(sumSq / n), pct(0.5), pct(0.9), pct(0.99),
                abs.back());
        }
    } plain, grid;
    double floatLoss = 0, intLoss = 0;
    Sample s;
    for (std::uint32_t i : compareSet) {
        if (!decode((*data)[i], s)) continue;
        const int qv = evaluate_quantised(q, s);
        const float fv = predict(m, s);
        plain.add(double(qv) - fv);
        grid.add(double(qv) - predict(m, s, true));
        const float t = target_of(s, loss);
        // Both values are scaled by the same factor and scored against the same target, so the gap
        // between the two losses comes from quantising alone.
        floatLoss += sigmoid_loss(fv * s.factor, t, loss.k).loss;
        intLoss += sigmoid_loss(float(qv) * s.factor, t, loss.k).loss;
    }
    // Reached with nothing added when no record decoded; print would then divide by zero and read
    // the end of an empty vector.
    if (plain.abs.empty()) return true;
    const double n = double(plain.abs.size());
    plain.print("float");
    grid.print("float on the integer grid");
    std::printf("held-out loss on those positions: float %.6f, quantised %.6f\n", floatLoss / n, intLoss / n);

    if (engineCheck == 0) return true;
    std::vector<Velkor::Training::Record> records;
    // The size test comes first, so decoding stops once enough records are found. Only records
    // that decode are passed on; s is merely scratch space here.
    for (std::uint32_t i : compareSet)
        if (records.size() < engineCheck && decode((*data)[i], s)) records.push_back((*data)[i]);
    // The bytes come back from disk, not from q, so the check covers what was really written.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const EngineCheck c = compare_with_engine(path, bytes, q, records);
    // At least one record is passed in, since plain.abs was not empty and engineCheck is above 0.
    // A count of 0 therefore means that the loader refused the file.
    if (c.compared == 0) {
        std::fprintf(stderr, "the engine does not load %s\n", path.c_str());
        return false;
    }
    // Both sides compute in integers, so a single unequal value is a failure, with no tolerance.
    // The file stays on disk, but the caller turns the false into exit code 1.
    if (c.equal != c.compared) {
        std::fprintf(stderr, "the engine evaluates %zu of %zu held-out positions differently, first %s\n",
                     c.compared - c.equal, c.compared, c.firstMismatch.c_str());
        return false;
    }
    std::printf("the engine's network code evaluates all %zu checked held-out positions exactly as the "
                "trainer's integer pass\n",
                c.compared);
    return true;
}

// The network a new run starts from: the embedded default under its name, else the named file.
// Prints what it loaded; false with a message when it cannot.
bool start_from_network(const std::string& name, Model& m) {
    std::string bytes;
    // The view is empty when no network is embedded; the default name is then looked up as an
    // ordinary file.
    const std::string_view embedded = Velkor::Eval::NNUE::embedded_network();
    if (name == Velkor::Eval::NNUE::DefaultEvalFile && !embedded.empty())
        bytes.assign(embedded);
    else {
        std::ifstream in(name, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot open %s\n", name.c_str());
            return false;
        }
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    QuantisedNet q;
    // Both sources end up in bytes, so the embedded network and a file go through the same reader
    // and the same format check.
    std::istringstream in(bytes);
    if (!read_network(in, q)) {
        std::fprintf(stderr, "%s is not a network of this engine's format\n", name.c_str());
        return false;
    }
    // The model is first touched here, after the whole network has been read, so a refused file
    // leaves it as it was.
    const std::size_t beyond = dequantise(q, m);
    std::printf("starting from %s: %s\n", name.c_str(), q.description.c_str());
    if (beyond)
        std::printf("note: %zu of its values lie beyond the trainer's bounds; the first update clips them\n",
                    beyond);
    return true;
}

// This text is stored in the exported network as its description. The precision of 5 counts
// significant digits and applies to the floating-point values: a loss of 0.0123456 appears as
// 0.012346, while record counts are written in full.
std::string describe(const DataSet& data, std::uint64_t trainCount, const RunState& st, const Options& o) {
    std::ostringstream d;
    d.precision(5);
    d << "Quorvex network trained by quorvex_trainer: " << data.size() << " records in "
      << data.files().size() << " files (" << trainCount << " for training), " << st.positionsSeen
      << " positions seen in " << st.epochsDone << " epochs, batch " << o.batch << ", lambda " << o.lambda
      << ", K " << o.k << ", validation loss " << st.lastValLoss;
    if (!o.init.empty()) d << ", started from " << o.init;
    return d.str();
}

int run_export(const Options& o) {
    if (o.checkpoint.empty() || o.output.empty())
        throw std::runtime_error("export needs --checkpoint and --output");
    ThreadPool pool(o.threads > 0 ? o.threads : int(std::thread::hardware_concurrency()));
    // The trainer only receives the checkpoint's model here and no batch is trained, so a batch
    // size of 1 will do.
    Trainer tr(pool, 1, {o.lambda, o.k});
    RunState st;
    std::string error;
    if (!load_checkpoint(o.checkpoint, tr, st, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    DataSet data;
    std::vector<std::uint32_t> train, held;
    if (!o.data.empty()) {
        // The snapshot from the checkpoint caps each file at the records the run had, so data
        // appended since then stays out of the comparison.
        if (!data.open(o.data, &st.snapshot, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        // The held-out records are those of the training run only if --val-fraction is the same as
        // it was then.
        data.split(o.valFraction, train, held);
    }
    // A null data pointer makes export_network stop after writing the file, without a comparison.
    return export_network(tr.model, o.output, describe(data, train.size(), st, o),
                          o.data.empty() ? nullptr : &data, spread(held, o.compare),
                          LossSettings{o.lambda, o.k}, o.engineCheck)
               ? 0
               : 1;
}

// Sets up model and data, trains until the position budget is used up or a signal arrives, and
// returns the exit code. The order of the set-up matters: the checkpoint is loaded before the data
// is opened, because its snapshot limits the files. The place in the training stream, the learning
// rate and the grid switch are computed from restored counters, so a resumed run with the same
// options carries on where it stopped.
int run_train(const Options& o) {
    namespace fs = std::filesystem;
    if (o.data.empty()) throw std::runtime_error("no data files given (--data)");
    fs::create_directories(o.out);
    // Read by --resume and overwritten by each save, so a run is continued by giving the same
    // --out.
    const std::string ckpt = (fs::path(o.out) / "checkpoint.bin").string();
    const int threads = o.threads > 0 ? o.threads : int(std::thread::hardware_concurrency());
    ThreadPool pool(threads);
    Trainer tr(pool, o.batch, {o.lambda, o.k});
    RunState st;
    std::string error;

    if (o.resume) {
        if (!load_checkpoint(ckpt, tr, st, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        std::printf("resuming at step %llu, %llu positions seen, %u epochs done\n",
                    (unsigned long long)tr.step, (unsigned long long)st.positionsSeen, st.epochsDone);
    } else if (!o.init.empty()) {
        if (!start_from_network(o.init, tr.model)) return 1;
    } else
        tr.model.init(o.seed);

    DataSet data;
    if (!data.open(o.data, o.resume ? &st.snapshot : nullptr, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // Rebuilt from the files actually opened, so the next checkpoint records the counts this run
    // trains on. The key is the file name without its folder, which lets the data move to another
    // directory.
    st.snapshot.clear();
    for (const DataSet::File& f : data.files()) st.snapshot[f.name] = f.records;

    std::vector<std::uint32_t> train, held;
    data.split(o.valFraction, train, held);
    if (train.empty()) {
        std::fprintf(stderr, "no training records\n");
        return 1;
    }
    // Both sets are chosen once and stay fixed, so the validation losses of different epochs can
    // be compared.
    const std::vector<std::uint32_t> valSet = spread(held, o.valMax), compareSet = spread(held, o.compare);
    const std::uint64_t epochSize = o.epochSize ? o.epochSize : train.size();
    // --positions takes precedence over --epochs. With 1000000 positions per epoch, 2.5 epochs
    // give a budget of 2500000. The budget covers the whole run including what a resumed run has
    // already seen, so raising --epochs on resume extends the training.
    const std::uint64_t budget = o.positions ? o.positions : std::uint64_t(o.epochs * double(epochSize));
    std::printf(
        "%llu records in %zu files: %zu training, %zu held out (%zu evaluated per epoch); %d threads, "
        "batch %d, %llu positions to train, epochs of %llu\n",
        (unsigned long long)data.size(), data.files().size(), train.size(), held.size(), valSet.size(),
        threads, o.batch, (unsigned long long)budget, (unsigned long long)epochSize);
    std::fflush(stdout);

    // Where a warm start stands on this data before it learns anything.
    if (!o.init.empty()) {
        const EvalStats v = tr.evaluate(data, valSet);
        std::printf("epoch 0  validation loss %.6f  validation MAE %.1f cp\n", v.loss, v.absErrorCp);
    }

    // Installed only now: a signal during the set-up still ends the process at once, when there is
    // no new training to save.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    // The training stream: pass c over the training records is their shuffle by (seed, c).
    std::vector<std::uint32_t> perm;
    // A pass number that does not occur in practice, so the first call to at() shuffles.
    std::uint64_t permCycle = ~std::uint64_t(0);
    // Maps a position in the endless stream to a record: with 1000 training records, position 2500
    // is entry 500 of pass 2. The result depends only on the seed, the training list and the
    // position, so a resumed run needs no saved shuffle. A batch may cross from one pass to the
    // next, in which case the reshuffle happens in the middle of filling idx.
    auto at = [&](std::uint64_t pos) {
        const std::uint64_t c = pos / train.size();
        if (c != permCycle) {
            // Each shuffle starts from the original order. Shuffling the previous permutation
            // further would make the order depend on the passes this process has run, and a
            // resumed run would see other data.
            perm = train;
            std::mt19937_64 rng(o.seed * 0x9E3779B97F4A7C15ULL + c + 1);
            std::shuffle(perm.begin(), perm.end(), rng);
            permCycle = c;
        }
        return perm[pos % train.size()];
    };

    const double lrMin = o.lrMin >= 0 ? o.lrMin : o.lr / 20;
    // The cosine falls from lr to lrMin over the budget: with 0.001 and 0.00005 it stands at
    // 0.000525 halfway. The step schedule multiplies once per completed step: with factor 0.3 and
    // one epoch per step, epoch 2.4 gives lr * 0.09. The constant schedule keeps lr.
    auto learning_rate = [&](std::uint64_t seen) {
        double lr = o.lr;
        const double epoch = double(seen) / double(epochSize);
        if (o.schedule == "cosine")
            lr = lrMin +
                 (o.lr - lrMin) * 0.5 * (1 + std::cos(M_PI * std::min(1.0, double(seen) / double(budget))));
        else if (o.schedule == "step")
            lr = o.lr * std::pow(o.lrGamma, std::floor(epoch / o.lrStepEpochs));
        // Warm-up scales whatever the schedule gave. With 100 steps the first runs at 1/100 of the
        // rate and step 99 at the full rate; adding 1 keeps the first update from having a rate of
        // zero.
        if (o.warmup > 0 && tr.step < std::uint64_t(o.warmup)) lr *= double(tr.step + 1) / o.warmup;
        return float(lr);
    };

    using Clock = std::chrono::steady_clock;
    const auto runStart = Clock::now();
    auto lastPrint = runStart;
    // Starts at the restored count, so the first speed printed after a resume covers only
    // positions trained by this process.
    std::uint64_t printedAt = st.positionsSeen;
    // Two separate averages are kept: this pair is reset at every progress line, the epoch pair
    // below at every epoch end.
    double lossAcc = 0;
    std::uint64_t lossBatches = 0;
    double epochLoss = 0;
    std::uint64_t epochBatches = 0;
    std::vector<std::uint32_t> idx(o.batch);

    while (st.positionsSeen < budget && !stopRequested.load()) {
        // The last batch is cut to fit the budget exactly: with a budget of 20000 and batches of
        // 16384 the second one has 3616 positions.
        const int n = int(std::min<std::uint64_t>(o.batch, budget - st.positionsSeen));
        for (int i = 0; i < n; ++i) idx[i] = at(st.positionsSeen + i);
        const float lr = learning_rate(st.positionsSeen);
        // Decided afresh before every batch from the positions seen, so a resumed run needs no
        // saved switch. With a budget of 1000000 and 0.75 the grid starts at position 750000; with
        // 1 it stays off, because the loop ends once the budget is reached.
        tr.onGrid = double(st.positionsSeen) >= o.gridFrom * double(budget);
        const double loss = tr.train_batch(data, idx.data(), n, lr);
        st.positionsSeen += n;
        lossAcc += loss, ++lossBatches, epochLoss += loss, ++epochBatches;

        const auto now = Clock::now();
        const double since = std::chrono::duration<double>(now - lastPrint).count();
        if (since >= o.progressSeconds) {
            const PhaseTimes& t = tr.times;
            // The percentages are shares of these three timed phases, not of the wall-clock time.
            const double all = t.samples + t.sort + t.rows;
            std::printf(
                "step %llu  epoch %.3f  %.0f pos/s  loss %.6f  lr %.2e  [time: samples %.0f%%, grouping and "
                "dense %.0f%%, rows %.0f%%]\n",
                (unsigned long long)tr.step, double(st.positionsSeen) / double(epochSize),
                double(st.positionsSeen - printedAt) / since, lossAcc / double(lossBatches), lr,
                100 * t.samples / all, 100 * t.sort / all, 100 * t.rows / all);
            std::fflush(stdout);
            lastPrint = now, printedAt = st.positionsSeen, lossAcc = 0, lossBatches = 0;
        }

        // An epoch ends at the first batch boundary at or past its size: with epochs of 1000 and
        // batches of 300 that is position 1200. Using up the budget also ends one, so a fractional
        // last epoch is validated and saved too.
        const bool epochEnd = st.positionsSeen / epochSize > st.epochsDone || st.positionsSeen >= budget;
        if (epochEnd) {
            // The maximum covers both cases. A budget ending at 2500 with epochs of 1000 gives a
            // quotient of 2 when 2 are already done, and the part epoch counts as the third. One
            // batch of 5000 would pass five epochs at once, and the count goes straight to 5.
            st.epochsDone =
                std::uint32_t(std::max<std::uint64_t>(st.positionsSeen / epochSize, st.epochsDone + 1));
            const EvalStats v = tr.evaluate(data, valSet);
            // Set before the save below, so that the checkpoint carries it; describe later writes
            // it into the network.
            st.lastValLoss = v.loss;
            std::printf(
                "epoch %u  train loss %.6f  validation loss %.6f  validation MAE %.1f cp  (%llu positions, "
                "%.0f s)\n",
                st.epochsDone, epochBatches ? epochLoss / double(epochBatches) : 0.0, v.loss, v.absErrorCp,
                (unsigned long long)st.positionsSeen,
                std::chrono::duration<double>(Clock::now() - runStart).count());
            epochLoss = 0, epochBatches = 0;
            // A failed save is reported but does not end the run, since the model is still in
            // memory and the next epoch end saves again.
            if (!save_checkpoint(ckpt, tr, st, error)) std::fprintf(stderr, "%s\n", error.c_str());
            std::fflush(stdout);
        }
    }
    // A stop requested during the very last batch also lands here, so final.nnue is not written.
    // Resuming then skips the training loop and goes straight to the export.
    if (stopRequested.load()) {
        std::printf("stopped at %llu positions; resume with --resume\n",
                    (unsigned long long)st.positionsSeen);
        // Saves the batches since the last epoch end. Unlike in the loop, a failure gives exit
        // code 1, because the process is about to end and that progress would be lost.
        if (!save_checkpoint(ckpt, tr, st, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    const std::string net = (fs::path(o.out) / "final.nnue").string();
    // The exit code is also 1 when the network was written but the engine's own evaluation of it
    // differs.
    return export_network(tr.model, net, describe(data, train.size(), st, o), &data, compareSet,
                          tr.lossSettings, o.engineCheck)
               ? 0
               : 1;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        // Needed before either mode, because the engine check after an export builds positions and
        // evaluates them with the engine's code.
        Velkor::Startup::init_tables();
        if (!parse(argc, argv, o)) {
            usage();
            return 0;
        }
        return o.mode == "export" ? run_export(o) : run_train(o);
    } catch (const std::exception& e) {
        // Bad options, numbers that stod cannot read and folders that cannot be created all arrive
        // here as exceptions and end with exit code 1.
        std::fprintf(stderr, "quorvex_trainer: %s\n", e.what());
        return 1;
    }
}
