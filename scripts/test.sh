#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through ctest: the Release build, the whole suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, the tests of the component library and the
# extractor under ThreadSanitizer, and a short run of every fuzzer. Tests labelled releaseOnly (programs
# in Python, servers and browsers, whose C++ the other tests cover) run in the Release stage only.
# ZORIX_TEST_STAGES selects stages (default: "release asan tsan fuzz"); FUZZ_SECONDS the time per fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
stages=${ZORIX_TEST_STAGES:-release asan tsan fuzz}
jobs=$(nproc)

stage() { [[ " $stages " == *" $1 "* ]]; }
# Each banner closes the previous stage with its time; the trap closes the last one.
stage_started=$SECONDS
stage_name=""
finish_stage() {
  [ -n "$stage_name" ] && printf '==== %s took %d min %d s\n' "$stage_name" $(((SECONDS - stage_started) / 60)) \
    $(((SECONDS - stage_started) % 60))
  return 0
}
banner() {
  finish_stage
  stage_name=$1 stage_started=$SECONDS
  printf '\n==== %s\n' "$*"
}
trap 'finish_stage; printf "==== all stages: %d min %d s\n" $((SECONDS / 60)) $((SECONDS % 60))' EXIT

if stage release; then
  banner "Release build"
  scripts/bootstrap.sh
  ctest --test-dir build --output-on-failure -j"$jobs"
fi

if stage asan; then
  banner "AddressSanitizer and UndefinedBehaviorSanitizer build"
  BUILD_DIR=build-asan scripts/bootstrap.sh -DZORIX_SANITIZE=address -DZORIX_BUILD_BENCHMARKS=OFF
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE releaseOnly
fi

if stage tsan; then
  banner "ThreadSanitizer build of the component library, the platform layer and the extractor"
  BUILD_DIR=build-tsan scripts/bootstrap.sh -DZORIX_SANITIZE=thread -DZORIX_BUILD_BENCHMARKS=OFF
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L "componentFramework|platform|tools" -LE releaseOnly
fi

if stage fuzz; then
  banner "Fuzzers, ${FUZZ_SECONDS:-30} seconds each"
  scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
fi
