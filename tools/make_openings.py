#!/usr/bin/env python3
"""Writes a file of balanced opening positions for tools/match.py, made by the engine itself.

Each line starts from the initial position; at every ply the move is drawn at random (fixed
seed) from the engine's best few moves of a short MultiPV search that score within a margin of
the best one, so the lines look like openings rather than random play. A line is kept when a
deeper search of its final position gives at most --balance centipawns either way, and when
no earlier line reached the same position.

    tools/make_openings.py --engine build/quorvex --count 200 --out tools/openings_engine.epd
"""

import argparse
import random
import re
import subprocess
import sys
import time

INFO = re.compile(r"\bmultipv (\d+) score (cp|mate) (-?\d+)\b.* pv (\S+)")


class Engine:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.send("uci")
        self.until(lambda l: l == "uciok")

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def until(self, done, timeout=120):
        lines, deadline = [], time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("engine exited")
            line = line.strip()
            lines.append(line)
            if done(line):
                return lines
        raise RuntimeError("engine did not answer in time")

    def search(self, moves, depth, multipv):
        """The root moves of the deepest completed iteration as (move, cp), best first."""
        self.send(f"setoption name MultiPV value {multipv}")
        self.send("position startpos" + (" moves " + " ".join(moves) if moves else ""))
        self.send(f"go depth {depth}")
        best = {}
        for line in self.until(lambda l: l.startswith("bestmove")):
            m = INFO.search(line)
            if m and line.startswith(f"info depth {depth} "):
                kind, value = m.group(2), int(m.group(3))
                cp = value if kind == "cp" else (100000 if value > 0 else -100000)
                best[int(m.group(1))] = (m.group(4), cp)
        return [best[k] for k in sorted(best)]

    def fen(self, moves):
        self.send("position startpos" + (" moves " + " ".join(moves) if moves else ""))
        self.send("d")
        lines = self.until(lambda l: l.startswith("Fen: "))
        self.send("isready")
        self.until(lambda l: l == "readyok")
        return lines[-1][len("Fen: "):]

    def quit(self):
        self.send("quit")
        self.proc.wait(timeout=10)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--engine", required=True)
    ap.add_argument("--count", type=int, default=200, help="lines to write")
    ap.add_argument("--plies", type=int, default=8, help="plies from the initial position")
    ap.add_argument("--choice-depth", type=int, default=6, help="depth of the per-ply search")
    ap.add_argument("--choices", type=int, default=4, help="MultiPV of the per-ply search")
    ap.add_argument("--margin", type=int, default=30, help="centipawns below the best a move may be")
    ap.add_argument("--check-depth", type=int, default=10, help="depth of the final balance check")
    ap.add_argument("--balance", type=int, default=40, help="largest |score| kept, in centipawns")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    engine = Engine(args.engine)
    engine.send("setoption name Threads value 1")
    engine.send("setoption name Hash value 16")
    seen, kept, tried = set(), [], 0
    while len(kept) < args.count and tried < 50 * args.count:
        tried += 1
        moves = []
        for _ in range(args.plies):
            lines = engine.search(moves, args.choice_depth, args.choices)
            if not lines:
                break
            top = lines[0][1]
            moves.append(rng.choice([m for m, cp in lines if cp >= top - args.margin]))
        if len(moves) < args.plies:
            continue
        fen = engine.fen(moves)
        key = " ".join(fen.split()[:4])
        if key in seen:
            continue
        check = engine.search(moves, args.check_depth, 1)
        if not check or abs(check[0][1]) > args.balance:
            continue
        seen.add(key)
        kept.append((fen, moves, check[0][1]))
        print(f"{len(kept)}/{args.count} {fen} ({check[0][1]:+d})", file=sys.stderr)
    engine.quit()

    with open(args.out, "w") as out:
        out.write(f"# {len(kept)} openings made by tools/make_openings.py --count {args.count} --plies "
                  f"{args.plies} --choice-depth {args.choice_depth} --choices {args.choices} --margin "
                  f"{args.margin} --check-depth {args.check_depth} --balance {args.balance} --seed {args.seed}\n")
        for fen, moves, cp in kept:
            out.write(f"{fen}\n")
    return 0 if len(kept) == args.count else 1


if __name__ == "__main__":
    sys.exit(main())
