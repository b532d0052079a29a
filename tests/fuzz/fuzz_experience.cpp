// Experience-file loader: any bytes give a store in which every whole record the engine could
// have written is found and nothing else is (a partial record at the end is dropped), each
// position's first entry is one of its entries (in "Standard" mode one that no other entry beats,
// "no score" ranking below every score), and saving and loading again gives the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "learn.h"
#include "misc.h"
#include "startup.h"
#include "ucioption.h"

using namespace Velkor;

namespace {

std::string folder;

// (key, move) -> depth, score, quality
using Snapshot = std::map<std::pair<Key, int>, std::vector<int>>;

bool plausible(const PersistedLearningMove& r) {
    const LearningMove& lm = r.learningMove;
    return lm.depth >= 0 && (lm.score == VALUE_NONE || (lm.score > -VALUE_MATE && lm.score < VALUE_MATE)) &&
           (std::uint32_t(lm.move) >> 16) == 0;
}

int ranked(Value v) { return v == VALUE_NONE ? -VALUE_NONE - 1 : v; }

Snapshot snapshot(const std::vector<PersistedLearningMove>& records) {
    Snapshot s;
    for (const PersistedLearningMove& r : records)
        if (const LearningMove* lm = LD.probe_move(r.key, r.learningMove.move))
            s[{r.key, int(lm->move)}] = {lm->depth, lm->score, lm->quality};
    return s;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Startup::init_engine();
    // A memory file system keeps the saves' fsync calls cheap where there is one.
    std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/quorvex_fuzz_experience_XXXXXX"
                                                        : "/tmp/quorvex_fuzz_experience_XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    folder = pattern;
    std::atexit([] {
        std::remove((folder + "/experience.bin").c_str());
        rmdir(folder.c_str());
    });
    Utility::myFolder = folder;
    // The loader's messages are expected here.
    std::cerr.setstate(std::ios::failbit);
    std::cout.rdbuf(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const char* mode = data[0] & 1 ? "Self" : "Standard";
    const std::string path = folder + "/experience.bin";
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data + 1, 1, size - 1, f);
        std::fclose(f);
    } else
        std::abort();

    LD.set_learning_mode("Off");
    LD.set_learning_mode(mode);

    const std::size_t n = (size - 1) / LearningData::RECORD_SIZE;
    std::vector<PersistedLearningMove> records(n);
    std::memcpy(records.data(), data + 1, n * LearningData::RECORD_SIZE);

    std::size_t positions = 0;
    std::map<Key, bool> keys;
    for (const PersistedLearningMove& r : records) {
        const LearningMove* lm = LD.probe_move(r.key, r.learningMove.move);
        // A record is present exactly when some record with its key and move could have come
        // from the engine.
        bool any = false;
        for (const PersistedLearningMove& q : records)
            any |= q.key == r.key && q.learningMove.move == r.learningMove.move && plausible(q);
        if ((lm != nullptr) != any) std::abort();
        if (lm && !plausible(PersistedLearningMove{r.key, *lm})) std::abort();
        if (lm && !keys[r.key]) keys[r.key] = true, ++positions;

        const LearningMove* first = nullptr;
        const int count = LD.probe(r.key, first);
        if ((count > 0) != (first != nullptr) || (first && LD.probe_move(r.key, first->move) != first))
            std::abort();
        if (lm && data[0] % 2 == 0 &&
            (lm->depth > first->depth ||
             (lm->depth == first->depth && ranked(lm->score) > ranked(first->score))))
            std::abort();
    }
    if (LD.size() != positions) std::abort();

    // Round trip through the writer; one new entry of a key the file lacks makes a save due.
    const Snapshot before = snapshot(records);
    Key fresh = 0x6A09E667F3BCC909ULL;
    for (const LearningMove* unused = nullptr; LD.probe(fresh, unused);) ++fresh;
    LD.add_new_learning(fresh, LearningMove{1, 0, MOVE_NONE, 100});
    if (!LD.persist()) std::abort();
    LD.set_learning_mode("Off");
    LD.set_learning_mode(mode);
    if (snapshot(records) != before || !LD.probe_move(fresh, MOVE_NONE)) std::abort();

    LD.set_learning_mode("Off");
    std::remove(path.c_str());
    return 0;
}
