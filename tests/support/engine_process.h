// A child quorvex process driven over pipes, the way a GUI drives it: write UCI lines to its
// standard input, read its standard output line by line, never wait without a time-out.
#pragma once

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace QuorvexTest {

using Clock = std::chrono::steady_clock;

class EngineProcess {
public:
    // Starts the engine with the given command-line arguments, in workingDirectory when one is
    // given. stderr is kept apart from stdout so that tests can check which stream a message went to.
    explicit EngineProcess(std::vector<std::string> args = {}, const std::string& binary = QUORVEX_BINARY,
                           const std::string& workingDirectory = "") {
        int in[2], out[2], err[2];
        if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
            if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(126);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(binary.c_str()));
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(binary.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        errChild_ = err[0];
        signal(SIGPIPE, SIG_IGN);
    }

    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    ~EngineProcess() {
        if (toChild_ >= 0) close(toChild_);
        if (pid_ > 0 && !exitCode_) {
            if (!wait_exit(std::chrono::milliseconds(2000))) {
                kill(pid_, SIGKILL);
                int status;
                waitpid(pid_, &status, 0);
            }
        }
        close(fromChild_);
        close(errChild_);
    }

    // Writes one line (a newline is added). Returns false when the engine has closed its input.
    bool send(const std::string& line) {
        std::string s = line + "\n";
        const char* p = s.data();
        size_t left = s.size();
        while (left) {
            ssize_t n = write(toChild_, p, left);
            if (n <= 0) return false;
            p += n;
            left -= size_t(n);
        }
        return true;
    }

    // Closes the engine's standard input, as a GUI that goes away does.
    void close_input() {
        if (toChild_ >= 0) close(toChild_);
        toChild_ = -1;
    }

    // The next line of standard output, or nothing if none came within the time-out or the
    // stream ended.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return read_from(fromChild_, outBuf_, outEof_, timeout);
    }

    std::optional<std::string> read_err_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return read_from(errChild_, errBuf_, errEof_, timeout);
    }

    // Reads lines until one satisfies `pred`; every line read (the matching one last) is appended
    // to `seen` when given. Nothing is returned on a time-out or end of output.
    std::optional<std::string> read_until(const std::function<bool(const std::string&)>& pred,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                          std::vector<std::string>* seen = nullptr) {
        auto deadline = Clock::now() + timeout;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = read_line(left);
            if (!line) return std::nullopt;
            if (seen) seen->push_back(*line);
            if (pred(*line)) return line;
        }
    }

    // Reads until a line that starts with `prefix`.
    std::optional<std::string> read_until_prefix(const std::string& prefix,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                                 std::vector<std::string>* seen = nullptr) {
        return read_until([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, timeout, seen);
    }

    // Sends "isready" and reads until "readyok": a barrier that shows the engine is responsive.
    bool sync(std::chrono::milliseconds timeout = std::chrono::seconds(30),
              std::vector<std::string>* seen = nullptr) {
        return send("isready") &&
               read_until([](const std::string& l) { return l == "readyok"; }, timeout, seen);
    }

    // All remaining standard-output lines until the stream ends or the time-out passes.
    std::vector<std::string> drain(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::vector<std::string> lines;
        auto deadline = Clock::now() + timeout;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            auto line = read_line(left);
            if (!line) break;
            lines.push_back(*line);
        }
        return lines;
    }

    // Waits for the process to end; true if it did within the time-out.
    bool wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (exitCode_) return true;
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            int status;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            }
            usleep(2000);
        }
        return false;
    }

    // The exit code (128 + signal number for a signal); only meaningful after wait_exit succeeded.
    int exit_code() const { return exitCode_.value_or(-1); }
    pid_t pid() const { return pid_; }

private:
    static std::optional<std::string> read_from(int fd, std::string& buf, bool& eof,
                                                std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (true) {
            auto nl = buf.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            if (eof) return std::nullopt;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, int(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return std::nullopt;
            char chunk[65536];
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) {
                eof = true;
                continue;
            }
            buf.append(chunk, size_t(n));
        }
    }

    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1, errChild_ = -1;
    std::string outBuf_, errBuf_;
    bool outEof_ = false, errEof_ = false;
    std::optional<int> exitCode_;
};

// The legal moves of a position in coordinate notation, from the engine's own "go perft 1"
// listing: the rules come from the engine under test, with no chess library in the tests.
inline std::vector<std::string> legal_moves(EngineProcess& p, const std::string& positionCommand) {
    static const std::regex moveLine("^([a-h][1-8][a-h][1-8][nbrq]?): \\d+$");
    p.send(positionCommand);
    p.send("go perft 1");
    std::vector<std::string> moves;
    std::smatch m;
    while (auto l = p.read_line(std::chrono::seconds(30))) {
        if (std::regex_match(*l, m, moveLine)) moves.push_back(m[1]);
        if (l->rfind("Nodes searched", 0) == 0) break;
    }
    return moves;
}

// Sends a command followed by "isready"; the lines printed before "readyok" (none on a time-out).
inline std::vector<std::string> command_output(EngineProcess& p, const std::string& line,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::vector<std::string> seen;
    if (!p.send(line) || !p.sync(timeout, &seen)) return {"(no readyok after: " + line + ")"};
    seen.pop_back();
    return seen;
}

// The outcome of one `go`: its bestmove line (empty on a time-out), whether a search reported
// before it (an "info depth" line), and how long it took.
struct GoOutcome {
    std::string bestmove;
    bool searched = false;
    std::chrono::milliseconds elapsed{0};
};

inline GoOutcome run_go(EngineProcess& p, const std::string& line,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    GoOutcome out;
    const auto start = Clock::now();
    std::vector<std::string> seen;
    p.send(line);
    out.bestmove =
        p.read_until([](const std::string& l) { return l.rfind("bestmove ", 0) == 0; }, timeout, &seen)
            .value_or("");
    out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    for (const std::string& l : seen) out.searched |= l.rfind("info depth", 0) == 0;
    return out;
}

// The move of a `go`'s closing "bestmove" line, the last of `lines`; empty when the output did
// not end with one.
inline std::string bestmove_of(const std::vector<std::string>& lines) {
    if (lines.empty() || lines.back().rfind("bestmove ", 0) != 0) return "";
    std::istringstream is(lines.back());
    std::string word, move;
    is >> word >> move;
    return move;
}

} // namespace QuorvexTest
