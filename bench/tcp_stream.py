#!/usr/bin/env python3
"""Streams one print file to a loopback printer through the agent, through a sendfile(2) sender,
through socat and through the CUPS socket backend, in the same run, and compares them. See
docs/performance.md.

    scripts/build release && bench/tcp_stream.py [--size-mib 256] [--runs 5]

Every contender sends the same file to the same kind of sink (bench/tcp_sink): one whose
segments are clamped to Ethernet's 1448 bytes (TCP_MAXSEG), as a printer on a network sees them,
and one that keeps the loopback's own segments of about 64 KiB, as a printer reached through an SSH
tunnel, stunnel or a local print proxy sees them (--segments chooses; each gets its tables):

  agent         kvsplTU on a spool directory of its own, the job dropped with `kvspl submit`
  sendfile      bench/sendfile_sender: sendfile(2) of the whole file on a blocking socket with
                the agent's 16 KiB socket buffers, nothing else (the limit)
  sendfile-16k  the same, asking for 16 KiB per call
  read-send-16k the same with read(2) and send(2) of every 16 KiB chunk: a copy through user
                space
  socat-16k     socat -u OPEN:FILE TCP:HOST:9100,sndbuf=16384,rcvbuf=16384 (what users would pick)
  socat         socat with its default buffers (what the 16 KiB buffers cost)
  cups-socket   the CUPS socket backend, from Debian's cups package unpacked into the work
                directory (the package is not installed)
  NAME          with --agent NAME=DIR: the kvsplTU of another build (an older commit, say),
                the job dropped the same way
  agent-wine    with --windows-build DIR: kvsplTU.exe from the windows preset under Wine (its own
                prefix in the work directory), the job dropped the same way; --windows-agent
                NAME=DIR adds the kvsplTU.exe of another windows build

Wall time is the sink's, from accepting the connection to the last byte of data (so the agent's
fixed 1000 ms pause before it ends the data is left out, and the stream alone compared). CPU
time is user + system of the sending process for the delivery (the agent's from its CPU clock
before and after the job; under Wine the Wine server's CPU is added, since the agent's file and
synchronisation calls run there); "with the sink" adds the sink's, since on loopback the kernel
does the receiving side's work in whichever of the two happens to run. Peak memory is the
sender's peak resident set. A second part drains a smaller file at 1 MiB/s and reports the
senders' CPU use as a share of one core. Medians of --runs runs; each ratio is taken within one
run, then the median of them.
"""

import argparse
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PORT = 9100  # the agent always connects to this port
WINE64 = "/usr/lib/wine/wine64"  # Debian keeps the 64-bit loader off PATH


def windows_path(path):
    """A Linux path as Wine's programs see it: drive Z: is the root."""
    return "Z:" + str(path).replace("/", "\\")


def wine_server_pid(prefix):
    """The Wine server of `prefix`, or None: it works in a directory named after the prefix's
    device and inode (other prefixes on the machine have servers of their own)."""
    info = os.stat(prefix)
    suffix = f"/server-{info.st_dev:x}-{info.st_ino:x}"
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if ((entry / "comm").read_text().startswith("wineserver") and
                    os.readlink(entry / "cwd").endswith(suffix)):
                return int(entry.name)
        except OSError:
            pass
    return None


def log(text):
    print(text, file=sys.stderr, flush=True)


class Sink:
    """bench/tcp_sink on a loopback address of its own, serving one connection."""

    def __init__(self, build, address, segment, rate=None):
        argv = [str(build / "bench" / "tcp_sink"), address, str(PORT), "--segment", str(segment)]
        if rate:
            argv += ["--rate", str(rate)]
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "listening":
            raise RuntimeError("the sink did not start")

    def result(self):
        """(bytes, seconds to the last byte, the sink's CPU seconds)."""
        line = self.process.stdout.readline().split()
        self.process.wait()
        fields = dict(part.split("=") for part in line)
        return int(fields["bytes"]), float(fields["last"]), float(fields["cpu"])


def run_measured(build, argv, work, env=None):
    """Runs a program to its end: (exit status, CPU seconds, peak resident KiB), measured by
    bench/run_measured (a child of this Python process would count Python's own memory as its
    peak, and /usr/bin/time tells CPU time in hundredths only)."""
    report = work / "measured.out"
    subprocess.run([str(build / "bench" / "run_measured"), str(report)] + argv, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    status, cpu, peak = report.read_text().split()
    return int(status), float(cpu), int(peak)


def proc_cpu_seconds(pid):
    """User + system time of the whole process `pid`, its ended threads included, to the
    nanosecond: its CPU clock (what clock_getcpuclockid gives)."""
    return time.clock_gettime(((~pid) << 3) | 2)


def proc_peak_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.01)


class Bench:
    def __init__(self, args, work):
        self.args = args
        self.build = Path(args.build).resolve()
        self.work = work
        self.agent = self.build / "src" / "kspooler" / "kvsplTU"
        self.kvspl = self.build / "src" / "tools" / "kvspl"
        self.sendfile = self.build / "bench" / "sendfile_sender"
        for program in (self.agent, self.kvspl, self.sendfile, self.build / "bench" / "tcp_sink",
                        self.build / "bench" / "run_measured"):
            if not program.exists():
                sys.exit(f"{program} is missing: run scripts/build release first")
        self.other_agents = []
        for given in args.agent:
            name, _, build = given.partition("=")
            program = Path(build).resolve() / "src" / "kspooler" / "kvsplTU"
            if not name or not program.exists():
                sys.exit(f"--agent {given}: give NAME=DIR, DIR a build with src/kspooler/kvsplTU")
            self.other_agents.append((name, program))
        self.other_wine_agents = []
        for given in args.windows_agent:
            name, _, build = given.partition("=")
            program = Path(build).resolve() / "src" / "kspooler" / "kvsplTU.exe"
            if not name or not program.exists() or not args.windows_build:
                sys.exit(f"--windows-agent {given}: give NAME=DIR, DIR a windows build, and "
                         "--windows-build")
            self.other_wine_agents.append((name, program))
        self.only = set(args.only.split(",")) if args.only else None
        self.address = "127.%d.%d.%d" % tuple(random.randint(1, 254) for _ in range(3))
        self.jobs = 0
        self.segment = 1448
        self.cups_backend = self.find_cups_backend() if args.cups else None
        self.wine = self.start_wine(Path(args.windows_build).resolve()) if args.windows_build else None

    def start_wine(self, build):
        agent = build / "src" / "kspooler" / "kvsplTU.exe"
        kvspl = build / "src" / "tools" / "kvspl.exe"
        for program in (agent, kvspl):
            if not program.exists():
                sys.exit(f"{program} is missing: build the windows preset first")
        env = dict(os.environ, WINEPREFIX=str(self.work / "wineprefix"), WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=")
        # The server runs detached, or Wine's helpers would hold this script's pipes open. It
        # persists only for a prefix that exists; otherwise every run would start one afresh.
        Path(env["WINEPREFIX"]).mkdir()
        subprocess.run(["wineserver", "-p"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([WINE64, "cmd", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        server = wine_server_pid(env["WINEPREFIX"])
        if server is None:
            log("the Wine server was not found: its CPU time is left out")
        return {"agent": agent, "kvspl": kvspl, "env": env, "server": server}

    def stop_wine(self):
        if self.wine:
            subprocess.run(["wineserver", "-k"], env=self.wine["env"])

    def find_cups_backend(self):
        unpacked = self.work / "cups"
        backend = unpacked / "usr" / "lib" / "cups" / "backend-available" / "socket"
        try:
            subprocess.run(["apt-get", "download", "cups"], cwd=self.work, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            package = next(self.work.glob("cups_*.deb"))
            subprocess.run(["dpkg", "-x", str(package), str(unpacked)], check=True)
        except (subprocess.CalledProcessError, StopIteration, FileNotFoundError):
            log("the CUPS socket backend is not available: left out")
            return None
        return backend if backend.exists() else None

    def make_file(self, mib):
        path = self.work / f"print-{mib}MiB.bin"
        with open(path, "wb") as out:
            for _ in range(mib):
                out.write(os.urandom(1 << 20))
        return path

    def warm(self, path):
        with open(path, "rb") as source:
            while source.read(1 << 22):
                pass

    def run_agent(self, path, rate=None, agent_program=None):
        self.jobs += 1
        sandbox = self.work / f"agent{self.jobs}"
        spool = sandbox / "spool"
        objects = sandbox / "objects"
        spool.mkdir(parents=True)
        objects.mkdir()
        env = dict(os.environ)
        env.update({
            "KVSPL_REGISTRY": str(sandbox / "registry.reg"),  # absent: every default
            "KVSPL_OBJECT_DIR": str(objects),
            "KVSPL_MESSAGE_PROGRAM": "/bin/true",
            "CUPS_SERVER": str(sandbox / "no-cups.sock"),
        })
        agent = subprocess.Popen([str(agent_program or self.agent), f"{spool}/"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            subprocess.run([str(self.kvspl), "wait-ready", "--timeout", "60"], env=env,
                           check=True)
            sink = Sink(self.build, self.address, self.segment, rate)
            name = f"JOB{self.jobs}"
            # The complete print file is there before the ticket: what is measured is the
            # delivery, not the copying of the file.
            os.link(path, spool / f"{name}.PRN")
            cpu_before = proc_cpu_seconds(agent.pid)
            subprocess.run([str(self.kvspl), "submit", str(spool), "--name", name,
                            "--no-print-file", "--port-type", "raw", "--destination",
                            self.address], env=env, check=True, stdout=subprocess.DEVNULL)
            received, seconds, sink_cpu = sink.result()
            ticket = spool / f"{name}.TKT"
            wait_until(lambda: not ticket.exists(), 60, "the job to end")
            cpu = proc_cpu_seconds(agent.pid) - cpu_before
            peak = proc_peak_kib(agent.pid)
        finally:
            agent.send_signal(signal.SIGTERM)
            agent.wait(60)
        if received != path.stat().st_size:
            raise RuntimeError(f"the agent delivered {received} bytes")
        return {"wall": seconds, "cpu": cpu, "both": cpu + sink_cpu, "peak": peak}

    def run_agent_under_wine(self, path, rate=None, agent_program=None):
        self.jobs += 1
        spool = self.work / f"agent{self.jobs}" / "spool"
        spool.mkdir(parents=True)
        wine = self.wine
        agent = subprocess.Popen([WINE64, str(agent_program or wine["agent"]),
                                  windows_path(spool) + "\\"],
                                 env=wine["env"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            subprocess.run([WINE64, str(wine["kvspl"]), "wait-ready", "--timeout", "60"],
                           env=wine["env"], check=True, stdin=subprocess.DEVNULL)
            sink = Sink(self.build, self.address, self.segment, rate)
            name = f"JOB{self.jobs}"
            os.link(path, spool / f"{name}.PRN")
            server = wine["server"]
            cpu_before = proc_cpu_seconds(agent.pid) + (proc_cpu_seconds(server) if server else 0)
            subprocess.run([str(self.kvspl), "submit", str(spool), "--name", name,
                            "--no-print-file", "--port-type", "raw", "--destination",
                            self.address], check=True, stdout=subprocess.DEVNULL)
            received, seconds, sink_cpu = sink.result()
            ticket = spool / f"{name}.TKT"
            wait_until(lambda: not ticket.exists(), 60, "the job to end")
            cpu = (proc_cpu_seconds(agent.pid) + (proc_cpu_seconds(server) if server else 0) -
                   cpu_before)
            peak = proc_peak_kib(agent.pid)
        finally:
            agent.kill()  # measured already; its cleanup is not part of the delivery
            agent.wait(60)
        if received != path.stat().st_size:
            raise RuntimeError(f"the agent under Wine delivered {received} bytes")
        return {"wall": seconds, "cpu": cpu, "both": cpu + sink_cpu, "peak": peak}

    def run_program(self, argv, path, env=None, rate=None):
        sink = Sink(self.build, self.address, self.segment, rate)
        status, cpu, peak = run_measured(self.build, argv, self.work, env)
        received, seconds, sink_cpu = sink.result()
        if status != 0 or received != path.stat().st_size:
            log(f"warning: {Path(argv[0]).name} ended with {status} after {received} of "
                f"{path.stat().st_size} bytes")
        return {"wall": seconds, "cpu": cpu, "both": cpu + sink_cpu, "peak": peak}

    def contenders(self, path):
        """(name, run) of every contender, in the order they run within one round."""
        for name, run in self.all_contenders(path):
            if self.only is None or name in self.only:
                yield name, run

    def all_contenders(self, path):
        target = f"TCP:{self.address}:{PORT}"
        yield "agent", lambda rate=None: self.run_agent(path, rate)
        for name, program in self.other_agents:
            yield name, lambda rate=None, program=program: self.run_agent(path, rate, program)
        if self.wine:
            yield "agent-wine", lambda rate=None: self.run_agent_under_wine(path, rate)
            for name, program in self.other_wine_agents:
                yield name, lambda rate=None, program=program: self.run_agent_under_wine(
                    path, rate, program)
        for name, options in (("sendfile", []), ("sendfile-16k", ["--chunk", "16384"]),
                              ("read-send-16k", ["--copy", "--chunk", "16384"])):
            yield name, lambda rate=None, options=options: self.run_program(
                [str(self.sendfile)] + options + [str(path), self.address, str(PORT)], path,
                rate=rate)
        yield "socat-16k", lambda rate=None: self.run_program(
            ["socat", "-u", f"OPEN:{path}", f"{target},sndbuf=16384,rcvbuf=16384"], path,
            rate=rate)
        yield "socat", lambda rate=None: self.run_program(
            ["socat", "-u", f"OPEN:{path}", target], path, rate=rate)
        if self.cups_backend:
            env = dict(os.environ, DEVICE_URI=f"socket://{self.address}:{PORT}")
            yield "cups-socket", lambda rate=None: self.run_program(
                [str(self.cups_backend), "1", "user", "title", "1", "", str(path)], path, env,
                rate=rate)


def median(values):
    return statistics.median(values) if values else float("nan")


def throughput(bench, mib, runs):
    path = bench.make_file(mib)
    results = {}
    for run in range(runs):
        for name, run_one in bench.contenders(path):
            bench.warm(path)
            result = run_one()
            results.setdefault(name, []).append(result)
            log(f"run {run + 1}: {name:12} wall {result['wall']:.3f} s  cpu {result['cpu']:.3f} s"
                f"  with the sink {result['both']:.3f} s  peak {result['peak']} KiB")
    path.unlink()
    return results


def segment_name(segment):
    return "the loopback's own segments" if segment == 0 else f"{segment}-byte segments"


def report_throughput(results, mib, runs, segment):
    """One table: the medians, then the medians of the ratios to each yardstick that ran."""
    # With the loopback's own segments two of the 16 KiB-buffer yardsticks (sendfile of the whole
    # file, socat-16k) stall on delayed acknowledgements and take minutes; there the peers to beat
    # are the CUPS socket backend and socat with its default buffers.
    names = ("sendfile", "socat-16k") if segment else ("cups-socket", "socat")
    yardsticks = [name for name in names if name in results]
    load = os.getloadavg()[1]
    print(f"\n{mib} MiB to a loopback sink with {segment_name(segment)}, medians of {runs} runs; "
          f"ratios taken within each run, to {' and to '.join(yardsticks)}; load average "
          f"{load:.1f} at the end\n")
    header = "| sender | wall s | CPU s | CPU with the sink s | peak KiB |"
    rule = "|---|---:|---:|---:|---:|"
    for yardstick in yardsticks:
        header += f" wall / {yardstick} | CPU / {yardstick} | with sink / {yardstick} |"
        rule += "---:|---:|---:|"
    print(header)
    print(rule)
    for name, rows in results.items():
        line = (f"| {name} | {median([r['wall'] for r in rows]):.3f} "
                f"| {median([r['cpu'] for r in rows]):.3f} "
                f"| {median([r['both'] for r in rows]):.3f} "
                f"| {median([r['peak'] for r in rows]):.0f} |")
        for yardstick in yardsticks:
            floor = results[yardstick]
            for key in ("wall", "cpu", "both"):
                ratios = [r[key] / f[key] for r, f in zip(rows, floor) if f[key] > 0]
                line += f" {median(ratios):.2f} |"
        print(line)


def slow_sink(bench, mib, runs):
    path = bench.make_file(mib)
    rate = 1 << 20
    print(f"\n{mib} MiB to a sink draining 1 MiB/s with {segment_name(bench.segment)}, medians "
          f"of {runs} runs\n")
    print("| sender | wall s | CPU s | share of a core |")
    print("|---|---:|---:|---:|")
    for name, run_one in bench.contenders(path):
        if name in ("socat", "cups-socket"):
            continue
        rows = [run_one(rate) for _ in range(runs)]
        for row in rows:
            log(f"slow: {name:12} wall {row['wall']:.2f} s  cpu {row['cpu']:.3f} s")
        share = median([r["cpu"] / r["wall"] for r in rows])
        print(f"| {name} | {median([r['wall'] for r in rows]):.2f} "
              f"| {median([r['cpu'] for r in rows]):.3f} | {share * 100:.2f} % |")
    path.unlink()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build" / "release"))
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--small-mib", type=int, default=16,
                        help="a second, smaller file: the agent's peak memory must not grow")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--slow-mib", type=int, default=16)
    parser.add_argument("--slow-runs", type=int, default=3)
    parser.add_argument("--no-cups", dest="cups", action="store_false")
    parser.add_argument("--windows-build", help="also kvsplTU.exe of this build under Wine")
    parser.add_argument("--agent", action="append", default=[], metavar="NAME=DIR",
                        help="also the kvsplTU of the build in DIR, as NAME (an older commit, "
                             "say); may be repeated")
    parser.add_argument("--windows-agent", action="append", default=[], metavar="NAME=DIR",
                        help="also the kvsplTU.exe of the windows build in DIR under Wine, as "
                             "NAME; may be repeated")
    parser.add_argument("--only", help="comma-separated contenders to run, e.g. agent,sendfile")
    parser.add_argument("--segments", default="1448,0",
                        help="comma-separated segment sizes of the sink, each with its tables; "
                             "0 keeps the loopback's own (default: 1448,0)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="tcp-bench-") as work:
        bench = Bench(args, Path(work))
        try:
            for segment in (int(value) for value in args.segments.split(",")):
                bench.segment = segment
                if args.runs > 0:
                    results = throughput(bench, args.size_mib, args.runs)
                    report_throughput(results, args.size_mib, args.runs, segment)
                if args.small_mib and args.runs > 0:
                    small = throughput(bench, args.small_mib, args.runs)
                    report_throughput(small, args.small_mib, args.runs, segment)
                if args.slow_mib:
                    slow_sink(bench, args.slow_mib, args.slow_runs)
        finally:
            bench.stop_wine()


if __name__ == "__main__":
    main()
