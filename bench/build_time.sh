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
secs() { python3 -c "print(f'{$2 - $1:.2f}')"; }
echo "clean release build (2 cores, no ccache): $(secs "$t0" "$t1") s"
echo "rebuild after touching src/api/routes.cpp:  $(secs "$t2" "$t3") s"
echo "reference: one plain C++ file at -O2:       $(secs "$t4" "$t5") s"
