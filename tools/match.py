#!/usr/bin/env python3
"""Plays a match between two UCI engines and reports W/D/L with an Elo estimate.

Games come in pairs: every opening is played twice, colours reversed. The runner knows no chess
itself: a third "referee" process of engine1 lists the legal moves ("go perft 1") and gives the
FEN and the checkers ("d") of every position of every game.

Example:
  tools/match.py --engine1 build/quorvex --engine2 old/quorvex --games 200 --tc 10+0.1 \
      --concurrency 4 --pgn out.pgn
"""

import argparse
import datetime
import math
import os
import queue
import re
import subprocess
import sys
import threading
import time
from collections import Counter

START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"
DEFAULT_OPENINGS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "openings.epd")
PERFT_LINE = re.compile(r"^([a-h][1-8][a-h][1-8][qrbn]?): \d+$")

# Time allowed for start-up handshakes; sanitizer builds start slowly.
HANDSHAKE_SECONDS = 30.0


class EngineError(Exception):
    """The engine died or did not answer in time; `kind` is "crash" or "timeout"."""

    def __init__(self, kind, message):
        super().__init__(message)
        self.kind = kind


class Engine:
    """One UCI child process, read by a background thread so that every wait has a time-out."""

    _all = set()
    _all_lock = threading.Lock()

    def __init__(self, path, options=()):
        self.path = path
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        with Engine._all_lock:
            Engine._all.add(self)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.name = os.path.basename(path)
        self.send("uci")
        for line in self.read_until(lambda l: l == "uciok", HANDSHAKE_SECONDS):
            if line.startswith("id name "):
                self.name = line[len("id name "):].strip()
        for name, value in options:
            if value is None:
                self.send(f"setoption name {name}")
            else:
                self.send(f"setoption name {name} value {value}")
        self.sync(HANDSHAKE_SECONDS)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\r\n"))
        self.lines.put(None)

    def send(self, command):
        try:
            self.proc.stdin.write(command + "\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError, ValueError):
            raise EngineError("crash", f"cannot write to {self.name}")

    def read_until(self, done, timeout):
        """Returns every line up to and including the first one for which done(line) holds."""
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise EngineError("timeout", f"{self.name} did not answer in time")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                raise EngineError("timeout", f"{self.name} did not answer in time")
            if line is None:
                self.lines.put(None)  # keep reporting the end to later reads
                raise EngineError("crash", f"{self.name} exited")
            seen.append(line)
            if done(line):
                return seen

    def sync(self, timeout):
        self.send("isready")
        self.read_until(lambda l: l == "readyok", timeout)

    def alive(self):
        return self.proc.poll() is None

    def close(self):
        try:
            if self.alive():
                self.send("quit")
                self.proc.wait(timeout=2)
        except (EngineError, subprocess.TimeoutExpired):
            pass
        if self.alive():
            self.proc.kill()
            self.proc.wait()
        with Engine._all_lock:
            Engine._all.discard(self)

    @classmethod
    def kill_all(cls):
        with cls._all_lock:
            engines = list(cls._all)
        for e in engines:
            if e.alive():
                e.proc.kill()


class Referee:
    """Answers rule questions about a position by asking an engine."""

    def __init__(self, path):
        self.path = path
        self.engine = None

    def state(self, fen, moves):
        """Returns (legal moves, FEN, in check) of the position after `moves` from `fen`."""
        for attempt in range(2):
            try:
                if self.engine is None or not self.engine.alive():
                    self.engine = Engine(self.path, [("Hash", "1")])
                return self._ask(fen, moves)
            except EngineError:
                if self.engine is not None:
                    self.engine.close()
                self.engine = None
                if attempt == 1:
                    raise

    def _ask(self, fen, moves):
        e = self.engine
        position = "position startpos" if fen == "startpos" else f"position fen {fen}"
        if moves:
            position += " moves " + " ".join(moves)
        e.send(position)
        e.send("go perft 1")
        lines = e.read_until(lambda l: l.startswith("Nodes searched"), 10.0)
        legal = {m.group(1) for m in map(PERFT_LINE.match, lines) if m}
        e.send("d")
        lines = e.read_until(lambda l: l.startswith("Checkers:"), 10.0)
        board = next((l[len("Fen: "):].strip() for l in lines if l.startswith("Fen: ")), None)
        if board is None:
            raise EngineError("crash", "referee printed no FEN")
        in_check = bool(lines[-1][len("Checkers:"):].strip())
        return legal, board, in_check

    def close(self):
        if self.engine is not None:
            self.engine.close()
            self.engine = None


# ---------------------------------------------------------------------------------------------
# Rules that need no move generator

def repetition_key(fen):
    return " ".join(fen.split()[:4])


def insufficient_material(fen):
    """Only kings, or a king and one minor piece against a lone king."""
    pieces = [c for c in fen.split()[0] if c.isalpha() and c not in "Kk"]
    return not pieces or (len(pieces) == 1 and pieces[0] in "NBnb")


def adjudicate(legal, fen, in_check, history):
    """Returns (result, reason) when the game is over in this position, else None."""
    fields = fen.split()
    white_to_move = fields[1] == "w"
    if not legal:
        if in_check:
            return ("0-1", "Black mates") if white_to_move else ("1-0", "White mates")
        return "1/2-1/2", "Draw by stalemate"
    if len(fields) > 4 and fields[4].isdigit() and int(fields[4]) >= 100:
        return "1/2-1/2", "Draw by fifty moves rule"
    if history[repetition_key(fen)] >= 3:
        return "1/2-1/2", "Draw by 3-fold repetition"
    if insufficient_material(fen):
        return "1/2-1/2", "Draw by insufficient mating material"
    return None


# ---------------------------------------------------------------------------------------------
# Score and Elo

def elo_from_score(p):
    if p <= 0.0:
        return -math.inf
    if p >= 1.0:
        return math.inf
    return -400.0 * math.log10(1.0 / p - 1.0)


def elo_estimate(wins, losses, draws):
    """Returns (Elo difference, 95% error) from the per-game score variance."""
    n = wins + losses + draws
    if n == 0:
        return 0.0, math.inf
    s = (wins + 0.5 * draws) / n
    if s <= 0.0 or s >= 1.0:
        return elo_from_score(s), math.inf
    variance = (wins * (1 - s) ** 2 + draws * (0.5 - s) ** 2 + losses * s ** 2) / n
    margin = 1.959964 * math.sqrt(variance / n)
    error = (elo_from_score(s + margin) - elo_from_score(s - margin)) / 2
    return elo_from_score(s) + 0.0, error  # + 0.0: no "-0.0" for an even score


def summary_lines(name1, name2, wins, losses, draws):
    n = wins + losses + draws
    ratio = (wins + 0.5 * draws) / n if n else 0.0
    elo, error = elo_estimate(wins, losses, draws)
    return [f"Score of {name1} vs {name2}: {wins} - {losses} - {draws} [{ratio:.3f}] {n}",
            f"Elo difference: {elo:.1f} +/- {error:.1f}"]


# ---------------------------------------------------------------------------------------------
# Openings

def parse_opening(line):
    """Returns (FEN, moves) of one opening line "FEN [moves m1 m2 ...]", or None for a blank line."""
    line = line.split("#", 1)[0].strip()
    if not line:
        return None
    tokens = line.split()
    moves = []
    if "moves" in tokens:
        i = tokens.index("moves")
        tokens, moves = tokens[:i], tokens[i + 1:]
    if tokens == ["startpos"]:
        return START_FEN, moves
    if len(tokens) < 4:
        raise ValueError(f"not a FEN: {line}")
    if len(tokens) >= 6 and tokens[4].isdigit() and tokens[5].isdigit():
        fen = tokens[:6]
    else:
        fen = tokens[:4] + ["0", "1"]  # EPD: no move counters, maybe opcodes after
    return " ".join(fen), moves


class Opening:
    def __init__(self, fen, moves, keys):
        self.fen = fen          # start position of the line
        self.moves = moves      # moves of the line, all legal
        self.keys = keys        # repetition keys of every position the line passes through


def resolve_opening(referee, fen, moves):
    """Checks the line with the referee; returns an Opening, or raises ValueError."""
    keys = []
    for i in range(len(moves) + 1):
        legal, board, _ = referee.state(fen, moves[:i])
        if i == 0 and repetition_key(board) != repetition_key(fen):
            raise ValueError(f"the engine reads {fen} as {board}")
        keys.append(repetition_key(board))
        if i < len(moves) and moves[i] not in legal:
            raise ValueError(f"illegal move {moves[i]} in {fen}")
    if not legal:
        raise ValueError(f"no legal move at the end of {fen}")
    return Opening(fen, moves, keys)


def load_openings(path, referee):
    openings, errors = [], []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            try:
                parsed = parse_opening(line)
                if parsed:
                    openings.append(resolve_opening(referee, *parsed))
            except ValueError as e:
                errors.append(f"{path}:{number}: {e}")
    return openings, errors


# ---------------------------------------------------------------------------------------------
# Playing

class Limits:
    def __init__(self, args):
        self.depth, self.nodes = args.depth, args.nodes
        self.base = self.inc = None
        if self.depth is None and self.nodes is None:
            tc = args.tc or "10+0.1"
            m = re.fullmatch(r"(\d+(?:\.\d+)?)(?:\+(\d+(?:\.\d+)?))?", tc)
            if not m:
                raise SystemExit(f"bad --tc {tc!r}: use seconds+increment, e.g. 10+0.1")
            self.base, self.inc = float(m.group(1)), float(m.group(2) or 0)
        self.grace = args.grace / 1000.0
        self.move_timeout = args.move_timeout
        self.max_plies = args.max_plies

    def timed(self):
        return self.base is not None

    def go(self, clocks):
        if self.depth is not None:
            return f"go depth {self.depth}"
        if self.nodes is not None:
            return f"go nodes {self.nodes}"
        ms = lambda t: max(0, int(t * 1000))
        inc = ms(self.inc)
        return f"go wtime {ms(clocks['w'])} btime {ms(clocks['b'])} winc {inc} binc {inc}"


class Game:
    def __init__(self, number, opening, white, black):
        self.number, self.opening = number, opening
        self.white, self.black = white, black   # 1 or 2: which engine plays the colour
        self.moves = []
        self.result, self.reason = "*", ""

    def score_for_engine1(self):
        if self.result == "1/2-1/2":
            return 0.5
        white_won = self.result == "1-0"
        return 1.0 if white_won == (self.white == 1) else 0.0


def info_value(line, key):
    """The number after `key` in an info line, or None."""
    words = line.split()
    for i, w in enumerate(words[:-1]):
        if w == key:
            try:
                return int(words[i + 1])
            except ValueError:
                return None
    return None


def move_record(game, engine, colour, ply, clock, inc, elapsed, lines):
    """One line of the move log: who moved where, the clock it had, the time it took (as measured
    here and as the engine reported), and how far its search went."""
    info = next((l for l in reversed(lines) if l.startswith("info") and " pv " in l), "")
    fields = [game.number, ply, engine, colour,
              "-" if clock is None else round(clock * 1000), round(inc * 1000) if inc else 0,
              round(elapsed * 1000, 1)]
    fields += ["-" if info_value(info, k) is None else info_value(info, k) for k in ("time", "depth", "nodes")]
    words = info.split()
    score = "-"
    if "score" in words:
        i = words.index("score")
        if i + 2 < len(words) and words[i + 1] in ("cp", "mate"):
            score = ("M" if words[i + 1] == "mate" else "") + words[i + 2]
    fields.append(score)
    return " ".join(str(f) for f in fields)


def play(game, engines, referee, limits, log=None):
    """Plays the game to its end; engines[k] is engine k's process (restarted by the caller).
    `log(text)`, when given, takes one line per move (see move_record)."""
    op = game.opening
    history = Counter(op.keys[:-1])
    clocks = {"w": limits.base, "b": limits.base}
    colour_name = {"w": "White", "b": "Black"}
    for colour in "wb":
        e = engines[game.white if colour == "w" else game.black]
        e.send("ucinewgame")
        e.sync(HANDSHAKE_SECONDS)
    plies = 0
    while True:
        legal, fen, in_check = referee.state(op.fen, op.moves + game.moves)
        history[repetition_key(fen)] += 1
        over = adjudicate(legal, fen, in_check, history)
        if over is None and limits.max_plies and plies >= limits.max_plies:
            over = "1/2-1/2", "Draw by adjudication"
        if over:
            game.result, game.reason = over
            return
        colour = fen.split()[1]
        who = colour_name[colour]
        loss = ("0-1", "1-0")[colour == "b"]
        e = engines[game.white if colour == "w" else game.black]
        timeout = clocks[colour] + limits.grace if limits.timed() else limits.move_timeout
        try:
            all_moves = op.moves + game.moves
            e.send(f"position fen {op.fen}" + (" moves " + " ".join(all_moves) if all_moves else ""))
            # The clock starts before "go" is sent: another game's thread may hold the interpreter
            # between the two, and a move must never be charged less than it took.
            started = time.monotonic()
            e.send(limits.go(clocks))
            lines = e.read_until(lambda l: l.startswith("bestmove"), max(timeout, 0.001))
            elapsed = time.monotonic() - started
            answer = lines[-1]
        except EngineError as err:
            e.failed = True
            game.result = loss
            game.reason = f"{who} disconnects" if err.kind == "crash" else f"{who} loses on time"
            return
        if log:
            fields = op.fen.split()
            ply = 2 * (int(fields[5]) - 1) + (fields[1] == "b") + len(all_moves)
            log(move_record(game, game.white if colour == "w" else game.black, colour, ply,
                            clocks[colour] if limits.timed() else None, limits.inc, elapsed, lines))
        if limits.timed():
            clocks[colour] -= elapsed
            if clocks[colour] < -limits.grace:
                e.failed = True  # it may still be thinking about the late move
                game.result, game.reason = loss, f"{who} loses on time"
                return
            clocks[colour] += limits.inc
        words = answer.split()
        move = words[1].lower() if len(words) > 1 else "(none)"
        if move not in legal:
            game.result, game.reason = loss, f"{who} makes an illegal move: {move}"
            return
        game.moves.append(move)
        plies += 1


# ---------------------------------------------------------------------------------------------
# PGN

def pgn_text(game, names, date, event):
    op = game.opening
    tags = [("Event", event), ("Site", "?"), ("Date", date), ("Round", str(game.number)),
            ("White", names[game.white]), ("Black", names[game.black]), ("Result", game.result)]
    if op.fen != START_FEN:
        tags += [("FEN", op.fen), ("SetUp", "1")]
    out = [f'[{k} "{v}"]' for k, v in tags]
    fields = op.fen.split()
    number, black = int(fields[5]), fields[1] == "b"
    tokens = []
    for i, move in enumerate(op.moves + game.moves):
        if not black:
            tokens.append(f"{number}.")
        elif i == 0:
            tokens.append(f"{number}...")
        tokens.append(move)
        if black:
            number += 1
        black = not black
    tokens += ["{" + game.reason + "}", game.result]
    lines, line = [], ""
    for t in tokens:
        if line and len(line) + 1 + len(t) > 79:
            lines.append(line)
            line = t
        else:
            line = f"{line} {t}" if line else t
    lines.append(line)
    return "\n".join(out) + "\n\n" + "\n".join(lines) + "\n\n"


# ---------------------------------------------------------------------------------------------

def parse_shard(text):
    """Reads "I/N" with 0 <= I < N."""
    m = re.fullmatch(r"(\d+)/(\d+)", text)
    if not m or int(m.group(1)) >= int(m.group(2)):
        raise argparse.ArgumentTypeError(f"not a shard I/N with 0 <= I < N: {text!r}")
    return int(m.group(1)), int(m.group(2))


def shard_games(games, shard, shards):
    """The indices (from 0) of the games of a shard: both games of every shard-th opening pair, so
    that the shards of a match together play each of its games once, with the same opening and
    colours as the whole match would."""
    return [i for i in range(games) if (i // 2) % shards == shard]


def parse_options(pairs):
    out = []
    for p in pairs or []:
        name, sep, value = p.partition("=")
        out.append((name.strip(), value.strip() if sep else None))
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description="Play a match between two UCI engines.")
    ap.add_argument("--engine1", required=True, help="the engine under test (also the referee)")
    ap.add_argument("--engine2", help="the opponent (default: engine1)")
    ap.add_argument("--games", type=int, default=2, help="number of games (pairs of an opening)")
    limit = ap.add_mutually_exclusive_group()
    limit.add_argument("--tc", help="time control seconds+increment, e.g. 10+0.1 (default)")
    limit.add_argument("--depth", type=int, help="fixed depth per move")
    limit.add_argument("--nodes", type=int, help="fixed nodes per move")
    ap.add_argument("--openings", help=f"EPD/FEN file, one opening a line (default {DEFAULT_OPENINGS})")
    ap.add_argument("--concurrency", type=int, default=1, help="games played at once")
    ap.add_argument("--option1", action="append", metavar="NAME=VALUE", help="UCI option for engine1")
    ap.add_argument("--option2", action="append", metavar="NAME=VALUE", help="UCI option for engine2")
    ap.add_argument("--pgn", help="write the games to this PGN file")
    ap.add_argument("--log", help="write one line per move to this file: game, game ply, engine (1 or 2), "
                                  "colour, clock before the move and increment (ms), time taken as measured "
                                  "here (ms), and the engine's last reported time, depth, nodes and score "
                                  "(centipawns, or M and the moves to mate)")
    ap.add_argument("--max-plies", type=int, default=200,
                    help="adjudicate a draw after this many plies from the opening (0: never)")
    ap.add_argument("--grace", type=float, default=50.0,
                    help="milliseconds a clock may fall below zero before the game is lost")
    ap.add_argument("--move-timeout", type=float, default=60.0,
                    help="seconds to wait for a move under --depth or --nodes")
    ap.add_argument("--check-openings", action="store_true",
                    help="only check every opening line with engine1 and exit")
    ap.add_argument("--shard", metavar="I/N", type=parse_shard, default=(0, 1),
                    help="play only the games of the opening pairs p with p %% N == I; the game "
                         "numbers stay those of the whole match (default 0/1)")
    args = ap.parse_args(argv)
    engine2 = args.engine2 or args.engine1
    for path in (args.engine1, engine2):
        if not os.access(path, os.X_OK):
            ap.error(f"not an executable: {path}")
    if args.games < 1 or args.concurrency < 1:
        ap.error("--games and --concurrency must be at least 1")
    limits = Limits(args)
    options = {1: parse_options(args.option1), 2: parse_options(args.option2)}

    referee = Referee(args.engine1)
    try:
        openings_path = args.openings or (DEFAULT_OPENINGS if os.path.exists(DEFAULT_OPENINGS) else None)
        if openings_path:
            openings, errors = load_openings(openings_path, referee)
        else:
            openings, errors = [resolve_opening(referee, START_FEN, [])], []
        for e in errors:
            print(f"Bad opening: {e}", file=sys.stderr)
        if args.check_openings:
            print(f"{len(openings)} openings are legal, {len(errors)} are not")
            return 1 if errors or not openings else 0
        if not openings:
            print("No usable opening", file=sys.stderr)
            return 1
    finally:
        referee.close()

    games = queue.Queue()
    for i in shard_games(args.games, *args.shard):
        pair, second = divmod(i, 2)
        white, black = (2, 1) if second else (1, 2)
        games.put(Game(i + 1, openings[pair % len(openings)], white, black))

    names = {}
    lock = threading.Lock()
    score = {"w": 0, "l": 0, "d": 0}
    finished = []
    failures = []
    pgn = open(args.pgn, "w") if args.pgn else None
    move_log = open(args.log, "w") if args.log else None

    def log_move(text):
        with lock:
            move_log.write(text + "\n")

    date = datetime.date.today().strftime("%Y.%m.%d")

    def start(k):
        e = Engine(args.engine1 if k == 1 else engine2, options[k])
        e.failed = False
        return e

    def worker():
        engines = {}
        ref = Referee(args.engine1)
        try:
            while True:
                try:
                    game = games.get_nowait()
                except queue.Empty:
                    return
                for k in (1, 2):
                    if k in engines and (engines[k].failed or not engines[k].alive()):
                        engines.pop(k).close()
                    if k not in engines:
                        engines[k] = start(k)
                with lock:
                    for k in (1, 2):
                        names.setdefault(k, engines[k].name)
                    if names[1] == names[2]:
                        names[1], names[2] = names[1] + " (1)", names[2] + " (2)"
                try:
                    play(game, engines, ref, limits, log_move if move_log else None)
                except EngineError as err:
                    with lock:
                        failures.append(f"game {game.number} abandoned: referee failed ({err})")
                        print(failures[-1], flush=True)
                    continue
                with lock:
                    s = game.score_for_engine1()
                    score["w" if s == 1 else "l" if s == 0 else "d"] += 1
                    finished.append(game)
                    print(f"Finished game {game.number} ({names[game.white]} vs {names[game.black]}): "
                          f"{game.result} {{{game.reason}}}; "
                          f"score {score['w']} - {score['l']} - {score['d']}", flush=True)
                    if pgn:
                        pgn.write(pgn_text(game, names, date, "Quorvex match"))
                        pgn.flush()
        except EngineError as err:
            with lock:
                failures.append(f"an engine could not be started: {err}")
                print(failures[-1], flush=True)
        finally:
            for e in engines.values():
                e.close()
            ref.close()

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(min(args.concurrency, games.qsize()))]
    try:
        for t in threads:
            t.start()
        for t in threads:
            while t.is_alive():
                t.join(0.5)
    except KeyboardInterrupt:
        Engine.kill_all()
        print("Interrupted", file=sys.stderr)
    finally:
        if pgn:
            pgn.close()
        if move_log:
            move_log.close()

    for line in summary_lines(names.get(1, "engine1"), names.get(2, "engine2"),
                              score["w"], score["l"], score["d"]):
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
