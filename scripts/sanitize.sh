#!/usr/bin/env bash
# Builds the workspace with a sanitizer and runs the whole test suite under it.
#   scripts/sanitize.sh address [CTEST_ARGS...]   ASan + UBSan, workspace .ws-asan/
#   scripts/sanitize.sh thread  [CTEST_ARGS...]   TSan, workspace .ws-tsan/
# Every instrumented process (the unit tests, the node and the tools that the
# process tests start) writes its reports to a log folder instead of standard
# error, so a report can neither be mistaken for the node's own output nor hide
# behind an expected exit status. The run fails when any test fails or any
# report was written; the reports are printed at the end.
# roscpp, Boost's compiled parts and libstdc++ are not instrumented; TSan
# suppressions for them belong in scripts/tsan.supp, each with its reason. Cyclone
# DDS's races are sorted after the run instead (scripts/tsan_reports.py): only
# those with both accesses inside libddsc are left out, which no suppression can say.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
mode="${1:-}"
case "$mode" in
  address) ws_default="$repo/.ws-asan" ;;
  thread) ws_default="$repo/.ws-tsan" ;;
  *)
    echo "usage: scripts/sanitize.sh address|thread [CTEST_ARGS...]" >&2
    exit 2
    ;;
esac
shift
ws="${TESSEL_WS:-$ws_default}"

start=$(date +%s)
# GCC 12's flow analysis misfires on libstdc++'s <regex> once ASan instruments it
# (-Wmaybe-uninitialized on std::function moves); the normal build keeps the warning.
flags="-Wno-maybe-uninitialized"
# TSan does not model standalone fences, and GCC refuses them under -fsanitize=thread
# (-Wtsan). Asio's only fences are its fenced blocks around handler calls, whose
# ordering its scheduler's mutexes already give, and TSan sees those mutexes.
if [ "$mode" = thread ]; then flags="$flags -DBOOST_ASIO_DISABLE_FENCED_BLOCK"; fi
# CMake takes CXXFLAGS when it first configures the workspace.
CXXFLAGS="$flags" TESSEL_WS="$ws" TESSEL_CMAKE_ARGS="-DTESSEL_SANITIZE=$mode ${TESSEL_CMAKE_ARGS:-}" \
  "$repo/scripts/build.sh" all tests >/dev/null
built=$(date +%s)

logs="$ws/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"
common="log_path=$logs/report:print_stacktrace=1"
export UBSAN_OPTIONS="$common:halt_on_error=1"
export ASAN_OPTIONS="$common:halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1"
# TSan goes on after a report and leaves the exit status alone: a report that the
# sorting below leaves out must not end or fail the process that made it.
export TSAN_OPTIONS="$common:halt_on_error=0:exitcode=0:suppressions=$repo/scripts/tsan.supp:second_deadlock_stack=1"
export ROS_IP=127.0.0.1
unset ROS_HOSTNAME ROS_MASTER_URI

status=0
# The fuzz smoke test builds its own clang ASan+UBSan binaries; it adds nothing here.
(cd "$ws/build" && ctest --output-on-failure -j2 -LE fuzz "$@") || status=$?
finished=$(date +%s)

reports=("$logs"/report*)
if [ ! -e "${reports[0]}" ]; then
  :
elif [ "$mode" = thread ]; then
  if ! /usr/bin/python3 "$repo/scripts/tsan_reports.py" "${reports[@]}"; then
    echo "sanitizer ($mode): reports that count in $logs" >&2
    status=1
  fi
else
  for report in "${reports[@]}"; do
    echo "==== $report"
    cat "$report"
  done
  echo "sanitizer ($mode): ${#reports[@]} report(s) in $logs" >&2
  status=1
fi
echo "sanitizer ($mode): build $((built - start)) s, tests $((finished - built)) s, status $status" >&2
exit "$status"
