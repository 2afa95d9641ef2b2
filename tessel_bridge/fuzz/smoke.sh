#!/usr/bin/env bash
# A short fuzzing run for CTest: builds the given targets if needed and runs each
# for FUZZ_RUNS executions (default 20000) from its seed corpus in corpus/<target>/.
# New inputs go to a scratch folder, so the corpus in the repository stays as it is.
# Usage: fuzz/smoke.sh OUT_DIR TARGET...   Exits 77 (skipped) when clang++ is absent.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:?usage: smoke.sh OUT_DIR TARGET...}"
shift

status=0
"$here/build.sh" "$out" "$@" || status=$?
if [ "$status" -eq 77 ]; then
  echo "SKIPPED: clang++ is not installed, so the fuzz targets cannot be built"
  exit 77
elif [ "$status" -ne 0 ]; then
  exit "$status"
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
for target in "$@"; do
  mkdir -p "$scratch/$target"
  # libFuzzer's own status for a failure is 77, which CTest would read as a skip.
  "$out/$target" -runs="${FUZZ_RUNS:-20000}" -seed=1 -max_len=1024 -print_final_stats=1 -error_exitcode=1 \
    "$scratch/$target" "$here/corpus/$target"
done
