// Polyglot books: the key against published values, lookup and weighted choice, move
// conversion, the per-game rules, and loading: files cut short, too large, empty, out of order
// or no regular file at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "engine_tables.h"
#include "polybook.h"
#include "position.h"
#include "startup.h"
#include "temp_folder.h"

using namespace Velkor;

namespace {

using Entry = PolyBook::Entry;

struct Tables {
    Tables() { Startup::init_tables(); }
};

// A game from a FEN with its whole history kept, so repetitions are seen as in a real game;
// moves in raw from-to text (castling as the king taking its own rook).
struct Game : Tables, QuorvexTest::Board {
    explicit Game(const std::string& moves = "", const std::string& fen = StartFEN, bool chess960 = false)
        : Board(fen, chess960) {
        play(moves);
    }
    std::uint64_t key() const { return PolyBook::polyglot_key(pos); }
};

// A move in the book's own notation ("e1h1" for castling, "e7e8q"), packed as the format packs it.
std::uint16_t poly_move(const std::string& s) {
    auto sq = [&](std::size_t i) { return (s[i] - 'a') + 8 * (s[i + 1] - '1'); };
    const std::string pieces = " nbrq";
    const int promotion = s.size() > 4 ? int(pieces.find(s[4])) : 0;
    return std::uint16_t(promotion << 12 | sq(0) << 6 | sq(2));
}

Entry entry(const Game& g, const std::string& move, int weight) {
    return {g.key(), poly_move(move), std::uint16_t(weight), 0};
}

// The file image of a book: entries sorted by key (equal keys keep their order), big-endian.
std::string book_bytes(std::vector<Entry> entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.key < b.key; });
    std::string out;
    auto put = [&](std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out += char((v >> (8 * i)) & 0xFF);
    };
    for (const Entry& e : entries) {
        put(e.key, 8);
        put(e.move, 2);
        put(e.weight, 2);
        put(e.learn, 4);
    }
    return out;
}

// Loads a book made in the test; returns what the loader printed.
std::string load(PolyBook& book, const std::vector<Entry>& entries, const std::string& name = "test.bin") {
    std::istringstream in(book_bytes(entries));
    testing::internal::CaptureStdout();
    book.init(in, name);
    return testing::internal::GetCapturedStdout();
}

std::string probe_text(PolyBook& book, Game& g) { return move_text(book.probe(g.pos), g.pos.is_chess960()); }

std::string shared_file(const std::string& name) { return std::string(QUORVEX_SHARED_DIR) + "/" + name; }

TEST(PolyBook, KeysMatchThePublishedTestPositions) {
    std::ifstream in(shared_file("test-data/polyglot-keys.tsv"));
    if (!in) GTEST_SKIP() << "polyglot-keys.tsv not found in " << QUORVEX_SHARED_DIR;

    int checked = 0;
    for (std::string line; std::getline(in, line);) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        Game g("", line.substr(0, tab));
        EXPECT_EQ(g.key(), std::strtoull(line.c_str() + tab + 1, nullptr, 16)) << line;
        ++checked;
    }
    EXPECT_EQ(checked, 9);
}

// Real books check the byte order and the lookup over a large sorted file.
TEST(PolyBook, ReadsTheSharedBooks) {
    struct Case {
        const char* file;
        int entries, startMoves;
        const char* best;
        int bestWeight;
    };
    for (const Case& c :
         {Case{"books/book.bin", 180358, 13, "e2e4", 12135}, Case{"books/small.bin", 27, 20, "h2h3", 15}}) {
        PolyBook book;
        testing::internal::CaptureStdout();
        book.init(shared_file(c.file));
        const std::string out = testing::internal::GetCapturedStdout();
        if (!book.enabled()) GTEST_SKIP() << out;
        EXPECT_EQ(out, "info string Book loaded: " + shared_file(c.file) + "\n");

        Game g;
        EXPECT_EQ(book.size(), c.entries) << c.file;
        EXPECT_EQ(book.find_first_key(g.key()), c.startMoves) << c.file;
        EXPECT_EQ(book.entry(book.best_index()).weight, c.bestWeight) << c.file;
        EXPECT_EQ(probe_text(book, g), c.best) << c.file;
    }
}

TEST(PolyBook, BestMoveIsTheFirstOfTheHighestWeights) {
    Game g;
    PolyBook book;
    load(book, {entry(g, "d2d4", 10), entry(g, "e2e4", 30), entry(g, "c2c4", 30)});
    EXPECT_EQ(probe_text(book, g), "e2e4");
}

// The weighted draw: r = xorshift64* output modulo the weight sum picks the entry whose interval
// [sum before it, sum with it) holds r; zero weights have empty intervals and are never drawn.
// The generator's steps are written out here, so that the choices a seed gives cannot change.
TEST(PolyBook, EachDrawFallsInItsWeightInterval) {
    Game g;
    PolyBook book;
    const std::vector<int> weights = {0, 5, 0, 10, 1};
    std::vector<Entry> entries;
    for (int w : weights) entries.push_back(entry(g, "e2e4", w));
    entries.push_back(entry(Game("e2e4"), "e7e5", 1)); // another key after the run
    load(book, entries);

    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        std::uint64_t s = seed * 0x9E3779B97F4A7C15ULL;
        book.rng = PRNG(s);
        const auto step = [&s] {
            s ^= s >> 12, s ^= s << 25, s ^= s >> 27;
            return s * 2685821657736338717ULL;
        };
        const std::uint64_t r = step() % 16;

        ASSERT_EQ(book.find_first_key(g.key()), 5);
        PRNG next = book.rng;
        EXPECT_EQ(next.rand<std::uint64_t>(), step()) << "one step per lookup";
        EXPECT_EQ(book.weight_sum(), 16);
        EXPECT_EQ(book.best_index(), book.first_index() + 3);

        const int i = book.random_index() - book.first_index();
        int before = 0;
        for (int k = 0; k < i; ++k) before += weights[std::size_t(k)];
        EXPECT_LE(before, int(r)) << seed;
        EXPECT_LT(int(r), before + weights[std::size_t(i)]) << seed;
    }
}

TEST(PolyBook, RandomChoiceFollowsTheWeights) {
    Game g;
    PolyBook book;
    load(book, {entry(g, "e2e4", 60), entry(g, "d2d4", 30), entry(g, "g1f3", 10)});
    book.useBestMove = false;
    book.rng = PRNG(20240611);

    std::map<std::string, int> seen;
    constexpr int N = 10000;
    for (int i = 0; i < N; ++i) ++seen[probe_text(book, g)];

    // Three standard deviations of a binomial share at n = 10000 are below 1.4 points.
    const std::map<std::string, double> expected = {{"e2e4", 0.6}, {"d2d4", 0.3}, {"g1f3", 0.1}};
    EXPECT_EQ(seen.size(), expected.size());
    for (const auto& [move, share] : expected) EXPECT_NEAR(seen[move] / double(N), share, 0.02) << move;
}

TEST(PolyBook, AllZeroWeightsKeepTheFirstEntryAndStillStepTheGenerator) {
    Game g;
    PolyBook book;
    load(book, {entry(g, "d2d4", 0), entry(g, "e2e4", 0)});
    book.useBestMove = false;
    book.rng = PRNG(12345);

    EXPECT_EQ(probe_text(book, g), "d2d4");
    EXPECT_EQ(book.weight_sum(), 0);
    EXPECT_EQ(book.random_index(), book.first_index());
    PRNG next = book.rng, twice(12345);
    twice.rand<std::uint64_t>();
    EXPECT_EQ(next.rand<std::uint64_t>(), twice.rand<std::uint64_t>()) << "the lookup stepped it once";
}

TEST(PolyBook, ConvertsBookMovesToEngineMoves) {
    struct Case {
        const char* fen;
        bool chess960;
        const char* bookMove;
        const char* expected;
    };
    const Case cases[] = {
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", false, "e1h1", "e1g1"},
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", false, "e1a1", "e1c1"},
        {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1", false, "e8h8", "e8g8"},
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", false, "e1g1", "(none)"}, // not the format's castling
        {"1rk3r1/pppppppp/8/8/8/8/PPPPPPPP/1RK3R1 w GBgb - 0 1", true, "c1g1", "c1g1"},
        {"1rk3r1/pppppppp/8/8/8/8/PPPPPPPP/1RK3R1 w GBgb - 0 1", true, "c1b1", "c1b1"},
        {"rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3", false, "e5f6", "e5f6"},
        {"8/4P3/8/8/8/8/k7/4K3 w - - 0 1", false, "e7e8n", "e7e8n"},
        {"8/4P3/8/8/8/8/k7/4K3 w - - 0 1", false, "e7e8q", "e7e8q"},
        {"8/8/8/8/8/8/k7/4K3 w - - 0 1", false, "e2e4", "(none)"},
    };
    for (const Case& c : cases) {
        Game g("", c.fen, c.chess960);
        EXPECT_EQ(move_text(PolyBook::convert_book_move(g.pos, poly_move(c.bookMove)), c.chess960),
                  c.expected)
            << c.fen << " " << c.bookMove;
    }

    // Standard castling becomes the engine's castling move, not a king step of two squares.
    Game g("", "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1");
    EXPECT_EQ(type_of(PolyBook::convert_book_move(g.pos, poly_move("e1h1"))), CASTLING);
    // Promotion codes above the queen name no piece.
    EXPECT_EQ(PolyBook::convert_book_move(g.pos, std::uint16_t(5 << 12 | poly_move("e1e2"))), MOVE_NONE);
}

TEST(PolyBook, BookDepthLimitsTheBookMovesOfAGame) {
    Game g0, g2 = Game("e2e4 e7e5"), g4 = Game("e2e4 e7e5 g1f3 b8c6");
    PolyBook book;
    load(book, {entry(g0, "e2e4", 1), entry(g2, "g1f3", 1), entry(g4, "f1b5", 1)});
    book.maxBookMoves = 2;
    EXPECT_EQ(probe_text(book, g0), "e2e4");
    EXPECT_EQ(probe_text(book, g2), "g1f3");
    EXPECT_EQ(probe_text(book, g4), "(none)");
    // A new game starts the count again.
    EXPECT_EQ(probe_text(book, g0), "e2e4");
}

// With one book move a game, a second hit shows that the probe started a new game.
TEST(PolyBook, OnlyAContinuationKeepsTheGamesCount) {
    struct Case {
        const char* name;
        Game first, second;
        bool newGame;
    };
    Case cases[] = {
        {"two plies later", Game("e2e4 e7e5"), Game("e2e4 e7e5 g1f3 b8c6"), false},
        {"two plies later with a capture", Game("e2e4 d7d5"), Game("e2e4 d7d5 e4d5 d8d5"), false},
        {"castling and a reply (six squares)", Game("e2e4 e7e5 g1f3 b8c6 f1c4 g8f6"),
         Game("e2e4 e7e5 g1f3 b8c6 f1c4 g8f6 e1h1 f8c5"), false},
        {"the same occupancy again", Game("e2e4 e7e5"), Game("e2e4 e7e5"), true},
        {"back to the start of a game", Game("e2e4 e7e5"), Game(), true},
        {"more pieces than before", Game("", "rnbqkbnr/pppp1ppp/8/8/8/8/PPPP1PPP/RNBQKBNR w KQkq - 0 3"),
         Game("e2e4 e7e5 g1f3 b8c6"), true},
        {"three pieces fewer", Game("e2e4 e7e5"),
         Game("", "r1bqkbnr/pppp1ppp/8/8/8/8/PPPP1PPP/RNBQKBNR w KQkq - 0 3"), true},
        {"a jump to another opening", Game("e2e4 e7e5 g1f3 b8c6"), Game("d2d4 d7d5 c2c4 e7e6"), true},
    };
    for (Case& c : cases) {
        PolyBook book;
        load(book, {entry(c.first, "a2a3", 1), entry(c.second, "h2h3", 1)});
        book.maxBookMoves = 1;
        EXPECT_NE(book.probe(c.first.pos), MOVE_NONE) << c.name;
        EXPECT_EQ(book.probe(c.second.pos) != MOVE_NONE, c.newGame) << c.name;
    }
}

TEST(PolyBook, FiveMissesAcrossGamesStopTheBookUntilTheNextGame) {
    Game start, a1 = Game("e2e4 c7c5"), a2 = Game("e2e4 c7c5 g1f3 d7d6"),
                a3 = Game("e2e4 c7c5 g1f3 d7d6 d2d4 c5d4"),
                a4 = Game("e2e4 c7c5 g1f3 d7d6 d2d4 c5d4 f3d4 g8f6"),
                a5 = Game("e2e4 c7c5 g1f3 d7d6 d2d4 c5d4 f3d4 g8f6 b1c3 a7a6");
    PolyBook book;
    load(book, {entry(start, "e2e4", 1), entry(a3, "f3d4", 1), entry(a5, "f1e2", 1)});

    // Game one: two misses; a hit does not reset the count.
    const std::vector<std::pair<Game*, const char*>> gameOne = {
        {&start, "e2e4"}, {&a1, "(none)"}, {&a2, "(none)"}, {&a3, "f3d4"}};
    // Game two: misses three to five, then even a known position gets no answer.
    const std::vector<std::pair<Game*, const char*>> gameTwo = {
        {&start, "e2e4"}, {&a1, "(none)"}, {&a2, "(none)"}, {&a3, "f3d4"}, {&a4, "(none)"}, {&a5, "(none)"}};
    for (const auto& [g, expected] : gameOne) EXPECT_EQ(probe_text(book, *g), expected);
    for (const auto& [g, expected] : gameTwo) EXPECT_EQ(probe_text(book, *g), expected);

    // Game three answers again.
    EXPECT_EQ(probe_text(book, start), "e2e4");
    EXPECT_EQ(probe_text(book, a5), "f1e2");
}

// In a position that has occurred before, a book move that repeats it once more is replaced
// by the other entry of the key when that one does not repeat.
TEST(PolyBook, RepetitionTakesTheAlternativeMoveOrNone) {
    struct Case {
        const char* line;
        std::vector<std::pair<const char*, int>> moves;
        const char* expected;
    };
    const Case cases[] = {
        {"", {{"g1f3", 10}, {"e2e4", 5}}, "g1f3"},                    // not drawn: the best move
        {"g1f3 g8f6 f3g1 f6g8", {{"g1f3", 10}, {"e2e4", 5}}, "e2e4"}, // the best would repeat
        {"g1f3 g8f6 f3g1 f6g8", {{"e2e4", 5}, {"g1f3", 10}}, "e2e4"}, // the first is the alternative
        {"g1f3 g8f6 f3g1 f6g8", {{"g1f3", 10}}, "g1f3"},              // a lone move is played
        {"g1f3 g8f6 f3g1 f6g8 b1c3 b8c6 c3b1 c6b8", {{"g1f3", 10}, {"b1c3", 5}}, "(none)"}, // both repeat
        // A corrupt entry is never tried on the board; the driver rejects it as no root move.
        {"g1f3 g8f6 f3g1 f6g8", {{"a7a8q", 10}, {"e2e4", 5}}, "a7a8q"},
    };
    for (const Case& c : cases) {
        Game g(c.line);
        std::vector<Entry> entries;
        for (const auto& [move, weight] : c.moves) entries.push_back(entry(g, move, weight));
        PolyBook book;
        load(book, entries);
        EXPECT_EQ(probe_text(book, g), c.expected) << c.line;
    }
}

// A stream whose reported size need not match its bytes, as when a file shrinks while it is read.
class SizedBuf : public std::streambuf {
public:
    SizedBuf(std::string bytes, std::streamoff claimed) : data(std::move(bytes)), size(claimed) { rewind(); }

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        if (dir == std::ios_base::end) return at = size + off;
        if (dir == std::ios_base::beg) {
            rewind();
            gbump(int(off));
            return at = off;
        }
        return at + off;
    }
    pos_type seekpos(pos_type p, std::ios_base::openmode m) override {
        return seekoff(off_type(p), std::ios_base::beg, m);
    }

private:
    void rewind() { setg(data.data(), data.data(), data.data() + data.size()); }

    std::string data;
    std::streamoff size, at = 0;
};

TEST(PolyBook, OnlyAWholeSortedBookLoads) {
    Game g;
    const Entry e4 = entry(g, "e2e4", 1), e5 = entry(Game("e2e4"), "e7e5", 1);
    const std::string bytes = book_bytes({e4, e5});
    const std::streamoff whole = std::streamoff(bytes.size());
    // The image of the two entries in the wrong order.
    const std::string reversed = bytes.substr(16) + bytes.substr(0, 16);
    ASSERT_NE(e4.key, e5.key);
    struct Case {
        const char* name;
        std::string bytes;
        std::streamoff claimed;
        int entries;
        const char* why;
    };
    const char* const cannotRead = "the file cannot be read whole or held in memory";
    const Case cases[] = {
        {"whole", bytes, whole, 2, ""},
        {"a trailing partial entry", bytes + "\x01\x02\x03\x04\x05", whole + 5, 2, ""},
        {"cut short while read", bytes, whole + 4096 * 16, -1, cannotRead},
        {"too large to hold in memory", bytes, std::streamoff(1) << 60, -1, cannotRead},
        {"empty", "", 0, -1, "the file holds no book entry"},
        {"less than one entry", "\x01\x02\x03\x04\x05", 5, -1, "the file holds no book entry"},
        {"keys out of order", reversed, whole, -1, "the entries are not sorted by key"},
    };
    const bool sanitized = std::getenv("QUORVEX_SANITIZED") != nullptr;
    for (const Case& c : cases) {
        // Sanitizer allocators end the process instead of failing a huge allocation.
        if (sanitized && c.claimed > (std::streamoff(1) << 40)) continue;
        PolyBook book;
        load(book, {entry(g, "d2d4", 1)}); // a book was loaded before
        SizedBuf buf(c.bytes, c.claimed);
        std::istream in(&buf);
        testing::internal::CaptureStdout();
        book.init(in, "cut.bin");
        const std::string out = testing::internal::GetCapturedStdout();

        const bool loads = c.entries > 0;
        EXPECT_EQ(book.enabled(), loads) << c.name;
        EXPECT_EQ(out, loads ? "info string Book loaded: cut.bin\n"
                             : "info string Could not open cut.bin: " + std::string(c.why) + "\n")
            << c.name;
        EXPECT_EQ(book.size(), std::max(c.entries, 0)) << c.name;
        EXPECT_EQ(probe_text(book, g), loads ? "e2e4" : "(none)") << c.name;
    }
}

TEST(PolyBook, FilesThatAreNoBooksAreRefusedAtOnce) {
    // A FIFO would block the open (and the read) for good; it is refused like a directory.
    QuorvexTest::TempFolder dir("quorvex_books");
    ASSERT_EQ(mkfifo(dir.file("fifo.bin").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("folder.bin"));
    std::string noise(64 * 1024, '\0');
    std::mt19937_64 rng(64);
    for (char& c : noise) c = char(rng());
    std::ofstream(dir.file("random.bin"), std::ios::binary) << noise;
    std::ofstream(dir.file("empty.bin"), std::ios::binary).flush();

    const std::pair<const char*, const char*> cases[] = {{"fifo.bin", "not a regular file"},
                                                         {"folder.bin", "not a regular file"},
                                                         {"random.bin", "the entries are not sorted by key"},
                                                         {"empty.bin", "the file holds no book entry"},
                                                         {"missing.bin", "No such file or directory"}};
    for (const auto& [name, why] : cases) {
        PolyBook book;
        testing::internal::CaptureStdout();
        book.init(dir.file(name));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(book.enabled()) << name;
        EXPECT_EQ(out, "info string Could not open " + dir.file(name) + ": " + why + "\n");
    }
}

} // namespace
