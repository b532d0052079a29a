/*
 * Maps record files into memory and presents them as one numbered sequence. Opening expands the
 * patterns to a sorted path list and gives each file the range of record numbers that follows the
 * file before it. Lookup and the training split both rest on these ranges, so indexing needs a
 * successful open first.
 */
#include "dataset.h"

#include <algorithm>
#include <fcntl.h>
#include <glob.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velkor::Trainer {

DataSet::~DataSet() {
    for (File& f : fileList)
        if (f.data) munmap(const_cast<Training::Record*>(f.data), f.mappedBytes);
}

bool DataSet::open(const std::vector<std::string>& patterns, const std::map<std::string, std::uint64_t>* caps,
                   std::string& error) {
    std::vector<std::string> paths;
    for (const std::string& p : patterns) {
        glob_t g{};
        const int rc = ::glob(p.c_str(), 0, nullptr, &g);
        if (rc != 0 || g.gl_pathc == 0) {
            globfree(&g);
            error = "no data file matches " + p;
            return false;
        }
        for (std::size_t i = 0; i < g.gl_pathc; ++i) paths.emplace_back(g.gl_pathv[i]);
        globfree(&g);
    }
    // Sorting makes the record numbers independent of the order of the patterns. Dropping repeats
    // keeps a file matched by two patterns from being counted twice.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

    for (const std::string& path : paths) {
        File f;
        f.path = path;
        f.name = path.substr(path.find_last_of('/') + 1);
        const int fd = ::open(path.c_str(), O_RDONLY);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) {
            if (fd >= 0) ::close(fd);
            error = "cannot read " + path;
            return false;
        }
        // A writer may be appending: take the whole records there are now.
        f.records = std::uint64_t(st.st_size) / sizeof(Training::Record);
        // With a cap of 1000, a file grown to 1500 records gives 1000. A file without a cap keeps
        // its entry but contributes no records.
        if (caps) {
            auto it = caps->find(f.name);
            if (it == caps->end())
                f.records = 0;
            else
                f.records = std::min(f.records, it->second);
        }
        f.mappedBytes = f.records * sizeof(Training::Record);
        // mmap refuses a length of zero, so a file without records keeps a null pointer, which the
        // destructor skips.
        if (f.records) {
            void* p = mmap(nullptr, f.mappedBytes, PROT_READ, MAP_SHARED, fd, 0);
            if (p == MAP_FAILED) {
                ::close(fd);
                error = "cannot map " + path;
                return false;
            }
            f.data = static_cast<const Training::Record*>(p);
        }
        ::close(fd);
        f.first = total;
        total += f.records;
        fileList.push_back(std::move(f));
    }
    // The split hands out record numbers as 32-bit values, so every number has to fit in them.
    if (total >= (std::uint64_t(1) << 32)) {
        error = "more than 2^32 records; split the run";
        return false;
    }
    return true;
}

const Training::Record& DataSet::operator[](std::uint64_t i) const {
    // Finds the first file that starts after i; the one before it holds i. An empty file shares
    // its start with its successor, and the later of the two is taken. i must be below size().
    auto it = std::upper_bound(fileList.begin(), fileList.end(), i,
                               [](std::uint64_t v, const File& f) { return v < f.first; });
    const File& f = *(it - 1);
    return f.data[i - f.first];
}

namespace {

std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
}

std::uint64_t name_hash(const std::string& s) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
    return h;
}

} // namespace

void DataSet::split(double heldOutFraction, std::vector<std::uint32_t>& train,
                    std::vector<std::uint32_t>& heldOut) const {
    train.clear();
    heldOut.clear();
    const std::uint64_t threshold = std::uint64_t(std::clamp(heldOutFraction, 0.0, 1.0) * 1e6);
    for (const File& f : fileList) {
        const std::uint64_t base = name_hash(f.name);
        for (std::uint64_t b = 0; b * BlockRecords < f.records; ++b) {
            // The block number is raised by one because mix(0) is 0, which would leave the name
            // hash of block 0 unchanged.
            const bool held = mix(base ^ mix(b + 1)) % 1000000 < threshold;
            std::vector<std::uint32_t>& to = held ? heldOut : train;
            const std::uint64_t end = std::min(f.records, (b + 1) * BlockRecords);
            for (std::uint64_t i = b * BlockRecords; i < end; ++i) to.push_back(std::uint32_t(f.first + i));
        }
    }
}

} // namespace Velkor::Trainer
