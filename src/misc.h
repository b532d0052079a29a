#pragma once

#include <cstdint>
#include <iostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace Velkor {

inline constexpr std::string_view Version = "20.1";
inline constexpr std::string_view AuthorCredit =
    "Mira Halvorsen, Tomasz Wendt and Velkor developers (see AUTHORS file)";

// "Quorvex <version>" then "\nid author <credit>" (to_uci) or " by <credit>".
std::string engine_info(bool to_uci = false);

// Day, month and two-digit year ("050122") from a compiler date such as "Jan  5 2022".
std::string date_version(std::string_view buildDate);

// The build description printed by the "compiler" command, ending with a newline.
std::string compiler_info();

// Ends the process with `code` at once, after flushing standard output (with the debug log) and
// standard error. For fatal errors while search threads may exist: exit() would run the global
// destructors under threads that still use them, and could hang or abort instead.
[[noreturn]] void fatal_exit(int code);

// Milliseconds of a monotonic clock; only differences are meaningful.
std::int64_t now();

namespace CommandLine {
inline std::string argv0;
inline std::string binaryDirectory;  // ends with a separator
inline std::string workingDirectory; // empty if the system could not tell
// Fills the three strings from argv[0] and the current directory; call once at start-up.
void init(int argc, char* argv[]);
} // namespace CommandLine

namespace Utility {
inline std::string myFolder; // directory of the program path, no trailing slash
// Sets myFolder from the program path when it contains a "/".
void init(const char* programPath);
// A bare file name is placed beside the executable; any name with a directory part is returned as given.
std::string map_path(const std::string& path);
} // namespace Utility

// A file the user named, opened for reading. Only a regular file is opened (symbolic links are
// followed): a FIFO or a device named by an option would block the command loop in the open or
// in the read for good, and a directory has nothing to read. Opening never blocks.
class InputFile : public std::istream {
public:
    enum Status {
        OPEN,
        MISSING,     // no such file
        NOT_REGULAR, // a FIFO, device, socket or directory
        FAILED       // any other failure (permissions, ...); see reason()
    };

    explicit InputFile(const std::string& path);
    ~InputFile() override;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    Status status() const { return state; }
    bool is_open() const { return state == OPEN; }
    // The length of the file when it was opened.
    std::uint64_t size() const { return length; }
    // Why the file is not open, in words ("not a regular file", "Permission denied").
    std::string reason() const;
    // The descriptor, for a caller that maps the file; stays owned by this object.
    int descriptor() const { return fd; }

private:
    // Buffered reading and seeking on the descriptor, so that the file is read through the
    // descriptor that was checked, never reopened by name.
    class Buffer : public std::streambuf {
    public:
        explicit Buffer(int descriptor) : fd(descriptor) {}

    protected:
        int_type underflow() override;
        pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override;
        pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

    private:
        int fd;
        char data[1 << 16];
    };

    // Declared before fd, whose initialiser (the open) sets them.
    Status state = FAILED;
    int error = 0;
    std::uint64_t length = 0;
    int fd = -1;
    Buffer buffer;
};

// Writing CONSOLE_LOCK to a stream takes the process-wide console mutex, CONSOLE_UNLOCK releases it.
enum SyncCout {
    CONSOLE_LOCK,
    CONSOLE_UNLOCK
};
std::ostream& operator<<(std::ostream& os, SyncCout sc);

// `sync_cout << a << b << sync_endl;` writes one whole line to standard output under the console lock.
struct SyncCoutStart {};
struct SyncCoutEnd {};
inline constexpr SyncCoutStart sync_cout{};
inline constexpr SyncCoutEnd sync_endl{};

template<typename T>
std::ostream& operator<<(SyncCoutStart, const T& v) {
    std::cout << CONSOLE_LOCK;
    return std::cout << v;
}
inline std::ostream& operator<<(SyncCoutStart, std::ostream& (*manip)(std::ostream&)) {
    std::cout << CONSOLE_LOCK;
    return std::cout << manip;
}
// Ends a locked line: newline, flush, unlock.
std::ostream& operator<<(std::ostream& os, SyncCoutEnd);

// The debug log: copies standard input (">> ") and standard output ("<< ") into a file.
struct Logger {
    // Closes any open log; an empty name leaves logging off; an unopenable file ends the process (exit 1).
    static void start(const std::string& fname);
    // Writes one line read from standard input (without its newline) as ">> line" while a log is open.
    // Called by the command loop only, which alone opens and closes the log.
    static void log_input(const std::string& line);
};

} // namespace Velkor
