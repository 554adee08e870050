#!/usr/bin/env bash
# Builds and runs bench_cab, then prints our median time against cabextract's.
set -euo pipefail
BUILD=${BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build}
cmake --build "$BUILD" -j "${JOBS:-4}" --target bench_cab >/dev/null
out=$(mktemp)
trap 'rm -f "$out"; rm -rf "$BUILD"/bench-cab/out-*' EXIT
RC_BENCH_DIR="$BUILD/bench-cab" "$BUILD/bin/bench_cab" --benchmark_out="$out" --benchmark_out_format=json "$@"
python3 - "$out" <<'PY'
import json, sys
runs = {b["run_name"].split("/")[0]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
ours, theirs = runs["BM_ExtractCabinetToFolder"], runs["BM_Cabextract"]
print(f"\n| 100 MB MSZIP cabinet to a folder | median ms |\n|---|---|")
print(f"| ExtractCabinetToFolder | {ours:.1f} |\n| cabextract | {theirs:.1f} |")
print(f"| ratio (target <= 1.10) | {ours / theirs:.3f} |")
PY
