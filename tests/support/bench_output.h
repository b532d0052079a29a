// Reading what "bench" writes: searches on standard output, headers and totals on standard error.
#pragma once

#include <string>
#include <vector>

#include "engine_process.h"

namespace QuorvexTest {

struct BenchRun {
    std::vector<std::string> out, err;
    int exitCode = -1;

    int count_out(const std::string& prefix) const { return count(out, prefix); }
    int count_err(const std::string& prefix) const { return count(err, prefix); }
    // The number after "Nodes searched  : ", or -1.
    long long nodes() const {
        for (const auto& l : err)
            if (l.rfind("Nodes searched  : ", 0) == 0) return std::stoll(l.substr(18));
        return -1;
    }

private:
    static int count(const std::vector<std::string>& lines, const std::string& prefix) {
        int n = 0;
        for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
        return n;
    }
};

// Runs the engine with the given bench arguments on its command line and collects its output.
inline BenchRun run_bench(std::vector<std::string> args, std::chrono::seconds timeout) {
    args.insert(args.begin(), "bench");
    EngineProcess e(args);
    BenchRun r;
    r.out = e.drain(timeout);
    while (auto l = e.read_err_line(std::chrono::milliseconds(200))) r.err.push_back(*l);
    if (e.wait_exit(std::chrono::seconds(10))) r.exitCode = e.exit_code();
    return r;
}

} // namespace QuorvexTest
