// Self-play data for the network trainer: the engine plays itself at a fixed node count (or
// depth) from randomised openings and writes one 32-byte record per quiet, searched position.
//
// Each worker is a forked process with the engine's global hash table, thread pool and limits
// to itself, so games never share a table. Game g of a run is decided by (seed, g) alone: the
// same seed gives the same games whatever the worker or shard count. A worker appends whole
// games and then records its progress (next game, file size) with an atomic rename, so a run
// that is stopped at any moment resumes where it was, losing only the games in flight.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "attack_tables.h"
#include "evaluate_nnue.h"
#include "misc.h"
#include "move_generation.h"
#include "position.h"
#include "search.h"
#include "startup.h"
#include "thread.h"
#include "training_data.h"
#include "tt.h"
#include "uci_loop.h"
#include "ucioption.h"

using namespace Velkor;
namespace fs = std::filesystem;

namespace {

struct Config {
    std::string out;
    std::uint64_t games = 1000;
    int workers = 1;
    std::uint64_t seed = 1;
    // shard must stay below shards: run_worker forms the run-wide index as local * shards + shard,
    // so a larger value would repeat another shard's games.
    std::uint64_t shard = 0, shards = 1;
    std::int64_t nodes = 5000;
    int depth = 0;
    int minRandomPlies = 6, maxRandomPlies = 10;
    int openingLimit = 300; // |score| above this after the random plies rejects the opening
    int hashMb = 8;
    int maxPlies = 400;
    std::vector<std::string> openingFiles; // FEN lines, optionally followed by "moves ..."
};

// Counters the workers publish to the parent through shared memory.
struct alignas(64) Progress {
    std::atomic<std::uint64_t> games{0}, positions{0};
    // What the searches cost: nodes, the game moves searched and the microseconds spent in
    // search calls, against which the records per second are measured.
    std::atomic<std::uint64_t> nodes{0}, moves{0}, searchMicros{0}, newPositions{0};
    std::atomic<int> done{0};
};

// The SplitMix64 step, a one-to-one scrambling of 64 bits: neighbouring game numbers such as 5 and
// 6 come out as unrelated values.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// The engine's xorshift64* generator, seeded through mix so that neighbouring seeds diverge.
struct Rng {
    PRNG prng;
    explicit Rng(std::uint64_t seed) : prng(mix(seed) | 1) {}
    int below(int n) { return int(prng.rand<std::uint64_t>() % std::uint64_t(n)); }
};

bool insufficient_material(const Position& pos) {
    if (pos.pieces(PAWN) || pos.pieces(ROOK) || pos.pieces(QUEEN)) return false;
    return popcount(pos.pieces()) <= 3; // bare kings or a single minor piece
}

Training::Record pack(const Position& pos, Value score) {
    Training::Record r = Training::record_of(pos);
    r.score = std::int16_t(std::clamp(score, -32000, 32000));
    r.ply = std::uint16_t(pos.game_ply());
    return r;
}

struct SearchResult {
    Move move = MOVE_NONE;
    Value score = VALUE_NONE;
};

// This worker's search costs so far, published after every game.
struct Cost {
    std::uint64_t nodes = 0, moves = 0, micros = 0;
} cost;

SearchResult search(Position& pos, const Config& cfg, std::int64_t nodes, bool gameMove = true) {
    const auto start = std::chrono::steady_clock::now();
    Search::LimitsType limits;
    limits.startTime = now();
    if (cfg.depth && nodes == cfg.nodes)
        limits.depth = cfg.depth;
    else
        limits.nodes = nodes;
    StateListHandle none;
    Threads.begin_search(pos, none, limits, UCI::search_settings(Options), false);
    Threads.wait_until_main_idle();
    if (gameMove) {
        cost.nodes += Threads.nodes_searched(), ++cost.moves;
        cost.micros += std::uint64_t(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                .count());
    }
    const Search::RootMove& rm = Threads.main()->rootMoves[0];
    // A search cut short inside an iteration leaves the move its score of the one before.
    const Value v = std::abs(rm.score) == VALUE_INFINITE ? rm.previousScore : rm.score;
    return {rm.pv[0], std::abs(v) == VALUE_INFINITE ? VALUE_NONE : v};
}

struct Game {
    std::vector<Training::Record> records;
};

// Plays game g of the run; returns its records with results filled in.
Game play_game(std::uint64_t g, const Config& cfg, const std::vector<std::string>& openings) {
    Rng rng(cfg.seed * 0x100000001B3ULL ^ mix(g));
    Game game;

    for (int attempt = 0;; ++attempt) {
        auto states = std::make_unique<StateList>(1);
        Position pos;
        std::string base = StartFEN;
        std::vector<std::string> moves;
        if (!openings.empty() && rng.below(2)) {
            std::istringstream line(openings[rng.below(int(openings.size()))]);
            std::string word;
            base.clear();
            while (line >> word && word != "moves") base += word + " ";
            while (line >> word) moves.push_back(word);
        }
        pos.set(base, false, &states->back(), Threads.main());
        for (std::string& m : moves) {
            const Move mv = UCI::to_move(pos, m);
            if (mv == MOVE_NONE) break;
            states->emplace_back();
            pos.do_move(mv, states->back());
        }

        // Random plies spread the games over many more openings than any list holds.
        const int randomPlies = cfg.minRandomPlies + rng.below(cfg.maxRandomPlies - cfg.minRandomPlies + 1);
        bool ok = true;
        for (int i = 0; i < randomPlies && ok; ++i) {
            const MoveBuffer<LEGAL> legal(pos);
            if (legal.size() == 0) {
                ok = false;
                break;
            }
            const Move mv = (legal.begin() + rng.below(int(legal.size())))->move;
            states->emplace_back();
            pos.do_move(mv, states->back());
        }
        if (!ok || MoveBuffer<LEGAL>(pos).size() == 0) continue;

        Search::clear();
        const SearchResult probe = search(pos, cfg, 1000, false);
        if (std::abs(probe.score) > cfg.openingLimit && attempt < 100) continue;

        // The game proper.
        Search::clear();
        int result = 0; // for White: 1, 0, -1
        int winPlies = 0, drawPlies = 0, winSign = 0;
        std::vector<Training::Record> recs;
        for (int ply = 0;; ++ply) {
            const MoveBuffer<LEGAL> legal(pos);
            if (legal.size() == 0) {
                result = pos.checkers() ? (pos.side_to_move() == WHITE ? -1 : 1) : 0;
                break;
            }
            if (pos.rule50_count() >= 100 || pos.state()->repetition || insufficient_material(pos) ||
                ply >= cfg.maxPlies) {
                result = 0;
                break;
            }

            const SearchResult sr = search(pos, cfg, cfg.nodes);
            if (sr.move == MOVE_NONE) break;
            const Value whiteScore = pos.side_to_move() == WHITE ? sr.score : -sr.score;

            const bool quiet = !pos.checkers() && !pos.capture_or_promotion(sr.move);
            if (quiet && sr.score != VALUE_NONE && std::abs(sr.score) < VALUE_TB_WIN_IN_MAX_PLY)
                recs.push_back(pack(pos, sr.score));

            // Adjudication: a decisive score held by both sides for several plies, or a long
            // stretch of dead-level scores late in the game.
            const int sign = whiteScore >= 2080 ? 1 : whiteScore <= -2080 ? -1 : 0;
            if (sign && sign == winSign)
                ++winPlies;
            else
                winPlies = sign ? 1 : 0, winSign = sign;
            if (winPlies >= 6) {
                result = winSign;
                break;
            }
            drawPlies = (pos.game_ply() > 80 && std::abs(sr.score) <= 8) ? drawPlies + 1 : 0;
            if (drawPlies >= 12) {
                result = 0;
                break;
            }

            states->emplace_back();
            pos.do_move(sr.move, states->back());
        }

        for (Training::Record& r : recs) r.result = std::int8_t(r.stm == 0 ? result : -result);
        game.records = std::move(recs);
        return game;
    }
}

// Must run after the fork: a child inherits only the thread that called fork, so a pool started in
// the parent would have no running threads in the workers.
void init_engine(const Config& cfg) {
    Startup::init_engine();
    std::istringstream hash("name Hash value " + std::to_string(cfg.hashMb));
    UCI::setoption(hash);
    Search::clear();
}

struct WorkerFiles {
    std::string data, state;
};

// The worker count is in the name because it decides which games fall to w: k = 2 of worker 1 is
// game 9 of the shard with 4 workers but 17 with 8. The seed is not, so each seed needs its own
// directory.
WorkerFiles worker_files(const Config& cfg, int w) {
    const std::string stem = cfg.out + "/shard" + std::to_string(cfg.shard) + "of" +
                             std::to_string(cfg.shards) + "-w" + std::to_string(w) + "of" +
                             std::to_string(cfg.workers);
    return {stem + ".bin", stem + ".state"};
}

// The state file holds "next-index file-size": the worker's next game index and the data
// file's size after the last complete game.
bool read_state(const std::string& path, std::uint64_t& next, std::uint64_t& size) {
    std::ifstream in(path);
    // False for a missing or damaged file. The outputs may have been overwritten by then, so
    // run_worker sets them back to 0.
    return bool(in >> next >> size);
}

// Writes the new state beside the old one and renames it over it, so a reader finds one pair or
// the other. The inner block closes the file before the rename.
bool write_state(const std::string& path, std::uint64_t next, std::uint64_t size) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << next << ' ' << size << '\n';
        if (!out.flush()) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

std::vector<std::string> read_openings(const Config& cfg) {
    std::vector<std::string> lines;
    for (const std::string& f : cfg.openingFiles) {
        std::ifstream in(f);
        if (!in) {
            std::cerr << "Cannot read openings from " << f << std::endl;
            std::exit(1);
        }
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() || line[0] == '#') continue;
            lines.push_back(line);
        }
    }
    return lines;
}

// Worker w plays the games g of this shard with (g / shards) % workers == w, in order.
int run_worker(const Config& cfg, int w, Progress* progress) {
    // The engine prints its "info" and "bestmove" lines; nobody reads them here.
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, STDOUT_FILENO);

    init_engine(cfg);
    const std::vector<std::string> openings = read_openings(cfg);
    const WorkerFiles files = worker_files(cfg, w);

    std::uint64_t k = 0, size = 0; // k: this worker's count of games started
    if (read_state(files.state, k, size)) {
        if (truncate(files.data.c_str(), off_t(size)) != 0 && errno != ENOENT) {
            std::cerr << "Cannot truncate " << files.data << ": " << std::strerror(errno) << std::endl;
            return 1;
        }
    } else {
        k = 0, size = 0;
        if (truncate(files.data.c_str(), 0) != 0 && errno != ENOENT) return 1;
    }

    const int fd = open(files.data.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) {
        std::cerr << "Cannot open " << files.data << ": " << std::strerror(errno) << std::endl;
        return 1;
    }

    progress[w].games = k;
    progress[w].positions = size / sizeof(Training::Record);

    for (;; ++k) {
        const std::uint64_t local = k * std::uint64_t(cfg.workers) + std::uint64_t(w); // index in shard
        if (local >= cfg.games) break;
        const std::uint64_t g = local * cfg.shards + cfg.shard; // index in the whole run
        const Game game = play_game(g, cfg, openings);

        const char* p = reinterpret_cast<const char*>(game.records.data());
        std::size_t left = game.records.size() * sizeof(Training::Record);
        while (left) {
            const ssize_t n = write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                std::cerr << "Write failed on " << files.data << ": " << std::strerror(errno) << std::endl;
                return 1;
            }
            p += n, left -= std::size_t(n);
        }
        size += game.records.size() * sizeof(Training::Record);
        if (!write_state(files.state, k + 1, size)) {
            std::cerr << "Cannot write " << files.state << std::endl;
            return 1;
        }
        progress[w].games = k + 1;
        progress[w].positions += game.records.size();
        progress[w].newPositions += game.records.size();
        progress[w].nodes = cost.nodes, progress[w].moves = cost.moves,
        progress[w].searchMicros = cost.micros;
    }
    close(fd);
    progress[w].done = 1;
    Threads.set(0);
    return 0;
}

volatile std::sig_atomic_t stopRequested = 0;
void on_signal(int) { stopRequested = 1; }

void usage() {
    std::cerr <<
        R"(usage: quorvex_datagen --out DIR [options]
  --games N          games in this shard (default 1000); a resumed run continues up to N
  --workers T        worker processes (default 1)
  --seed S           run seed (default 1): same seed, same games
  --shard I/N        play shard I of N (default 0/1); the shards of one seed concatenate
  --nodes N          nodes per move (default 5000)
  --depth D          fixed depth per move instead of nodes
  --random-plies A-B random plies after the opening line (default 6-10)
  --openings FILE    FEN lines (optionally "moves ..."), half the games start from one (repeatable)
  --opening-limit V  reject openings whose score exceeds V internal units (default 300)
  --hash MB          hash table per worker (default 8)
  --max-plies N      adjudicate a draw after N plies (default 400)
)";
}

} // namespace

int main(int argc, char* argv[]) {
    Config cfg;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--out")
            cfg.out = value();
        else if (a == "--games")
            cfg.games = std::stoull(value());
        else if (a == "--workers")
            cfg.workers = std::max(1, std::stoi(value()));
        else if (a == "--seed")
            cfg.seed = std::stoull(value());
        else if (a == "--shard") {
            const std::string v = value();
            const auto slash = v.find('/');
            if (slash == std::string::npos) {
                usage();
                return 2;
            }
            cfg.shard = std::stoull(v.substr(0, slash));
            cfg.shards = std::stoull(v.substr(slash + 1));
            if (cfg.shards == 0 || cfg.shard >= cfg.shards) {
                usage();
                return 2;
            }
        } else if (a == "--nodes")
            cfg.nodes = std::stoll(value());
        else if (a == "--depth")
            cfg.depth = std::stoi(value());
        else if (a == "--random-plies") {
            const std::string v = value();
            const auto dash = v.find('-');
            cfg.minRandomPlies = std::stoi(v.substr(0, dash));
            cfg.maxRandomPlies =
                dash == std::string::npos ? cfg.minRandomPlies : std::stoi(v.substr(dash + 1));
            if (cfg.minRandomPlies < 0 || cfg.maxRandomPlies < cfg.minRandomPlies) {
                usage();
                return 2;
            }
        } else if (a == "--openings")
            cfg.openingFiles.push_back(value());
        else if (a == "--opening-limit")
            cfg.openingLimit = std::stoi(value());
        else if (a == "--hash")
            cfg.hashMb = std::max(1, std::stoi(value()));
        else if (a == "--max-plies")
            cfg.maxPlies = std::max(1, std::stoi(value()));
        else {
            usage();
            return a == "--help" ? 0 : 2;
        }
    }
    if (cfg.out.empty()) {
        usage();
        return 2;
    }
    std::error_code ec;
    fs::create_directories(cfg.out, ec);
    if (ec) {
        std::cerr << "Cannot create " << cfg.out << ": " << ec.message() << std::endl;
        return 1;
    }

    // The network is loaded once, before the workers fork: they share its pages (copy on write,
    // and nobody writes them), so the caches hold one copy of the weights for all the workers
    // instead of one per worker. The rest of the engine starts in each worker, threads included.
    UCI::init(Options);
    Startup::init_tables();
    Eval::NNUE::init(UCI::network_settings(Options));

    void* shared = mmap(nullptr, sizeof(Progress) * std::size_t(cfg.workers), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return 1;
    auto* progress = new (shared) Progress[std::size_t(cfg.workers)];

    std::vector<pid_t> children;
    for (int w = 0; w < cfg.workers; ++w) {
        const pid_t pid = fork();
        if (pid == 0) _exit(run_worker(cfg, w, progress));
        if (pid < 0) {
            std::cerr << "fork failed" << std::endl;
            return 1;
        }
        children.push_back(pid);
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    const auto start = std::chrono::steady_clock::now();
    std::uint64_t startPositions = 0, startGames = 0;
    bool first = true;
    int status = 0;
    for (std::size_t alive = children.size(); alive;) {
        for (int i = 0; i < 100 && alive; ++i) {
            int ws = 0;
            const pid_t pid = waitpid(-1, &ws, WNOHANG);
            if (pid > 0) {
                --alive;
                if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) status = 1;
            } else
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (stopRequested) {
                for (pid_t c : children) kill(c, SIGKILL);
                stopRequested = 0;
            }
        }
        std::uint64_t games = 0, positions = 0, nodes = 0, moves = 0, micros = 0, newPositions = 0;
        for (int w = 0; w < cfg.workers; ++w) {
            const Progress& p = progress[w];
            games += p.games, positions += p.positions, newPositions += p.newPositions;
            nodes += p.nodes, moves += p.moves, micros += p.searchMicros;
        }
        if (first) startPositions = positions, startGames = games, first = false;
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() + 1e-9;
        const double gps = double(games - startGames) / secs;
        const double left = gps > 0 ? double(cfg.games - std::min(cfg.games, games)) / gps : 0;
        // The share of the workers' time spent in the searches of game moves: records per second
        // can be at most that share below nodes per second x records per node.
        const double searchShare = double(micros) / 1e6 / (secs * cfg.workers);
        std::fprintf(
            stderr,
            "games %llu/%llu positions %llu pos/s %.0f eta %.1f h | per worker: nps %.0f, records per "
            "node %.5f, time in game searches %.0f%%\n",
            (unsigned long long)games, (unsigned long long)cfg.games, (unsigned long long)positions,
            double(positions - startPositions) / secs, left / 3600,
            micros ? double(nodes) * 1e6 / double(micros) : 0.0,
            nodes ? double(newPositions) / double(nodes) : 0.0, 100 * searchShare);
    }
    return status;
}
