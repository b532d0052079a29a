#!/usr/bin/env python3
"""Smoke test of tools/match.py. Usage: test_match_smoke.py path/to/quorvex. Exits 0 when all pass."""

import math
import os
import re
import stat
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MATCH = os.path.join(ROOT, "tools", "match.py")
OPENINGS = os.path.join(ROOT, "tools", "openings.epd")
sys.path.insert(0, os.path.join(ROOT, "tools"))
import match  # noqa: E402

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAIL: {what}")


def run_match(*args, timeout=120):
    p = subprocess.run([sys.executable, MATCH, *args], capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


GAME_LINE = re.compile(r"^Finished game (\d+) \((.+) vs (.+)\): (1-0|0-1|1/2-1/2) \{(.+)\}")
SCORE_LINE = re.compile(r"^Score of (.+) vs (.+): (\d+) - (\d+) - (\d+) \[(\d\.\d{3})\] (\d+)$")
ELO_LINE = re.compile(r"^Elo difference: (-?[\d.]+|-?inf) \+/- ([\d.]+|inf)$")
NORMAL_ENDINGS = {"White mates", "Black mates", "Draw by stalemate", "Draw by fifty moves rule",
                  "Draw by 3-fold repetition", "Draw by insufficient mating material",
                  "Draw by adjudication"}


def parse_run(stdout):
    lines = stdout.splitlines()
    games = [m for m in map(GAME_LINE.match, lines) if m]
    score = SCORE_LINE.match(lines[-2]) if len(lines) >= 2 else None
    elo = ELO_LINE.match(lines[-1]) if lines else None
    return games, score, elo


def test_elo_and_rules():
    # (wins, losses, draws) -> Elo, or None where only finiteness matters
    for w, l, d, elo in [(3, 1, 0, 190.8), (1, 3, 0, -190.8), (5, 5, 0, 0.0), (0, 0, 4, 0.0),
                         (10, 0, 0, math.inf), (0, 10, 0, -math.inf), (0, 0, 0, 0.0)]:
        got, err = match.elo_estimate(w, l, d)
        check(got == elo if math.isinf(elo) else abs(got - elo) < 0.1, f"Elo of {w}-{l}-{d}: {got}")
        check(err >= 0, f"error of {w}-{l}-{d} is {err}")
    check(match.elo_estimate(0, 0, 4)[1] == 0.0, "all draws have no spread")
    check(0 < match.elo_estimate(60, 40, 100)[1] < 100, "a 200-game error is finite and plausible")
    for line in match.summary_lines("A", "B", 2, 0, 0):
        check("nan" not in line, f"summary at 100%: {line}")

    for fen, dead in [("8/8/4k3/8/8/3K4/8/8 w - - 0 1", True),
                      ("8/8/4k3/8/8/3KN3/8/8 w - - 0 1", True),
                      ("8/8/4kb2/8/8/3K4/8/8 w - - 0 1", True),
                      ("8/8/4kb2/8/8/3KB3/8/8 w - - 0 1", False),
                      ("8/8/4k3/8/8/3KNN2/8/8 w - - 0 1", False),
                      ("8/8/4k3/8/8/3KP3/8/8 w - - 0 1", False),
                      ("8/8/4k3/8/8/3KR3/8/8 w - - 0 1", False)]:
        check(match.insufficient_material(fen) == dead, f"insufficient material of {fen}")

    none = match.Counter()
    rules = [
        # A mate given on the hundredth half-move is still a mate.
        (set(), "7k/6Q1/6K1/8/8/8/8/8 b - - 100 80", True, ("1-0", "White mates")),
        (set(), "k7/8/1Q6/8/8/8/8/6K1 b - - 3 50", False, ("1/2-1/2", "Draw by stalemate")),
        ({"a1a2"}, "8/8/8/8/8/8/8/R3K2k w - - 100 90", False, ("1/2-1/2", "Draw by fifty moves rule")),
        ({"a1a2"}, "8/8/8/8/8/8/8/R3K2k w - - 99 90", False, None),
    ]
    for legal, fen, in_check, want in rules:
        check(match.adjudicate(legal, fen, in_check, none) == want, f"adjudicate {fen}")
    fen = "8/8/8/8/8/8/8/R3K2k w - - 5 90"
    seen = match.Counter({match.repetition_key(fen): 3})
    check(match.adjudicate({"a1a2"}, fen, False, seen) == ("1/2-1/2", "Draw by 3-fold repetition"),
          "a third occurrence is a draw whatever the move counters")

    check(match.parse_opening("8/8/8/8/8/8/8/K6k w - -") == ("8/8/8/8/8/8/8/K6k w - - 0 1", []),
          "an EPD line gets move counters")
    check(match.parse_opening("startpos moves e2e4 e7e5") == (match.START_FEN, ["e2e4", "e7e5"]),
          "an opening line may carry moves")


def test_self_play(engine, work):
    with open(OPENINGS) as f:
        first = next(l for l in f if l.strip())
    one = os.path.join(work, "one.epd")
    with open(one, "w") as f:
        f.write(first)
    pgn = os.path.join(work, "games.pgn")
    log = os.path.join(work, "moves.log")
    rc, out, err = run_match("--engine1", engine, "--games", "2", "--depth", "2", "--openings", one,
                             "--max-plies", "100", "--pgn", pgn, "--log", log)
    check(rc == 0, f"self-play exit code {rc}: {err}")
    games, score, elo = parse_run(out)
    check(len(games) == 2, f"two game lines in:\n{out}")
    for g in games:
        check(g.group(5) in NORMAL_ENDINGS, f"game {g.group(1)} ended by {g.group(5)}")
    check(sorted(g.group(1) for g in games) == ["1", "2"], "games are numbered 1 and 2")
    check(len({(g.group(2), g.group(3)) for g in games}) == 2, "colours are reversed in the pair")
    check(score is not None and sum(map(int, score.group(3, 4, 5))) == 2 and score.group(7) == "2",
          f"score line in:\n{out}")
    check(elo is not None, f"Elo line in:\n{out}")
    text = open(pgn).read() if os.path.exists(pgn) else ""
    roster = ["Event", "Site", "Date", "Round", "White", "Black", "Result"]
    headers = re.findall(r'^\[(\w+) "', text, re.M)
    check([h for h in headers if h in roster] == roster * 2, f"seven tag roster twice in:\n{text[:600]}")
    check(text.count('[FEN "' + " ".join(first.split()[:6])) == 2, "each game starts from the opening")
    check(len(re.findall(r"\{[^}]+\} (1-0|0-1|1/2-1/2)\s*$", text, re.M)) == 2,
          "each movetext ends with the reason and the result")

    # One line per move: game, ply, engine, colour, no clock under --depth, and the engine's report.
    rows = [l.split() for l in open(log)] if os.path.exists(log) else []
    check(rows and all(len(r) == 11 for r in rows), f"eleven fields a move in the log: {rows[:3]}")
    check(all(re.fullmatch(r"M?-?\d+", r[10]) for r in rows), f"a score on every line: {rows[:3]}")
    for game in ("1", "2"):
        plies = [int(r[1]) for r in rows if r[0] == game]
        colours = [r[3] for r in rows if r[0] == game]
        check(plies and plies == list(range(plies[0], plies[0] + len(plies))), f"game {game}: plies in order")
        check(all(a != b for a, b in zip(colours, colours[1:])), f"game {game}: colours alternate")
    check(all(r[4] == "-" and r[2] in ("1", "2") and int(r[8]) >= 1 for r in rows),
          f"no clock, an engine and a searched depth on every line: {rows[:3]}")


FAKE = """#!{python}
import sys
for line in sys.stdin:
    cmd = line.split()
    if not cmd:
        continue
    if cmd[0] == "uci":
        print("id name Fake"); print("uciok")
    elif cmd[0] == "isready":
        print("readyok")
    elif cmd[0] == "go":
        {on_go}
    elif cmd[0] == "quit":
        break
    sys.stdout.flush()
"""


def test_forfeits(engine, work):
    # The faulty engine is engine2: it is Black in game 1 and White in game 2, and loses both.
    cases = [("illegal", 'print("bestmove a1a1")', "makes an illegal move: a1a1"),
             ("crash", "sys.exit(3)", "disconnects"),
             ("silent", "pass", "loses on time")]
    for name, on_go, reason in cases:
        fake = os.path.join(work, f"fake_{name}")
        with open(fake, "w") as f:
            f.write(FAKE.format(python=sys.executable, on_go=on_go))
        os.chmod(fake, os.stat(fake).st_mode | stat.S_IXUSR)
        rc, out, err = run_match("--engine1", engine, "--engine2", fake, "--games", "2",
                                 "--tc", "0.3+0", "--openings", OPENINGS)
        games, score, elo = parse_run(out)
        want = {("1", "1-0", "Black " + reason), ("2", "0-1", "White " + reason)}
        check({g.group(1, 4, 5) for g in games} == want, f"{name}: games in:\n{out}{err}")
        check(score is not None and score.group(3, 4, 5, 6) == ("2", "0", "0", "1.000"),
              f"{name}: score line in:\n{out}")
        check(elo is not None and elo.group(1) == "inf", f"{name}: Elo line at 100% in:\n{out}")


def test_openings_file(engine):
    rc, out, err = run_match("--engine1", engine, "--check-openings", "--openings", OPENINGS)
    check(rc == 0 and not err, f"every shipped opening is legal: {out}{err}")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    engine = os.path.abspath(sys.argv[1])
    test_elo_and_rules()
    test_openings_file(engine)
    with tempfile.TemporaryDirectory() as work:
        test_self_play(engine, work)
        test_forfeits(engine, work)
    print("FAILED" if failures else "All match smoke checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
