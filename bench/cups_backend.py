#!/usr/bin/env python3
"""Times a job from `lp` to the last byte at a loopback printer through a private cupsd, once
through the kvspl backend and the agent, once through the CUPS socket backend on the same kind of
queue, in the same run. See docs/performance.md.

    scripts/build release && bench/cups_backend.py [--size-mib 256] [--runs 3]

Both queues are raw (no driver, no filter): cupsd hands the spooled file to the backend. The
printer is bench/tcp_sink on a loopback address of its own, its segments clamped to Ethernet's 1448
bytes, or with --segment 0 the loopback's own (as a printer behind an SSH tunnel is reached). The
time runs from starting `lp` (which uploads the file to cupsd) to the last byte at the sink; the
time lp itself takes is reported too. The agent's fixed 1000 ms pause at the end of the data comes
after the last byte, so it is not counted. The socket backend comes from Debian's cups package
unpacked into the work directory (`apt-get download cups`; the package is not installed).
"""

import argparse
import os
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def log(text):
    print(text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cupsd:
    def __init__(self, work, server_bin, environment):
        self.work = work
        work.mkdir()
        for sub in ["spool", "cache", "state", "tmp", "log"]:
            (work / sub).mkdir()
            os.chmod(work / sub, 0o755)
        os.chmod(work, 0o755)
        self.port = free_port()
        (work / "cupsd.conf").write_text(
            f"Listen 127.0.0.1:{self.port}\nLogLevel warn\nBrowsing No\nWebInterface No\n"
            "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
            "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n")
        files = (f"ServerRoot {work}\nRequestRoot {work}/spool\nCacheDir {work}/cache\n"
                 f"StateDir {work}/state\nTempDir {work}/tmp\nErrorLog {work}/log/error_log\n"
                 f"AccessLog {work}/log/access_log\nPageLog {work}/log/page_log\n"
                 f"ServerBin {server_bin}\n")
        if os.geteuid() == 0:
            files += "User lp\nGroup lp\n"
        files += "".join(f"SetEnv {k} {v}\n" for k, v in environment.items())
        (work / "cups-files.conf").write_text(files)
        self.env = dict(os.environ, CUPS_SERVER=f"127.0.0.1:{self.port}")
        self.process = subprocess.Popen(
            ["cupsd", "-f", "-c", str(work / "cupsd.conf"), "-s", str(work / "cups-files.conf")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("cupsd did not start")

    def run(self, *argv):
        return subprocess.run(argv, env=self.env, check=True, capture_output=True, text=True)

    def stop(self):
        self.process.terminate()
        self.process.wait()


def socket_backend(work):
    try:
        subprocess.run(["apt-get", "download", "cups"], cwd=work, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        package = next(work.glob("cups_*.deb"))
        subprocess.run(["dpkg", "-x", str(package), str(work / "cups")], check=True)
    except (subprocess.CalledProcessError, StopIteration, FileNotFoundError):
        return None
    backend = work / "cups" / "usr" / "lib" / "cups" / "backend-available" / "socket"
    return backend if backend.exists() else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--build", default=str(ROOT / "build" / "release"))
    parser.add_argument("--segment", type=int, default=1448,
                        help="the printer's segment size; 0 keeps the loopback's own")
    args = parser.parse_args()
    build = Path(args.build)

    with tempfile.TemporaryDirectory(prefix="kvspl-cups-bench-") as tmp:
        work = Path(tmp)
        server_bin = work / "serverbin"
        (server_bin / "backend").mkdir(parents=True)
        os.chmod(work, 0o755)
        for entry in Path("/usr/lib/cups").iterdir():
            if entry.name != "backend":
                (server_bin / entry.name).symlink_to(entry)
        kvspl = server_bin / "backend" / "kvspl"
        kvspl.write_bytes((build / "src" / "cups" / "kvspl-cups-backend").read_bytes())
        os.chmod(kvspl, 0o700)
        contenders = ["kvspl"]
        found = socket_backend(work)
        if found:
            target = server_bin / "backend" / "socket"
            target.write_bytes(found.read_bytes())
            os.chmod(target, 0o700)
            contenders.append("socket")
        else:
            log("the CUPS socket backend is not available: left out")

        state = work / "kvspl-state"
        cupsd = Cupsd(work / "cupsd", server_bin, {
            "KVSPL_CUPS_STATE_DIR": state,
            "KVSPL_AGENT": build / "src" / "kspooler" / "kvsplTU",
            "KVSPL_REGISTRY": work / "registry.reg",
            "KVSPL_MESSAGE_PROGRAM": "/bin/true",
        })
        address = "127.%d.%d.%d" % tuple(random.randint(1, 254) for _ in range(3))
        cupsd.run("lpadmin", "-p", "kvspl", "-v", f"kvspl:/raw/{address}", "-E")
        cupsd.run("lpadmin", "-p", "socket", "-v", f"socket://{address}:9100", "-E")
        data = work / "print.bin"
        with open(data, "wb") as out:
            for _ in range(args.size_mib):
                out.write(os.urandom(1 << 20))
        os.chmod(data, 0o644)

        times = {name: [] for name in contenders}
        lp_times = {name: [] for name in contenders}
        try:
            for run in range(args.runs):
                for name in contenders:
                    sink = subprocess.Popen([str(build / "bench" / "tcp_sink"), address, "9100",
                                             "--segment", str(args.segment)],
                                            stdout=subprocess.PIPE, text=True)
                    assert sink.stdout.readline().strip() == "listening"
                    start = time.monotonic()
                    cupsd.run("lp", "-d", name, str(data))
                    lp_done = time.monotonic()
                    line = sink.stdout.readline().split()
                    end = time.monotonic()
                    sink.terminate()
                    sink.wait()
                    fields = dict(part.split("=") for part in line)
                    if int(fields["bytes"]) != args.size_mib << 20:
                        log(f"{name}: the sink got {fields['bytes']} bytes")
                    # The sink reports once the sender has ended its data; the last byte came
                    # that much earlier (the agent's end pause lies in between).
                    end -= float(fields["seconds"]) - float(fields["last"])
                    times[name].append(end - start)
                    lp_times[name].append(lp_done - start)
                    log(f"run {run + 1} {name}: {end - start:.2f} s (lp {lp_done - start:.2f} s)")
        finally:
            (work / "registry.reg").write_text(
                "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Kalvera]\n"
                "\"ProcessTavoSpoolFiles\"=dword:00000000\n")
            nudge = state / "kvspl" / "stop"
            if nudge.parent.is_dir():
                nudge.write_text("")
                nudge.unlink()
            time.sleep(2)
            cupsd.stop()

        print(f"{args.size_mib} MiB, median of {args.runs} runs, from lp to the last byte:")
        for name in contenders:
            median = statistics.median(times[name])
            print(f"  {name:7} {median:6.2f} s (lp itself {statistics.median(lp_times[name]):.2f} s)")


if __name__ == "__main__":
    main()
