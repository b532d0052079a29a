#!/usr/bin/env python3
"""Soak test of the command loop: random GUI-like conversations with mistakes mixed in.

Each worker runs one engine process at a time and talks to it the way a careless GUI or a user
at a terminal would: valid positions and searches, commands sent while a search runs, bad `go`
values, malformed positions, unknown commands, huge lines and CR line ends. After every command
it sends "isready" and needs "readyok" within the hang bound; every search must end in exactly one
"bestmove" with a legal move (checked against the engine's own "go perft 1" listing, taken just
before the search starts). Some steps queue waiting commands (options, a new game, more searches)
behind a timed search, and an "isready" behind them must be answered within 1 s. A conversation
ends with "stop" and "quit", and the process must exit with code 0. Failures are written with the
conversation's transcript to the log directory.

Not part of CI: it runs for as long as it is told to (default 30 minutes).

    tools/soak_uci.py build/quorvex --minutes 30 --workers 4 --log /tmp/soak
"""

import argparse
import os
import queue
import random
import re
import subprocess
import sys
import threading
import time

HANG_BOUND = 10.0
# An "isready" behind commands queued after a running search is answered at once; this allows for
# a busy machine.
QUEUE_BOUND = 1.0
MOVE_LINE = re.compile(r"^([a-h][1-8][a-h][1-8][nbrq]?): (\d+)$")

FENS = [
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 10",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 11",
    "6k1/5ppp/8/8/8/8/5PPP/R5K1 w - - 0 1",  # mate in one
    "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1",  # stalemate: no legal move
    "6rk/5Qpp/8/8/8/8/8/6K1 b - - 0 1",
    "8/8/8/8/8/6k1/6p1/6K1 w - - 0 1",
    "r1bq1rk1/ppp1nppp/4n3/3p3Q/3P4/1BP1B3/PP1N2PP/R4RK1 w - - 1 16",
]
LINES = ["e2e4 e7e5 g1f3 b8c6 f1b5 a7a6 b5a4 g8f6 e1g1", "d2d4 d7d5 c2c4 e7e6 b1c3 g8f6 c1g5 f8e7",
         "e2e4 c7c5 g1f3 d7d6 d2d4 c5d4 f3d4 g8f6 b1c3 a7a6"]
BAD_FENS = ["garbage", "8/8/8/8 w", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR x KQkq - 0 1",
            "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBN w KQkq - 0 1", "8/8/8/8/8/8/8/8 w - - 0 1",
            "kk6/8/8/8/8/8/8/KK6 w - - 0 1"]


class Engine:
    def __init__(self, binary):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        buf = b""
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                self.lines.put(line.decode("latin-1").rstrip("\r"))
        self.lines.put(None)

    def send(self, text, cr=False):
        try:
            self.proc.stdin.write((text + ("\r\n" if cr else "\n")).encode("latin-1"))
            return True
        except (BrokenPipeError, OSError):
            return False

    def read(self, timeout):
        try:
            return self.lines.get(timeout=max(0.0, timeout))
        except queue.Empty:
            return "<timeout>"

    def kill(self):
        try:
            self.proc.kill()
        except OSError:
            pass
        self.proc.wait()


class Failure(Exception):
    pass


class Conversation:
    def __init__(self, binary, rng):
        self.rng = rng
        self.engine = Engine(binary)
        self.transcript = []
        self.pending = []  # per search started and not yet answered: its legal moves (None: unchecked)
        self.perfts = 0  # perft counts started and not yet finished
        self.block = []  # moves of the perft listing being read
        self.last_block = []
        self.commands = 0
        self.sent = 0

    def send(self, text, cr=None):
        if cr is None:
            cr = self.rng.random() < 0.2
        self.transcript.append(">> " + (text if len(text) < 300 else text[:300] + "...(%d chars)" % len(text)))
        self.sent += 1
        if not self.engine.send(text, cr):
            raise Failure("engine closed its input")

    def take(self, line):
        self.transcript.append("<< " + (line if len(line) < 300 else line[:300] + "..."))
        m = MOVE_LINE.match(line)
        if m:
            self.block.append(m.group(1))
        if line.startswith("Nodes searched:") or line == "info string Perft stopped; no total":
            if self.perfts == 0:
                raise Failure("perft output without a perft: " + line)
            self.perfts -= 1
            self.last_block, self.block = self.block, []
        if line.startswith("bestmove"):
            if not self.pending:
                raise Failure("bestmove without a search: " + line)
            legal = self.pending.pop(0)
            words = line.split()
            move = words[1] if len(words) > 1 else ""
            if legal is not None and not (move in legal or (not legal and move == "(none)")):
                raise Failure("illegal bestmove " + move)

    def read_until(self, pred, bound=HANG_BOUND):
        deadline = time.monotonic() + bound
        while True:
            line = self.engine.read(deadline - time.monotonic())
            if line is None:
                raise Failure("engine output ended")
            if line == "<timeout>":
                raise Failure("no answer within %.0f s" % bound)
            self.take(line)
            if pred(line):
                return line

    def barrier(self):
        self.send("isready", cr=False)
        self.read_until(lambda l: l == "readyok")

    def legal_moves(self):
        # Earlier counts may still be printing; ours is the last listing to end.
        self.send("go perft 1", cr=False)
        self.perfts += 1
        self.read_until(lambda l: self.perfts == 0)
        return self.last_block

    # Random traffic -------------------------------------------------------------------------

    def position_command(self):
        r = self.rng.random()
        if r < 0.45:
            line = self.rng.choice(LINES).split()
            cut = self.rng.randint(0, len(line))
            moves = line[:cut]
            if self.rng.random() < 0.2:
                moves.insert(self.rng.randint(0, len(moves)), self.rng.choice(["e2e5", "zz", "e7e8q", "a1a1", "E2E4"]))
            return "position startpos" + (" moves " + " ".join(moves) if moves else "")
        if r < 0.8:
            return "position fen " + self.rng.choice(FENS)
        if r < 0.95:
            return "position fen " + self.rng.choice(BAD_FENS)
        return self.rng.choice(["position", "position foo", "position startpos moves", "position fen"])

    def search_go(self):
        """A go line that starts a search, and whether it may run until stopped."""
        r = self.rng.random()
        t = lambda a, b: str(self.rng.randint(a, b))
        if r < 0.15:
            return "go depth " + t(1, 9), False
        if r < 0.3:
            return "go movetime " + t(5, 300), False
        if r < 0.4:
            return "go nodes " + t(1, 300000), False
        if r < 0.6:
            extra = (" winc %s binc %s" % (t(0, 100), t(0, 100))) if self.rng.random() < 0.5 else ""
            extra += (" movestogo " + t(1, 40)) if self.rng.random() < 0.3 else ""
            return "go wtime %s btime %s%s" % (t(0, 3000), t(0, 3000), extra), False
        if r < 0.68:
            return "go infinite", True
        if r < 0.76:
            return "go ponder wtime %s btime %s" % (t(100, 5000), t(100, 5000)), True
        if r < 0.8:
            return "go mate " + t(1, 4), True
        if r < 0.84:
            return "go", True
        if r < 0.88:
            return "go searchmoves e2e4 d2d4 depth " + t(1, 6), False
        # bad values: still one search each
        return self.rng.choice(["go depth 0", "go depth", "go depth -3", "go nodes 0", "go nodes x",
                                "go movetime 0", "go movetime -5", "go movetime", "go depth movetime 30",
                                "go mate 0 depth 3", "go movestogo -1 wtime 200 btime 200",
                                "go wtime 0 btime 0", "go wtime -10 btime -10", "go wtime abc btime 100",
                                "go depth 99999999999999999999", "go infinite depth 0"]), False

    def other_command(self):
        r = self.rng.random()
        choices = [
            (0.08, lambda: "stop"),
            (0.12, lambda: "ponderhit"),
            (0.16, lambda: "ucinewgame"),
            (0.2, lambda: "setoption name Hash value " + str(self.rng.randint(1, 64))),
            (0.24, lambda: "setoption name Threads value " + str(self.rng.randint(1, 4))),
            (0.27, lambda: "setoption name Clear Hash"),
            (0.3, lambda: "setoption name MultiPV value " + str(self.rng.randint(1, 3))),
            (0.33, lambda: self.rng.choice(["setoption name Hash value 0", "setoption name Threads value x",
                                            "setoption name Nonexistent value 3", "setoption name Ponder value TRUE",
                                            "setoption", "setoption name", "setoption name Debug Log File value <empty>",
                                            "setoption name UCI_Chess960 value true",
                                            "setoption name UCI_Chess960 value false"])),
            (0.38, lambda: "eval"),
            (0.43, lambda: "flip"),
            (0.48, lambda: "d"),
            (0.5, lambda: "uci"),
            (0.52, lambda: "help"),
            (0.53, lambda: "compiler"),
            (0.6, lambda: self.rng.choice(["foo bar", "", "   ", "# comment", "gooo", "Go depth 3", "isready now",
                                           "stopp", "quit_not"])),
            (0.63, lambda: self.rng.choice(["x" * self.rng.randint(1000, 200000),
                                            "position startpos moves " + "e2e4 " * self.rng.randint(100, 20000),
                                            "setoption name " + "a" * 50000 + " value 1"])),
            (0.66, lambda: "go perft " + str(self.rng.randint(1, 4))),
            (0.68, lambda: "go perft " + str(self.rng.randint(6, 9))),  # long: something later ends it
            (0.7, lambda: self.rng.choice(["go perft 0", "go perft -1", "go perft abc", "go perft"])),
            (0.71, lambda: "bench 16 1 1"),
            (1.0, lambda: self.position_command()),
        ]
        for limit, make in choices:
            if r < limit:
                return make()
        return "isready"

    def queued_commands(self):
        """A timed search with commands queued behind it, the way a GUI that does not wait for
        "bestmove" sends them; an "isready" behind them all must still be answered at once."""
        legal = self.legal_moves()
        self.barrier()
        t = lambda a, b: str(self.rng.randint(a, b))
        if self.rng.random() < 0.5:
            line = "go movetime " + t(100, 1500)
        else:
            clock = t(1000, 8000)
            line = "go wtime %s btime %s" % (clock, clock)
            if self.rng.random() < 0.3:
                line += " winc %s binc %s" % (t(0, 100), t(0, 100))
        self.commands += 1
        self.send(line)
        self.pending.append(legal)
        for _ in range(self.rng.randint(1, 5)):
            queued = self.rng.choice([
                lambda: "setoption name Hash value " + t(1, 32),
                lambda: "setoption name MultiPV value " + t(1, 3),
                lambda: "setoption name Clear Hash",
                lambda: "setoption name Threads value " + t(1, 3),
                lambda: "ucinewgame",
                lambda: "go depth " + t(1, 6),
                lambda: "go movetime " + t(5, 50),
                lambda: "go nodes " + t(1, 20000),
                lambda: "eval",
                lambda: "d",
                lambda: "ponderhit",
            ])()
            self.commands += 1
            self.send(queued)
            if queued.startswith("go "):
                self.pending.append(legal)
        self.send("isready", cr=False)
        self.read_until(lambda l: l == "readyok", bound=QUEUE_BOUND)

    def step(self):
        if self.rng.random() < 0.08:
            self.queued_commands()
        elif self.rng.random() < 0.35:
            legal = self.legal_moves()
            self.barrier()
            line, _ = self.search_go()
            self.commands += 1
            self.send(line)
            self.pending.append(legal)
        elif self.rng.random() < 0.01:
            # A huge go line: thousands of missing values, each named, and still one search.
            self.commands += 1
            self.send("go " + "depth " * self.rng.randint(100, 5000) + "1")
            self.pending.append(None)
        else:
            line = self.other_command()
            self.commands += 1
            self.send(line)
            if line.startswith("bench"):
                self.pending.extend([None] * 47)
            if re.match(r"^go perft [1-9]$", line):
                self.perfts += 1
            if re.match(r"^go perft [6-9]$", line):
                self.barrier()
                self.commands += 1
                self.send("stop")  # a deep count would outlast the hang bound of the next command
        self.barrier()
        if self.rng.random() < 0.3:
            time.sleep(self.rng.random() * 0.3)  # let searches run into the next command

    def run(self, steps):
        try:
            for _ in range(steps):
                self.step()
            self.send("stop", cr=False)
            self.barrier()
            if self.pending or self.perfts:
                self.read_until(lambda l: not self.pending and not self.perfts)
            self.send("quit", cr=False)
            self.engine.proc.stdin.close()
            try:
                code = self.engine.proc.wait(timeout=HANG_BOUND)
            except subprocess.TimeoutExpired:
                raise Failure("no exit within %.0f s of quit" % HANG_BOUND)
            while True:  # the rest of the output must still add up
                line = self.engine.read(HANG_BOUND)
                if line is None:
                    break
                if line == "<timeout>":
                    raise Failure("output did not end after exit")
                self.take(line)
            if code != 0:
                raise Failure("exit code %d" % code)
            if self.pending or self.perfts:
                raise Failure("%d searches without bestmove, %d perfts without end" % (len(self.pending), self.perfts))
            return None
        except Failure as f:
            self.engine.kill()
            return str(f)
        finally:
            if self.engine.proc.poll() is None:
                self.engine.kill()


def worker(index, args, deadline, stats, lock):
    rng = random.Random(args.seed * 1000 + index)
    while time.monotonic() < deadline:
        conv = Conversation(args.engine, rng)
        error = conv.run(rng.randint(10, 60))
        with lock:
            stats["conversations"] += 1
            stats["commands"] += conv.commands
            stats["lines"] += conv.sent
            if error:
                stats["failures"] += 1
                name = os.path.join(args.log, "failure-%d-%d.txt" % (index, stats["conversations"]))
                with open(name, "w") as f:
                    f.write(error + "\n" + "\n".join(conv.transcript) + "\n")
                print("FAILURE (%s): %s" % (name, error), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("engine")
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--log", default="soak-log")
    args = ap.parse_args()
    os.makedirs(args.log, exist_ok=True)

    stats = {"conversations": 0, "commands": 0, "lines": 0, "failures": 0}
    lock = threading.Lock()
    start = time.monotonic()
    deadline = start + args.minutes * 60
    threads = [threading.Thread(target=worker, args=(i, args, deadline, stats, lock)) for i in range(args.workers)]
    for t in threads:
        t.start()
    last = start
    while any(t.is_alive() for t in threads):
        time.sleep(1)
        if time.monotonic() - last >= 60:
            last = time.monotonic()
            with lock:
                print("%.0f min: %d conversations, %d commands, %d failures" % (
                    (last - start) / 60, stats["conversations"], stats["commands"], stats["failures"]), flush=True)
    for t in threads:
        t.join()
    print("%d conversations, %d commands (%d lines with the isready barriers), %d failures in %.1f minutes" % (
        stats["conversations"], stats["commands"], stats["lines"], stats["failures"],
        (time.monotonic() - start) / 60))
    return 1 if stats["failures"] else 0


if __name__ == "__main__":
    sys.exit(main())
