#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds the examples against it, as a component's own
# project would, then runs the installed-package example once.
# Usage: installedPackage.sh BUILD_DIR EXAMPLES_SOURCE_DIR
set -euo pipefail
build=$1
examples=$2
work=$(mktemp -d /tmp/zorix-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$examples" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" -j"$(nproc)" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" "$work/build/exampleComponent" --help | grep -q "component identity"
echo "the examples build and run against the installed package"
