#!/usr/bin/env bash
# End-to-end benchmark: builds a Release workspace of its own (.ws-bench/), then runs
# the node and the hand-written anchor bridge, alternated, between a load hub and
# roscpp peers on loopback, each run with its own rosmaster on a free port, and prints
# the tables of BENCHMARKS.md. About 11 minutes; --quick about 4. Where Cyclone DDS is
# installed, tessel_bridge_dds beside the node as well (about 6 minutes more).
# Extra arguments go to tessel_bridge/bench/run_bench.py (--quick, --repeat N,
# --soak SECONDS, --only SCENARIOS).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
export TESSEL_WS="${TESSEL_WS:-$repo/.ws-bench}"
# tessel_bench: the peers run here and the micro-benchmarks (codec_bench, connection_bench).
ws="$(BUILD_TYPE=Release "$repo/scripts/build.sh" tessel_bridge tessel_bench)"
args=("$@")
set --  # setup.bash would take our arguments as its own
set +u  # ROS's setup scripts read unset variables
# shellcheck disable=SC1091
source "$ws/devel/setup.bash"
set -u
export ROS_IP=127.0.0.1
unset ROS_HOSTNAME ROS_MASTER_URI
exec /usr/bin/python3 "$repo/tessel_bridge/bench/run_bench.py" --bin-dir "$ws/devel/lib/tessel_bridge" ${args[@]+"${args[@]}"}
