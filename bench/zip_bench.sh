#!/usr/bin/env bash
# Packs two 256 MiB print-like files with our ZIP writer and with Info-ZIP's `zip -8`, in the
# same run, and prints the medians and our/zip ratios of wall time, CPU time and archive size.
#   bench/zip_bench.sh [repetitions] [MiB]      (default: 5 repetitions of 256 MiB)
# Needs a release build (made here) and `zip`. Scratch files go to $ZIP_BENCH_DIR (default /tmp).
# Set ZIP_BENCH_ALL=1 to include the memLevel and buffer-size variants, ZIP_BENCH_JSON=FILE to keep
# every run's numbers.
set -euo pipefail
cd "$(dirname "$0")/.."
repetitions=${1:-5}
export ZIP_BENCH_MIB=${2:-256}
scripts/build release >/dev/null
filter='BM_OurWriter/kind:[01]/memLevel:9/bufferKiB:256|BM_InfoZip8'
[ "${ZIP_BENCH_ALL:-0}" = 1 ] && filter='.'
if [ -n "${ZIP_BENCH_JSON:-}" ]; then
  json=$ZIP_BENCH_JSON
else
  json=$(mktemp)
  trap 'rm -f "$json"' EXIT
fi
build/release/bench/zip_bench --benchmark_filter="$filter" \
  --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
  --benchmark_format=json --benchmark_out="$json" --benchmark_out_format=json >/dev/null
python3 - "$json" <<'PY'
import json, statistics, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
by = {}
for b in runs:
    by.setdefault(b["run_name"], []).append(b)
med = {}
import os
print(f"load average at the end: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
print(f"{'benchmark':58} {'wall s':>8} {'cpu s':>8} {'ratio':>8}   (medians of {len(next(iter(by.values())))} runs)")
for name, rs in by.items():
    wall = statistics.median(r["real_time"] for r in rs) / 1000.0
    cpu = statistics.median(r["cpu_s"] for r in rs)
    ratio = statistics.median(r["ratio"] for r in rs)
    med[name] = (wall, cpu, ratio)
    print(f"{name:58} {wall:8.2f} {cpu:8.2f} {ratio:8.4f}")
print()
for kind, label in ((0, "print"), (1, "raster")):
    ours = med.get(f"BM_OurWriter/kind:{kind}/memLevel:9/bufferKiB:256/iterations:1/real_time")
    zip8 = med.get(f"BM_InfoZip8/kind:{kind}/iterations:1/real_time")
    if ours and zip8:
        print(f"{label:7} ours/zip -8: wall {ours[0]/zip8[0]:.2f}x  cpu {ours[1]/zip8[1]:.2f}x  "
              f"size {ours[2]/zip8[2]:.4f}x")
PY
