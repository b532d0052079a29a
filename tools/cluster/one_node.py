#!/usr/bin/env python3
"""A one-node Slurm cluster on this machine, to run the array jobs without a cluster.

  one_node.py [--cpus N] [--dir DIR] -- COMMAND...

starts munged, slurmctld and slurmd (Debian's munge and slurm-wlm) as this process's children,
with their key, sockets, spool, logs and a slurm.conf for localhost in DIR (default: a temporary
folder, removed at the end), runs COMMAND with SLURM_CONF pointing at that slurm.conf, cancels
whatever jobs are left and stops the daemons, whatever happens. The node has N CPUs (default 8)
whatever the machine has. No cgroups, no accounting database, no MPI: what a bare container can
run. Exits with COMMAND's exit code, or 1 with a message when the cluster cannot start.
"""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SBIN = os.environ.get("PATH", "") + ":/usr/sbin:/usr/local/sbin"


class CannotStart(Exception):
    pass


def _die_with_parent():
    # The daemons go when their starter goes, even when it is killed outright.
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def _free_ports(n):
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


class OneNodeSlurm:
    """The cluster in `folder` (which must exist and be empty); `env` reaches it."""

    def __init__(self, folder, cpus=8):
        self.dir, self.cpus = folder, cpus
        self.procs = []
        self.env = dict(os.environ, SLURM_CONF=os.path.join(folder, "slurm.conf"))

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def start(self):
        missing = [exe for exe in ("munged", "slurmctld", "slurmd") if not shutil.which(exe, path=SBIN)]
        missing += [exe for exe in ("sbatch", "squeue", "scancel", "sinfo") if not shutil.which(exe)]
        if missing:
            raise CannotStart(f"not installed: {' '.join(missing)} (Debian packages munge and "
                              "slurm-wlm; tools/quorvex.sh test installs them)")
        for sub in ("munge", "state", "spool", "log"):
            os.makedirs(self.path(sub))
        os.chmod(self.path("munge"), 0o755)  # munged wants its socket's folder searchable by all
        key = self.path("munge", "munge.key")
        with open(key, "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(key, 0o400)
        sock = self.path("munge", "socket")
        self._daemon("munged", ["-F", "-f", f"--key-file={key}", f"--socket={sock}",
                                f"--pid-file={self.path('munge', 'pid')}",
                                f"--seed-file={self.path('munge', 'seed')}"])
        self._until(lambda: os.path.exists(sock), 10, "munged made no socket")

        user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        ctld, slurmd = _free_ports(2)
        conf = f"""ClusterName=quorvex-one-node
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort={ctld}
SlurmdPort={slurmd}
SlurmUser={user}
SlurmdUser={user}
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={sock}
StateSaveLocation={self.path('state')}
SlurmdSpoolDir={self.path('spool')}
SlurmctldPidFile={self.path('slurmctld.pid')}
SlurmdPidFile={self.path('slurmd.pid')}
SlurmctldLogFile={self.path('log', 'slurmctld.log')}
SlurmdLogFile={self.path('log', 'slurmd.log')}
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
ReturnToService=2
SlurmdParameters=config_overrides
MailProg=/bin/true
NodeName=localhost NodeAddr=127.0.0.1 CPUs={self.cpus} State=UNKNOWN
PartitionName=local Nodes=localhost Default=YES MaxTime=INFINITE State=UP
"""
        with open(self.env["SLURM_CONF"], "w") as f:
            f.write(conf)
        self._daemon("slurmctld", ["-D", "-f", self.env["SLURM_CONF"]])
        self._daemon("slurmd", ["-D", "-N", "localhost", "-f", self.env["SLURM_CONF"]])

        def node_idle():
            p = self.run("sinfo", "-h", "-o", "%t")
            return p.returncode == 0 and p.stdout.strip() == "idle"
        self._until(node_idle, 60, "the node did not come up idle")

    def _daemon(self, name, args):
        log = open(self.path("log", f"{name}.out"), "w")
        self.procs.append((name, subprocess.Popen([shutil.which(name, path=SBIN), *args], env=self.env,
                                                  stdout=log, stderr=subprocess.STDOUT,
                                                  stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent)))
        log.close()

    def _until(self, ready, seconds, what):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for name, p in self.procs:
                if p.poll() is not None:
                    raise CannotStart(f"{name} exited ({p.returncode}): {self._tail(name)}")
            if ready():
                return
            time.sleep(0.2)
        raise CannotStart(f"{what} within {seconds} s: " + " | ".join(self._tail(n) for n, _ in self.procs))

    def _tail(self, name):
        try:
            with open(self.path("log", f"{name}.out")) as f:
                return " / ".join(f.read().strip().splitlines()[-4:])
        except OSError:
            return ""

    def run(self, *cmd):
        return subprocess.run(list(cmd), env=self.env, capture_output=True, text=True)

    def stop(self):
        if any(n == "slurmctld" and p.poll() is None for n, p in self.procs):
            # Jobs first, so that no task outlives its cluster.
            jobs = sorted(set(self.run("squeue", "-h", "-o", "%A").stdout.split()))
            if jobs:
                self.run("scancel", *jobs)
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and self.run("squeue", "-h", "-o", "%A").stdout.strip():
                    time.sleep(0.5)
        for _, p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for _, p in reversed(self.procs):
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []


def stop_on_signals():
    """Turns the usual stop signals into SystemExit, so that `finally` stops the cluster."""
    def stop(signum, _frame):
        raise SystemExit(f"stopped by signal {signum}")
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, stop)


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if "--" not in argv:
        print(__doc__, file=sys.stderr)
        return 2
    i = argv.index("--")
    opts, command = argv[:i], argv[i + 1:]
    cpus, folder = 8, None
    while opts:
        name = opts.pop(0)
        if name in ("--cpus", "--dir") and opts:
            value = opts.pop(0)
            if name == "--cpus":
                cpus = int(value)
            else:
                folder = os.path.abspath(value)
        else:
            print(__doc__, file=sys.stderr)
            return 2
    if not command:
        print(__doc__, file=sys.stderr)
        return 2

    stop_on_signals()
    temporary = folder is None
    folder = folder or tempfile.mkdtemp(prefix="quorvex_slurm_")
    os.makedirs(folder, exist_ok=True)
    if os.listdir(folder):
        print(f"{folder} is not empty", file=sys.stderr)
        return 1
    cluster = OneNodeSlurm(folder, cpus)
    try:
        try:
            cluster.start()
        except CannotStart as e:
            print(f"A one-node Slurm cluster cannot start here: {e}", file=sys.stderr)
            return 1
        print(f"One-node Slurm cluster with {cpus} CPUs: SLURM_CONF={cluster.env['SLURM_CONF']}",
              file=sys.stderr, flush=True)
        return subprocess.run(command, env=cluster.env).returncode
    finally:
        cluster.stop()
        if temporary:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
