// Syzygy probing against independent answers: a retrograde solution of the three-piece endings
// computed here from the rules, and on the larger shared tables the agreement of WDL and DTZ
// with each other and with a one-ply search over their own probes. Then the registry, the
// display names and the handling of corrupt files.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "attack_tables.h"
#include "engine_tables.h"
#include "move_generation.h"
#include "position.h"
#include "startup.h"
#include "tb_positions.h"
#include "tbprobe.h"
#include "test_data.h"

using namespace Velkor;
using namespace Velkor::Tablebases;
using QuorvexTest::Board;
using QuorvexTest::fen_of;
using QuorvexTest::random_position;
using QuorvexTest::Rng;

namespace {

const std::string SyzygyDir = std::string(QUORVEX_SHARED_DIR) + "/syzygy";

bool have_tables() { return std::filesystem::exists(SyzygyDir + "/KQvK.rtbw"); }

#define REQUIRE_SYZYGY() QUORVEX_NEED_SHARED_DATA(have_tables(), "syzygy/KQvK.rtbw")

// Registers the shared tables (other tests register other directories).
void use_shared_tables() {
    Startup::init_tables();
    init(SyzygyDir);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- A retrograde solution of king and one white piece (queen, rook or pawn) against king ----

struct Three {
    Square wk, bk, x;
    Color stm;
};

int slot(const Three& t) { return ((int(t.x) * 64 + t.bk) * 64 + t.wk) * 2 + t.stm; }

bool kings_apart(Square a, Square b) { return distance(a, b) > 1; }

Bitboard piece_attacks(PieceType pt, Square x, Bitboard occupied) {
    return pt == PAWN ? pawn_attacks_bb(WHITE, x) : attacks_bb(pt, x, occupied);
}

bool legal(PieceType pt, const Three& t) {
    if (t.wk == t.bk || t.wk == t.x || t.bk == t.x || !kings_apart(t.wk, t.bk)) return false;
    if (pt == PAWN && (rank_of(t.x) == RANK_1 || rank_of(t.x) == RANK_8)) return false;
    // With White to move the black king cannot be in check.
    return !(t.stm == WHITE && (piece_attacks(pt, t.x, square_bb(t.wk) | t.bk) & t.bk));
}

// White wins, by position slot; the least fixed point of "White can force mate".
struct Solution {
    PieceType pt;
    std::vector<char> win;
};

Solution solve(PieceType pt, const Solution* queen, const Solution* rook) {
    Solution sol{pt, std::vector<char>(64 * 64 * 64 * 2, 0)};
    std::vector<Three> all;
    for (int x = 0; x < 64; ++x)
        for (int wk = 0; wk < 64; ++wk)
            for (int bk = 0; bk < 64; ++bk)
                for (Color c : {WHITE, BLACK}) {
                    const Three t{Square(wk), Square(bk), Square(x), c};
                    if (legal(pt, t)) all.push_back(t);
                }

    auto wins = [&](const Three& t) { return bool(sol.win[slot(t)]); };
    for (bool changed = true; changed;) {
        changed = false;
        for (const Three& t : all) {
            if (wins(t)) continue;
            bool result = false;
            if (t.stm == WHITE) {
                for (Bitboard b = attacks_bb<KING>(t.wk); b && !result;) {
                    const Square to = pop_lsb(b);
                    if (to != t.x && kings_apart(to, t.bk)) result = wins({to, t.bk, t.x, BLACK});
                }
                if (pt == PAWN) {
                    const Square push = t.x + NORTH;
                    if (!result && push != t.wk && push != t.bk) {
                        if (rank_of(push) == RANK_8)
                            result = queen->win[slot({t.wk, t.bk, push, BLACK})] ||
                                     rook->win[slot({t.wk, t.bk, push, BLACK})];
                        else {
                            result = wins({t.wk, t.bk, push, BLACK});
                            const Square dbl = push + NORTH;
                            if (!result && rank_of(t.x) == RANK_2 && dbl != t.wk && dbl != t.bk)
                                result = wins({t.wk, t.bk, dbl, BLACK});
                        }
                    }
                } else
                    for (Bitboard b = attacks_bb(pt, t.x, square_bb(t.wk) | t.bk) & ~(square_bb(t.wk) | t.bk);
                         b && !result;)
                        result = wins({t.wk, t.bk, pop_lsb(b), BLACK});
            } else {
                // The black king may take an undefended piece; that leaves a bare-king draw.
                bool anyMove = false, allWin = true;
                for (Bitboard b = attacks_bb<KING>(t.bk); b;) {
                    const Square to = pop_lsb(b);
                    if (!kings_apart(to, t.wk)) continue;
                    if (to == t.x) {
                        anyMove = true, allWin = false;
                        continue;
                    }
                    if (piece_attacks(pt, t.x, square_bb(t.wk)) & to) continue;
                    anyMove = true;
                    if (!wins({t.wk, to, t.x, WHITE})) allWin = false;
                }
                const bool inCheck = piece_attacks(pt, t.x, square_bb(t.wk) | t.bk) & t.bk;
                result = anyMove ? allWin : inCheck;
            }
            if (result) sol.win[slot(t)] = 1, changed = true;
        }
    }
    return sol;
}

const Solution& solution(PieceType pt) {
    static const Solution q = solve(QUEEN, nullptr, nullptr);
    static const Solution r = solve(ROOK, nullptr, nullptr);
    static const Solution p = solve(PAWN, &q, &r);
    return pt == QUEEN ? q : pt == ROOK ? r : p;
}

} // namespace

TEST(Tablebases, ThreePieceWdlEqualsARetrogradeSolution) {
    REQUIRE_SYZYGY();
    use_shared_tables();

    for (PieceType pt : {QUEEN, ROOK, PAWN}) {
        const Solution& sol = solution(pt);
        int positions = 0, wins = 0;
        for (int x = 0; x < 64; ++x)
            for (int wk = 0; wk < 64; ++wk)
                for (int bk = 0; bk < 64; ++bk)
                    for (Color stm : {WHITE, BLACK}) {
                        const Three t{Square(wk), Square(bk), Square(x), stm};
                        if (!legal(pt, t)) continue;
                        const bool whiteWins = sol.win[slot(t)];
                        const WDLScore expected = !whiteWins ? WDL_DRAW : stm == WHITE ? WDL_WIN : WDL_LOSS;
                        ++positions, wins += whiteWins;

                        // The position, and the same one with the colours exchanged and the board
                        // mirrored, which the table finds through its second key.
                        const Piece wx = make_piece(WHITE, pt);
                        Board b(fen_of({{W_KING, t.wk}, {B_KING, t.bk}, {wx, t.x}}, stm));
                        Board m(fen_of(
                            {{B_KING, flip_rank(t.wk)}, {W_KING, flip_rank(t.bk)}, {~wx, flip_rank(t.x)}},
                            ~stm));
                        ProbeState r1, r2;
                        const WDLScore got = probe_wdl_score(b.pos, r1);
                        const WDLScore mirrored = probe_wdl_score(m.pos, r2);
                        ASSERT_NE(r1, PROBE_FAIL) << b.pos.fen();
                        ASSERT_NE(r2, PROBE_FAIL) << m.pos.fen();
                        ASSERT_EQ(got, expected) << b.pos.fen();
                        ASSERT_EQ(mirrored, expected) << m.pos.fen();
                    }
        // Guards against a solver or loop that silently checks nothing.
        EXPECT_GT(positions, 300000) << "piece " << pt;
        EXPECT_GT(wins, positions / 3) << "piece " << pt;
    }
}

namespace {

// ---- Consistency of WDL and DTZ with a one-ply search ----

bool zeroing(const Position& pos, Move m) { return pos.capture(m) || type_of(pos.moved_piece(m)) == PAWN; }

bool checkmated(const Position& pos) { return pos.checkers() && !MoveBuffer<LEGAL>(pos).size(); }

int wdl_class_of(int dtz) {
    return dtz > 100     ? WDL_CURSED_WIN
           : dtz > 0     ? WDL_WIN
           : dtz == 0    ? WDL_DRAW
           : dtz >= -100 ? WDL_LOSS
                         : WDL_BLESSED_LOSS;
}

struct Consistency {
    int positions = 0, decisive = 0, exactDtz = 0, blessedOrCursed = 0, otherSide = 0;
};

// Checks one position; the fields of c count what was seen.
void check_consistency(Position& pos, const TableImage* dtzImage, Consistency& c) {
    ProbeState rw, rd;
    const WDLScore wdl = probe_wdl_score(pos, rw);
    const int dtz = probe_dtz(pos, rd);
    ASSERT_NE(rw, PROBE_FAIL) << pos.fen();
    ASSERT_NE(rd, PROBE_FAIL) << pos.fen();
    ASSERT_EQ(wdl_class_of(dtz), wdl) << pos.fen() << " dtz " << dtz;
    ++c.positions;
    c.decisive += wdl != WDL_DRAW;
    c.blessedOrCursed += std::abs(wdl) == 1;
    // Positions whose DTZ table holds only the other side to move are answered one ply deeper.
    ProbeState stored;
    if (dtzImage && wdl != WDL_DRAW && rd == PROBE_OK) {
        dtzImage->probe(pos, wdl, stored);
        c.otherSide += stored == PROBE_CHANGE_STM;
    }

    // The best WDL value one ply deeper, where a non-zeroing move adds a ply to the child's DTZ;
    // and the DTZ that follows from the children: the winner's shortest, the loser's longest.
    int bestWdl = -3;
    int bestDtz = wdl > 0 ? 1 << 20 : 0;
    const MoveBuffer<LEGAL> moves(pos);
    if (!moves.size()) bestWdl = pos.checkers() ? WDL_LOSS : WDL_DRAW;
    for (const ExtMove& m : moves) {
        StateInfo st;
        const bool z = zeroing(pos, m);
        pos.do_move(m, st);
        ProbeState cw, cd;
        const WDLScore childWdl = probe_wdl_score(pos, cw);
        const int childDtz = z ? 0 : probe_dtz(pos, cd);
        const bool mate = checkmated(pos);
        pos.undo_move(m);
        ASSERT_NE(cw, PROBE_FAIL) << pos.fen() << " after " << m.move;
        if (!z) {
            ASSERT_NE(cd, PROBE_FAIL) << pos.fen() << " after " << m.move;
        }

        const int steps = z ? (std::abs(childWdl) == 1 ? 101 : 1) : mate ? 1 : std::abs(childDtz) + 1;
        int value = -childWdl;
        if (!z && !mate) value = -wdl_class_of(childDtz > 0 ? childDtz + 1 : childDtz < 0 ? childDtz - 1 : 0);
        bestWdl = std::max(bestWdl, value);

        if (wdl > 0 && value > 0) bestDtz = std::min(bestDtz, steps);
        if (wdl < 0) bestDtz = std::max(bestDtz, steps);
    }
    ASSERT_EQ(bestWdl, wdl) << pos.fen();

    if (wdl == WDL_DRAW || !moves.size()) return;
    // Tables that store distances in moves may give one ply less than the exact count.
    EXPECT_LE(std::abs(std::abs(dtz) - bestDtz), 1) << pos.fen() << " dtz " << dtz << " one-ply " << bestDtz;
    c.exactDtz += std::abs(dtz) == bestDtz;
}

std::vector<std::string> shared_codes() {
    std::vector<std::string> codes;
    for (const auto& entry : std::filesystem::directory_iterator(SyzygyDir))
        if (entry.path().extension() == ".rtbw") codes.push_back(entry.path().stem().string());
    std::sort(codes.begin(), codes.end());
    return codes;
}

} // namespace

TEST(Tablebases, WdlAndDtzAgreeWithOnePlySearchOnEverySharedTable) {
    REQUIRE_SYZYGY();
    use_shared_tables();
    Rng rng{0x9E3779B97F4A7C15ULL};

    const std::vector<std::string> codes = shared_codes();
    ASSERT_EQ(codes.size(), 45u);
    Consistency c;
    for (const std::string& code : codes) {
        const std::vector<std::uint8_t> dtzFile = read_file(SyzygyDir + "/" + code + ".rtbz");
        const TableImage dtzImage(code, dtzFile.data(), dtzFile.size());
        for (int i = 0; i < 200; ++i) {
            Board b(random_position(code, rng));
            check_consistency(b.pos, &dtzImage, c);
            if (HasFatalFailure()) return;
        }
    }
    EXPECT_EQ(c.positions, 45 * 200);
    EXPECT_GT(c.decisive, c.positions / 3);
    EXPECT_GT(c.otherSide, 0);
    std::printf("decisive %d exact %d blessed/cursed %d other side %d\n", c.decisive, c.exactDtz,
                c.blessedOrCursed, c.otherSide);
}

TEST(Tablebases, CursedWinsAndBlessedLossesAgreeWithOnePlySearch) {
    REQUIRE_SYZYGY();
    use_shared_tables();
    // Wins that need more than fifty moves to the next capture or pawn move, and their losers.
    const struct {
        const char* fen;
        WDLScore wdl;
    } cases[] = {
        {"5K2/8/2Q5/8/3k4/p7/3q4/8 b - - 0 1", WDL_CURSED_WIN},
        {"8/4Q3/8/8/p7/2q3K1/8/2k5 w - - 0 1", WDL_BLESSED_LOSS},
        {"8/3b3R/8/1r6/8/8/4k3/7K b - - 0 1", WDL_CURSED_WIN},
        {"6k1/8/5K2/2B2R2/8/8/8/1r6 b - - 0 1", WDL_BLESSED_LOSS},
    };
    for (const auto& c : cases) {
        Board b(c.fen);
        ProbeState r;
        EXPECT_EQ(probe_wdl_score(b.pos, r), c.wdl) << c.fen;
        Consistency seen;
        check_consistency(b.pos, nullptr, seen);
        EXPECT_EQ(seen.blessedOrCursed, 1) << c.fen;
    }
}

TEST(Tablebases, CapturesThatTheTablesCannotStoreAreSearched) {
    REQUIRE_SYZYGY();
    use_shared_tables();
    ProbeState r;

    // Only the en-passant capture wins: without the right the same position is a draw.
    Board ep("7k/8/8/3pP3/8/8/8/K7 w - d6 0 1");
    EXPECT_EQ(probe_wdl_score(ep.pos, r), WDL_WIN);
    EXPECT_EQ(r, PROBE_ZEROING_BEST_MOVE);
    EXPECT_EQ(probe_dtz(ep.pos, r), 1);
    Board noEp("7k/8/8/3pP3/8/8/8/K7 w - - 0 1");
    EXPECT_EQ(probe_wdl_score(noEp.pos, r), WDL_DRAW);
    EXPECT_EQ(r, PROBE_OK);

    // The only legal move takes the rook: the table is not consulted.
    Board onlyCapture("k7/1R6/8/8/8/8/8/7K b - - 0 1");
    EXPECT_EQ(probe_wdl_score(onlyCapture.pos, r), WDL_DRAW);
    EXPECT_EQ(r, PROBE_ZEROING_BEST_MOVE);
}

TEST(Tablebases, KingAgainstKingIsADrawWithoutAnyFile) {
    Startup::init_tables();
    init("");
    Board b("8/8/3k4/8/8/3K4/8/8 w - - 0 1");
    ProbeState r;
    EXPECT_EQ(probe_wdl_score(b.pos, r), WDL_DRAW);
    EXPECT_EQ(r, PROBE_OK);
    EXPECT_EQ(probe_dtz(b.pos, r), 0);
    EXPECT_EQ(r, PROBE_OK);

    // Anything with more material fails without tables.
    Board rook("8/8/3k4/8/8/3K4/8/7R b - - 0 1");
    probe_wdl_score(rook.pos, r);
    EXPECT_EQ(r, PROBE_FAIL);
}

TEST(Tablebases, DisplayNames) {
    const std::pair<int, const char*> wdl[] = {{-2, "Loss"},      {-1, "Blessed loss"}, {0, "Draw"},
                                               {1, "Cursed win"}, {2, "Win"},           {3, "None"}};
    for (auto [v, text] : wdl) {
        std::ostringstream ss;
        ss << WDLScore(v);
        EXPECT_EQ(ss.str(), text);
    }
    const std::pair<int, const char*> states[] = {{-1, "Probed opponent side"},
                                                  {0, "Failed"},
                                                  {1, "Success"},
                                                  {2, "Best move zeroes DTZ"},
                                                  {5, "None"}};
    for (auto [v, text] : states) {
        std::ostringstream ss;
        ss << ProbeState(v);
        EXPECT_EQ(ss.str(), text);
    }
}

namespace {

// A directory of its own under the system's temporary folder, removed with the object.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char name[] = "/tmp/quorvex-tb-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        std::ofstream out(path / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::string str() const { return path.string(); }
};

std::string registered(const std::string& paths) {
    testing::internal::CaptureStdout();
    init(paths);
    return testing::internal::GetCapturedStdout();
}

} // namespace

TEST(Tablebases, RegistryFindsTablesByTheirWdlFile) {
    REQUIRE_SYZYGY();
    Startup::init_tables();

    for (const char* none : {"<empty>", ""}) {
        EXPECT_EQ(registered(none), "") << none;
        EXPECT_EQ(MaxCardinality, 0) << none;
    }

    // A WDL file alone registers its table; the missing DTZ file only fails DTZ probes. The
    // second directory of a list is searched when the first lacks the file.
    TempDir dir;
    dir.write("KQvK.rtbw", read_file(SyzygyDir + "/KQvK.rtbw"));
    dir.write("KQvK.rtbz.bak", read_file(SyzygyDir + "/KQvK.rtbz"));
    // Only regular files count: a FIFO (which would block an open) and a directory are passed over.
    ASSERT_EQ(mkfifo((dir.path / "KRvK.rtbw").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.path / "KNvK.rtbw");
    EXPECT_EQ(registered("/nonexistent-quorvex-dir:" + dir.str()), "info string Found 1 tablebases\n");
    EXPECT_EQ(MaxCardinality, 3);

    ProbeState r;
    Board queen("8/8/8/8/8/2k5/8/KQ6 b - - 0 1");
    EXPECT_EQ(probe_wdl_score(queen.pos, r), WDL_LOSS);
    EXPECT_EQ(r, PROBE_OK);
    probe_dtz(queen.pos, r);
    EXPECT_EQ(r, PROBE_FAIL);

    // The colour-reversed material is the same table.
    Board reversed("kq6/8/2K5/8/8/8/8/8 w - - 0 1");
    EXPECT_EQ(probe_wdl_score(reversed.pos, r), WDL_LOSS);
    EXPECT_EQ(r, PROBE_OK);

    Board rook("8/8/8/8/8/2k5/8/KR6 b - - 0 1");
    probe_wdl_score(rook.pos, r);
    EXPECT_EQ(r, PROBE_FAIL);

    EXPECT_EQ(registered(SyzygyDir), "info string Found 45 tablebases\n");
    EXPECT_EQ(MaxCardinality, 5);
}

namespace {

// Where the header fields of a pawnless table file lie (one file, `sides` sub-tables).
struct Layout {
    struct Sub {
        std::size_t flags, blockExp, spanExp, numBlocks, maxSymLen, minSymLen, numSymbols, tree;
        int symbols;
        bool constant;
    };
    std::size_t order = 5, pieces = 6;
    std::vector<Sub> subs;
    std::size_t mapStart = 0, sparseIndex = 0;
    std::vector<std::size_t> fields; // the start of every header field, in file order

    Layout(const std::vector<std::uint8_t>& b, int pieceCount, int sides, bool dtz) {
        auto u16 = [&](std::size_t at) { return b[at] | (b[at + 1] << 8); };
        fields = {4, order};
        for (int i = 0; i < pieceCount; ++i) fields.push_back(pieces + std::size_t(i));
        std::size_t at = pieces + std::size_t(pieceCount);
        at += at & 1;
        for (int s = 0; s < sides; ++s) {
            Sub d{};
            d.flags = at;
            d.constant = b[at] & 128;
            fields.push_back(at);
            if (d.constant) {
                at += 2;
                subs.push_back(d);
                continue;
            }
            d.blockExp = at + 1, d.spanExp = at + 2, d.numBlocks = at + 4, d.maxSymLen = at + 8,
            d.minSymLen = at + 9;
            fields.insert(fields.end(),
                          {d.blockExp, d.spanExp, at + 3, d.numBlocks, d.maxSymLen, d.minSymLen});
            at += 10;
            fields.push_back(at); // lowest symbols
            at += 2 * std::size_t(b[d.maxSymLen] - b[d.minSymLen] + 1);
            d.numSymbols = at;
            d.symbols = u16(at);
            d.tree = at + 2;
            fields.insert(fields.end(), {d.numSymbols, d.tree});
            at = d.tree + 3 * std::size_t(d.symbols) + (d.symbols & 1);
            subs.push_back(d);
        }
        mapStart = at;
        if (dtz && (b[subs[0].flags] & 2)) {
            fields.push_back(at);
            for (int i = 0; i < 4; ++i) at += 1 + b[at];
            at += at & 1;
        }
        sparseIndex = at;
        fields.push_back(at);
    }
};

// Some pair symbol (not a leaf) of a sub-table's tree.
int some_pair(const std::vector<std::uint8_t>& b, const Layout::Sub& d) {
    for (int sym = d.symbols - 1; sym >= 0; --sym) {
        const std::size_t t = d.tree + 3 * std::size_t(sym);
        if (((b[t + 1] >> 4) | (b[t + 2] << 4)) != 0xFFF) return sym;
    }
    return -1;
}

void set_left(std::vector<std::uint8_t>& b, const Layout::Sub& d, int sym, int child) {
    const std::size_t t = d.tree + 3 * std::size_t(sym);
    b[t] = std::uint8_t(child & 0xFF);
    b[t + 1] = std::uint8_t((b[t + 1] & 0xF0) | (child >> 8));
}

// The first `cut` bytes, padded with zeros to a length of 16 modulo 64 as a mapping accepts.
std::vector<std::uint8_t> cut(const std::vector<std::uint8_t>& b, std::size_t cutAt) {
    std::vector<std::uint8_t> out(b.begin(), b.begin() + std::ptrdiff_t(cutAt));
    while (out.size() % 64 != 16) out.push_back(0);
    return out;
}

struct Corruption {
    std::string name;
    std::string file;
    std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> apply;
};

// Probes of random positions of a table's material in a corrupt image; every one must fail.
void expect_every_probe_fails(const std::string& code, const std::vector<std::uint8_t>& image,
                              const std::string& what) {
    const TableImage table(code, image.data(), image.size());
    Rng rng{0x2545F4914F6CDD1DULL};
    for (int i = 0; i < 400; ++i) {
        Board b(random_position(code, rng));
        ProbeState r;
        table.probe(b.pos, WDL_WIN, r);
        ASSERT_EQ(r, PROBE_FAIL) << what << ": " << b.pos.fen();
    }
}

} // namespace

TEST(Tablebases, CorruptImagesGiveFailedProbesNeverCrashes) {
    REQUIRE_SYZYGY();
    Startup::init_tables();

    // Two compressed WDL sub-tables (KQvKR) and a DTZ table with a value map (KRvKR).
    const std::vector<std::uint8_t> wdl = read_file(SyzygyDir + "/KQvKR.rtbw");
    const std::vector<std::uint8_t> dtz = read_file(SyzygyDir + "/KRvKR.rtbz");
    const Layout lw(wdl, 4, 2, false), ld(dtz, 4, 1, true);
    const Layout::Sub& w0 = lw.subs[0];
    ASSERT_FALSE(w0.constant);
    ASSERT_TRUE(dtz[ld.subs[0].flags] & 2) << "KRvKR.rtbz is expected to use a value map";

    using Bytes = std::vector<std::uint8_t>;
    std::vector<Corruption> cases = {
        {"wrong magic", "KQvKR", [](Bytes b) { return b[0] ^= 1, b; }},
        {"wrong piece nibble", "KQvKR", [&](Bytes b) { return b[lw.pieces] = 0x36, b; }},
        {"order nibble that reaches no group", "KQvKR", [&](Bytes b) { return b[lw.order] = 0xFF, b; }},
        {"block size exponent 64", "KQvKR", [&](Bytes b) { return b[w0.blockExp] = 64, b; }},
        {"block size exponent 40", "KQvKR", [&](Bytes b) { return b[w0.blockExp] = 40, b; }},
        {"span exponent 64", "KQvKR", [&](Bytes b) { return b[w0.spanExp] = 64, b; }},
        {"block count past the file", "KQvKR", [&](Bytes b) { return b[w0.numBlocks + 3] = 0x7F, b; }},
        {"zero minimum code length", "KQvKR", [&](Bytes b) { return b[w0.minSymLen] = 0, b; }},
        {"code lengths of 65 bits", "KQvKR",
         [&](Bytes b) {
             b[w0.maxSymLen] = std::uint8_t(b[w0.maxSymLen] + 64);
             return b;
         }},
        {"lowest symbols past the symbol count", "KQvKR",
         [&](Bytes b) {
             for (const Layout::Sub& d : lw.subs)
                 std::fill(b.begin() + std::ptrdiff_t(d.minSymLen + 1),
                           b.begin() + std::ptrdiff_t(d.numSymbols), 0xFF);
             return b;
         }},
        {"symbol count past the file", "KQvKR",
         [&](Bytes b) { return b[w0.numSymbols] = b[w0.numSymbols + 1] = 0xFF, b; }},
        {"tree child out of range", "KQvKR",
         [&](Bytes b) { return set_left(b, w0, some_pair(b, w0), w0.symbols), b; }},
        {"tree with a cycle", "KQvKR",
         [&](Bytes b) {
             const int sym = some_pair(b, w0);
             return set_left(b, w0, sym, sym), b;
         }},
        {"every block index past the end", "KQvKR",
         [&](Bytes b) {
             for (std::size_t at = lw.sparseIndex; at + 6 <= lw.sparseIndex + 6 * 64; at += 6)
                 b[at + 3] = 0x40;
             return b;
         }},
        {"empty DTZ value map", "KRvKR",
         [&](Bytes b) {
             // Four empty groups leave the map two bytes long; what follows moves up to stay aligned.
             std::size_t at = ld.mapStart, end = at;
             for (int i = 0; i < 4; ++i) end += 1 + b[end];
             end += end & 1;
             b.erase(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(end));
             b.insert(b.begin() + std::ptrdiff_t(at), {0, 0, 0, 0});
             while (b.size() % 64 != 16) b.push_back(0);
             return b;
         }},
    };
    // Cut short at every header field.
    for (std::size_t at : lw.fields)
        cases.push_back({"cut at byte " + std::to_string(at), "KQvKR", [at](Bytes b) { return cut(b, at); }});
    for (std::size_t at : ld.fields)
        cases.push_back({"cut at byte " + std::to_string(at), "KRvKR", [at](Bytes b) { return cut(b, at); }});

    for (const Corruption& c : cases) {
        const Bytes image = c.apply(c.file == "KQvKR" ? wdl : dtz);
        expect_every_probe_fails(c.file, image, c.name);
        if (HasFatalFailure()) return;
    }

    // The untouched images answer.
    for (const auto& [code, bytes] : {std::pair{"KQvKR", wdl}, std::pair{"KRvKR", dtz}}) {
        const TableImage table(code, bytes.data(), bytes.size());
        EXPECT_TRUE(table.valid()) << code;
    }
}

TEST(Tablebases, CorruptFilesInTheRegistryOnlyDisableTheirTable) {
    REQUIRE_SYZYGY();
    Startup::init_tables();
    const std::vector<std::uint8_t> good = read_file(SyzygyDir + "/KQvK.rtbw");
    const Layout layout(good, 3, 2, false);
    ASSERT_FALSE(layout.subs[1].constant);

    std::vector<std::uint8_t> badMagic = good, badBlock = good;
    badMagic[3] ^= 0xFF;
    for (std::size_t at = layout.sparseIndex; at < layout.sparseIndex + 6 * 4; at += 6)
        badBlock[at + 3] = 0x40;
    const std::vector<std::uint8_t> short100(good.begin(), good.end() - 100);
    const std::pair<const char*, std::vector<std::uint8_t>> files[] = {
        {"wrong magic", badMagic},
        {"cut", cut(good, layout.subs[1].tree)},
        {"block index", badBlock},
        {"impossible length", short100},
        {"empty", {}}};

    for (const auto& [what, bytes] : files) {
        TempDir dir;
        dir.write("KQvK.rtbw", bytes);
        registered(dir.str());
        // Black to move, no capture: the table itself must answer.
        Board b("8/8/8/8/8/2k5/8/KQ6 b - - 0 1");
        ProbeState r;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        probe_wdl_score(b.pos, r);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, PROBE_FAIL) << what;
        if (std::string(what) != "block index") {
            EXPECT_EQ(err, "Corrupted table in file " + dir.str() + "/KQvK.rtbw\n") << what;
            EXPECT_EQ(out, "info string Corrupted table in file " + dir.str() + "/KQvK.rtbw\n") << what;
        }
    }
    init("");
}

namespace {

// ---- Root ranking ----

// A position reached from a FEN by moves in coordinate text, with its game history.
struct Game {
    std::deque<StateInfo> states{1};
    Position pos;
    Game(const std::string& fen, const std::vector<std::string>& moves) {
        pos.set(fen, false, &states.back(), nullptr);
        for (const std::string& text : moves) {
            Move move = MOVE_NONE;
            for (const ExtMove& m : MoveBuffer<LEGAL>(pos))
                if (move_text(m, false) == text) move = m;
            EXPECT_NE(move, MOVE_NONE) << text;
            states.emplace_back();
            pos.do_move(move, states.back());
        }
    }
};

Search::RootMoves ranked(Position& pos, int probeLimit = 7, Depth probeDepth = 1) {
    Search::RootMoves rootMoves;
    for (const ExtMove& m : MoveBuffer<LEGAL>(pos)) rootMoves.emplace_back(m.move);
    rank_root_moves(pos, rootMoves, probeLimit, probeDepth);
    return rootMoves;
}

const Search::RootMove& find(const Search::RootMoves& rootMoves, const std::string& text) {
    for (const Search::RootMove& m : rootMoves)
        if (move_text(m.pv[0], false) == text) return m;
    ADD_FAILURE() << text << " is no root move";
    return rootMoves.front();
}

bool ranks_descend(const Search::RootMoves& rootMoves) {
    return std::is_sorted(
        rootMoves.begin(), rootMoves.end(),
        [](const Search::RootMove& a, const Search::RootMove& b) { return a.tbRank > b.tbRank; });
}

// King and rook against king where one rook move (Rc2) hangs the rook.
constexpr const char* RookWin = "8/8/8/8/8/1k6/7R/K7 w - - 0 1";

} // namespace

TEST(TablebaseRoot, ProbingSettingsFollowTheLimitAndTheLargestTable) {
    REQUIRE_SYZYGY();
    use_shared_tables();

    // A limit above the largest table (five pieces) probes those at any depth.
    Board start(StartFEN);
    Search::RootMoves rootMoves = ranked(start.pos, 7, 4);
    EXPECT_EQ(Cardinality, 5);
    EXPECT_EQ(ProbeDepth, 0);
    EXPECT_FALSE(RootInTB);
    EXPECT_TRUE(UseRule50);
    for (const Search::RootMove& m : rootMoves) EXPECT_EQ(m.tbRank, 0);

    ranked(start.pos, 4, 3);
    EXPECT_EQ(Cardinality, 4);
    EXPECT_EQ(ProbeDepth, 3);

    // A castling right keeps even a three-piece root out of the tables; limit 0 turns them off.
    Board castling("4k3/8/8/8/8/8/8/R3K3 w Q - 0 1");
    rootMoves = ranked(castling.pos);
    EXPECT_FALSE(RootInTB);
    EXPECT_EQ(Cardinality, 5);
    for (const Search::RootMove& m : rootMoves) EXPECT_EQ(m.tbRank, 0);

    Board rook(RookWin);
    rootMoves = ranked(rook.pos, 0, 1);
    EXPECT_FALSE(RootInTB);
    EXPECT_EQ(Cardinality, 0);
    for (const Search::RootMove& m : rootMoves) EXPECT_EQ(m.tbRank, 0);

    // A DTZ-ranked root leaves nothing for the search to probe.
    rootMoves = ranked(rook.pos);
    EXPECT_TRUE(RootInTB);
    EXPECT_EQ(Cardinality, 0);
}

TEST(TablebaseRoot, DtzRanksWinsDrawsAndLosses) {
    REQUIRE_SYZYGY();
    use_shared_tables();

    // Every win the counter allows shares the top rank; the move that hangs the rook draws.
    Board rook(RookWin);
    Search::RootMoves rootMoves = ranked(rook.pos);
    ASSERT_TRUE(RootInTB);
    EXPECT_TRUE(ranks_descend(rootMoves));
    int wins = 0;
    for (const Search::RootMove& m : rootMoves) {
        if (move_text(m.pv[0], false) == "h2c2") continue;
        EXPECT_EQ(m.tbRank, 1000) << move_text(m.pv[0], false);
        EXPECT_EQ(m.tbScore, 31753) << move_text(m.pv[0], false);
        ++wins;
    }
    EXPECT_GT(wins, 10);
    EXPECT_EQ(find(rootMoves, "h2c2").tbRank, 0);
    EXPECT_EQ(find(rootMoves, "h2c2").tbScore, 0);

    // Near the fifty-move limit the wins rank by distance, below the certain-win bound.
    Board late("8/8/8/8/8/1k6/7R/K7 w - - 96 80");
    rootMoves = ranked(late.pos);
    ASSERT_TRUE(RootInTB);
    EXPECT_TRUE(ranks_descend(rootMoves));
    for (const Search::RootMove& m : rootMoves) {
        if (move_text(m.pv[0], false) == "h2c2") continue;
        EXPECT_LT(m.tbRank, 900) << move_text(m.pv[0], false);
        EXPECT_GT(m.tbRank, 0) << move_text(m.pv[0], false);
        EXPECT_EQ(m.tbScore, std::max(3, m.tbRank - 800) * 208 / 200) << move_text(m.pv[0], false);
    }
    EXPECT_GT(rootMoves.front().tbRank, rootMoves[wins - 1].tbRank);

    // The losing side: one rank, until the fifty-move draw is in sight and resisting longer pays.
    Board lost("8/8/8/8/8/1k6/7R/K7 b - - 0 1");
    rootMoves = ranked(lost.pos);
    for (const Search::RootMove& m : rootMoves) {
        EXPECT_EQ(m.tbRank, -1000) << move_text(m.pv[0], false);
        EXPECT_EQ(m.tbScore, -31753) << move_text(m.pv[0], false);
    }
    Board lostLate("8/8/8/8/8/1k6/7R/K7 b - - 70 80");
    rootMoves = ranked(lostLate.pos);
    EXPECT_TRUE(ranks_descend(rootMoves));
    EXPECT_GT(rootMoves.front().tbRank, -1000);
}

TEST(TablebaseRoot, CursedWinRanksBelowTheBoundWithASmallScore) {
    REQUIRE_SYZYGY();
    use_shared_tables();

    // Black wins only in 101 plies to the next zeroing move.
    const char* cursed = "5K2/8/2Q5/8/3k4/p7/3q4/8 b - - 0 1";
    Board b(cursed);
    Search::RootMoves rootMoves = ranked(b.pos);
    ASSERT_TRUE(RootInTB);
    EXPECT_EQ(rootMoves.front().tbRank, 899);
    EXPECT_EQ(rootMoves.front().tbScore, 99 * 208 / 200);

    // With WDL files alone the ranking falls back to WDL: a cursed win ranks 899 with score 2,
    // and a winning root keeps the search probing, a drawn or lost one does not.
    TempDir dir;
    for (const std::string& code : shared_codes())
        std::filesystem::create_symlink(SyzygyDir + "/" + code + ".rtbw", dir.path / (code + ".rtbw"));
    registered(dir.str());

    rootMoves = ranked(b.pos);
    ASSERT_TRUE(RootInTB);
    EXPECT_EQ(rootMoves.front().tbRank, 899);
    EXPECT_EQ(rootMoves.front().tbScore, 2);
    EXPECT_EQ(Cardinality, 5);

    Board rook(RookWin);
    rootMoves = ranked(rook.pos);
    ASSERT_TRUE(RootInTB);
    EXPECT_EQ(rootMoves.front().tbRank, 1000);
    EXPECT_EQ(rootMoves.front().tbScore, 31753);
    EXPECT_EQ(find(rootMoves, "h2c2").tbRank, 0);
    EXPECT_EQ(Cardinality, 5);

    Board lost("8/8/8/8/8/1k6/7R/K7 b - - 0 1");
    rootMoves = ranked(lost.pos);
    ASSERT_TRUE(RootInTB);
    EXPECT_EQ(rootMoves.front().tbRank, -1000);
    EXPECT_EQ(Cardinality, 0);
}

TEST(TablebaseRoot, ARepetitionSinceTheLastZeroingMoveRanksWinsByDistance) {
    REQUIRE_SYZYGY();
    use_shared_tables();
    auto top_ranks = [](const Search::RootMoves& rootMoves) {
        int n = 0;
        while (n < int(rootMoves.size()) && rootMoves[n].tbRank == rootMoves.front().tbRank) ++n;
        return n;
    };

    // The same position and counter, reached without and with a repetition: the repetition may
    // be the root itself or a position a few plies before it.
    Board fresh("8/8/8/8/8/1k6/7R/K7 w - - 4 3");
    Game repeatedAtRoot(RookWin, {"a1b1", "b3a3", "b1a1", "a3b3"});
    Game repeatedBefore("8/8/8/8/8/1k6/7R/1K6 w - - 0 1",
                        {"b1a1", "b3a3", "a1b1", "a3b3", "b1a1", "b3a3", "h2h3", "a3a4"});

    const Search::RootMoves plain = ranked(fresh.pos);
    EXPECT_GT(top_ranks(plain), 10);
    EXPECT_EQ(plain.front().tbRank, 1000);

    for (Position* pos : {&repeatedAtRoot.pos, &repeatedBefore.pos}) {
        const Search::RootMoves rootMoves = ranked(*pos);
        ASSERT_TRUE(RootInTB);
        EXPECT_TRUE(ranks_descend(rootMoves));
        EXPECT_LT(rootMoves.front().tbRank, 1000) << pos->fen();
        EXPECT_GE(rootMoves.front().tbRank, 900) << pos->fen();
        EXPECT_EQ(rootMoves.front().tbScore, 31753) << pos->fen();
        EXPECT_LT(top_ranks(rootMoves), top_ranks(plain)) << pos->fen();
    }
}
