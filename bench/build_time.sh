#!/usr/bin/env bash
# Clean release build time (ccache off) and the time to rebuild after touching one source file, beside the
# same figures for compiling one plain C++ file with the same compiler and flags (the floor of any edit).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(mktemp -d /tmp/hostdeck-buildtime-XXXXXX)
trap 'rm -rf "$dir"' EXIT
export CCACHE_DISABLE=1
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
t0=$(date +%s.%N); cmake --build "$dir" --target hostdeck >/dev/null; t1=$(date +%s.%N)
touch src/api/routes.cpp
t2=$(date +%s.%N); cmake --build "$dir" --target hostdeck >/dev/null; t3=$(date +%s.%N)
printf '#include <string>\n#include <vector>\nint main(){std::vector<std::string> v{"a"};return (int)v.size()-1;}\n' > "$dir/plain.cpp"
t4=$(date +%s.%N); g++ -std=c++20 -O2 -c "$dir/plain.cpp" -o "$dir/plain.o"; t5=$(date +%s.%N)
echo "clean release build (2 cores, no ccache): $(echo "$t1 - $t0" | bc) s"
echo "rebuild after touching src/api/routes.cpp:  $(echo "$t3 - $t2" | bc) s"
echo "reference: one plain C++ file at -O2:       $(echo "$t5 - $t4" | bc) s"
