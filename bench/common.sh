# Shared by the benchmark scripts (sourced): one argument convention and one way to time a command.
#   BUILD_DIR  the build to measure (default build)
#   WORK       the scratch folder for captures and outputs (default /tmp/zorix-bench)
#   RUNS       runs per figure, of which the best is kept (default 3)
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bin=$(realpath "${BUILD_DIR:-build}")/bin
work=${WORK:-/tmp/zorix-bench}
runs=${RUNS:-3}
mkdir -p "$work"

# best_seconds COMMAND...: the shortest elapsed time of $runs runs, each after emptying $work/out.
best_seconds() {
  local best="" elapsed
  for _ in $(seq "$runs"); do
    rm -rf "$work/out" && mkdir "$work/out"
    elapsed=$( { TIMEFORMAT=%3R; time "$@" >/dev/null 2>"$work/stderr"; } 2>&1 )
    if [ -z "$best" ] || awk -v a="$elapsed" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$elapsed; fi
  done
  rm -rf "$work/out"
  echo "$best"
}

# peak_rss_mb COMMAND...: the peak resident memory of one run, in MB.
peak_rss_mb() {
  rm -rf "$work/out" && mkdir "$work/out"
  /usr/bin/time -f "%M" -o "$work/rss" "$@" >/dev/null 2>"$work/stderr"
  rm -rf "$work/out"
  awk '{ printf "%.0f", $1 / 1024 }' "$work/rss"
}
