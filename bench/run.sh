#!/usr/bin/env bash
# Builds the benchmarks (release) and runs the one named, or all of them.
# Usage: bench/run.sh [ssh_dial_bench|ssh_command_bench|terminal_bench ...]
# JOBS=N limits the parallel compile jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --test  # also the peers and tools the benchmarks start: sshd, ssh, nc, microsocks, tinyproxy
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTDECK_BENCH=ON >/dev/null
cmake --build build/bench -- -j"${JOBS:-$(nproc)}" >/dev/null
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(ssh_dial_bench ssh_command_bench terminal_bench)
for n in "${names[@]}"; do
  echo "== $n"
  "build/bench/bench/$n"
done
