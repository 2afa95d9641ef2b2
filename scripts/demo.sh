#!/usr/bin/env bash
# The main job on one machine: a ROS master (one that already runs is reused), the
# simulated CAN hub with live traffic on several channels, the bridge, and the
# frames that reach ROS shown live as candump lines. Ctrl-C ends what it started.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
"$repo/scripts/setup.sh"
ws="$("$repo/scripts/build.sh")"
set +u
# shellcheck disable=SC1091
source "$ws/devel/setup.bash"
set -u

# Loopback unless the user configured ROS networking: the host name may not resolve.
if [ -z "${ROS_IP:-}" ] && [ -z "${ROS_HOSTNAME:-}" ]; then export ROS_IP=127.0.0.1; fi
export ROS_MASTER_URI="${ROS_MASTER_URI:-http://127.0.0.1:11311}"
HUB_PORT="${HUB_PORT:-18480}"
RATE="${RATE:-20}"

pids=()
cleanup() {
  trap - EXIT INT TERM
  # Newest first: the bridge goes before the hub it talks to, the master last.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

master_up() { /usr/bin/python3 -c 'import rosgraph,sys; sys.exit(0 if rosgraph.is_master_online() else 1)'; }
if master_up; then
  echo "Using the ROS master at $ROS_MASTER_URI"
else
  echo "Starting a ROS master at $ROS_MASTER_URI"
  roscore -p "${ROS_MASTER_URI##*:}" >/tmp/tessel_demo_roscore.log 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do master_up && break; sleep 0.1; done
  master_up || { echo "The ROS master did not come up; see /tmp/tessel_demo_roscore.log" >&2; exit 1; }
fi

echo "Starting the simulated hub on 127.0.0.1:$HUB_PORT ($RATE frames/s in turn on channels 1, 2, 4 and 11)"
rosrun tessel_bridge tessel_hub_sim --listen "127.0.0.1:$HUB_PORT" --count forever --rate "$RATE" --channels 1,2,4,11 \
  --ping-interval 1 &
pids+=($!)

rosrun tessel_bridge tessel_bridge _can_hub_addr:="127.0.0.1:$HUB_PORT" &
pids+=($!)

echo "Frames on /tessel_topics/com_recv_tsl_all (Ctrl-C to stop). Frames the hub receives are printed"
echo "as \"(time) hub ID#DATA\"; send one from another shell with: rosrun tessel_bridge tessel_cansend 01020304#0908"
rosrun tessel_bridge tessel_candump tsl_all &
pids+=($!)
wait -n "${pids[@]}"
