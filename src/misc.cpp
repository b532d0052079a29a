#include "misc.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <sys/stat.h>
#include <unistd.h>

namespace Velkor {

std::string date_version(std::string_view buildDate) {
    constexpr std::string_view months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
    std::istringstream date{std::string(buildDate)};
    std::string month;
    int day = 0, year = 0;
    date >> month >> day >> year;

    std::size_t pos = months.find(month);
    int monthNumber = (month.empty() || pos == std::string_view::npos) ? 0 : int(pos / 4 + 1);

    auto two = [](int n) {
        n = (n % 100 + 100) % 100;
        return std::string{char('0' + n / 10), char('0' + n % 10)};
    };
    return two(day) + two(monthNumber) + two(year);
}

std::string engine_info(bool to_uci) {
    std::string s = "Quorvex ";
    s += Version;
    if (Version.empty()) s += date_version(__DATE__);
    s += to_uci ? "\nid author " : " by ";
    s += AuthorCredit;
    return s;
}

std::string compiler_info() {
    std::string compiler;
#if defined(__clang__)
    compiler = "clang++ " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
               std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
    compiler = "g++ (GNUC) " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
               std::to_string(__GNUC_PATCHLEVEL__);
#else
    compiler = "Unknown compiler";
#endif

    std::string platform;
#if defined(__APPLE__)
    platform = "Apple";
#elif defined(__linux__)
    platform = "Linux";
#elif defined(_WIN64)
    platform = "Microsoft Windows 64-bit";
#elif defined(_WIN32)
    platform = "Microsoft Windows 32-bit";
#else
    platform = "unknown system";
#endif

    std::string features;
    if constexpr (sizeof(void*) == 8) features += " 64bit";
#if defined(__POPCNT__)
    features += " POPCNT";
#endif
#if defined(__AVX2__)
    features += " AVX2";
#elif defined(__SSE4_1__)
    features += " SSE41";
#elif defined(__SSSE3__)
    features += " SSSE3";
#elif defined(__SSE2__)
    features += " SSE2";
#elif defined(__ARM_NEON)
    features += " NEON";
#endif

    std::string version;
#if defined(__VERSION__)
    version = __VERSION__;
#endif

    return "\nCompiled by " + compiler + " on " + platform + "\nCompilation settings include: " + features +
           "\n__VERSION__ macro expands to: " + version + "\n";
}

void fatal_exit(int code) {
    // Only the output streams: fflush(nullptr) would also wait for the lock of standard input,
    // which the command loop holds while it waits for the next line.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

namespace {

// Opens path read-only if it is a regular file. O_NONBLOCK keeps the open of a FIFO from
// waiting for a writer; it is cleared again for the regular file, where it means nothing anyway.
int open_regular(const std::string& path, InputFile::Status& status, int& error, std::uint64_t& length) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = errno;
        status = error == ENOENT || error == ENOTDIR ? InputFile::MISSING : InputFile::FAILED;
        return -1;
    }

    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = errno;
        status = S_ISREG(st.st_mode) ? InputFile::FAILED : InputFile::NOT_REGULAR;
        ::close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    length = std::uint64_t(st.st_size);
    status = InputFile::OPEN;
    return fd;
}

} // namespace

InputFile::InputFile(const std::string& path)
    : std::istream(nullptr), fd(open_regular(path, state, error, length)), buffer(fd) {
    if (fd >= 0)
        rdbuf(&buffer);
    else
        setstate(std::ios::failbit);
}

InputFile::~InputFile() {
    if (fd >= 0) ::close(fd);
}

std::string InputFile::reason() const {
    return state == OPEN ? "" : state == NOT_REGULAR ? "not a regular file" : std::strerror(error);
}

InputFile::Buffer::int_type InputFile::Buffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t n;
    do n = ::read(fd, data, sizeof data);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return traits_type::eof();
    setg(data, data, data + n);
    return traits_type::to_int_type(*gptr());
}

InputFile::Buffer::pos_type InputFile::Buffer::seekoff(off_type off, std::ios_base::seekdir dir,
                                                       std::ios_base::openmode) {
    // The descriptor stands ahead of the reader by what is still buffered.
    if (dir == std::ios_base::cur) off -= off_type(egptr() - gptr());
    const off_t at = ::lseek(fd, off_t(off),
                             dir == std::ios_base::beg   ? SEEK_SET
                             : dir == std::ios_base::cur ? SEEK_CUR
                                                         : SEEK_END);
    if (at < 0) return pos_type(off_type(-1));
    setg(data, data, data);
    return pos_type(off_type(at));
}

InputFile::Buffer::pos_type InputFile::Buffer::seekpos(pos_type pos, std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

std::int64_t now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace CommandLine {

void init(int argc, char* argv[]) {
    argv0 = (argc > 0 && argv && argv[0]) ? argv[0] : "";

    static char buffer[40000];
    workingDirectory = getcwd(buffer, sizeof buffer) ? buffer : "";

    std::size_t sep = argv0.find_last_of("/\\");
    binaryDirectory = sep == std::string::npos ? "./" : argv0.substr(0, sep + 1);

    if (binaryDirectory.rfind("./", 0) == 0) binaryDirectory.replace(0, 1, workingDirectory);
}

} // namespace CommandLine

namespace Utility {

void init(const char* programPath) {
    if (!programPath) return;
    std::string path = programPath;
    std::size_t sep = path.rfind('/');
    if (sep != std::string::npos) myFolder = path.substr(0, sep);
}

std::string map_path(const std::string& path) {
    if (!path.empty() && !myFolder.empty() && path.find('/') == std::string::npos)
        return myFolder + "/" + path;
    return path;
}

} // namespace Utility

namespace {

std::mutex& console_mutex() {
    static std::mutex m;
    return m;
}

// Input is copied by the command loop while search threads print, so log writes need their own lock.
std::mutex logMutex;
// Last character written to the log by either direction, so a line gets one prefix only.
int lastLogged = '\n';

// Sits between standard output and its real buffer and copies every character into the log.
class Tie : public std::streambuf {
public:
    std::streambuf* buf = nullptr;
    std::streambuf* logBuf = nullptr;

    int log(int c, const char* prefix) {
        // End of input is not a character; logging it would put a stray byte in the file.
        if (traits_type::eq_int_type(c, traits_type::eof())) return c;
        std::lock_guard<std::mutex> lock(logMutex);
        if (lastLogged == '\n') logBuf->sputn(prefix, 3);
        return lastLogged = logBuf->sputc(traits_type::to_char_type(c));
    }

protected:
    int sync() override {
        {
            std::lock_guard<std::mutex> lock(logMutex);
            logBuf->pubsync();
        }
        return buf->pubsync();
    }
    int overflow(int c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        return log(buf->sputc(traits_type::to_char_type(c)), "<< ");
    }
};

class DebugLog {
public:
    ~DebugLog() { start(""); }

    void start(const std::string& fname) {
        if (file.is_open()) {
            std::cout.rdbuf(out.buf);
            file.close();
        }
        if (fname.empty()) return;

        file.open(fname, std::ios::out | std::ios::trunc);
        if (!file.is_open()) {
            std::cerr << "Unable to open debug log file " << fname << std::endl;
            fatal_exit(1);
        }

        lastLogged = '\n';
        out.buf = std::cout.rdbuf();
        out.logBuf = file.rdbuf();
        std::cout.rdbuf(&out);
    }

    // Standard input is read ahead on a thread of its own, so a line is logged when the command
    // loop takes it, in its place among the replies. The console lock keeps it out of the middle of
    // an output line.
    void log_input(const std::string& line) {
        if (!file.is_open()) return;
        std::lock_guard<std::mutex> console(console_mutex());
        std::lock_guard<std::mutex> lock(logMutex);
        if (lastLogged != '\n') file.put('\n');
        file << ">> " << line << '\n';
        file.flush();
        lastLogged = '\n';
    }

private:
    std::ofstream file;
    Tie out;
};

DebugLog& debug_log() {
    static DebugLog log;
    return log;
}

} // namespace

std::ostream& operator<<(std::ostream& os, SyncCout sc) {
    if (sc == CONSOLE_LOCK)
        console_mutex().lock();
    else
        console_mutex().unlock();
    return os;
}

std::ostream& operator<<(std::ostream& os, SyncCoutEnd) {
    os << std::endl;
    return os << CONSOLE_UNLOCK;
}

void Logger::start(const std::string& fname) { debug_log().start(fname); }

void Logger::log_input(const std::string& line) { debug_log().log_input(line); }

} // namespace Velkor
