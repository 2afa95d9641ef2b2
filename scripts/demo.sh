#!/usr/bin/env bash
# The main job on one machine: a ROS master (one that already runs is reused), the
# simulated CAN hub with live traffic on several channels, the bridge, and a live
# view of the frames that reach ROS per channel and of those the hub receives.
# Ctrl-C ends what it started, and so does the end of its output's reader
# (./scripts/demo.sh | head). Piped or redirected, standard output carries the
# frame lines only; everything else goes to standard error.
# Environment: ROS_MASTER_URI (default http://127.0.0.1:11311), HUB_PORT (18480),
# RATE (frames/s from the hub, 20).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
"$repo/scripts/setup.sh" >&2

# The build's own output goes to a log; only what gets compiled or linked is shown,
# so an up-to-date workspace builds without a word.
ws="${TESSEL_WS:-$repo/.ws}"
mkdir -p "$ws"
build_log="$ws/build.log"
set +e
TESSEL_WS="$ws" "$repo/scripts/build.sh" 2>&1 >/dev/null | tee "$build_log" |
  { grep --line-buffered -E '^\[ *[0-9]+%\] (Building|Linking)' >&2 || true; }
build_status=${PIPESTATUS[0]}
set -e
if [ "$build_status" -ne 0 ]; then
  tail -n 40 "$build_log" >&2
  echo "The build failed (status $build_status); the whole output is in $build_log" >&2
  exit 1
fi
set +u
# shellcheck disable=SC1091
source "$ws/devel/setup.bash"
set -u

# Loopback unless the user configured ROS networking: the host name may not resolve.
if [ -z "${ROS_IP:-}" ] && [ -z "${ROS_HOSTNAME:-}" ]; then export ROS_IP=127.0.0.1; fi
export ROS_MASTER_URI="${ROS_MASTER_URI:-http://127.0.0.1:11311}"
HUB_PORT="${HUB_PORT:-18480}"
RATE="${RATE:-20}"
CHANNELS=1,2,4,11
logs="$(mktemp -d "${TMPDIR:-/tmp}/tessel_demo.XXXXXX")"

pids=()
names=()
# stop PID: SIGTERM, then SIGKILL if it is still there after 10 s.
stop() {
  local pid="$1" i
  kill "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  # One after the other, newest first: the view, then the bridge before the hub it
  # talks to (which would otherwise see its hub go), the master last.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop "${pids[i]}"; done
  # A signal (Ctrl-C) or a closed output is the normal end: the logs are kept only
  # when something went wrong.
  case "$status" in 129 | 130 | 141 | 143) rm -rf "$logs" ;; esac
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
# Each part runs in a session of its own, so that Ctrl-C reaches only this script,
# which then stops the parts in order; $! stays the part's own pid (setsid and
# rosrun replace themselves).
start() {
  local name="$1"
  shift
  # <&0: a background command's input would otherwise be /dev/null.
  setsid "$@" <&0 &
  pids+=("$!")
  names+=("$name")
}
# wait_for TENTHS COMMAND...: runs COMMAND until it succeeds, for up to TENTHS tenths of a second.
wait_for() {
  local tenths="$1" i
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

master_up() { /usr/bin/python3 -c 'import rosgraph,sys; sys.exit(0 if rosgraph.is_master_online() else 1)'; }
if master_up; then
  echo "Using the ROS master at $ROS_MASTER_URI" >&2
else
  echo "Starting a ROS master at $ROS_MASTER_URI" >&2
  master_port="${ROS_MASTER_URI##*:}"
  start roscore roscore -p "${master_port%%/*}" >"$logs/roscore.log" 2>&1
  wait_for 200 master_up || { echo "The ROS master did not come up; see $logs/roscore.log" >&2; exit 1; }
fi

# The hub's traffic comes from the view, through the simulator's command input, once
# the view is connected to the bridge's topics: so the view shows the first frame.
# Opened for reading and writing, the FIFO neither blocks the start nor ends.
mkfifo "$logs/hub.in"
echo "Starting the simulated hub on 127.0.0.1:$HUB_PORT ($RATE frames/s in turn on channels ${CHANNELS//,/, })" >&2
start tessel_hub_sim rosrun tessel_bridge tessel_hub_sim --listen "127.0.0.1:$HUB_PORT" --ping-interval 1 \
  <>"$logs/hub.in" >"$logs/hub.out" 2>"$logs/hub.err"
hub_pid=$!
# The bridge asks the hub's /info once and ends if nobody answers: start it only once
# the simulator says it listens.
hub_listening() { grep -qs '^listening on ' "$logs/hub.out" || ! kill -0 "$hub_pid" 2>/dev/null; }
wait_for 100 hub_listening || true
if ! grep -qs '^listening on ' "$logs/hub.out"; then
  cat "$logs/hub.err" >&2
  echo "The simulated hub did not start listening on 127.0.0.1:$HUB_PORT; see $logs/hub.err" >&2
  exit 1
fi

# The view first: it is connected to the bridge's topics before their first frame.
echo "Starting tessel_bridge (its output: $logs/bridge.log)" >&2
start view /usr/bin/python3 "$repo/scripts/demo_view.py" --hub "127.0.0.1:$HUB_PORT" --hub-output "$logs/hub.out" \
  --bridge-log "$logs/bridge.log" --hub-input "$logs/hub.in" --rate "$RATE" --channels "$CHANNELS" </dev/null
view_pid=$!

start tessel_bridge rosrun tessel_bridge tessel_bridge _can_hub_addr:="127.0.0.1:$HUB_PORT" </dev/null \
  >"$logs/bridge.log" 2>&1

status=0
wait -n -p ended "${pids[@]}" || status=$?
# The view's reader went away (demo.sh | head): the end the user asked for, as
# for candump, so nothing is said.
if [ "${ended:-}" = "$view_pid" ] && [ "$status" -eq 141 ]; then exit 141; fi
for i in "${!pids[@]}"; do
  if [ "${pids[i]}" = "${ended:-}" ]; then
    echo "${names[i]} ended (status $status); the demo stops. Logs in $logs" >&2
    [ "${names[i]}" = tessel_bridge ] && tail -n 20 "$logs/bridge.log" >&2
    [ "${names[i]}" = tessel_hub_sim ] && tail -n 20 "$logs/hub.err" >&2
  fi
done
exit 1
