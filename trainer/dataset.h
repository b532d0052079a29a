#pragma once

// Training records from files that may still be growing: each file is mapped read-only up to
// its last whole record when it is opened, and never written.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "training_data.h"

namespace Velkor::Trainer {

class DataSet {
public:
    struct File {
        std::string path, name; // name: the file name without its folder
        std::uint64_t first = 0, records = 0;
        const Training::Record* data = nullptr;
        std::size_t mappedBytes = 0;
    };

    DataSet() = default;
    DataSet(const DataSet&) = delete;
    DataSet& operator=(const DataSet&) = delete;
    ~DataSet();

    // Expands the patterns (files or shell globs) and maps every match. caps, when given,
    // limits each named file to the record count it had before (a resumed run sees the same
    // data). Returns false with a message when a pattern matches nothing or a file cannot be read.
    bool open(const std::vector<std::string>& patterns, const std::map<std::string, std::uint64_t>* caps,
              std::string& error);

    std::uint64_t size() const { return total; }
    const std::vector<File>& files() const { return fileList; }
    const Training::Record& operator[](std::uint64_t i) const;

    // Splits the records into training and held-out ones by blocks of BlockRecords consecutive
    // records, chosen by a hash of the file name and block number: a file that grows keeps the
    // split of the records it had, and a game rarely straddles the two sides.
    void split(double heldOutFraction, std::vector<std::uint32_t>& train,
               std::vector<std::uint32_t>& heldOut) const;

    static constexpr std::uint64_t BlockRecords = 4096;

private:
    std::vector<File> fileList;
    std::uint64_t total = 0;
};

} // namespace Velkor::Trainer
