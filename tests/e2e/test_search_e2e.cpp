// The search as a GUI sees it: the exact shape of every "info depth" line, MultiPV reporting,
// and long endgame searches that must stay in range and end with one legal "bestmove".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.h"
#include "timing.h"

using namespace QuorvexTest;
using namespace std::chrono_literals;

namespace {

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// One "info depth" line of a principal variation, taken apart by its fields.
struct InfoLine {
    int depth = 0, seldepth = 0, multipv = 0;
    bool mate = false;
    int score = 0; // centipawns, or moves to mate
    bool hasWdl = false;
    int w = 0, d = 0, l = 0;
    std::string bound;
    long long nodes = 0, nps = 0, time = 0;
    bool hasHashfull = false;
    int hashfull = 0;
    long long tbhits = 0;
    std::vector<std::string> pv;
};

const std::regex
    PvLineFormat("^info depth (\\d+) seldepth (\\d+) multipv (\\d+) score (cp|mate) (-?\\d+)"
                 "( wdl (\\d+) (\\d+) (\\d+))?( lowerbound| upperbound)? nodes (\\d+) nps (\\d+)"
                 "( hashfull (\\d+))? tbhits (\\d+) time (\\d+) pv((?: [a-h][1-8][a-h][1-8][nbrq]?)+)$");
const std::regex CurrmoveFormat("^info depth \\d+ currmove [a-h][1-8][a-h][1-8][nbrq]? currmovenumber \\d+$");

// Parses a principal-variation info line; a line that is neither that nor a currmove line is a
// format failure reported through gtest.
std::optional<InfoLine> parse_info(const std::string& line) {
    std::smatch m;
    if (std::regex_match(line, m, CurrmoveFormat)) return std::nullopt;
    if (!std::regex_match(line, m, PvLineFormat)) {
        ADD_FAILURE() << "malformed info line: " << line;
        return std::nullopt;
    }
    InfoLine r;
    r.depth = std::stoi(m[1]);
    r.seldepth = std::stoi(m[2]);
    r.multipv = std::stoi(m[3]);
    r.mate = m[4] == "mate";
    r.score = std::stoi(m[5]);
    r.hasWdl = m[6].matched;
    if (r.hasWdl) {
        r.w = std::stoi(m[7]);
        r.d = std::stoi(m[8]);
        r.l = std::stoi(m[9]);
    }
    r.bound = m[10];
    r.nodes = std::stoll(m[11]);
    r.nps = std::stoll(m[12]);
    r.hasHashfull = m[13].matched;
    if (r.hasHashfull) r.hashfull = std::stoi(m[14]);
    r.tbhits = std::stoll(m[15]);
    r.time = std::stoll(m[16]);
    std::istringstream pv(m[17]);
    for (std::string mv; pv >> mv;) r.pv.push_back(mv);
    return r;
}

// The checks every principal-variation line must pass, beyond its regular shape.
void check_fields(const InfoLine& i, const std::string& line, bool showWdl, int multiPV) {
    SCOPED_TRACE(line);
    EXPECT_GE(i.depth, 1);
    EXPECT_GE(i.multipv, 1);
    EXPECT_LE(i.multipv, multiPV);
    EXPECT_EQ(i.hasWdl, showWdl);
    if (i.hasWdl) {
        EXPECT_EQ(i.w + i.d + i.l, 1000);
    }
    EXPECT_GE(i.time, 1);
    EXPECT_EQ(i.nps, i.nodes * 1000 / i.time);
    EXPECT_EQ(i.hasHashfull, i.time > 1000);
    if (i.hasHashfull) {
        EXPECT_GE(i.hashfull, 0);
        EXPECT_LE(i.hashfull, 1000);
    }
    EXPECT_EQ(i.tbhits, 0);
    if (i.mate) {
        // A mate needs at least one move and at most MAX_PLY plies.
        EXPECT_NE(i.score, 0);
        EXPECT_LE(std::abs(i.score), 123);
    } else {
        EXPECT_LT(std::abs(i.score), 31754 * 100 / 208 + 1);
    }
    EXPECT_FALSE(i.pv.empty());
}

class Engine {
public:
    Engine() {
        p.send("uci");
        ok = p.read_until([](const std::string& l) { return l == "uciok"; }, 30s).has_value();
    }

    void send(const std::string& s) { p.send(s); }

    std::vector<std::string> legal_moves(const std::string& position) {
        return QuorvexTest::legal_moves(p, position);
    }

    // Lines up to and including "bestmove"; the last is not "bestmove ..." on a time-out.
    std::vector<std::string> until_bestmove(std::chrono::milliseconds timeout = 120s) {
        std::vector<std::string> lines;
        p.read_until_prefix("bestmove", timeout, &lines);
        return lines;
    }

    // The engine answers "isready" without printing another "bestmove" first.
    bool quiet_and_ready() {
        std::vector<std::string> seen;
        if (!p.sync(30s, &seen)) return false;
        for (const auto& l : seen)
            if (starts_with(l, "bestmove")) return false;
        return true;
    }

    EngineProcess p;
    bool ok = false;
};

// Every principal-variation line of a search, checked on the way.
std::vector<InfoLine> pv_lines(const std::vector<std::string>& lines, bool showWdl, int multiPV) {
    std::vector<InfoLine> out;
    for (const auto& l : lines)
        if (starts_with(l, "info depth "))
            if (auto i = parse_info(l)) {
                check_fields(*i, l, showWdl, multiPV);
                out.push_back(*i);
            }
    return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

} // namespace

TEST(SearchE2E, InfoLinesHaveTheExactFormat) {
    Engine e;
    ASSERT_TRUE(e.ok);

    struct Case {
        const char* name;
        const char* position;
        const char* go;
        bool showWdl;
    };
    const Case cases[] = {
        {"start position", "position startpos", "go depth 9", false},
        {"with wdl", "position startpos moves e2e4 c7c5", "go depth 9", true},
        // Past one second the lines carry hashfull.
        {"long enough for hashfull",
         "position fen r1bq1rk1/pp2bppp/2n1pn2/3p4/2PP4/2N1PN2/PP2BPPP/R2QKB1R w KQ - 0 8",
         "go movetime 1600", true},
        {"mate scores", "position fen 6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - - 0 1", "go depth 8", true},
        {"getting mated", "position fen 1r4k1/8/8/8/8/8/r7/6K1 w - - 0 1", "go depth 8", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e.send(std::string("setoption name UCI_ShowWDL value ") + (c.showWdl ? "true" : "false"));
        const auto legal = e.legal_moves(c.position);
        e.send(c.go);
        const auto lines = e.until_bestmove();
        const std::string best = bestmove_of(lines);
        ASSERT_TRUE(contains(legal, best)) << best;

        const auto infos = pv_lines(lines, c.showWdl, 1);
        ASSERT_FALSE(infos.empty());
        for (const InfoLine& i : infos) EXPECT_TRUE(contains(legal, i.pv[0])) << i.pv[0];
        EXPECT_EQ(infos.back().pv[0], best);
        if (std::string(c.name) == "mate scores") {
            EXPECT_TRUE(infos.back().mate);
            EXPECT_EQ(infos.back().score, 1);
        }
        if (std::string(c.name) == "getting mated") {
            EXPECT_TRUE(infos.back().mate);
            EXPECT_EQ(infos.back().score, -1);
        }
        if (std::string(c.name) == "long enough for hashfull") {
            EXPECT_TRUE(infos.back().hasHashfull);
        }
        EXPECT_TRUE(e.quiet_and_ready());
    }
}

TEST(SearchE2E, MultiPVReportsEachLineAtEveryDepth) {
    Engine e;
    ASSERT_TRUE(e.ok);

    struct Case {
        const char* name;
        const char* position;
        int multiPV;
        int depth;
        int expectedLines;
    };
    const Case cases[] = {
        // Black has only Kg8 and b4: asking for three lines gives two.
        {"fewer moves than lines", "position fen 7k/R7/8/1p6/8/8/8/7K b - - 0 1", 3, 8, 2},
        {"start position", "position startpos", 4, 7, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e.send("setoption name MultiPV value " + std::to_string(c.multiPV));
        const auto legal = e.legal_moves(c.position);
        if (c.expectedLines < c.multiPV) {
            ASSERT_EQ(int(legal.size()), c.expectedLines);
        }
        e.send("go depth " + std::to_string(c.depth));
        const auto lines = e.until_bestmove();
        ASSERT_TRUE(contains(legal, bestmove_of(lines)));

        // The latest first move reported for each (depth, multipv).
        std::map<int, std::map<int, std::string>> byDepth;
        for (const InfoLine& i : pv_lines(lines, false, c.expectedLines)) {
            EXPECT_TRUE(contains(legal, i.pv[0])) << i.pv[0];
            byDepth[i.depth][i.multipv] = i.pv[0];
        }
        for (int d = 1; d <= c.depth; ++d) {
            SCOPED_TRACE("depth " + std::to_string(d));
            const auto& lineMoves = byDepth[d];
            ASSERT_EQ(int(lineMoves.size()), c.expectedLines);
            std::set<std::string> firstMoves;
            for (const auto& [index, move] : lineMoves) firstMoves.insert(move);
            EXPECT_EQ(int(firstMoves.size()), c.expectedLines);
            EXPECT_EQ(lineMoves.begin()->first, 1);
            EXPECT_EQ(lineMoves.rbegin()->first, c.expectedLines);
        }
        EXPECT_FALSE(byDepth.count(c.depth + 1));
        EXPECT_TRUE(e.quiet_and_ready());
    }
    e.send("setoption name MultiPV value 1");
}

TEST(SearchE2E, LongInfiniteEndgameSearchesStayInRange) {
    Engine e;
    ASSERT_TRUE(e.ok);

    struct Case {
        const char* name;
        const char* position;
        int variety;
        bool bareKings;
    };
    const Case cases[] = {
        {"bare kings", "position fen 8/8/4k3/8/8/3K4/8/8 w - - 0 1", 0, true},
        {"king and pawn", "position fen 8/8/8/4k3/8/8/4P3/4K3 w - - 0 1", 0, false},
        {"bare kings, opening variety", "position fen 8/8/4k3/8/8/3K4/8/8 w - - 0 1", 40, true},
        {"king and pawn, opening variety", "position fen 8/8/8/4k3/8/8/4P3/4K3 w - - 0 1", 40, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e.send("setoption name Opening variety value " + std::to_string(c.variety));
        e.send("ucinewgame");
        const auto legal = e.legal_moves(c.position);
        e.send("go infinite");

        // An infinite search never ends on its own. It runs for 4 s and, where a busy machine or
        // a sanitized build has not got that deep by then, on until it reports the depth that
        // shows it went far: the work asked for is the same however slow the machine.
        const int deep = c.bareKings ? 25 : 20;
        std::vector<std::string> lines;
        EXPECT_FALSE(e.p.read_until_prefix("bestmove", 4s, &lines).has_value());
        // The depth of a finished iteration's line (a currmove line names the one under way).
        const auto finished_depth = [](const std::string& l) {
            return starts_with(l, "info depth ") && l.find(" pv ") != std::string::npos
                       ? std::atoi(l.c_str() + 11)
                       : 0;
        };
        int reached = 0;
        for (const std::string& l : lines) reached = std::max(reached, finished_depth(l));
        if (reached < deep) {
            const auto deepEnough = [&](const std::string& l) {
                return starts_with(l, "bestmove") || finished_depth(l) >= deep;
            };
            const auto line = e.p.read_until(deepEnough, scaled(60s), &lines);
            EXPECT_TRUE(line && !starts_with(*line, "bestmove"))
                << "depth " << deep << " not reached: " << line.value_or("time-out");
        }
        e.send("stop");
        const auto rest = e.until_bestmove(30s);
        lines.insert(lines.end(), rest.begin(), rest.end());

        const std::string best = bestmove_of(lines);
        EXPECT_TRUE(contains(legal, best)) << best;
        EXPECT_TRUE(e.quiet_and_ready());

        const auto infos = pv_lines(lines, false, 1);
        ASSERT_FALSE(infos.empty());
        int maxDepth = 0;
        for (const InfoLine& i : infos) {
            maxDepth = std::max(maxDepth, i.depth);
            EXPECT_LE(i.depth, 245);
            EXPECT_LE(i.seldepth, 246);
            if (c.bareKings) {
                EXPECT_FALSE(i.mate) << "mate score with bare kings";
                EXPECT_LE(std::abs(i.score), 5);
            }
        }
        EXPECT_GE(maxDepth, deep);
    }
}

// A GUI's analysis must not depend on what the engine searched before: after "ucinewgame" the
// same search of the same position visits the same tree, however many unrelated searches came
// between (a counter that outlived them once changed the reductions at the root after a dozen).
TEST(SearchE2E, SearchAfterUcinewgameIsIndependentOfEarlierGames) {
    // Positions with a clear edge for one side, so that the root's eval-dependent rules apply.
    const std::vector<std::string> positions = {
        "position fen rnbqkbnr/p1p2ppp/1p6/3pp3/P1P2P2/3P4/1P2P1PP/RNBQKBNR b KQkq - 0 5",
        "position fen r1bqkb1r/pppp1ppp/2n5/4p3/2B1n3/5N2/PPPP1PPP/RNBQK2R w KQkq - 0 5",
    };
    const std::string unrelated = "position startpos moves e2e4 c7c5 g1f3 d7d6 d2d4 c5d4 f3d4 g8f6 b1c3 a7a6";
    for (const char* nnue : {"true", "false"}) {
        SCOPED_TRACE(std::string("Use NNUE ") + nnue);
        Engine e;
        ASSERT_TRUE(e.ok);
        e.send(std::string("setoption name Use NNUE value ") + nnue);
        // The last report's node count and the move: together they stand for the tree searched.
        const auto search = [&](const std::string& position, const std::string& limit) {
            e.send(position);
            e.send("go " + limit);
            const auto lines = e.until_bestmove();
            std::string lastInfo;
            for (const auto& l : lines)
                if (starts_with(l, "info depth ") && l.find(" nodes ") != std::string::npos) lastInfo = l;
            const auto at = lastInfo.find(" nodes ");
            return lastInfo.substr(at, lastInfo.find(' ', at + 7) - at) + " " + bestmove_of(lines);
        };
        for (const std::string& position : positions) {
            e.send("ucinewgame");
            const std::string first = search(position, "nodes 3000");
            // A game's worth of searches that have nothing to do with the position.
            std::istringstream moves(unrelated.substr(unrelated.find("moves ") + 6));
            std::string line = "position startpos moves";
            for (std::string m; moves >> m;) {
                line += " " + m;
                search(line, "nodes 4000");
                search(line, "depth 6");
            }
            e.send("ucinewgame");
            EXPECT_EQ(search(position, "nodes 3000"), first) << position;
        }
    }
}
