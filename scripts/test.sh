#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
#   scripts/test.sh [--quick] [CTEST_ARGS...]
# --quick leaves out the tests labelled `slow` (the fuzz smoke run, nearly all of
# it clang compiling): for the edit loop. CI runs everything (.ci/run: no arguments).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${1:-}" = --quick ]; then
  shift
  set -- -LE slow "$@"
fi
"$repo/scripts/setup.sh"
# `tests` builds the unit tests and the test drivers; a plain build makes only what ships.
ws="$("$repo/scripts/build.sh" all tests)"
cd "$ws/build"
export ROS_IP=127.0.0.1
unset ROS_HOSTNAME ROS_MASTER_URI
ctest --output-on-failure -j2 "$@"
