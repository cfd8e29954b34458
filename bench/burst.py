#!/usr/bin/env python3
"""Drops N tickets at once into the spool directory of one agent, all for one loopback printer,
and reports what the agent made of the burst. See docs/performance.md.

    scripts/build release && bench/burst.py [--jobs 100] [--size-kib 64] [--runs 1]
    bench/burst.py --jobs 30 --runs 3 --no-journal    # the same without the spool journal

The print files are written first and complete; then the N tickets are created as fast as the
file system allows, each as one write of a version 0.1 ticket for raw TCP to the sink
(bench/tcp_sink, TCP_MAXSEG 1448). Deliveries go one at a time, and each ends with the
follower's fixed 1000 ms end-of-data pause, so N x 1 s is the floor for the whole burst.

Reported: jobs delivered (connections that carried a whole file), wall time from the first
ticket to the last byte at the printer, its ratio to N x the end pause, jobs per second, the
agent's peak resident set (VmHWM) and the most threads it ran at once (sampled every 10 ms from
/proc); with --runs, one line per run and the medians.

--no-journal runs the agent with KVSPL_JOURNAL=off: no journal file, no flush per job. The work
directory is made under TMPDIR (or --dir): put it on the disk whose flushes you want to measure.
"""

import argparse
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
END_PAUSE = 1.0
PORT = 9100


def ticket(destination, printer="Burst"):
    """A version 0.1 ticket for raw TCP to `destination`: the 5816-byte record, nothing after."""
    record = bytearray(5816)
    struct.pack_into("<IIIIIII", record, 0, 1, 0, 0, 0, 1, 0, 1)  # kind, version 0.1, port 1
    text = destination.encode("utf-16-le")
    record[548:548 + len(text)] = text
    name = printer.encode("utf-16-le")
    record[28:28 + len(name)] = name
    return bytes(record)


def status_field(pid, field):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def burst(args, build):
    """One burst; returns (delivered, wall seconds, peak RSS KiB, peak threads)."""
    with tempfile.TemporaryDirectory(prefix="kvspl-burst-", dir=args.dir) as work_text:
        work = Path(work_text)
        spool = work / "spool"
        spool.mkdir()
        env = dict(os.environ, KVSPL_OBJECT_DIR=str(work / "objects"),
                   KVSPL_REGISTRY=str(work / "registry.reg"), CUPS_SERVER=str(work / "none.sock"))
        if args.no_journal:
            env["KVSPL_JOURNAL"] = "off"
        address = "127.0.0.%d" % (2 + os.getpid() % 250)
        sink = subprocess.Popen([str(build / "bench" / "tcp_sink"), address, str(PORT),
                                 "--connections", str(args.jobs)],
                                stdout=subprocess.PIPE, text=True)
        if sink.stdout.readline().strip() != "listening":
            sys.exit("the sink did not start")
        agent = subprocess.Popen([str(build / "src" / "kspooler" / "kvsplTU"), str(spool) + "/"],
                                 env=env, stderr=subprocess.DEVNULL)
        subprocess.run([str(build / "src" / "tools" / "kvspl"), "wait-ready", "--timeout", "30"],
                       env=env, check=True, stdout=subprocess.DEVNULL)

        peak_threads = 0
        sampling = True

        def sample():
            nonlocal peak_threads
            while sampling:
                peak_threads = max(peak_threads, status_field(agent.pid, "Threads"))
                time.sleep(0.01)

        sampler = threading.Thread(target=sample)
        sampler.start()

        size = args.size_kib * 1024
        data = os.urandom(size)
        record = ticket(address)
        for i in range(args.jobs):
            (spool / f"JOB{i:05d}.PRN").write_bytes(data)
        start = time.monotonic()
        for i in range(args.jobs):
            (spool / f"JOB{i:05d}.TKT").write_bytes(record)

        delivered = 0
        for _ in range(args.jobs):
            line = sink.stdout.readline()
            if not line:
                break
            fields = dict(part.split("=") for part in line.split())
            delivered += int(fields["bytes"]) == size
        wall = time.monotonic() - start
        sampling = False
        sampler.join()
        peak_kib = status_field(agent.pid, "VmHWM")
        agent.terminate()
        agent.wait()
        sink.wait()
    return delivered, wall, peak_kib, peak_threads


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=100)
    parser.add_argument("--size-kib", type=int, default=64)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--no-journal", action="store_true")
    parser.add_argument("--dir", default=None, help="where the work directory goes (TMPDIR)")
    parser.add_argument("--build", default=str(ROOT / "build" / "release"))
    args = parser.parse_args()
    build = Path(args.build)

    floor = args.jobs * END_PAUSE
    results = []
    for _ in range(args.runs):
        delivered, wall, peak_kib, peak_threads = burst(args, build)
        results.append((delivered, wall))
        print(f"jobs {args.jobs}, delivered {delivered}, wall {wall:.2f} s, "
              f"floor {floor:.0f} s (ratio {wall / floor:.4f}), {args.jobs / wall:.4f} jobs/s, "
              f"peak RSS {peak_kib / 1024:.1f} MiB, peak threads {peak_threads}"
              + (", no journal" if args.no_journal else ""), flush=True)
    if args.runs > 1:
        wall = statistics.median(wall for _, wall in results)
        print(f"median of {args.runs}: wall {wall:.2f} s, ratio {wall / floor:.4f}, "
              f"{args.jobs / wall:.4f} jobs/s")
    return 0 if all(delivered == args.jobs for delivered, _ in results) else 1


if __name__ == "__main__":
    sys.exit(main())
