#!/usr/bin/env bash
# Builds the benchmarks (release) and runs the ones named, or all the C++ ones.
# Usage: bench/run.sh [ssh_dial_bench|ssh_command_bench|jump_bench|terminal_bench|window_start|sftp_bench|monitor_bench|ai_stream_bench|batch_bench|web_start|web_memory ...]
# The web benchmarks (bench/<name>.mjs, run with node when named) drive chromium against build/bench's
# binary, with the packages of tests/e2e.
# JOBS=N limits the parallel compile jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup --test  # also the peers and tools the benchmarks start: sshd, ssh, nc, microsocks, tinyproxy
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTDECK_BENCH=ON >/dev/null
cmake --build build/bench -- -j"${JOBS:-$(nproc)}" >/dev/null
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(ssh_dial_bench ssh_command_bench terminal_bench window_start)
for n in "${names[@]}"; do
  echo "== $n"
  n=${n%.mjs}
  if [ -f "bench/$n.mjs" ]; then
    HOSTDECK_BIN="$PWD/build/bench/src/hostdeck" RIG_PEERS_BIN="$PWD/build/bench/tests/support/rig_peers" \
      node "bench/$n.mjs"
  else
    "build/bench/bench/$n"
  fi
done
