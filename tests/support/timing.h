// What a test that looks at the clock may expect of the engine under test. Such a test guards
// one fault (a time-management fault, a freeze, a crash) and measures what shows that fault
// also on a busy machine and in a sanitized build, whose engine runs several times slower:
// the engine's own reported time where its accounting is the point, an amount of work instead
// of a wall-clock floor, and ceilings that are stretched by slowdown() or sit far below the
// fault they catch.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEX_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define QUORVEX_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUORVEX_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define QUORVEX_TEST_TSAN 1
#endif

namespace QuorvexTest {

// True when the engine under test is a sanitized build: this test was compiled with a
// sanitizer (the build directory's engine then is too), or the harness says so through
// QUORVEX_SANITIZED.
inline bool sanitized() {
#if defined(QUORVEX_TEST_ASAN) || defined(QUORVEX_TEST_TSAN)
    return true;
#else
    return std::getenv("QUORVEX_SANITIZED") != nullptr;
#endif
}

// How many times longer than an optimised build the engine may take for the same work:
// ThreadSanitizer costs the most, AddressSanitizer less. 1 in an optimised build.
inline int slowdown() {
#if defined(QUORVEX_TEST_TSAN)
    return 8;
#elif defined(QUORVEX_TEST_ASAN)
    return 4;
#else
    return sanitized() ? 8 : 1;
#endif
}

// A wall-clock allowance for an optimised build, stretched for a sanitized one.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds t) { return t * slowdown(); }

// How long, in all, the threads of process `pid` have waited ready to run while the machine gave
// their processors to others (the kernel's per-thread schedstat, summed over the threads alive
// now), in milliseconds; 0 where the kernel does not keep it. The difference across one search is
// what a busy machine added to the engine's own clock; with processors to spare it stays near 0,
// so on an idle machine a ceiling that allows for it is as tight as one that does not.
inline std::int64_t run_queue_wait_ms(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return 0;
    std::int64_t waitedNs = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        std::int64_t running = 0, waiting = 0;
        if (stat >> running >> waiting) waitedNs += waiting;
    }
    closedir(dir);
    return waitedNs / 1000000;
}

} // namespace QuorvexTest
