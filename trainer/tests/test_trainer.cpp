/*
 * Checks the trainer from record to checkpoint on synthetic data. Random records are decoded into
 * samples, which feed the gradient and quantisation tests; the data set, learning and resume tests
 * write records to a temporary directory and read them back. Fixed seeds make the random records
 * the same on each run. The gradient and quantisation tests share one lazily built model, so
 * whatever changes a weight there has to put it back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

#include "dataset.h"
#include "network.h"
#include "nnue_net/half_ka_v2_hm.h"
#include "sample.h"
#include "trainer.h"
#include "types.h"

using namespace Velkor;
using namespace Velkor::Trainer;

namespace {

// A record with both kings and `extra` other pieces on distinct random squares.
Training::Record random_record(std::mt19937_64& rng, int extra) {
    // Kings are left out of the table, so a record has exactly the two placed by name and passes
    // the king count in decode.
    constexpr int Codes[10] = {W_PAWN, W_KNIGHT, W_BISHOP, W_ROOK, W_QUEEN,
                               B_PAWN, B_KNIGHT, B_BISHOP, B_ROOK, B_QUEEN};
    int board[64] = {};
    auto place = [&](int pc) {
        int sq;
        // Draws again until the square is empty, which ends only while one is free: extra may be
        // at most 62 here, and at most 30 if decode is to accept the record.
        do sq = int(rng() % 64);
        while (board[sq]);
        board[sq] = pc;
    };
    place(W_KING);
    place(B_KING);
    for (int i = 0; i < extra; ++i) place(Codes[rng() % 10]);
    Training::Record r{};
    int n = 0;
    // Codes are packed in ascending square order, with n counting the occupied squares so far. The
    // nth code therefore belongs to the nth set bit of occupied.
    for (int sq = 0; sq < 64; ++sq)
        if (board[sq]) r.occupied |= 1ULL << sq, Training::set_piece_at_index(r, n++, board[sq]);
    r.stm = std::uint8_t(rng() % 2);
    r.score = std::int16_t(int(rng() % 1201) - 600);
    r.result = std::int8_t(int(rng() % 3) - 1);
    r.rule50 = std::uint8_t(rng() % 60);
    return r;
}

// Zero to 30 extra pieces and the two kings cover every count from 2 to 32, the most that decode
// accepts.
Sample random_sample(std::mt19937_64& rng) {
    Sample s;
    Training::Record r;
    do r = random_record(rng, int(rng() % 31));
    while (!decode(r, s));
    return s;
}

// A model whose transformer output covers the clipped and the linear range.
Model& shared_model() {
    // Built on first use and then kept for the whole process, since the initialisation is costly
    // to repeat. The reference is mutable because the finite differences nudge single weights.
    static Model m = [] {
        Model x;
        x.init(7);
        return x;
    }();
    return m;
}

// The process id keeps test programs running side by side apart. Two instances in one process
// would share the path, and the first to be destroyed would delete the other's files, so a test
// holds just one.
struct TempDir {
    std::filesystem::path path;
    TempDir() : path(std::filesystem::temp_directory_path() / ("qvx-trainer-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

void write_records(const std::filesystem::path& p, const std::vector<Training::Record>& v,
                   bool append = false) {
    // Records go out as their raw bytes, the form the data set reads. Without append, an existing
    // file is emptied first.
    std::ofstream o(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    o.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(Training::Record)));
}

} // namespace

TEST(TrainerSample, DecodesStartPositionForTheSideToMove) {
    // The start position with Black to move: perspective 0 is Black's.
    const int back[8] = {W_ROOK, W_KNIGHT, W_BISHOP, W_QUEEN, W_KING, W_BISHOP, W_KNIGHT, W_ROOK};
    Training::Record r{};
    int n = 0;
    for (int sq = 0; sq < 64; ++sq) {
        const int rank = sq / 8;
        // Adding 8 to a white code gives the black piece of the same type, so one back rank serves
        // both sides.
        int pc = rank == 0   ? back[sq % 8]
                 : rank == 1 ? W_PAWN
                 : rank == 6 ? B_PAWN
                 : rank == 7 ? back[sq % 8] + 8
                             : 0;
        if (pc) r.occupied |= 1ULL << sq, Training::set_piece_at_index(r, n++, pc);
    }
    r.stm = 1;
    r.rule50 = 0;
    Sample s;
    ASSERT_TRUE(decode(r, s));
    EXPECT_EQ(s.count, 32);
    EXPECT_EQ(s.bucket, 7);
    EXPECT_TRUE(s.balanced);
    EXPECT_EQ(s.pawns, 16);
    // Each side has 8302 of non-pawn material, so the sum is 16604 and the difference 0, which is
    // why the sample counts as balanced.
    EXPECT_EQ(s.npm, 16604);
    EXPECT_NEAR(s.factor, 1817.0 / 1024 * 32 / 62, 1e-6);
    // a1 holds a white rook: for Black (oriented by 56) it is their rook on a8, king bucket of e8 -> e1.
    EXPECT_EQ(s.features[0][0], Eval::NNUE::Features::make_index(BLACK, SQ_A1, W_ROOK, SQ_E8));
    EXPECT_EQ(s.features[1][0], Eval::NNUE::Features::make_index(WHITE, SQ_A1, W_ROOK, SQ_E1));
    // Spelt out as a number, so that an error inside make_index cannot hide on both sides of the
    // comparison: square 0 flipped by 56 is 56, the piece adds 448 and the king bucket 704 * 31,
    // in all 22328.
    EXPECT_EQ(s.features[0][0], 448u + 56 + 704 * 31);
}

TEST(TrainerSample, RejectsRecordsThatAreNoPosition) {
    std::mt19937_64 rng(1);
    const Training::Record good = random_record(rng, 10);
    Sample s;
    // The unchanged record has to decode, or the rejections below would prove nothing: each of the
    // first four cases differs from it in one respect.
    ASSERT_TRUE(decode(good, s));

    struct Case {
        const char* what;
        Training::Record r;
    };
    std::vector<Case> cases;
    Training::Record r = good;
    Training::set_piece_at_index(r, 0, 7); // no such piece
    cases.push_back({"piece code 7", r});
    r = good;
    // Recolours the black king, which leaves two white kings and no black one while every code
    // stays valid.
    for (int i = 0; i < Training::piece_count(r); ++i)
        if (Training::piece_at_index(r, i) == B_KING) Training::set_piece_at_index(r, i, W_KING);
    cases.push_back({"two white kings", r});
    r = good;
    r.stm = 2;
    cases.push_back({"side to move 2", r});
    r = good;
    r.result = 2;
    cases.push_back({"result 2", r});
    // Starts from a full 32 pieces and then claims all 64 squares. The count test returns before
    // any code is read, so it does not matter that the codes do not match the squares.
    r = random_record(rng, 30);
    r.occupied = ~0ULL; // 64 pieces claimed
    cases.push_back({"more than 32 pieces", r});
    for (const Case& c : cases) EXPECT_FALSE(decode(c.r, s)) << c.what;
}

TEST(TrainerNetwork, BackwardMatchesFiniteDifferences) {
    Model& m = shared_model();
    std::mt19937_64 rng(3);
    FloatArray grad(DenseSize), dAcc(2 * FtOut);
    for (int trial = 0; trial < 6; ++trial) {
        const Sample s = random_sample(rng);
        Activations a;
        forward(m, s, a);
        // backward adds into the dense gradients, so what the previous trial left there has to be
        // cleared; dAcc and dPsqt are overwritten and need no reset.
        grad.fill(0);
        float dPsqt;
        // A dValue of 1 makes the results the derivatives of the network value itself, which is
        // what the differences of predict measure.
        backward(m, s, a, 1.0f, dAcc.data(), grad.data(), dPsqt);

        // Central differences of the value, with a step small enough to stay off the clipping kinks.
        auto numeric = [&](float& p, float h) {
            // The saved value is written back instead of undoing the step by arithmetic, whose
            // rounding could leave the shared model slightly changed.
            const float keep = p;
            p = keep + h;
            const double up = predict(m, s);
            p = keep - h;
            const double down = predict(m, s);
            p = keep;
            return (up - down) / (2 * h);
        };
        auto check = [&](float& p, double analytic, const char* what) {
            const double num = numeric(p, 1e-2f);
            // Allows 2% of the slope plus 0.05, because float rounding in predict is divided by
            // the small step and would swamp a slope near zero.
            EXPECT_NEAR(analytic, num, 0.02 * std::abs(num) + 0.05) << what << " trial " << trial;
        };
        float* st = m.stack(s.bucket);
        // A sample runs through the one stack its bucket selects, so weight and gradient are taken
        // at the same offsets of that stack.
        const float* g = grad.data() + DenseStacks + s.bucket * StackLayout::Size;
        check(st[StackLayout::OutB], g[StackLayout::OutB], "output bias");
        for (int j : {0, 7, 31}) check(st[StackLayout::OutW + j], g[StackLayout::OutW + j], "output weight");
        for (int i : {0, 5, 31}) check(st[StackLayout::L2B + i], g[StackLayout::L2B + i], "layer 2 bias");
        check(st[StackLayout::L2W + 9], g[StackLayout::L2W + 9], "layer 2 weight");
        for (int i : {0, 3, 7}) check(st[StackLayout::L1B + i], g[StackLayout::L1B + i], "layer 1 bias");
        for (int j : {0, 1000, 1500})
            check(st[StackLayout::L1W + j], g[StackLayout::L1W + j], "layer 1 weight");
        for (int j : {0, 100, 700})
            check(m.dense[DenseFtBias + j], grad[DenseFtBias + j], "transformer bias");
        // A transformer weight of an active feature, for each perspective.
        for (int k = 0; k < 2; ++k) {
            // The weight of an active feature enters its accumulator sum with factor one, so its
            // derivative is simply that of the accumulator entry, found in the half of dAcc that
            // belongs to perspective k.
            const std::size_t f = s.features[k][s.count / 2];
            for (int j : {3, 512})
                check(m.ftW[f * FtOut + j], dAcc[k * FtOut + j],
                      k ? "their transformer weight" : "our transformer weight");
            // The other side's PSQT sum is subtracted in the value, hence the negated gradient for
            // k = 1.
            check(m.psqtW[f * PsqtBuckets + s.bucket], k ? -dPsqt : dPsqt, "PSQT weight");
        }
        // A shared row collects every active feature of its piece and square, in both perspectives.
        const int shared = shared_row(s.features[0][0]);
        // The derivative of a weight used several times is the sum over its uses. If the row is
        // hit once in each perspective, the PSQT parts are dPsqt and -dPsqt and cancel to 0, while
        // the transformer parts add up.
        double sharedGrad = 0, sharedPsqt = 0;
        for (int k = 0; k < 2; ++k)
            for (int i = 0; i < s.count; ++i)
                if (shared_row(s.features[k][i]) == shared)
                    sharedGrad += dAcc[k * FtOut + 40], sharedPsqt += k ? -dPsqt : dPsqt;
        check(m.ftW[std::size_t(shared) * FtOut + 40], sharedGrad, "shared transformer weight");
        check(m.psqtW[std::size_t(shared) * PsqtBuckets + s.bucket], sharedPsqt, "shared PSQT weight");
    }
}

TEST(TrainerNetwork, LossDerivativeMatchesFiniteDifferences) {
    for (float p : {-900.0f, -50.0f, 0.0f, 300.0f, 2000.0f})
        for (float t : {0.0f, 0.3f, 1.0f}) {
            // The losses are floats, so their rounding of about 1e-7 is divided by 2h = 1 here. A
            // step of 0.005 would magnify it a hundredfold, against slopes that are themselves
            // small.
            const double h = 0.5;
            const double num =
                (sigmoid_loss(p + h, t, 832).loss - sigmoid_loss(p - h, t, 832).loss) / (2 * h);
            EXPECT_NEAR(sigmoid_loss(p, t, 832).dPrediction, num, 1e-6 + 1e-3 * std::abs(num))
                << p << " " << t;
        }
}

TEST(TrainerNetwork, QuantisedFileRoundTripsAndStaysCloseToTheFloats) {
    Model& m = shared_model();
    QuantisedNet q;
    q.description = "test net";
    quantise(m, q);
    std::stringstream file;
    ASSERT_TRUE(write_network(file, q));
    const std::string bytes = file.str();
    ASSERT_EQ(bytes.size(), FileBytesWithoutDescription + q.description.size());
    auto word = [&](std::size_t at) {
        std::uint32_t v = 0;
        // Assembles four bytes with the lowest first, whatever the byte order of the host: bytes
        // 1, 2, 0, 0 give 513.
        for (int b = 3; b >= 0; --b) v = v << 8 | std::uint8_t(bytes[at + b]);
        return v;
    };
    EXPECT_EQ(word(0), Version);
    EXPECT_EQ(word(4), NetworkHash);
    EXPECT_EQ(word(8), q.description.size());
    // Version, hash and description length take 12 bytes and the text 8, so this hash stands at
    // byte 20; the first stack follows after its 4 bytes and the transformer's.
    EXPECT_EQ(word(12 + q.description.size()), TransformerHash);
    EXPECT_EQ(word(12 + q.description.size() + 4 + TransformerBytes), StackHash);

    QuantisedNet back;
    std::istringstream in(bytes);
    ASSERT_TRUE(read_network(in, back));
    EXPECT_EQ(back.description, "test net");
    // One byte too few and one too many must both fail. These reads come after the description
    // check because a failed read leaves the network unspecified.
    std::istringstream shortFile(bytes.substr(0, bytes.size() - 1)), longFile(bytes + '\0');
    EXPECT_FALSE(read_network(shortFile, back));
    EXPECT_FALSE(read_network(longFile, back));

    std::mt19937_64 rng(5);
    double sumAbs = 0, worst = 0, gridAbs = 0, gridWorst = 0;
    const int n = 400;
    for (int i = 0; i < n; ++i) {
        const Sample s = random_sample(rng);
        const int engine = evaluate_quantised(q, s);
        const double d = engine - double(predict(m, s));
        // The mean exposes a general drift between the passes, the maximum a single position that
        // goes wrong while the others agree.
        sumAbs += std::abs(d), worst = std::max(worst, std::abs(d));
        // The pass on the integer grid differs only by the engine's final truncations.
        const double g = engine - double(predict(m, s, true));
        gridAbs += std::abs(g), gridWorst = std::max(gridWorst, std::abs(g));
    }
    // A few internal units of rounding; a wrong scale or layout would be off by hundreds.
    EXPECT_LT(sumAbs / n, 12.0);
    EXPECT_LT(worst, 60.0);
    EXPECT_LT(gridAbs / n, 1.5);
    EXPECT_LT(gridWorst, 2.0);
}

TEST(TrainerNetwork, IntegerPassFollowsTheEngineRoundings) {
    // One active feature per perspective on an otherwise zero network, chosen so that each
    // rounding rule changes the result: the int16 wrap of the accumulator, the flooring shift,
    // the truncating divisions of negative values.
    QuantisedNet q;
    std::fill_n(q.ftB.get(), FtOut, std::int16_t(0));
    std::fill_n(q.ftW.get(), std::size_t(InputDimensions) * FtOut, std::int16_t(0));
    std::fill_n(q.psqtW.get(), std::size_t(InputDimensions) * PsqtBuckets, 0);
    Sample s{};
    s.count = 1;
    s.bucket = 0;
    s.balanced = false;
    s.features[0][0] = 10;
    s.features[1][0] = 20;
    // The bias serves both perspectives, so the other side's output 0 clips to 127. No weight set
    // below reads that input, 1024, and the wrap shows only through the side to move.
    q.ftB[0] = 32767;
    q.ftW[10 * FtOut + 0] = 1; // wraps to -32768, clipped to 0 (no wrap would give 127)
    q.ftW[10 * FtOut + 1] = 100;
    // Feature 20 is active for the other perspective, whose outputs fill the second half of the
    // layer's input. This value of 50 is therefore read at 1024 + 2.
    q.ftW[20 * FtOut + 2] = 50;
    q.psqtW[10 * PsqtBuckets + 0] = 3;
    q.psqtW[20 * PsqtBuckets + 0] = 20; // (3 - 20) / 2 = -8
    QuantisedNet::Stack& st = q.stacks[0];
    st.l1W[0][0] = 127;
    st.l1W[0][1] = 1;
    st.l1W[0][1024 + 2] = 2; // y = 0 + 100 + 100 = 200 -> 3 (16329 -> 127 without the wrap)
    st.l1W[1][1] = 64;
    st.l1B[1] = -65; // (6400 - 65) >> 6 = 98, the floor of 98.98
    st.l2W[0][0] = 1;
    st.l2W[0][1] = 1;  // (3 + 98) >> 6 = 1
    st.l2W[1][1] = -1; // -98 >> 6 = -2, clipped to 0
    // Only the first output of layer 2 survives, with value 1, so the sum is -23. Flooring either
    // the halved PSQT (-9) or the last division would give -2 instead of -1.
    st.outW[0] = -23;  // z = -23
    // psqt + z = -8 - 23 = -31 -> -31 / 16 = -1 (toward zero)
    EXPECT_EQ(evaluate_quantised(q, s, false), -1);
    // The exact quotient is -31.8. A floor would make it -32 and the final value -2, so the
    // blend's own division is tested too.
    s.balanced = true; // (121 * -8 + 135 * -23) / 128 = -4073 / 128 = -31 -> -1
    EXPECT_EQ(evaluate_quantised(q, s, true), -1);
    st.outB = -1000; // z = -1023: (121 * -8 + 135 * -1023) / 128 = -1086 (toward zero), / 16 = -67
    EXPECT_EQ(evaluate_quantised(q, s, true), -67);
    // The sample is still balanced, but without adjusted the blend is skipped: -1031 / 16 is -64,
    // not the -67 above.
    EXPECT_EQ(evaluate_quantised(q, s, false), (-8 - 1023) / 16);
}

TEST(TrainerDataSet, SplitKeepsItsBlocksWhenAFileGrows) {
    TempDir dir;
    std::mt19937_64 rng(9);
    std::vector<Training::Record> first, more;
    for (int i = 0; i < 5000; ++i) first.push_back(random_record(rng, 8));
    for (int i = 0; i < 30000; ++i) more.push_back(random_record(rng, 8));
    const auto file = dir.path / "part.bin";
    write_records(file, first);
    // A partly written record at the end is not read.
    { std::ofstream(file, std::ios::binary | std::ios::app).write("abc", 3); }

    std::vector<std::uint32_t> train1, held1, train2, held2;
    DataSet a;
    std::string error;
    ASSERT_TRUE(a.open({(dir.path / "*.bin").string()}, nullptr, error)) << error;
    EXPECT_EQ(a.size(), 5000u);
    // The last whole record must be intact, which shows that the three stray bytes after it
    // neither count as a record nor shift the others.
    EXPECT_EQ(std::memcmp(&a[4999], &first[4999], sizeof(Training::Record)), 0);
    a.split(0.3, train1, held1);
    EXPECT_EQ(train1.size() + held1.size(), 5000u);

    // Complete the torn record, then append: old blocks keep their side.
    std::filesystem::resize_file(file, 5000 * sizeof(Training::Record));
    write_records(file, more, true);
    DataSet b;
    ASSERT_TRUE(b.open({file.string()}, nullptr, error)) << error;
    EXPECT_EQ(b.size(), 35000u);
    b.split(0.3, train2, held2);
    // The binary search needs both index lists in ascending order, so the test relies on split
    // producing them that way. With a single file, an index names the same record before and after
    // the growth.
    for (std::uint32_t i : held1) EXPECT_TRUE(std::binary_search(held2.begin(), held2.end(), i)) << i;
    for (std::uint32_t i : train1) EXPECT_TRUE(std::binary_search(train2.begin(), train2.end(), i)) << i;
    // Whole blocks change sides, so the share is only roughly the 0.3 asked for: anything between
    // 3500 and 17500 records passes, around an expected 10500.
    EXPECT_GT(held2.size(), 35000 * 0.1);
    EXPECT_LT(held2.size(), 35000 * 0.5);

    // A resumed run caps every file at its earlier size.
    const std::map<std::string, std::uint64_t> caps{{"part.bin", 5000}};
    DataSet c;
    // The file now holds 35000 records, yet the cap, looked up by file name without its directory,
    // admits the first 5000.
    ASSERT_TRUE(c.open({file.string()}, &caps, error));
    EXPECT_EQ(c.size(), 5000u);
    DataSet d;
    // A pattern that matches no file is an error, not an empty data set.
    EXPECT_FALSE(d.open({(dir.path / "missing*.bin").string()}, nullptr, error));
}

// Records whose scores are material from the side to move's view, in a file of their own.
struct MaterialData {
    // Declared before the data so that it is destroyed after it: the data set is gone by the time
    // its file is deleted.
    TempDir dir;
    DataSet data;
    std::vector<std::uint32_t> train, held;

    explicit MaterialData(int count) {
        std::mt19937_64 rng(11);
        std::vector<Training::Record> recs;
        for (int i = 0; i < count; ++i) {
            Training::Record r = random_record(rng, int(rng() % 20));
            int material = 0;
            Training::for_each_piece(r, [&](int, int pc) {
                // A pawn counts 300, any other piece 900 and a king nothing. With at most 19 extra
                // pieces the total stays within 17100, which fits the int16 score.
                const int v = (pc & 7) == KING ? 0 : 300 * ((pc & 7) == PAWN ? 1 : 3);
                material += ((pc >> 3) == r.stm) ? v : -v;
            });
            r.score = std::int16_t(material);
            // The bound is strict, so a lone extra pawn (300) is a draw and a lone extra knight
            // (900) a win for the side to move.
            r.result = std::int8_t(material > 300 ? 1 : material < -300 ? -1 : 0);
            recs.push_back(r);
        }
        write_records(dir.path / "m.bin", recs);
        std::string error;
        EXPECT_TRUE(data.open({(dir.path / "m.bin").string()}, nullptr, error)) << error;
        data.split(0.2, train, held);
    }
};

// Material data and a trainer on four threads with a fresh network, in batches of 256.
struct MaterialRun : MaterialData {
    // The pool comes before the trainer that is built on it, and the base class writes and splits
    // the data before either exists.
    ThreadPool pool{4};
    Velkor::Trainer::Trainer tr{pool, 256, {1.0f, 832.0f}};
    MaterialRun() : MaterialData(12000) { tr.model.init(1); }
};

TEST(TrainerRun, LearnsMaterial) {
    // A network that learns anything lowers the held-out loss well below its start.
    MaterialRun m;
    // The training loop takes a remainder by size - 256, which needs more than 256 records to be a
    // valid, non-zero divisor.
    ASSERT_GE(m.train.size(), 1024u);
    Velkor::Trainer::Trainer& tr = m.tr;
    const double before = tr.evaluate(m.data, m.held).loss;
    // The start of a batch is always below size - 256, so its 256 indices stay inside the list.
    // With 1024 records the starts are 0, 256, 512 and then 0 again.
    for (int step = 0; step < 100; ++step)
        tr.train_batch(m.data, m.train.data() + (step * 256) % (m.train.size() - 256), 256, 1e-2f);
    const EvalStats after = tr.evaluate(m.data, m.held);
    // Measured on records no step has trained on, so memorising the batches would not be enough to
    // pass.
    EXPECT_LT(after.loss, 0.8 * before) << before << " -> " << after.loss;
}

TEST(TrainerThreads, ResumeFromACheckpointRepeatsTheRunExactly) {
    // Steps on four threads are the same from run to run, and a checkpoint restores the whole
    // state: the next step from the restored trainer gives the same weights to the bit.
    MaterialRun m;
    ASSERT_GE(m.train.size(), 1024u);
    Velkor::Trainer::Trainer& tr = m.tr;
    // Three steps use the first 768 indices, within the 1024 asserted above. They give the
    // checkpoint a state that a newly built trainer does not have.
    for (int step = 0; step < 3; ++step) tr.train_batch(m.data, m.train.data() + step * 256, 256, 1e-2f);

    RunState st;
    st.positionsSeen = 3 * 256;
    st.snapshot["m.bin"] = 12000;
    std::string error;
    const std::string ckpt = (m.dir.path / "c.bin").string();
    ASSERT_TRUE(save_checkpoint(ckpt, tr, st, error)) << error;
    // Its model is not initialised here, so the weights compared below can match only if the
    // checkpoint supplied them.
    Velkor::Trainer::Trainer again(m.pool, 256, {1.0f, 832.0f});
    RunState st2;
    ASSERT_TRUE(load_checkpoint(ckpt, again, st2, error)) << error;
    EXPECT_EQ(st2.positionsSeen, st.positionsSeen);
    EXPECT_EQ(st2.snapshot, st.snapshot);
    EXPECT_EQ(again.step, 3u);
    // Both trainers take one more step on the same batch and rate. Comparing right after loading
    // would check the weights alone; this step also brings out any other state that affects the
    // update.
    tr.train_batch(m.data, m.train.data(), 256, 1e-3f);
    again.train_batch(m.data, m.train.data(), 256, 1e-3f);
    // Compares bytes, not values, so even 0.0 against -0.0 would count as a difference.
    EXPECT_EQ(std::memcmp(tr.model.dense.data(), again.model.dense.data(), DenseSize * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(tr.model.ftW.data(), again.model.ftW.data(), tr.model.ftW.size() * sizeof(float)),
              0);
    EXPECT_EQ(
        std::memcmp(tr.model.psqtW.data(), again.model.psqtW.data(), tr.model.psqtW.size() * sizeof(float)),
        0);
}
