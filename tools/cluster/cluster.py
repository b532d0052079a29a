#!/usr/bin/env python3
"""Self-play data and matches as Slurm array jobs, or the same shards on one machine.

  cluster.py data  --out DIR --games G --shards N [--workers W] [--seed S] [--datagen PATH]
                   [--local [--jobs P] | --commands] [--sbatch OPTION]... [-- generator options]
  cluster.py match --out DIR --games G --shards N [--concurrency C]
                   [--local [--jobs P] | --commands] [--sbatch OPTION]... -- match.py options
  cluster.py collect DIR      check a run's shards; for a match, merge them and print the result
  cluster.py resume DIR       wait for the run's jobs still queued, run the shards that are not
                              complete again (alone), then collect

`data` and `match` write DIR/cluster.json (the run's description), submit one array job of N
tasks (tools/cluster/datagen.sbatch or match.sbatch), wait for it and collect. With --local the
same scripts run here, P at a time; with --commands each task's shell line is printed instead
(for GNU parallel over ssh hosts; `collect DIR` afterwards). Every path and number a task needs
is in its arguments; DIR must be on a file system every node shares.

Exit codes: 0 complete (and, for a match, no fault), 1 a match with faults (as tools/match.py),
2 usage, 3 an incomplete set (the missing shards are named; `resume` runs them again).
"""

import argparse
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
import match  # noqa: E402  (tools/match.py: the result lines and the shares of the opening pairs)

MANIFEST = "cluster.json"
INCOMPLETE = 3
RECORD_BYTES = 32  # one training record (datagen/training_data.h)


class Refused(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# Shares

def data_shard_games(games, shards, shard):
    """Games of shard I of N: the set's games I, I+N, I+2N, ... below G."""
    return (games - shard + shards - 1) // shards if games > shard else 0


def data_worker_games(count, workers, worker):
    """Games worker w of a shard plays: the shard's games k with k % W == w."""
    return (count - worker + workers - 1) // workers if count > worker else 0


def data_files(m, shard, worker):
    stem = f"shard{shard}of{m['shards']}-w{worker}of{m['workers']}"
    return os.path.join(m["out"], stem + ".bin"), os.path.join(m["out"], stem + ".state")


def array_spec(shards):
    """"0-3,7,9-10" for [0, 1, 2, 3, 7, 9, 10]."""
    parts, shards = [], sorted(shards)
    i = 0
    while i < len(shards):
        j = i
        while j + 1 < len(shards) and shards[j + 1] == shards[j] + 1:
            j += 1
        parts.append(str(shards[i]) if i == j else f"{shards[i]}-{shards[j]}")
        i = j + 1
    return ",".join(parts)


# ---------------------------------------------------------------------------------------------
# State of a data set

def data_status(m):
    """Returns (problems by shard, stray files, games done, records)."""
    problems, expected, done, records = {}, set(), 0, 0
    for s in range(m["shards"]):
        count = data_shard_games(m["games"], m["shards"], s)
        for w in range(m["workers"]):
            want = data_worker_games(count, m["workers"], w)
            data, state = data_files(m, s, w)
            expected.update({os.path.basename(data), os.path.basename(state)})
            try:
                with open(state) as f:
                    next_game, size = (int(x) for x in f.read().split()[:2])
            except (OSError, ValueError):
                next_game, size = 0, 0
            try:
                actual = os.path.getsize(data)
            except OSError:
                actual = None
            done += min(next_game, want)
            if want == 0:
                continue
            if next_game < want:
                problems.setdefault(s, []).append(f"worker {w}: {next_game} of {want} games")
            elif next_game > want or actual != size:
                problems.setdefault(s, []).append(
                    f"worker {w}: state {next_game} games, {size} bytes, but the file has "
                    f"{actual} bytes and the shard {want} games")
            else:
                records += size // RECORD_BYTES
    stray = sorted(n for n in os.listdir(m["out"])
                   if n.endswith((".bin", ".state")) and n not in expected)
    return problems, stray, done, records


def collect_data(m):
    problems, stray, done, records = data_status(m)
    if stray:
        raise Refused(f"{m['out']} holds files of another run: {' '.join(stray[:8])}"
                      + (" ..." if len(stray) > 8 else ""))
    if problems:
        lines = [f"shard {s}: " + "; ".join(p) for s, p in sorted(problems.items())]
        raise Refused(f"Incomplete: {len(problems)} of {m['shards']} shards: "
                      f"{array_spec(problems)}\n" + "\n".join(lines))
    n, w = m["shards"], m["workers"]
    print(f"Data complete: {n} shards x {w} workers, {m['games']} games, {records} records "
          f"({records * RECORD_BYTES} bytes) in {m['out']}")
    print(f"Run order: shard{{I}}of{n}-w{{w}}of{w}.bin holds what worker w*{n}+I of one process "
          f"with --workers {n * w} writes (shard0of1-w{{w*{n}+I}}of{n * w}.bin)")
    return 0


# ---------------------------------------------------------------------------------------------
# State of a match

TAG = re.compile(r'^\[(\w+) "(.*)"\]$', re.M)
RESULT = re.compile(r"\{([^}]*)\}\s*(1-0|0-1|1/2-1/2|\*)\s*$")
FAILURE = re.compile(r"^(game \d+ abandoned: .*|an engine could not be started: .*)$", re.M)


def read_pgn(path):
    """Returns the games of a PGN file written by match.py: [(round, tags, text)]."""
    with open(path) as f:
        text = f.read()
    starts = [m.start() for m in re.finditer(r"^\[Event ", text, re.M)] + [len(text)]
    games = []
    for a, b in zip(starts, starts[1:]):
        block = text[a:b]
        tags = dict(TAG.findall(block))
        result = RESULT.search(block)
        # A game cut off while it was written has no result at its end.
        if "Round" not in tags or not result or result.group(2) != tags.get("Result"):
            continue
        tags["Reason"] = result.group(1)
        games.append((int(tags["Round"]), tags, block.rstrip("\n") + "\n\n"))
    return games


def match_status(m):
    """Returns (problems by shard, games by round, failure lines)."""
    problems, games, failures = {}, {}, []
    for s in range(m["shards"]):
        want = {i + 1 for i in match.shard_games(m["games"], s, m["shards"])}
        out = os.path.join(m["out"], f"shard-{s}.out")
        pgn = os.path.join(m["out"], f"shard-{s}.pgn")
        played = read_pgn(pgn) if os.path.exists(pgn) else []
        try:
            with open(out) as f:
                report = f.read()
        except OSError:
            report = None
        # The runner's last line is its Elo line; without it the runner died before the end.
        if report is None or not report.rstrip().rsplit("\n", 1)[-1].startswith("Elo difference:"):
            problems[s] = f"{len(played)} of {len(want)} games" + \
                ("" if report is None else ", the runner stopped early (see its log)")
            continue
        for number, tags, text in played:
            if number not in want or number in games:
                problems[s] = f"game {number} does not belong to this shard"
                break
            games[number] = (tags, text)
        failures += FAILURE.findall(report)
        lost = sorted(want - set(games))
        if lost:
            failures.append(f"shard {s}: games not played: {' '.join(map(str, lost))}")
    return problems, games, failures


def collect_match(m):
    problems, games, failures = match_status(m)
    if problems:
        lines = [f"shard {s}: {p}" for s, p in sorted(problems.items())]
        raise Refused(f"Incomplete: {len(problems)} of {m['shards']} shards: "
                      f"{array_spec(problems)}\n" + "\n".join(lines))
    merged = os.path.join(m["out"], "match.pgn")
    with open(merged + ".tmp", "w") as f:
        for number in sorted(games):
            f.write(games[number][1])
    os.replace(merged + ".tmp", merged)
    print(f"Merged {len(games)} games of {m['shards']} shards into {merged}")

    # Engine 1 has White in the first game of every pair: the odd game numbers.
    names = {}
    for number, (tags, _) in sorted(games.items()):
        one, two = ("White", "Black") if number % 2 else ("Black", "White")
        names.setdefault(1, tags[one])
        names.setdefault(2, tags[two])
    score = {"w": 0, "l": 0, "d": 0}
    for number, (tags, _) in sorted(games.items()):
        result = tags["Result"]
        if result == "1/2-1/2":
            score["d"] += 1
        else:
            score["w" if (result == "1-0") == (number % 2 == 1) else "l"] += 1
        print(f"Finished game {number} ({tags['White']} vs {tags['Black']}): {result} "
              f"{{{tags['Reason']}}}; score {score['w']} - {score['l']} - {score['d']}")
    for line in failures:
        print(line)
    for line in match.summary_lines(names.get(1, "engine1"), names.get(2, "engine2"),
                                    score["w"], score["l"], score["d"]):
        print(line)
    return 1 if failures else 0


def collect(m):
    try:
        return (collect_data if m["kind"] == "data" else collect_match)(m)
    except Refused as e:
        print(e, file=sys.stderr)
        print(f"Run the missing shards again with: {shlex.quote(sys.executable)} "
              f"{shlex.quote(os.path.abspath(__file__))} resume {shlex.quote(m['out'])}",
              file=sys.stderr)
        return INCOMPLETE


def incomplete(m):
    if m["kind"] == "data":
        return sorted(data_status(m)[0])
    return sorted(match_status(m)[0])


def progress(m):
    if m["kind"] == "data":
        return f"{data_status(m)[2]} of {m['games']} games"
    return f"{len(match_status(m)[1])} of {m['games']} games"


# ---------------------------------------------------------------------------------------------
# Running the tasks

SCRIPTS = {"data": "datagen.sbatch", "match": "match.sbatch"}


def task_command(m):
    return [os.path.join(HERE, SCRIPTS[m["kind"]])] + m["task_args"]


def submit(m, shards):
    log = os.path.join(m["out"], "logs", f"{m['kind']}-%a.log")
    cmd = ["sbatch", "--parsable", f"--array={array_spec(shards)}",
           f"--cpus-per-task={m['cpus']}", f"--output={log}", f"--chdir={m['chdir']}",
           *m["sbatch"], *task_command(m)]
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode != 0:
        raise SystemExit(f"sbatch failed ({p.returncode}): {p.stderr.strip()}\n{shlex.join(cmd)}")
    job = p.stdout.strip().split(";")[0]
    print(f"Submitted job {job}: shards {array_spec(shards)} of {m['shards']}", flush=True)
    m["jobs"].append(job)
    save(m)
    return job


def still_queued(jobs, tries=30):
    """The jobs with a task still pending or running, or None when squeue keeps failing."""
    active = []
    for job in jobs:
        for attempt in range(tries):
            p = subprocess.run(["squeue", "-h", "-j", job, "-o", "%i"], capture_output=True, text=True)
            if p.returncode == 0:
                if p.stdout.strip():
                    active.append(job)
                break
            if "Invalid job id" in p.stderr:
                break  # finished long enough ago to have left the controller's memory
            if attempt + 1 == tries:
                print(f"squeue fails: {p.stderr.strip()}", file=sys.stderr)
                return None
            time.sleep(min(2 * (attempt + 1), 20))
    return active


def queued_or_exit(jobs):
    active = still_queued(jobs)
    if active is None:
        raise SystemExit("cannot ask Slurm about the run's jobs")
    return active


def wait_slurm(m, jobs, poll, report):
    last, shown = 0.0, None
    while queued_or_exit(jobs):
        if time.monotonic() - last >= report:
            now = progress(m)
            if now != shown:
                print(f"Waiting for job {' '.join(jobs)}: {now}", flush=True)
            last, shown = time.monotonic(), now
        time.sleep(poll)


def run_local(m, shards, jobs):
    """Runs the tasks here, `jobs` at a time, each with its log as under Slurm; the collector
    judges what they did."""
    os.makedirs(os.path.join(m["out"], "logs"), exist_ok=True)
    todo, running = list(shards), {}
    try:
        while todo or running:
            while todo and len(running) < jobs:
                s = todo.pop(0)
                log = open(os.path.join(m["out"], "logs", f"{m['kind']}-{s}.log"), "a")
                env = dict(os.environ, SLURM_ARRAY_TASK_ID=str(s))
                running[s] = (subprocess.Popen(["bash", *task_command(m)], cwd=m["chdir"], env=env,
                                               stdout=log, stderr=subprocess.STDOUT,
                                               start_new_session=True), log)
                print(f"Started shard {s} of {m['shards']} here", flush=True)
            for s, (p, log) in list(running.items()):
                if p.poll() is not None:
                    log.close()
                    del running[s]
            time.sleep(0.2)
    finally:
        for p, log in running.values():  # interrupted: stop the tasks this loop started
            os.killpg(p.pid, signal.SIGTERM)
            p.wait()
            log.close()


def print_commands(m, shards):
    """One shell line per task, for GNU parallel over ssh hosts that share the folders."""
    for s in shards:
        log = os.path.join(m["out"], "logs", f"{m['kind']}-{s}.log")
        print(f"cd {shlex.quote(m['chdir'])} && SLURM_ARRAY_TASK_ID={s} bash "
              f"{shlex.join(task_command(m))} >>{shlex.quote(log)} 2>&1")


def run(m, shards, args):
    if args.commands:
        print_commands(m, shards)
        return 0
    if m["mode"] == "local":
        run_local(m, shards, args.jobs)
    else:
        wait_slurm(m, [submit(m, shards)], args.poll, args.report)
    return collect(m)


def save(m):
    path = os.path.join(m["out"], MANIFEST)
    with open(path + ".tmp", "w") as f:
        json.dump(m, f, indent=1)
        f.write("\n")
    os.replace(path + ".tmp", path)


def load(folder):
    try:
        with open(os.path.join(folder, MANIFEST)) as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        raise SystemExit(f"{folder} holds no run of this script ({e})")


# ---------------------------------------------------------------------------------------------

def start(args, kind, task_args, cpus):
    out = os.path.abspath(args.out)
    os.makedirs(os.path.join(out, "logs"), exist_ok=True)
    m = {"kind": kind, "out": out, "shards": args.shards, "games": args.games, "cpus": cpus,
         "chdir": os.getcwd(), "mode": "local" if args.local or args.commands else "slurm",
         "sbatch": args.sbatch or [],
         "task_args": task_args, "jobs": []}
    if kind == "data":
        m["workers"] = args.workers
    path = os.path.join(out, MANIFEST)
    if os.path.exists(path):
        old = load(out)
        # A data set may grow: each worker plays on from its next game, as one process would.
        grows = kind == "data" and old.get("games", 0) <= m["games"]
        same = ("kind", "shards", "task_args") + (("workers",) if kind == "data" else ("games",))
        if any(not same_run(k, old, m, grows) for k in same):
            raise SystemExit(f"{out} holds another run ({path}); use another folder, or "
                             f"`resume {out}` to go on with that one")
        # The same run again: only what it lacks, once the tasks still queued are done.
        old.update(mode=m["mode"], sbatch=m["sbatch"], chdir=m["chdir"], cpus=m["cpus"],
                   games=m["games"], task_args=m["task_args"])
        save(old)
        return resume(old, args)
    save(m)
    return run(m, list(range(m["shards"])), args)


def same_run(key, old, new, grows):
    if key != "task_args" or not grows:
        return old.get(key) == new.get(key)
    # The data task's arguments: DATAGEN OUT SHARDS GAMES WORKERS SEED options; GAMES may grow.
    a, b = list(old.get(key, [])), list(new[key])
    return len(a) == len(b) and a[:3] + a[4:] == b[:3] + b[4:]


def cmd_data(args, extra):
    datagen = os.path.abspath(args.datagen)
    if not os.access(datagen, os.X_OK):
        raise SystemExit(f"not an executable: {datagen}")
    if args.workers < 1:
        raise SystemExit("--workers must be at least 1")
    task_args = [datagen, os.path.abspath(args.out), str(args.shards), str(args.games),
                 str(args.workers), str(args.seed), *extra]
    return start(args, "data", task_args, args.workers)


def cmd_match(args, extra):
    if not any(a == "--engine1" or a.startswith("--engine1=") for a in extra):
        raise SystemExit("match.py needs --engine1 (after --)")
    reserved = {"--games", "--shard", "--pgn", "--concurrency"}
    clash = [a for a in extra if a.split("=")[0] in reserved]
    if clash:
        raise SystemExit(f"{' '.join(clash)}: set by this script, not by the match.py options")
    if args.concurrency < 1:
        raise SystemExit("--concurrency must be at least 1")
    task_args = [os.path.join(os.path.dirname(HERE), "match.py"), os.path.abspath(args.out),
                 str(args.shards), str(args.games), "--concurrency", str(args.concurrency), *extra]
    return start(args, "match", task_args, args.concurrency)


def resume(m, args):
    if m["mode"] == "slurm":
        active = queued_or_exit(m["jobs"])
        if active:
            wait_slurm(m, active, args.poll, args.report)
    elif m["jobs"]:
        # No task still queued on Slurm may write beside the ones started here.
        active = still_queued(m["jobs"], tries=1) if shutil.which("squeue") else None
        if active:
            raise SystemExit(f"jobs {' '.join(active)} of this run are still queued on Slurm")
        if active is None:
            print(f"Cannot ask Slurm about jobs {' '.join(m['jobs'])}: make sure none of them runs",
                  file=sys.stderr)
    shards = incomplete(m)
    if not shards:
        return collect(m)
    if not args.commands:
        print(f"Running again shards {array_spec(shards)} of {m['shards']}", flush=True)
    return run(m, shards, args)


def cmd_resume(args):
    m = load(os.path.abspath(args.dir))
    if args.local or args.commands:
        m["mode"] = "local"
    return resume(m, args)


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    extra = []
    if "--" in argv:
        i = argv.index("--")
        argv, extra = argv[:i], argv[i + 1:]

    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="command", required=True)

    def running_options(p):
        where = p.add_mutually_exclusive_group()
        where.add_argument("--local", action="store_true", help="run the tasks here instead of under Slurm")
        where.add_argument("--commands", action="store_true",
                           help="print each task's shell line (for GNU parallel) and run nothing")
        p.add_argument("--jobs", type=int, default=1, help="with --local: tasks at once (default 1)")
        p.add_argument("--poll", type=float, default=10.0, help="seconds between looks at the queue")
        p.add_argument("--report", type=float, default=60.0, help="seconds between progress lines")

    for kind in ("data", "match"):
        p = sub.add_parser(kind)
        p.add_argument("--out", required=True, help="the run's folder, shared by every node")
        p.add_argument("--games", type=int, required=True, help="games of the whole run")
        p.add_argument("--shards", type=int, required=True, help="array tasks")
        p.add_argument("--sbatch", action="append", metavar="OPTION",
                       help="an sbatch option for the array job, e.g. --sbatch=--partition=cpu")
        running_options(p)
        if kind == "data":
            p.add_argument("--workers", type=int, default=1, help="generator workers (CPUs) per task")
            p.add_argument("--seed", type=int, default=1, help="the run's seed")
            p.add_argument("--datagen", default=os.path.join(ROOT, "build", "datagen", "quorvex_datagen"))
        else:
            p.add_argument("--concurrency", type=int, default=1, help="games at once (CPUs) per task")
    p = sub.add_parser("collect")
    p.add_argument("dir")
    p = sub.add_parser("resume")
    p.add_argument("dir")
    running_options(p)

    args = ap.parse_args(argv)
    if args.command in ("data", "match"):
        if args.games < 1 or args.shards < 1:
            ap.error("--games and --shards must be at least 1")
        return (cmd_data if args.command == "data" else cmd_match)(args, extra)
    if extra:
        ap.error(f"{args.command} takes no options after --")
    if args.command == "collect":
        return collect(load(os.path.abspath(args.dir)))
    return cmd_resume(args)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("Interrupted: jobs submitted to Slurm go on, tasks run here are stopped; "
              "`resume DIR` waits for the jobs, runs what is missing and collects", file=sys.stderr)
        sys.exit(130)
