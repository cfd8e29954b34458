#!/usr/bin/env python3
"""Drops N tickets at once into the spool directory of one agent, all for one loopback printer,
and reports what the agent made of the burst. See docs/performance.md.

    scripts/build release && bench/burst.py [--jobs 100] [--size-kib 64]

The print files are written first and complete; then the N tickets are created as fast as the
file system allows, each as one write of a version 0.1 ticket for raw TCP to the sink
(bench/tcp_sink, TCP_MAXSEG 1448). Deliveries go one at a time, and each ends with the
follower's fixed 1000 ms end-of-data pause, so N x 1 s is the floor for the whole burst.

Reported: jobs delivered (connections that carried a whole file), wall time from the first
ticket to the last byte at the printer, its ratio to N x the end pause, the agent's peak resident
set (VmHWM) and the most threads it ran at once (sampled every 10 ms from /proc).
"""

import argparse
import os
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


def ticket(destination):
    """A version 0.1 ticket for raw TCP to `destination`: the 5816-byte record, nothing after."""
    record = bytearray(5816)
    struct.pack_into("<IIIIIII", record, 0, 1, 0, 0, 0, 1, 0, 1)  # kind, version 0.1, port 1
    text = destination.encode("utf-16-le")
    record[548:548 + len(text)] = text
    name = "Burst".encode("utf-16-le")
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=100)
    parser.add_argument("--size-kib", type=int, default=64)
    parser.add_argument("--build", default=str(ROOT / "build" / "release"))
    args = parser.parse_args()
    build = Path(args.build)

    with tempfile.TemporaryDirectory(prefix="kvspl-burst-") as work_text:
        work = Path(work_text)
        spool = work / "spool"
        spool.mkdir()
        env = dict(os.environ, KVSPL_OBJECT_DIR=str(work / "objects"),
                   KVSPL_REGISTRY=str(work / "registry.reg"), CUPS_SERVER=str(work / "none.sock"))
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

    floor = args.jobs * END_PAUSE
    print(f"jobs {args.jobs}, delivered {delivered}, wall {wall:.1f} s, "
          f"floor {floor:.0f} s (ratio {wall / floor:.3f}), peak RSS {peak_kib / 1024:.1f} MiB, "
          f"peak threads {peak_threads}")
    return 0 if delivered == args.jobs else 1


if __name__ == "__main__":
    sys.exit(main())
