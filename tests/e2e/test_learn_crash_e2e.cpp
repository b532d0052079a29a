// A save of the experience file must survive a kill at any moment: the engine is killed with
// SIGKILL while it merges a side file into a large experience file, again and again, and each
// time the next start-up finds every record saved before and reports nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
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

std::unique_ptr<EngineProcess> engine_in(const TempFolder& dir) {
    return std::make_unique<EngineProcess>(std::vector<std::string>{}, dir.link_engine());
}

const char* const SwitchOn = "setoption name Persisted learning value Standard";

TEST(ExperienceCrash, KillDuringSaveNeverLosesARecord) {
    TempFolder dir("quorvex_learn_crash");
    std::mt19937_64 rng(std::random_device{}());
    const auto seed = rng();
    rng.seed(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    std::vector<ExperienceRecord> saved = random_records(rng, 200000);
    write_experience(dir.file("experience.bin"), saved);

    // A calibration run: how long the merge takes and how long its temporary file is written.
    auto side = random_records(rng, 2000);
    write_experience(dir.file("experience0.bin"), side);
    saved.insert(saved.end(), side.begin(), side.end());
    std::chrono::microseconds mergeTime{}, writeTime{};
    {
        auto engine = engine_in(dir);
        ASSERT_TRUE(engine->sync());
        const auto sent = Clock::now();
        engine->send(SwitchOn);
        const bool seen = wait_for_file(dir.file("experience_merge.bin"), true, 30s);
        const auto writing = Clock::now();
        ASSERT_TRUE(engine->sync());
        mergeTime = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent);
        writeTime =
            seen ? std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - writing) : mergeTime;
        engine->send("quit");
        ASSERT_TRUE(engine->wait_exit());
    }
    int killsWhileWriting = 0;
    for (int round = 0; round < 40; ++round) {
        side = random_records(rng, 2000);
        write_experience(dir.file("experience0.bin"), side);
        saved.insert(saved.end(), side.begin(), side.end());

        {
            auto engine = engine_in(dir);
            ASSERT_TRUE(engine->sync());
            engine->send(SwitchOn);
            // Half the rounds kill at any moment of the merge, half while the new file is written.
            std::uniform_int_distribution<long> within(0, round % 2 ? writeTime.count() : mergeTime.count());
            if (round % 2)
                wait_for_file(dir.file("experience_merge.bin"), true,
                              std::chrono::duration_cast<std::chrono::milliseconds>(2 * mergeTime) + 50ms);
            std::this_thread::sleep_for(std::chrono::microseconds(within(rng)));
            kill(engine->pid(), SIGKILL);
            ASSERT_TRUE(engine->wait_exit());
        }
        killsWhileWriting += dir.has("experience_merge.bin");

        // The next start-up: everything saved so far is loaded (and merged again into the main
        // file, which is what this test reads), with nothing on standard error.
        auto engine = engine_in(dir);
        engine->send(SwitchOn);
        ASSERT_TRUE(engine->sync());
        engine->send("quit");
        ASSERT_TRUE(engine->wait_exit());
        EXPECT_EQ(engine->exit_code(), 0);
        std::string errors;
        while (auto line = engine->read_err_line(100ms)) errors += *line + "\n";
        EXPECT_EQ(errors, "") << "round " << round;

        EXPECT_EQ(dir.names(), (std::vector<std::string>{"experience.bin", "quorvex"})) << "round " << round;
        auto onDisk = read_experience(dir.file("experience.bin"));
        std::sort(onDisk.begin(), onDisk.end());
        auto expected = saved;
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(onDisk.size(), expected.size()) << "round " << round;
        ASSERT_TRUE(onDisk == expected) << "round " << round;
    }

    // The rounds must really have caught the engine in the middle of writing.
    EXPECT_GT(killsWhileWriting, 0);
}

} // namespace
