#!/usr/bin/env python3
"""Measures under Wine the ways a Windows program can send a print file to a printer connection
(bench/wine_send_paths.cc), side by side on the same loopback sink as bench/tcp_stream.py. See
docs/performance.md.

    scripts/build release
    x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -static -o build/wine_send_paths.exe \\
        bench/wine_send_paths.cc -lws2_32 -lmswsock
    bench/wine_send_paths.py build/wine_send_paths.exe [--size-mib 256] [--runs 5]

Wall time is the sink's, from accepting the connection to the end of the data. CPU time is the
Wine process's user + system time plus what the Wine server spent meanwhile (Winsock's calls go
through it). Medians of --runs runs, the modes interleaved; ratios to the copy mode (the
agent's path) within each run.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in bench/
sys.path.insert(0, str(Path(__file__).resolve().parent))
import tcp_stream  # noqa: E402  (the sink, the measuring and the Wine set-up are shared)

MODES = ("copy", "transmit", "transmit-64k", "transmit-whole", "mapped", "mapped-64k")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program", help="wine_send_paths.exe")
    parser.add_argument("--build", default=str(tcp_stream.ROOT / "build" / "release"))
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    program = Path(args.program).resolve()
    build = Path(args.build).resolve()

    with tempfile.TemporaryDirectory(prefix="wine-send-") as work:
        work = Path(work)
        env = dict(os.environ, WINEPREFIX=str(work / "wineprefix"), WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=")
        (work / "wineprefix").mkdir()  # else the server started next would not persist
        subprocess.run(["wineserver", "-p"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([tcp_stream.WINE64, "cmd", "/c", "exit"], env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        server = tcp_stream.wine_server_pid(env["WINEPREFIX"])
        if server is None:
            sys.exit("the Wine server was not found")
        try:
            path = work / "print.bin"
            with open(path, "wb") as out:
                for _ in range(args.size_mib):
                    out.write(os.urandom(1 << 20))
            address = "127.%d.%d.%d" % tuple(os.urandom(3)[i] % 254 + 1 for i in range(3))
            results = {mode: [] for mode in MODES}
            for run in range(args.runs):
                for mode in MODES:
                    with open(path, "rb") as source:  # in the page cache for every mode
                        while source.read(1 << 22):
                            pass
                    sink = tcp_stream.Sink(build, address)
                    server_before = tcp_stream.proc_cpu_seconds(server)
                    status, cpu, _ = tcp_stream.run_measured(
                        build, [tcp_stream.WINE64, str(program), mode,
                                tcp_stream.windows_path(path), address, str(tcp_stream.PORT)],
                        work, env)
                    cpu += tcp_stream.proc_cpu_seconds(server) - server_before
                    received, seconds, _ = sink.result()
                    if status != 0 or received != path.stat().st_size:
                        sys.exit(f"{mode}: status {status}, {received} bytes")
                    results[mode].append({"wall": seconds, "cpu": cpu})
                    tcp_stream.log(f"run {run + 1}: {mode:15} wall {seconds:.3f} s  "
                                   f"cpu {cpu:.3f} s")
        finally:
            subprocess.run(["wineserver", "-k"], env=env)

    copy = results["copy"]
    print(f"\n{args.size_mib} MiB under Wine to a loopback sink, medians of {args.runs} runs; "
          "ratios to copy within each run\n")
    print("| mode | wall s | CPU s | wall / copy | CPU / copy |")
    print("|---|---:|---:|---:|---:|")
    for mode, rows in results.items():
        ratios = [statistics.median([r[key] / c[key] for r, c in zip(rows, copy)])
                  for key in ("wall", "cpu")]
        print(f"| {mode} | {statistics.median([r['wall'] for r in rows]):.3f} "
              f"| {statistics.median([r['cpu'] for r in rows]):.3f} "
              f"| {ratios[0]:.2f} | {ratios[1]:.2f} |")


if __name__ == "__main__":
    main()
