#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds and installs the component of
# docs/writingAComponent.md against it as a component's own project does, then drives the installed
# component with the installed zorixClient, neither of them given LD_LIBRARY_PATH, and runs the installed
# Python programs.
# Usage: installedPackage.sh BUILD_DIR COMPONENT_SOURCE_DIR GUIDE
set -euo pipefail
build=$1
source=$2
guide=$3
work=$(mktemp -d /tmp/zorix-package.XXXXXX)
component=""
console=""
cleanUp() {
    [[ -z $component ]] || kill "$component" 2>/dev/null || true
    [[ -z $console ]] || kill "$console" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanUp EXIT
unset LD_LIBRARY_PATH
fail() {
    echo "$*" >&2
    exit 1
}

# The guide shows the component's code: each of its C++ and CMake blocks must be found whole in it.
/usr/bin/python3 - "$guide" "$source" <<'CHECK' || exit 1
import re, sys
from pathlib import Path
guide, source = Path(sys.argv[1]), Path(sys.argv[2])
files = {"cpp": (source / "main.cpp").read_text(), "cmake": (source / "CMakeLists.txt").read_text()}
blocks = re.findall(r"^```(cpp|cmake)\n(.*?)^```$", guide.read_text(), re.M | re.S)
stale = [code for language, code in blocks if code not in files[language]]
if not blocks or stale:
    sys.exit(f"{guide} shows code that {source} does not hold:\n" + "\n".join(stale or ["(no code blocks)"]))
CHECK

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake -S "$source" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/build" -j"$(nproc)" >/dev/null
cmake --install "$work/build" --prefix "$work/counter" >/dev/null

# Each program finds the project's libraries in the scratch prefix, not in a copy the system may hold.
for program in "$prefix"/bin/* "$work/counter/bin/counterComponent"; do
    libraries=$(ldd "$program" | grep libzorix || true)
    elsewhere=$(grep -v "=> $prefix/" <<<"$libraries" || true)
    [[ -z $elsewhere ]] || fail "$program does not load the installed libraries: $elsewhere"
done
ldd "$work/counter/bin/counterComponent" | grep "libzorixRtcComponent.so.6 => $prefix/" >/dev/null ||
    fail "the component does not load the library"
"$prefix/bin/zorixRawRecorderExtractor" --version >/dev/null
"$prefix/bin/zorixKeys" --help >/dev/null
# The history's Python programs find the installed package from where they lie.
for program in zorixArchiver zorixHistory; do
    env -u PYTHONPATH "$prefix/bin/$program" --help >/dev/null || fail "$program does not run installed"
done
history=$(env -u PYTHONPATH "$prefix/bin/zorixHistory" --store "sqlite:$work/states.db" 2>&1) && fail "a missing store was read"
[[ $history == *"there is no store"* ]] || fail "zorixHistory installed: $history"

# The console finds the installed package zorix and serves its pages from there.
printf '{}\n' >"$work/empty.yaml"
"$prefix/bin/zorixConsole" -s "file:$work/empty.yaml" --listen 127.0.0.1:0 >"$work/console.out" 2>"$work/console.log" &
console=$!
for _ in $(seq 100); do
    grep -q "zorixConsole shows" "$work/console.out" && break
    kill -0 "$console" 2>/dev/null || fail "the console did not start: $(cat "$work/console.log")"
    sleep 0.1
done
address=$(sed -n 's/.* at \(http[^ ]*\)$/\1/p' "$work/console.out")
[[ -n $address ]] || fail "the console did not say where it serves"
curl -sf "${address}static/console.js" | grep -q "EventSource" ||
    fail "the console does not serve its script: $(cat "$work/console.log")"
curl -sf "$address" | grep -q "<title>zorix console</title>" ||
    fail "the console does not serve its page: $(cat "$work/console.log")"
kill "$console"
wait "$console" || fail "the console ended with $? on SIGTERM: $(cat "$work/console.log")"
console=""

printf 'counter1:\n  commands: kvt.rr://127.0.0.1:0/counter1/\n  state: kvt.ps://127.0.0.1:0/counter1/state\n' \
    >"$work/service_disc.yaml"
"$work/counter/bin/counterComponent" counter1 -s "file:$work/service_disc.yaml" >"$work/out" 2>"$work/log" &
component=$!
for _ in $(seq 100); do
    grep -q "serves its commands at" "$work/out" && break
    kill -0 "$component" 2>/dev/null || fail "the component did not start: $(cat "$work/log")"
    sleep 0.1
done
uri=$(sed -n 's/.* serves its commands at //p' "$work/out")
[[ -n $uri ]] || fail "the component did not say where it serves"

expect() {
    local reply
    reply=$("$prefix/bin/zorixClient" --timeout 5000 "$uri" "$1") || fail "$1 failed: $reply"
    [[ $reply == "$2" ]] || fail "$1 answered '$reply', expected '$2'"
}
expect GetState NotReady
expect Init OK
expect GetState Idle
expect Run OK
expect GetState Busy
# The count ends by itself after 2 s and brings the component back to Idle.
for _ in $(seq 50); do
    [[ $("$prefix/bin/zorixClient" --timeout 5000 "$uri" GetState) == Idle ]] && break
    sleep 0.1
done
expect GetState Idle
grep -q "count 20" "$work/log" || fail "the activity did not count to the end: $(cat "$work/log")"
expect Run OK
expect Stop OK
expect GetState Idle
expect Exit OK
wait "$component" || fail "the component ended with $?: $(cat "$work/log")"
component=""
echo "a component built against the installed package runs, with the installed client"
