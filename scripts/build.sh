#!/usr/bin/env bash
# Builds both packages in a catkin workspace under .ws/ (ignored by catkin's own
# package search) and prints the workspace path.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
ws="${TESSEL_WS:-$repo/.ws}"
mkdir -p "$ws/src"
touch "$ws/CATKIN_IGNORE"
ln -sfn "$repo" "$ws/src/tessel"
cd "$ws"
jobs="$(nproc)"
catkin_make -DPYTHON_EXECUTABLE=/usr/bin/python3 -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  ${TESSEL_CMAKE_ARGS:-} -j"$jobs" "$@" >&2
echo "$ws"
