#!/usr/bin/env bash
# Builds the libFuzzer entry points with clang, seeds them with the project's own writers, runs each
# for SECONDS (default 30) and reports executions and crashes. Exits 1 when a fuzzer found a crash.
# Usage: scripts/fuzz.sh [SECONDS] [FUZZER...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true

scripts/installPackages.sh clang-14 libclang-rt-14-dev
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 -DZORIX_FUZZ=ON \
  -DZORIX_BUILD_TESTS=OFF -DZORIX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzzers >/dev/null

work=build-fuzz/corpus
rm -rf "$work" && mkdir -p "$work"
build-fuzz/bin/fuzzSeeds "$work/seeds"

fuzzers=("$@")
if ((${#fuzzers[@]} == 0)); then
  mapfile -t fuzzers < <(find build-fuzz/bin -name '*Fuzzer' -type f -printf '%f\n' | sort)
fi

failed=0
for fuzzer in "${fuzzers[@]}"; do
  mkdir -p "$work/$fuzzer" "$work/seeds/$fuzzer"
  log="$work/$fuzzer.log"
  if build-fuzz/bin/"$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/$fuzzer-" \
      "$work/$fuzzer" "$work/seeds/$fuzzer" >"$log" 2>&1; then
    outcome="no crash"
  else
    outcome="CRASH (see $log)"
    failed=1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo "?")
  printf '%-28s %12s executions  coverage %6s  %s\n' "$fuzzer" "$runs" "$coverage" "$outcome"
done
exit "$failed"
