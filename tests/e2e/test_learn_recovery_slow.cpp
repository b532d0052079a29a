// The start-up merge recovers the leftover of an interrupted save ("experience_new.bin"). The
// engine is killed with SIGKILL at random moments of that merge, a hundred times: after every
// kill, each record of the main file and of the leftover is still on disk in one of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.h"
#include "experience_file.h"
#include "temp_folder.h"

using namespace QuorvexTest;
using namespace std::chrono_literals;

namespace {

// Handling this option is what starts the merge, so the test picks the moment by when it sends the
// line.
const char* const SwitchOn = "setoption name Persisted learning value Standard";

// Duplicates stay in the result, and the order is the one std::includes needs further down.
std::vector<ExperienceRecord> sorted_records(const std::vector<std::vector<ExperienceRecord>>& parts) {
    std::vector<ExperienceRecord> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    std::sort(all.begin(), all.end());
    return all;
}

TEST(ExperienceRecovery, KillsDuringTheMergeOfALeftoverLoseNothing) {
    TempFolder dir("quorvex_learn_recovery");
    std::mt19937_64 rng(std::random_device{}());
    // The generator is reseeded with one number it drew itself, so the seed in a failure trace is
    // enough to rebuild the same records.
    const auto seed = rng();
    rng.seed(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    const auto main = random_records(rng, 100000), leftover = random_records(rng, 100000);
    const auto expected = sorted_records({main, leftover});
    // Every round starts from the same two files, since the merge before it may have changed or
    // removed them.
    const auto lay_out = [&] {
        write_experience(dir.file("experience.bin"), main);
        write_experience(dir.file("experience_new.bin"), leftover);
    };

    // A calibration run: how long the whole merge takes.
    lay_out();
    std::chrono::microseconds mergeTime{};
    {
        EngineProcess engine({}, dir.link_engine());
        // Start-up must be over before the clock starts, or mergeTime would include it and the
        // kills would be spread too late.
        ASSERT_TRUE(engine.sync());
        const auto sent = Clock::now();
        engine.send(SwitchOn);
        ASSERT_TRUE(engine.sync());
        mergeTime = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent);
        engine.send("quit");
        ASSERT_TRUE(engine.wait_exit());
    }
    ASSERT_FALSE(dir.has("experience_new.bin")) << "a merge that ends removes the leftover";
    ASSERT_TRUE(read_experience(dir.file("experience.bin")).size() == expected.size());

    int killsBeforeTheEnd = 0, killsWhileWriting = 0;
    for (int round = 0; round < 100; ++round) {
        lay_out();
        {
            EngineProcess engine({}, dir.link_engine());
            ASSERT_TRUE(engine.sync());
            engine.send(SwitchOn);
            // Every third round waits until the merged file is being written.
            if (round % 3 == 0)
                wait_for_file(dir.file("experience_merge.bin"), true,
                              std::chrono::duration_cast<std::chrono::milliseconds>(2 * mergeTime) + 50ms);
            // The delay spans the whole merge, but only a quarter of it once the wait above has
            // used up the first part. With a merge of 80 ms, rounds 1 and 2 draw from 0 to 80 ms,
            // round 3 from 0 to 20 ms.
            std::uniform_int_distribution<long> within(0,
                                                       round % 3 ? mergeTime.count() : mergeTime.count() / 4);
            std::this_thread::sleep_for(std::chrono::microseconds(within(rng)));
            // SIGKILL cannot be caught, so the engine gets no chance to tidy its files.
            kill(engine.pid(), SIGKILL);
            ASSERT_TRUE(engine.wait_exit());
        }
        killsBeforeTheEnd += dir.has("experience_new.bin");
        killsWhileWriting += dir.has("experience_merge.bin");

        auto onDisk = read_experience(dir.file("experience.bin"));
        if (dir.has("experience_new.bin")) {
            const auto left = read_experience(dir.file("experience_new.bin"));
            onDisk.insert(onDisk.end(), left.begin(), left.end());
        }
        std::sort(onDisk.begin(), onDisk.end());
        // A record found in both files is fine: std::includes asks for each expected record at
        // least as often as it was laid out and ignores extras.
        ASSERT_TRUE(std::includes(onDisk.begin(), onDisk.end(), expected.begin(), expected.end()))
            << "round " << round << ": records lost";
    }

    std::cout << killsBeforeTheEnd << " of 100 kills before the merge ended, " << killsWhileWriting
              << " while the merged file was written" << std::endl;
    // Without these two checks the test could pass with no kill landing inside the merge.
    EXPECT_GT(killsBeforeTheEnd, 0);
    EXPECT_GT(killsWhileWriting, 0);
}

} // namespace
