#!/usr/bin/env python3
"""Self-play data and a match as Slurm array jobs on a one-node cluster of this machine.

Usage: test_cluster_slurm.py path/to/quorvex path/to/quorvex_datagen

munged, slurmctld and slurmd (Debian's munge and slurm-wlm) run as this test's own processes
(tools/cluster/one_node.py), with their key, sockets, spool and a slurm.conf for localhost in a
temporary folder, and are stopped at the end whatever happens. The test submits a 4-task data array through
tools/cluster/cluster.py, cancels one task half-way, sees the collector refuse the set and name
that shard, resumes it alone, and compares the set byte for byte with one process of the same
worker total; then a 4-task match array, merged into one PGN with one result line.

Exits 0 when all checks pass, 1 on a failure, 77 (a skip) when Slurm or munge is not installed or
cannot start, unless QUORVEX_REQUIRE_SLURM=1 (the test command sets it): then that fails too.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLUSTER = os.path.join(ROOT, "tools", "cluster", "cluster.py")
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tools", "cluster"))
import match  # noqa: E402
from one_node import CannotStart, OneNodeSlurm, stop_on_signals  # noqa: E402

SKIP = 77
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAIL: {what}", flush=True)
    return condition


def front(cluster, *args):
    """cluster.py with the cluster's environment; returns (exit code, stdout, stderr)."""
    p = subprocess.run([sys.executable, CLUSTER, *args], env=cluster.env, capture_output=True,
                       text=True, timeout=600)
    return p.returncode, p.stdout, p.stderr


def read(path):
    with open(path, "rb") as f:
        return f.read()


def state(path):
    try:
        with open(path) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


# ---------------------------------------------------------------------------------------------

# 402 games: shards and workers of unequal shares.
SEED, GAMES, SHARDS, WORKERS = "11", 402, 4, 2
GENERATOR = ["--nodes", "1000", "--max-plies", "120"]


def test_data(cluster, datagen, work):
    out = os.path.join(work, "data")
    # HOME points nowhere: a task needs nothing but its arguments.
    cmd = [sys.executable, CLUSTER, "data", "--out", out, "--games", str(GAMES), "--shards", str(SHARDS),
           "--workers", str(WORKERS), "--seed", SEED, "--datagen", datagen, "--poll", "0.3",
           "--sbatch=--export=ALL,HOME=/nonexistent", "--", *GENERATOR]
    first = subprocess.Popen(cmd, env=cluster.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    # Cancel task 1 once both its workers have written games and before they are done.
    shard1 = [g for g in range(GAMES) if g % SHARDS == 1]
    want = [len(shard1[w::WORKERS]) for w in range(WORKERS)]
    states = [os.path.join(out, f"shard1of{SHARDS}-w{w}of{WORKERS}.state") for w in range(WORKERS)]
    job = None
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline and first.poll() is None:
        if job is None:
            try:
                with open(os.path.join(out, "cluster.json")) as f:
                    job = (json.load(f)["jobs"] or [None])[0]
            except (OSError, ValueError):
                pass
        if job and all(state(s) >= 2 for s in states):
            cluster.run("scancel", f"{job}_1")
            break
        time.sleep(0.02)
    done_at_cancel = [state(s) for s in states]
    print(f"data: task 1 cancelled with {done_at_cancel} of {want} games per worker", flush=True)
    rc, stdout, stderr = first.wait(timeout=300), first.stdout.read(), first.stderr.read()
    if not check(job is not None, f"no job was submitted:\n{stdout}{stderr}"):
        return
    check(all(n < m for n, m in zip(done_at_cancel, want)),
          f"task 1 was not cancelled half-way: {done_at_cancel} of {want}")
    check(rc == 3, f"the collector took an incomplete set (exit code {rc}):\n{stdout}{stderr}")
    check(re.search(r"^Incomplete: 1 of 4 shards: 1$", stderr, re.M) is not None,
          f"the collector did not name shard 1 alone:\n{stderr}")
    check("resume" in stderr, f"no word of how to resume:\n{stderr}")

    rc, stdout, stderr = front(cluster, "resume", out, "--poll", "0.3")
    check(rc == 0, f"resume: exit code {rc}:\n{stdout}{stderr}")
    check(re.search(r"^Submitted job \d+: shards 1 of 4$", stdout, re.M) is not None,
          f"resume did not submit shard 1 alone:\n{stdout}")
    check(f"Data complete: 4 shards x 2 workers, {GAMES} games" in stdout, f"no complete set:\n{stdout}")
    with open(os.path.join(out, "logs", "data-1.log")) as f:
        check(f.read().count("shard 1 of 4:") == 2, "task 1's log does not show both of its runs")

    # One process with the same worker total: worker w*N+I is shard I's worker w.
    ref = os.path.join(work, "reference")
    p = subprocess.run([datagen, "--out", ref, "--games", str(GAMES), "--workers", str(SHARDS * WORKERS),
                        "--seed", SEED, *GENERATOR], capture_output=True, text=True)
    check(p.returncode == 0, f"the one-process run failed: {p.stderr[-500:]}")
    ordered_shards, ordered_ref = b"", b""
    for j in range(SHARDS * WORKERS):
        w, s = divmod(j, SHARDS)
        mine = read(os.path.join(out, f"shard{s}of{SHARDS}-w{w}of{WORKERS}.bin"))
        theirs = read(os.path.join(ref, f"shard0of1-w{j}of{SHARDS * WORKERS}.bin"))
        check(len(mine) > 0 and mine == theirs, f"shard {s} worker {w} ({len(mine)} bytes) differs from "
              f"worker {j} of one process ({len(theirs)} bytes)")
        ordered_shards += mine
        ordered_ref += theirs
    check(ordered_shards == ordered_ref and len(ordered_ref) % 32 == 0,
          "the shards concatenated in the stated order are not the one-process files")
    if check(f"{len(ordered_ref) // 32} records" in stdout, f"the record count is not {len(ordered_ref) // 32}:\n{stdout}"):
        print(f"data: {len(ordered_ref) // 32} records", flush=True)


SCORE = re.compile(r"^Score of (.+) vs (.+): (\d+) - (\d+) - (\d+) \[(\d\.\d{3})\] (\d+)$")
ELO = re.compile(r"^Elo difference: (-?[\d.]+|-?inf) \+/- ([\d.]+|inf)$")


def test_match(cluster, engine, work):
    out = os.path.join(work, "match")
    rc, stdout, stderr = front(cluster, "match", "--out", out, "--games", "8", "--shards", "4", "--poll", "0.3",
                               "--", "--engine1", engine, "--option2", "UCI_LimitStrength=true",
                               "--option2", "UCI_Elo=1350", "--tc", "0.5+0.01", "--max-plies", "120",
                               "--openings", os.path.join(ROOT, "tools", "openings_engine.epd"))
    check(rc == 0, f"match: exit code {rc}:\n{stdout}{stderr}")
    lines = stdout.strip().splitlines()
    score = SCORE.match(lines[-2]) if len(lines) >= 2 else None
    if not check(score and ELO.match(lines[-1]), f"no result lines at the end:\n{stdout}"):
        return
    wins, losses, draws = map(int, score.group(3, 4, 5))
    print("match: " + " / ".join(lines[-2:]), flush=True)
    check(wins + losses + draws == 8 and score.group(7) == "8", f"not 8 games in {lines[-2]}")
    # Engine 2 plays at its weakest, so a merge that mixed up who had which colour shows here.
    check(wins > losses, f"the full-strength engine 1 did not come out ahead: {lines[-2]}")
    check(lines[-2:] == match.summary_lines(score.group(1), score.group(2), wins, losses, draws),
          "the result lines are not match.py's")

    # Each shard played its own pair and counted it itself; the merge must agree with them all.
    total = [0, 0, 0]
    for s in range(4):
        with open(os.path.join(out, f"shard-{s}.out")) as f:
            shard_score = [m for m in map(SCORE.match, f.read().splitlines()) if m]
        if check(shard_score, f"shard {s} printed no score"):
            total = [t + int(x) for t, x in zip(total, shard_score[-1].group(3, 4, 5))]
    check(total == [wins, losses, draws], f"the shards scored {total}, the merge {[wins, losses, draws]}")

    text = open(os.path.join(out, "match.pgn")).read()
    rounds = [int(r) for r in re.findall(r'^\[Round "(\d+)"\]$', text, re.M)]
    check(rounds == list(range(1, 9)), f"the merged PGN holds rounds {rounds}")
    whites = re.findall(r'^\[White "(.+)"\]$', text, re.M)
    check(whites == [score.group(1 + i % 2) for i in range(8)], f"engine 1 is not White in the odd games: {whites}")
    check(len(re.findall(r"\{[^}]+\}\s+(1-0|0-1|1/2-1/2)\s*$", text, re.M)) == 8, "not every game has its end")

    # A shard that left no report is missing: the collector says which and keeps nothing merged.
    os.rename(os.path.join(out, "shard-2.out"), os.path.join(out, "shard-2.kept"))
    rc, stdout, stderr = front(cluster, "collect", out)
    check(rc == 3 and re.search(r"^Incomplete: 1 of 4 shards: 2$", stderr, re.M) is not None,
          f"collect took a match without shard 2 ({rc}):\n{stdout}{stderr}")


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    engine, datagen = map(os.path.abspath, sys.argv[1:])
    required = os.environ.get("QUORVEX_REQUIRE_SLURM") == "1"

    stop_on_signals()
    work = tempfile.mkdtemp(prefix="quorvex_slurm_test_")
    cluster = OneNodeSlurm(os.path.join(work, "cluster"), cpus=8)
    os.makedirs(cluster.dir)
    try:
        try:
            cluster.start()
        except CannotStart as e:
            print(f"{'FAIL' if required else 'SKIP'}: a one-node Slurm cluster cannot start here: {e}")
            return 1 if required else SKIP
        test_data(cluster, datagen, work)
        test_match(cluster, engine, work)
    finally:
        cluster.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("FAILED" if failures else "All Slurm cluster checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
