// The self-play generator as a user runs it: the same seed gives the same games whatever the
// worker count, and a run stopped and started again keeps what it wrote and plays on, writing
// exactly what an unbroken run writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace {

using QuorvexTest::TempFolder;
using Record = std::array<char, 32>;

int generate(const std::string& out, int games, int workers) {
    const std::string cmd = std::string(QUORVEX_DATAGEN_BINARY) + " --out " + out + " --games " +
                            std::to_string(games) + " --workers " + std::to_string(workers) +
                            " --seed 7 --nodes 300 --max-plies 120 >/dev/null 2>&1";
    return std::system(cmd.c_str());
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every record of a run's files, in a canonical order.
std::vector<Record> records(const TempFolder& dir) {
    std::vector<Record> all;
    for (const std::string& name : dir.names()) {
        if (name.size() < 4 || name.substr(name.size() - 4) != ".bin") continue;
        const std::string bytes = read_file(dir.file(name));
        EXPECT_EQ(bytes.size() % sizeof(Record), 0u) << name;
        for (std::size_t i = 0; i + sizeof(Record) <= bytes.size(); i += sizeof(Record)) {
            Record r;
            std::copy_n(bytes.data() + i, sizeof(Record), r.begin());
            all.push_back(r);
        }
    }
    std::sort(all.begin(), all.end());
    return all;
}

TEST(DatagenE2E, SameSeedSameGamesAndAResumedRunKeepsWhatWasWritten) {
    TempFolder one("datagen_one"), straight("datagen_straight"), again("datagen_again"),
        resumed("datagen_resumed");
    ASSERT_EQ(generate(one.path(), 6, 1), 0);
    ASSERT_EQ(generate(straight.path(), 6, 2), 0);
    ASSERT_EQ(generate(again.path(), 6, 2), 0);

    const std::vector<Record> r1 = records(one);
    ASSERT_GT(r1.size(), 6u);
    EXPECT_TRUE(r1 == records(straight)) << "the worker count changed the games";
    const std::vector<std::string> files = {"shard0of1-w0of2.bin", "shard0of1-w1of2.bin"};
    for (const std::string& name : files)
        EXPECT_TRUE(read_file(straight.file(name)) == read_file(again.file(name))) << name;

    // Stopped after three games and started again for six: the games written stay, each worker
    // plays on from its next game, and every worker ends with its three games.
    ASSERT_EQ(generate(resumed.path(), 3, 2), 0);
    std::vector<std::string> firstPart;
    for (const std::string& name : files) firstPart.push_back(read_file(resumed.file(name)));
    ASSERT_EQ(generate(resumed.path(), 6, 2), 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string now = read_file(resumed.file(files[i]));
        EXPECT_GT(now.size(), firstPart[i].size()) << files[i];
        EXPECT_TRUE(now.compare(0, firstPart[i].size(), firstPart[i]) == 0) << files[i];
        EXPECT_EQ(now.size() % sizeof(Record), 0u) << files[i];
        std::ifstream state(resumed.file(files[i].substr(0, files[i].size() - 4) + ".state"));
        std::uint64_t next = 0, size = 0;
        ASSERT_TRUE(bool(state >> next >> size)) << files[i];
        EXPECT_EQ(next, 3u) << files[i];
        EXPECT_EQ(size, now.size()) << files[i];
        // Nothing of the first process's searches may reach the games of the second.
        EXPECT_TRUE(now == read_file(straight.file(files[i])))
            << files[i] << " differs from the unbroken run";
    }

    // Asking again for games already played adds nothing.
    const std::string before = read_file(resumed.file(files[0]));
    ASSERT_EQ(generate(resumed.path(), 6, 2), 0);
    EXPECT_TRUE(read_file(resumed.file(files[0])) == before);
}

} // namespace
