#!/usr/bin/env bash
# Builds the benchmarks (release) and runs the one named, or all of them.
# Usage: bench/run.sh [ssh_dial_bench ...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --test
for p in netcat-openbsd openssh-client; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed' || apt-get install -y -qq "$p" >/dev/null
done
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTDECK_BENCH=ON >/dev/null
cmake --build build/bench -- -j"$(nproc)" >/dev/null
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(ssh_dial_bench ssh_command_bench)
for n in "${names[@]}"; do
  echo "== $n"
  "build/bench/bench/$n"
done
