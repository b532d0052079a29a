#include "learn.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <new>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "attack_tables.h"
#include "misc.h"

using Velkor::Key;
using Velkor::Move;
using Velkor::sync_cout;
using Velkor::sync_endl;

LearningData LD;

namespace {

LearningMode identify_learning_mode(const std::string& lm) {
    return lm == "Off" ? LEARNING_OFF : lm == "Standard" ? LEARNING_STANDARD : LEARNING_SELF;
}

// Only records the engine itself can have written reach the search; anything else in a file
// (a foreign format, a corrupt block) would feed arbitrary values into it. The engine stores
// search results, which lie strictly inside the mate bounds, and "no score".
bool plausible(const LearningMove& lm) {
    const bool scoreOk =
        lm.score == Velkor::VALUE_NONE || (lm.score > -Velkor::VALUE_MATE && lm.score < Velkor::VALUE_MATE);
    return lm.depth >= 0 && scoreOk && (std::uint32_t(lm.move) >> 16) == 0;
}

// "No score" is worth less than any score when entries are ranked: an entry that only says a
// move was played must not hide what a search found for the position.
int ranked(Velkor::Value v) { return v == Velkor::VALUE_NONE ? INT_MIN : int(v); }

// A message about the main experience file goes to the GUI as well as to standard error: the
// GUI is where a user sees it.
void tell(const std::string& line) {
    std::cerr << line << std::endl;
    sync_cout << line << sync_endl;
}

// Position keys are random, file keys need not be, so keys are mixed before their low bits pick
// a bucket. Low bits matter too: a file lists keys in the bucket order of the table that wrote it,
// and with top bits that order would pile into one run of a smaller table.
constexpr std::uint64_t home(Key key) {
    key ^= key >> 30;
    key *= 0xBF58476D1CE4E5B9ULL;
    key ^= key >> 27;
    key *= 0x94D049BB133111EBULL;
    return key ^ (key >> 31);
}

// The name part that sets this process's files apart in concurrent mode, made once per process
// from the clock with one step of the engine's generator.
const std::string& process_suffix() {
    static const std::string suffix = [] {
        using namespace std::chrono;
        const auto t =
            std::uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
        std::ostringstream os;
        os << std::hex << Velkor::PRNG(t).rand<std::uint64_t>();
        return os.str();
    }();
    return suffix;
}

std::string mapped(const std::string& name) { return Velkor::Utility::map_path(name); }

// The new name of a renamed file is only durable once its directory is on disk too.
void sync_directory_of(const std::string& path) {
    const std::size_t sep = path.rfind('/');
    const std::string dir = sep == std::string::npos ? "." : sep == 0 ? "/" : path.substr(0, sep);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Reads exactly n bytes from the descriptor; false on an error (errno set) or an early end
// (errno 0).
bool read_whole(int fd, void* into, std::size_t n) {
    char* p = static_cast<char*>(into);
    while (n) {
        errno = 0;
        const ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= std::size_t(got);
    }
    return true;
}

bool write_record(std::FILE* f, Key key, const LearningMove& lm) {
    const PersistedLearningMove record{key, lm};
    return std::fwrite(&record, LearningData::RECORD_SIZE, 1, f) == 1;
}

} // namespace

void LearningData::init(const std::string& modeText) { init(identify_learning_mode(modeText)); }

void LearningData::init(LearningMode mode) {
    clear();
    learningMode = mode;
    if (mode == LEARNING_OFF) {
        unsavedChanges = false;
        return;
    }

    load(mapped("experience.bin"), FileRole::MAIN);

    // What an interrupted save left behind is this engine's own data, cut at some byte: its whole
    // records are good. Side files are taken in number order up to the first one that is missing.
    std::vector<std::string> merged;
    if (load(mapped("experience_new.bin"), FileRole::LEFTOVER))
        merged.push_back(mapped("experience_new.bin"));
    for (int n = 0;; ++n) {
        const std::string side = mapped("experience" + std::to_string(n) + ".bin");
        if (!load(side, FileRole::SIDE)) break;
        merged.push_back(side);
    }

    // The merge goes through a temporary file of its own: the leftover of an interrupted save is
    // one of the files merged, and it must stay whole until "experience.bin" holds its records.
    // A concurrent process uses a name of its own, so that two processes starting together
    // never write into one file.
    if (!merged.empty()) {
        const std::string temporary =
            mapped(concurrent ? "experience_new-" + process_suffix() + ".bin" : "experience_merge.bin");
        // Merged files go only once their records are safely in "experience.bin".
        if (persist(mapped("experience.bin"), temporary) == Saved::WRITTEN)
            for (const std::string& path : merged) std::remove(path.c_str());
    }

    unsavedChanges = false;
}

void LearningData::clear() {
    std::vector<Bucket>().swap(buckets);
    std::vector<Link>().swap(links);
    used = 0;
    loadedBuffers.clear();
    std::deque<PersistedLearningMove>().swap(newEntries);
    keptIntact.clear();
    std::lock_guard<std::mutex> lock(deferredMutex);
    deferred.clear();
}

bool LearningData::load(const std::string& path) { return load(path, FileRole::SIDE); }

void LearningData::set_aside(const std::string& path, const std::string& why) {
    const std::string base = path + ".unreadable-" + std::to_string(std::time(nullptr));
    std::string aside = base;
    struct stat st;
    for (int n = 2; lstat(aside.c_str(), &st) == 0; ++n) aside = base + "-" + std::to_string(n);

    if (std::rename(path.c_str(), aside.c_str()) == 0) {
        sync_directory_of(aside);
        tell("info string Could not read experience file <" + path + "> (" + why + "); it is kept as <" +
             aside + ">");
    } else {
        keptIntact.push_back(path);
        tell("info string Could not read experience file <" + path + "> (" + why +
             ") nor rename it; it will not be overwritten");
    }
}

bool LearningData::load(const std::string& path, FileRole role) {
    // The main file and the leftover of an interrupted save are both replaced by the next save;
    // one that cannot be read is moved out of the way first, so that nothing of it is lost.
    const bool replacedBySave = role != FileRole::SIDE;

    Velkor::InputFile f(path);
    if (f.status() == Velkor::InputFile::MISSING) return false;
    if (!f.is_open()) {
        if (replacedBySave) set_aside(path, f.reason());
        return false;
    }

    const std::size_t size = std::size_t(f.size());
    const std::size_t count = size / RECORD_SIZE;
    const std::size_t bytes = count * RECORD_SIZE;
    if (size % RECORD_SIZE) {
        const std::string invalid = "info string The file <" + path + "> with size <" + std::to_string(size) +
                                    "> is not a valid experience file";
        if (role == FileRole::SIDE) {
            std::cerr << invalid << std::endl;
            return false;
        }
        // A save cut short is expected of the leftover; the main file is worth a word.
        if (role == FileRole::MAIN) {
            tell(invalid);
            tell("info string Its " + std::to_string(count) + " whole records are kept; the " +
                 std::to_string(size - bytes) + " bytes after them are dropped at the next save");
        }
    }

    std::unique_ptr<PersistedLearningMove[]> block;
    if (count) {
        block.reset(new (std::nothrow) PersistedLearningMove[count]);
        if (!block) {
            std::cerr << "info string Failed to allocate <" << bytes << "> bytes to read experience file <"
                      << path << ">" << std::endl;
            if (replacedBySave) set_aside(path, "out of memory");
            return false;
        }
        if (!read_whole(f.descriptor(), block.get(), bytes)) {
            const std::string why = errno ? std::strerror(errno) : "the file is shorter than its size";
            std::cerr << "info string Failed to read <" << bytes << "> bytes from experience file <" << path
                      << ">" << std::endl;
            if (replacedBySave) set_aside(path, why);
            return false;
        }
    }
    if (!count) return true;

    try {
        PersistedLearningMove* records = block.get();
        loadedBuffers.push_back(std::move(block));
        reserve(used + count);
        const bool selfLearning = learningMode == LEARNING_SELF;
        for (std::size_t i = 0; i < count; ++i)
            if (plausible(records[i].learningMove)) insert_or_update(&records[i], selfLearning);
    } catch (const std::bad_alloc&) {
        // The records merged so far stay; the store is consistent after a failed insertion.
        std::cerr << "info string Failed to allocate <" << bytes << "> bytes to read experience file <"
                  << path << ">" << std::endl;
        return false;
    }
    return true;
}

const LearningData::Bucket* LearningData::find(Key key) const {
    if (buckets.empty()) return nullptr;

    const std::size_t mask = buckets.size() - 1;
    for (std::size_t i = std::size_t(home(key)) & mask;; i = (i + 1) & mask) {
        const Bucket& b = buckets[i];
        if (!b.first) return nullptr;
        if (b.key == key) return &b;
    }
}

LearningData::Bucket& LearningData::find_or_add(Key key) {
    reserve(used + 1);

    const std::size_t mask = buckets.size() - 1;
    for (std::size_t i = std::size_t(home(key)) & mask;; i = (i + 1) & mask) {
        Bucket& b = buckets[i];
        if (!b.first) {
            b = Bucket{key, nullptr, 0, NO_LINK};
            return b;
        }
        if (b.key == key) return b;
    }
}

void LearningData::reserve(std::size_t positions) {
    std::size_t capacity = std::max<std::size_t>(buckets.size(), 256);
    while (positions * 4 > capacity * 3) capacity *= 2;
    if (capacity == buckets.size()) return;

    // Built aside and swapped in, so that running out of memory leaves the table as it was.
    std::vector<Bucket> bigger(capacity, Bucket{0, nullptr, 0, NO_LINK});
    for (const Bucket& b : buckets) {
        if (!b.first) continue;
        std::size_t i = std::size_t(home(b.key)) & (capacity - 1);
        while (bigger[i].first) i = (i + 1) & (capacity - 1);
        bigger[i] = b;
    }
    buckets.swap(bigger);
}

void LearningData::insert_or_update(PersistedLearningMove* record, bool selfLearning) {
    LearningMove& e = record->learningMove;
    Bucket& b = find_or_add(record->key);

    if (!b.first) {
        b.first = &e;
        b.count = 1;
        ++used;
        unsavedChanges = true;
        return;
    }

    LearningMove* x = b.first->move == e.move ? b.first : nullptr;
    std::uint32_t last = NO_LINK;
    for (std::uint32_t l = b.next; !x && l != NO_LINK; l = links[l].next) {
        if (links[l].entry->move == e.move) x = links[l].entry;
        last = l;
    }

    if (x) {
        if (!(e.depth > x->depth || (e.depth == x->depth && ranked(e.score) > ranked(x->score)))) return;
        *x = e;
    } else {
        links.push_back(Link{&e, NO_LINK});
        const std::uint32_t added = std::uint32_t(links.size() - 1);
        (last == NO_LINK ? b.next : links[last].next) = added;
        ++b.count;
        x = &e;
    }

    unsavedChanges = true;

    // Only the first entry is compared: it is the best of the key's entries merged so far.
    LearningMove* f = b.first;
    const bool better =
        selfLearning ? ranked(x->score) > ranked(f->score)
                     : x->depth > f->depth || (x->depth == f->depth && ranked(x->score) >= ranked(f->score));
    if (x != f && better) std::swap(*x, *f);
}

bool LearningData::persist() {
    const bool own = concurrent;
    const std::string target = mapped(own ? "experience-" + process_suffix() + ".bin" : "experience.bin");
    const std::string temporary =
        mapped(own ? "experience_new-" + process_suffix() + ".bin" : "experience_new.bin");
    return persist(target, temporary) == Saved::WRITTEN;
}

LearningData::Saved LearningData::persist(const std::string& target, const std::string& temporary) {
    add_deferred();

    if (readOnly) return Saved::READ_ONLY;
    if (!used || !unsavedChanges) return Saved::NOT_NEEDED;

    const bool kept = std::find(keptIntact.begin(), keptIntact.end(), target) != keptIntact.end() ||
                      std::find(keptIntact.begin(), keptIntact.end(), temporary) != keptIntact.end();
    if (kept) {
        std::cerr << "info string Failed to write experience file <" << target << ">" << std::endl;
        return Saved::FAILED;
    }

    // The complete new file is on disk before it takes the old one's name in one step, so a
    // crash at any moment leaves the old or the new file whole, never neither.
    std::FILE* f = std::fopen(temporary.c_str(), "wb");
    bool ok = f != nullptr;
    if (f) {
        for (const Bucket& b : buckets) {
            if (!ok) break;
            if (!b.first) continue;
            ok = write_record(f, b.key, *b.first);
            for (std::uint32_t l = b.next; ok && l != NO_LINK; l = links[l].next)
                ok = write_record(f, b.key, *links[l].entry);
        }
        ok = std::fflush(f) == 0 && ok;
        ok = fsync(fileno(f)) == 0 && ok;
        ok = std::fclose(f) == 0 && ok;
        ok = ok && std::rename(temporary.c_str(), target.c_str()) == 0;
        if (!ok) std::remove(temporary.c_str());
    }

    if (!ok) {
        std::cerr << "info string Failed to write experience file <" << target << ">" << std::endl;
        return Saved::FAILED;
    }

    sync_directory_of(target);
    unsavedChanges = false;
    return Saved::WRITTEN;
}

void LearningData::set_learning_mode(const std::string& text) {
    const LearningMode mode = identify_learning_mode(text);
    if (mode != learningMode) init(mode);
}

void LearningData::add_new_learning(Key key, const LearningMove& lm) {
    try {
        newEntries.push_back(PersistedLearningMove{key, lm});
        insert_or_update(&newEntries.back(), learningMode == LEARNING_SELF);
    } catch (const std::bad_alloc&) {
        std::cerr << "info string Failed to allocate <" << RECORD_SIZE << "> bytes for new learning entry"
                  << std::endl;
    }
}

void LearningData::defer_new_learning(Key key, const LearningMove& lm) {
    std::lock_guard<std::mutex> lock(deferredMutex);
    deferred.push_back(PersistedLearningMove{key, lm});
}

void LearningData::add_deferred() {
    std::vector<PersistedLearningMove> batch;
    {
        std::lock_guard<std::mutex> lock(deferredMutex);
        batch.swap(deferred);
    }
    for (const PersistedLearningMove& r : batch) add_new_learning(r.key, r.learningMove);
}

int LearningData::probe(Key key, const LearningMove*& out) const {
    const Bucket* b = find(key);
    out = b ? b->first : nullptr;
    return b ? int(b->count) : 0;
}

const LearningMove* LearningData::probe_move(Key key, Move move) const {
    const Bucket* b = find(key);
    if (!b) return nullptr;
    if (b->first->move == move) return b->first;
    for (std::uint32_t l = b->next; l != NO_LINK; l = links[l].next)
        if (links[l].entry->move == move) return links[l].entry;
    return nullptr;
}
