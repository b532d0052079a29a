#include "evaluate_nnue.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <streambuf>

#include "evaluate.h"
#include "misc.h"
#include "nnue_net/nnue_architecture.h"
#include "nnue_net/nnue_common.h"
#include "nnue_net/nnue_feature_transformer.h"
#include "nnue_net/nnue_layers.h"
#include "nnue_net/simd.h"
#include "position.h"

// The default network's image, when the build embeds one (an assembler .incbin linked into the
// executable). Weak, so that programs built without an image see null addresses.
extern "C" {
// The image runs from this address up to, but not including, the End address, so its size is the
// difference of the two.
extern const unsigned char quorvexEmbeddedNetwork[] __attribute__((weak));
extern const unsigned char quorvexEmbeddedNetworkEnd[] __attribute__((weak));
}

namespace Velkor::Eval {

// init and verify compare this with the configured name to tell whether the wanted network is in
// place, so it changes only after a successful load.
std::string currentEvalFileName = "None";

namespace NNUE {

namespace {

// Where the project documents its networks; the last error line names it.
constexpr const char* NetworkHome = "networks/ in the Quorvex source tree (see networks/README.md), as ";

// One complete set of parameters. The pointers own their memory, so moving a Network hands over
// the large blocks without copying the weights. There is one layer stack for each piece-count
// bucket.
struct Network {
    LargePagePtr<FeatureTransformer> transformer;
    AlignedPtr<Layers::LayerStack> stacks[LayerStacks];
    std::string description;
};

// Replaced only by the move at the end of read_parameters, so it is either empty or complete.
Network loaded;
// The name given to the last load attempt.
std::string fileName;
// Set by init when the default network was asked for but this build has none and no file of
// that name exists: the engine then plays classically.
bool noDefaultNetwork = false;
// Not reset by init, so verify prints the longer message once per process and the short one
// afterwards.
bool noDefaultNetworkReported = false;

// A read-only stream buffer over a block of memory, with seeking so that its size can be asked.
class MemoryBuffer : public std::streambuf {
public:
    // The get area is the block itself and nothing is copied, so the block must outlive the
    // buffer. setg wants char pointers, which is the only reason for the const_cast; the bytes are
    // only read.
    MemoryBuffer(const unsigned char* data, std::size_t size) {
        char* p = const_cast<char*>(reinterpret_cast<const char*>(data));
        setg(p, p, p + size);
    }

protected:
    // tellg and seekg on a stream end up here. The base class version fails every request, and
    // then remaining_bytes could not measure the image.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
        const off_type base = dir == std::ios_base::beg   ? 0
                              : dir == std::ios_base::cur ? gptr() - eback()
                                                          : egptr() - eback();
        const off_type target = base + off;
        // The position just past the last byte is allowed, since measuring the size needs it: in a
        // 100-byte block target 100 succeeds, while 101 and -1 are refused and leave the position
        // unchanged.
        if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
        setg(eback(), eback() + target, egptr());
        return pos_type(target);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }
};

std::size_t embedded_size() {
    // Without an embedded image both weak symbols have null addresses, and the size 0 tells
    // callers that there is none.
    if (!quorvexEmbeddedNetwork || !quorvexEmbeddedNetworkEnd) return 0;
    return std::size_t(quorvexEmbeddedNetworkEnd - quorvexEmbeddedNetwork);
}

// Bytes left in the stream, or -1 when the stream cannot tell (it cannot seek).
std::streamoff remaining_bytes(std::istream& stream) {
    const std::streampos here = stream.tellg();
    if (here == std::streampos(-1)) return -1;
    stream.seekg(0, std::ios_base::end);
    const std::streampos end = stream.tellg();
    // The read position goes back to where it was, so the caller can carry on reading after the
    // measurement.
    stream.seekg(here);
    if (end == std::streampos(-1) || !stream) {
        // The error state has to be cleared first, because seekg does nothing on a stream that has
        // already failed.
        stream.clear();
        stream.seekg(here);
        return -1;
    }
    return std::streamoff(end - here);
}

// Version, hash and description. The description's length is checked against what the stream
// holds before anything is allocated, so a forged length cannot ask for gigabytes; a stream
// that cannot tell its size gets the text in bounded pieces as it arrives.
bool read_header(std::istream& stream, std::uint32_t& hash, std::string& description) {
    const std::uint32_t version = read_little_endian<std::uint32_t>(stream);
    hash = read_little_endian<std::uint32_t>(stream);
    const std::uint32_t length = read_little_endian<std::uint32_t>(stream);
    if (!stream || version != Version) return false;

    // The three 4-byte fields read above are already consumed, so 12 comes off the size of
    // everything except the description.
    constexpr std::streamoff Rest = std::streamoff(FileBytesWithoutDescription - 12);
    const std::streamoff left = remaining_bytes(stream);
    if (left >= 0) {
        // The match must be exact: a truncated file and one with extra bytes both fail here,
        // before the description is resized. The sum is made in the wide stream offset type, so
        // even the largest 32-bit length cannot wrap it.
        if (left != std::streamoff(length) + Rest) return false;
        description.resize(length);
        stream.read(description.data(), std::streamsize(length));
        return bool(stream);
    }

    description.clear();
    char chunk[4096];
    for (std::uint32_t done = 0; done < length;) {
        // A length of 5000 is read as 4096 bytes and then 904. If the stream ends early the read
        // fails, having cost no more memory than the text that arrived plus this chunk.
        const std::uint32_t n = std::min<std::uint32_t>(length - done, sizeof chunk);
        if (!stream.read(chunk, n)) return false;
        description.append(chunk, n);
        done += n;
    }
    return true;
}

// Field order and widths must match read_header, which checks the version and takes the
// description's length from the third field.
void write_header(std::ostream& stream, std::uint32_t hash, const std::string& description) {
    write_little_endian<std::uint32_t>(stream, Version);
    write_little_endian<std::uint32_t>(stream, hash);
    write_little_endian<std::uint32_t>(stream, std::uint32_t(description.size()));
    stream.write(description.data(), std::streamsize(description.size()));
}

// On failure net may be partly filled; the caller must discard it, as read_parameters does by
// letting its local Network go out of scope.
bool allocate(Network& net) {
    net.transformer.reset(allocate_zeroed<FeatureTransformer>(4096));
    for (auto& stack : net.stacks) stack.reset(allocate_zeroed<Layers::LayerStack>(64));
    if (!net.transformer) return false;
    for (auto& stack : net.stacks)
        if (!stack) return false;
    return true;
}

// What the options asked for at the last init.
NetworkSettings configured;

std::string configured_name() { return configured.evalFile.empty() ? DefaultEvalFile : configured.evalFile; }

// Prints one line (under the console lock) and returns v.
bool say(const std::string& line, bool v) {
    sync_cout << line << sync_endl;
    return v;
}

// The two parts of the evaluation for every bucket, from the side to move's point of view, plus
// the bucket that evaluate would pick for this board.
struct BucketTrace {
    Value psqt[LayerStacks];
    Value positional[LayerStacks];
    int correctBucket;
};

// Runs one board through every stack, though evaluate would use just one. trace refreshes the
// accumulators before calling this.
BucketTrace trace_evaluate(const Position& pos) {
    alignas(64) std::uint8_t transformed[FeatureTransformer::OutputDimensions];
    BucketTrace t;
    t.correctBucket = std::min(bucket_for_piece_count(popcount(pos.pieces())), LayerStacks - 1);
    for (int bucket = 0; bucket < LayerStacks; ++bucket) {
        const std::int32_t psqt = loaded.transformer->transform(pos, transformed, bucket);
        const std::int32_t z = loaded.stacks[bucket]->propagate(transformed);
        // Each part is scaled down and truncated on its own, so their sum in the table can differ
        // by one from evaluate, which adds before dividing.
        t.psqt[bucket] = Value(psqt / OutputScale);
        t.positional[bucket] = Value(z / OutputScale);
    }
    return t;
}

// The network value of the board as it stands, White's point of view, from fresh accumulators.
Value white_value_fresh(const Position& pos) {
    // The flags are cleared before the refresh so that accumulators from a different board are not
    // taken as current.
    pos.state()->accumulator.computed[WHITE] = pos.state()->accumulator.computed[BLACK] = false;
    refresh_from_board(pos);
    const Value v = evaluate(pos, false);
    // evaluate answers for the side to move, so the sign flips when Black is to move.
    return pos.side_to_move() == WHITE ? v : -v;
}

} // namespace

// Testing the transformer is enough, because read_parameters installs it together with all the
// stacks or not at all.
bool is_loaded() { return bool(loaded.transformer); }

std::string_view embedded_network() {
    return {reinterpret_cast<const char*>(quorvexEmbeddedNetwork), embedded_size()};
}

void refresh_from_board(const Position& pos) {
    loaded.transformer->refresh_accumulator(pos, WHITE);
    loaded.transformer->refresh_accumulator(pos, BLACK);
}

bool read_parameters(std::istream& stream) {
    // The header first, so that a stream that is no network costs no 47 MB allocation.
    std::uint32_t hash;
    std::string description;
    if (!read_header(stream, hash, description) || hash != NetworkHash) return false;

    // Filled aside while the old network stays in place, so both exist in memory until the move
    // below. Any early return drops this one and leaves the old one usable.
    Network fresh;
    if (!allocate(fresh)) return false;
    fresh.description = std::move(description);
    if (!fresh.transformer->read_parameters(stream)) return false;
    for (auto& stack : fresh.stacks)
        if (!stack->read_parameters(stream)) return false;
    // good() has to be tested before peek, since peeking at the end sets the end-of-file bit. For
    // a stream that cannot tell its size, this is the check that catches trailing data.
    if (!stream.good() || stream.peek() != std::char_traits<char>::eof()) return false;

    loaded = std::move(fresh);
    return true;
}

bool write_parameters(std::ostream& stream) {
    if (!is_loaded()) return false;
    write_header(stream, NetworkHash, loaded.description);
    if (!loaded.transformer->write_parameters(stream)) return false;
    for (const auto& stack : loaded.stacks)
        if (!stack->write_parameters(stream)) return false;
    return bool(stream);
}

bool load_eval(const std::string& name, std::istream& stream) {
    // Recorded even if the load fails, unlike currentEvalFileName below.
    fileName = name;
    if (!read_parameters(stream)) return false;
    currentEvalFileName = name;
    return true;
}

void init(const NetworkSettings& settings) {
    configured = settings;
    useNNUE = settings.useNNUE && !settings.limitStrength;
    noDefaultNetwork = false;
    if (!useNNUE) return;

    const std::string name = configured_name();
    bool fileFound = false;

    if (currentEvalFileName != name && name == DefaultEvalFile && embedded_size()) {
        MemoryBuffer buffer(quorvexEmbeddedNetwork, embedded_size());
        std::istream stream(&buffer);
        load_eval(name, stream);
    }
    for (const std::string& directory : {std::string(), CommandLine::binaryDirectory}) {
        if (currentEvalFileName == name) break;
        // Only a regular file: a FIFO named here would block the command loop for good.
        InputFile stream(directory + name);
        if (!stream.is_open()) continue;
        fileFound = true;
        load_eval(name, stream);
    }

    // Until the project ships a default network, asking for it in a build without one means
    // the classical evaluation, not an error.
    if (currentEvalFileName != name && name == DefaultEvalFile && !embedded_size() && !fileFound) {
        noDefaultNetwork = true;
        useNNUE = false;
    }
}

bool save_eval(const std::optional<std::string>& filename) {
    std::string target;
    if (filename)
        target = *filename;
    else if (currentEvalFileName == DefaultEvalFile)
        target = DefaultEvalFile;
    else
        return say(
            "Failed to export a net. A non-embedded net can only be saved if the filename is specified",
            false);

    // Write beside the target and rename over it, so a failed export leaves any old file whole.
    if (!is_loaded() || target.empty()) return say("Failed to export a net", false);
    // The process id keeps two processes exporting to the same target from writing into one
    // temporary file.
    const std::string temporary = target + ".partial-" + std::to_string(::getpid());
    bool ok;
    {
        std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
        ok = stream && write_parameters(stream);
        if (ok) {
            // Closing writes out what is still buffered, so a full disk may show only now; hence
            // the state is checked again after the close.
            stream.close();
            ok = !stream.fail();
        }
    }
    if (ok) ok = std::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        std::remove(temporary.c_str());
        return say("Failed to export a net", false);
    }
    return say("Network saved successfully to " + target, true);
}

Value evaluate(const Position& pos, bool adjusted) {
    alignas(64) std::uint8_t transformed[FeatureTransformer::OutputDimensions];

    // More men than a game can have (a hand-set board) still gets a stack that exists.
    const int bucket = std::min(bucket_for_piece_count(popcount(pos.pieces())), LayerStacks - 1);
    // transform must run first: besides returning the piece-square term it fills the array that
    // propagate reads.
    const std::int32_t psqt = loaded.transformer->transform(pos, transformed, bucket);
    const std::int32_t positional = loaded.stacks[bucket]->propagate(transformed);

    std::int64_t v;
    // With the sides' non-pawn material within 451 of each other, the positional part gets
    // slightly more weight. For psqt 1280 and positional 640 the blend is (154880 + 86400) / 128 =
    // 1885, against a plain sum of 1920. The products are made in 64 bits so that they cannot
    // overflow.
    if (adjusted && std::abs(pos.non_pawn_material(WHITE) - pos.non_pawn_material(BLACK)) <= 451)
        v = (121 * std::int64_t(psqt) + 135 * std::int64_t(positional)) / 128;
    else
        v = std::int64_t(psqt) + positional;
    return Value(v / OutputScale);
}

std::string format_cp_aligned_dot(Value v) {
    char buffer[32];
    // The sign is printed apart from the magnitude, so it stays in the first column: minus one and
    // a half pawns gives "-  1.50".
    std::snprintf(buffer, sizeof buffer, "%c%6.2f",
                  v < 0   ? '-'
                  : v > 0 ? '+'
                          : ' ',
                  std::abs(double(v)) / PawnValueEg);
    return buffer;
}

std::string format_cp_compact(Value v) {
    std::string s(5, ' ');
    s[0] = v < 0 ? '-' : v > 0 ? '+' : ' ';
    // Five characters hold at most 999 pawns; a larger value (a broken network) shows as that.
    const long long c = std::min(std::abs((long long)v) * 100 / PawnValueEg, 99999LL);
    // c is in hundredths of a pawn, and digits that do not fit are cut, not rounded: 345 shows as
    // 3.45, 1234 as 12.3 and 12345 as 123 followed by a space.
    if (c < 1000) {
        s[1] = char('0' + c / 100);
        s[2] = '.';
        s[3] = char('0' + c / 10 % 10);
        s[4] = char('0' + c % 10);
    } else if (c < 10000) {
        s[1] = char('0' + c / 1000);
        s[2] = char('0' + c / 100 % 10);
        s[3] = '.';
        s[4] = char('0' + c / 10 % 10);
    } else {
        s[1] = char('0' + c / 10000);
        s[2] = char('0' + c / 1000 % 10);
        s[3] = char('0' + c / 100 % 10);
        s[4] = ' ';
    }
    return s;
}

std::string trace(Position& pos) {
    constexpr int Rows = 25, Columns = 65;
    char board[Rows][Columns];
    std::memset(board, ' ', sizeof board);

    // The state chain may hold accumulators of another board; removing a piece below is not a
    // move, so every evaluation here starts from a refresh.
    const Value base = white_value_fresh(pos);

    constexpr const char* PieceChars = " PNBRQK  pnbrqk";
    for (Rank r = RANK_1; r <= RANK_8; ++r)
        for (File f = FILE_A; f <= FILE_H; ++f) {
            // Rank 8 is drawn at the top. Neighbouring squares share their border lines, so eight
            // squares need 3 * 8 + 1 = 25 rows and 8 * 8 + 1 = 65 columns.
            const int row = 3 * (7 - r), col = 8 * f;
            for (int x = 0; x <= 8; ++x)
                board[row][col + x] = board[row + 3][col + x] = x == 0 || x == 8 ? '+' : '-';
            board[row + 1][col] = board[row + 1][col + 8] = board[row + 2][col] = board[row + 2][col + 8] =
                '|';

            const Square sq = make_square(f, r);
            const Piece pc = pos.piece_on(sq);
            if (pc == NO_PIECE) continue;
            board[row + 1][col + 4] = PieceChars[pc];
            // A king gets its letter but no value, so both kings stay on the board for every
            // evaluation.
            if (type_of(pc) == KING) continue;

            pos.remove_piece(sq);
            const Value e = white_value_fresh(pos);
            // Put back before the next square is visited, so each value is measured with exactly
            // one piece missing.
            pos.put_piece(pc, sq);
            // A piece is worth the score with it minus the score without it, from White's side: 50
            // with a knight and -250 without it gives 300. A piece that helps Black comes out
            // negative.
            const std::string cell = format_cp_compact(base - e);
            std::memcpy(&board[row + 2][col + 2], cell.data(), cell.size());
        }
    // The last refresh was made with a piece missing, so its accumulators do not describe the
    // restored board.
    pos.state()->accumulator.computed[WHITE] = pos.state()->accumulator.computed[BLACK] = false;

    std::stringstream ss;
    ss << " NNUE derived piece values:\n";
    // The rows have no terminating zero, so the length is passed explicitly.
    for (const auto& line : board) ss << std::string(line, Columns) << '\n';
    ss << '\n';

    refresh_from_board(pos);
    const BucketTrace t = trace_evaluate(pos);
    pos.state()->accumulator.computed[WHITE] = pos.state()->accumulator.computed[BLACK] = false;

    ss << " NNUE network contributions "
       << (pos.side_to_move() == WHITE ? "(White to move)" : "(Black to move)") << '\n'
       << "+------------+------------+------------+------------+\n"
       << "|   Bucket   |  Material  | Positional |   Total    |\n"
       << "|            |   (PSQT)   |  (Layers)  |            |\n"
       << "+------------+------------+------------+------------+\n";
    for (int bucket = 0; bucket < LayerStacks; ++bucket) {
        ss << "|  " << bucket << "        "
           << " |  " << format_cp_aligned_dot(t.psqt[bucket]) << "  "
           << " |  " << format_cp_aligned_dot(t.positional[bucket]) << "  "
           << " |  " << format_cp_aligned_dot(t.psqt[bucket] + t.positional[bucket]) << "  "
           << " |";
        if (bucket == t.correctBucket) ss << " <-- this bucket is used";
        ss << '\n';
    }
    ss << "+------------+------------+------------+------------+\n";
    return ss.str();
}

void verify() {
    const std::string name = configured_name();

    // Must come before the name comparison's outcome is reported: in this case init has already
    // switched useNNUE off, and the user is told why instead of getting the plain classical
    // message.
    if (noDefaultNetwork) {
        sync_cout << (noDefaultNetworkReported ? "info string classical evaluation enabled"
                                               : "info string No network embedded in this build; classical "
                                                 "evaluation enabled")
                  << sync_endl;
        noDefaultNetworkReported = true;
        return;
    }

    if (useNNUE && currentEvalFileName != name) {
        const std::string lines[] = {
            "If the UCI option \"Use NNUE\" is set to true, network evaluation parameters compatible with "
            "the "
            "engine must be available.",
            "The option is set to true, but the network file " + name + " was not loaded successfully.",
            "The UCI option EvalFile might need to specify the full path, including the directory name, to "
            "the "
            "network file.",
            std::string("The default net can be downloaded from: ") + NetworkHome + DefaultEvalFile,
            "The engine will be terminated now."};
        for (const std::string& line : lines) sync_cout << "info string ERROR: " << line << sync_endl;

        // Search threads may be running: a plain exit would run global destructors under them.
        fatal_exit(1);
    }

    if (useNNUE)
        sync_cout << "info string NNUE evaluation using " << name << " enabled" << sync_endl;
    else
        sync_cout << "info string classical evaluation enabled" << sync_endl;
}

std::string build_info() {
    std::string description = "none";
    if (const std::size_t size = embedded_size()) {
        MemoryBuffer buffer(quorvexEmbeddedNetwork, size);
        std::istream stream(&buffer);
        std::uint32_t hash;
        std::string text;
        // Only the header is read, so no network memory is allocated. An image whose size does not
        // fit its description length is reported as unreadable.
        if (read_header(stream, hash, text))
            description = text.empty() ? std::string(DefaultEvalFile) : text;
        else
            description = "unreadable image of " + std::to_string(size) + " bytes";
        // Line breaks in the description become spaces, because the caller expects a single line.
        for (char& c : description)
            if (c == '\n' || c == '\r') c = ' ';
    }
    return std::string("Embedded network: ") + description + " (network code: " + Simd::Name + ")";
}

} // namespace NNUE

} // namespace Velkor::Eval
