#!/usr/bin/env python3
"""What reading a printer's status over SNMP costs a job: the time from the ticket to the job's
first byte at the printer, the job's time to its end, and the agent's processor time per job, with
SNMP off (the default), on (an SNMP agent that answers at once), and on for a printer whose SNMP
port is silent (drops every request, as a firewall does). See docs/performance.md.

    scripts/build release && bench/printer_status.py [--jobs 10] [--runs 3]

One agent per mode; the jobs go one after the other to one loopback printer (a sink here, with
TCP_MAXSEG 1448), each a 64 KiB print file written first and complete, then its ticket. The first
byte is timed from the ticket's creation to the sink's first read; the job's end is its job log
line's seconds= (on: it includes the wait for the printer's page counter to settle, at least one
idle poll of 1 s, after the device-access lock is free; silent: the first job's end waits for
its reading's bound, 1 s x 2 tries, which the largest job time shows). CPU is the agent's user +
system time over its whole life (wait4), less that of an agent of the same mode that served no
job, divided by the number of jobs. Medians (and the largest) of the jobs, then medians of the
runs; the three modes take turns within each run.
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from burst import ticket

ROOT = Path(__file__).resolve().parent.parent
PORT = 9100
PRINTER = "Bench"
RUNS = 0


# --- just enough BER for an SNMP v1 responder -----------------------------------------------

def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        return bytes([tag, n]) + content
    digits = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(digits)]) + digits + content


def integer(value, tag=0x02):
    return tlv(tag, value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big", signed=True))


def read_tlv(data, at):
    tag, n = data[at], data[at + 1]
    at += 2
    if n & 0x80:
        count = n & 0x7F
        n = int.from_bytes(data[at:at + count], "big")
        at += count
    return tag, data[at:at + n], at + n


def answer(request, values, count):
    """The v1 Response to a GetRequest, or None."""
    _, message, _ = read_tlv(request, 0)
    _, version, at = read_tlv(message, 0)
    _, community, at = read_tlv(message, at)
    pdu_tag, pdu, _ = read_tlv(message, at)
    if pdu_tag != 0xA0:
        return None
    _, request_id, at = read_tlv(pdu, 0)
    _, _, at = read_tlv(pdu, at)
    _, _, at = read_tlv(pdu, at)
    _, bindings, _ = read_tlv(pdu, at)
    out, at = b"", 0
    while at < len(bindings):
        _, pair, at = read_tlv(bindings, at)
        tag, name, _ = read_tlv(pair, 0)
        value = values.get(bytes(name), tlv(0x05, b""))
        if callable(value):
            value = value(count)
        out += tlv(0x30, tlv(tag, name) + value)
    return tlv(0x30, tlv(0x02, version) + tlv(0x04, community) +
               tlv(0xA2, tlv(0x02, request_id) + integer(0) + integer(0) + tlv(0x30, out)))


def oid(text):
    arcs = [int(a) for a in text.split(".")]
    out = bytearray([arcs[0] * 40 + arcs[1]])
    for arc in arcs[2:]:
        groups = [arc & 0x7F]
        arc >>= 7
        while arc:
            groups.append(0x80 | (arc & 0x7F))
            arc >>= 7
        out += bytes(reversed(groups))
    return bytes(out)


class SnmpResponder:
    """A printer's SNMP agent on UDP: idle, fine, its page counter one page up per job."""

    def __init__(self, address, silent):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((address, 0))
        self.port = self.socket.getsockname()[1]
        self.silent = silent
        self.requests = 0
        self.jobs = 0
        self.values = {
            oid("1.3.6.1.2.1.25.3.2.1.5.1"): integer(2),
            oid("1.3.6.1.2.1.25.3.5.1.1.1"): integer(3),
            oid("1.3.6.1.2.1.25.3.5.1.2.1"): tlv(0x04, b"\0\0"),
            oid("1.3.6.1.2.1.43.10.2.1.4.1.1"): lambda jobs: integer(1000 + jobs, 0x41),
        }
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            request, sender = self.socket.recvfrom(65536)
            self.requests += 1
            if self.silent:
                continue
            reply = answer(request, self.values, self.jobs)
            if reply:
                self.socket.sendto(reply, sender)


class Sink:
    """A raw printer: the time of each connection's first byte; reads to the end, closes."""

    def __init__(self, address):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1448)
        self.listener.bind((address, PORT))
        self.listener.listen(8)
        self.first_bytes = []
        self.done = threading.Semaphore(0)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            connection, _ = self.listener.accept()
            first = None
            while True:
                data = connection.recv(65536)
                if not data:
                    break
                if first is None:
                    first = time.monotonic()
            connection.close()
            self.first_bytes.append(first)
            self.done.release()


def ended(agent):
    """Ends the agent; its user + system seconds over its life."""
    agent.terminate()
    _, _, usage = os.wait4(agent.pid, 0)
    agent.returncode = 0
    return usage.ru_utime + usage.ru_stime


def run(mode, args, build, jobs):
    """First bytes (ms) and job seconds of every job, the agent's CPU seconds, SNMP requests."""
    with tempfile.TemporaryDirectory(prefix="kvspl-status-") as work_text:
        work = Path(work_text)
        spool = work / "spool"
        spool.mkdir()
        global RUNS
        RUNS += 1
        # A fresh address for every run: the sink of the last one still listens.
        address = "127.%d.%d.%d" % (1 + os.getpid() % 200, 10 + RUNS // 200, 2 + RUNS % 200)
        sink = Sink(address)
        snmp = SnmpResponder(address, silent=mode == "silent")
        registry = ["Windows Registry Editor Version 5.00", "",
                    "[HKEY_LOCAL_MACHINE\\Software\\Kalvera]", ""]
        if mode != "off":
            registry += [f"[HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers\\{PRINTER}]",
                         '"SnmpStatus"=dword:00000001', f'"SnmpPort"=dword:{snmp.port:08x}', ""]
        (work / "registry.reg").write_text("\n".join(registry))
        env = dict(os.environ, KVSPL_OBJECT_DIR=str(work / "objects"),
                   KVSPL_REGISTRY=str(work / "registry.reg"), CUPS_SERVER=str(work / "none.sock"))
        agent = subprocess.Popen([str(build / "src" / "kspooler" / "kvsplTU"), str(spool) + "/"],
                                 env=env, stderr=subprocess.PIPE, text=True)
        subprocess.run([str(build / "src" / "tools" / "kvspl"), "wait-ready", "--timeout", "30"],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        data = os.urandom(64 * 1024)
        record = ticket(address, PRINTER)
        latencies, seconds = [], []
        for i in range(jobs):
            (spool / f"JOB{i:04d}.PRN").write_bytes(data)
            created = time.monotonic()
            (spool / f"JOB{i:04d}.TKT").write_bytes(record)
            sink.done.acquire()
            latencies.append((sink.first_bytes[-1] - created) * 1000)
            snmp.jobs += 1  # the printer printed it
            while True:
                line = agent.stderr.readline()
                if line.startswith(f"kvsplTU: job JOB{i:04d}.TKT "):
                    break
            seconds.append(float(line.split(" seconds=")[1].split()[0]))
        cpu = ended(agent)
    return latencies, seconds, cpu, snmp.requests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=20)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--build", default=str(ROOT / "build" / "release"))
    args = parser.parse_args()
    build = Path(args.build)
    # The modes take turns within each run, so a machine that grows busier or quieter meanwhile
    # weighs on all three alike.
    modes = ("off", "on", "silent")
    medians = {mode: [] for mode in modes}
    for _ in range(args.runs):
        for mode in modes:
            _, _, idle_cpu, _ = run(mode, args, build, 0)
            latencies, seconds, cpu, asked = run(mode, args, build, args.jobs)
            per_job = (cpu - idle_cpu) / args.jobs * 1000
            medians[mode].append((statistics.median(latencies), statistics.median(seconds),
                                  per_job))
            print(f"{mode:6} first byte {medians[mode][-1][0]:5.1f} ms (largest "
                  f"{max(latencies):5.1f}), job {medians[mode][-1][1]:4.2f} s (largest "
                  f"{max(seconds):4.2f}), agent CPU {per_job:5.2f} ms/job, SNMP requests "
                  f"{asked / args.jobs:4.1f}/job", flush=True)
    for mode in modes:
        print(f"{mode:6} median of {args.runs}: first byte "
              f"{statistics.median(m[0] for m in medians[mode]):.1f} ms, job "
              f"{statistics.median(m[1] for m in medians[mode]):.2f} s, agent CPU "
              f"{statistics.median(m[2] for m in medians[mode]):.2f} ms/job", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
