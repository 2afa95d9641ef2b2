#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
"$repo/scripts/setup.sh"
# `tests` builds the unit tests and the test drivers; a plain build makes only what ships.
ws="$("$repo/scripts/build.sh" all tests)"
cd "$ws/build"
export ROS_IP=127.0.0.1
unset ROS_HOSTNAME ROS_MASTER_URI
ctest --output-on-failure -j2 "$@"
