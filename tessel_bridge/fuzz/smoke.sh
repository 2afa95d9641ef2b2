#!/usr/bin/env bash
# A short fuzzing run for CTest: makes the fuzz build in OUT_DIR (the package
# configured with clang and -DTESSEL_FUZZ=ON) unless it is there, builds the given
# targets (only what changed) and runs each for FUZZ_RUNS executions (default 20000)
# from its seed corpus in corpus/<target>/. New inputs go to a scratch folder, so the
# corpus in the repository stays as it is.
# Usage: fuzz/smoke.sh OUT_DIR TARGET...   Exits 77 (skipped) when clang++ is absent.
# From the environment: CMAKE_PREFIX_PATH, where the fuzz build looks for catkin
# packages (the message package); TESSEL_FUZZ_CATKIN=OFF for a fuzz build without
# catkin; TESSEL_FUZZ_LAUNCHER, a compiler launcher such as ccache.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:?usage: smoke.sh OUT_DIR TARGET...}"
shift

cxx="${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++ || true)}"
if [ -z "$cxx" ]; then
  echo "SKIPPED: clang++ is not installed, so the fuzz targets cannot be built"
  exit 77
fi
if [ ! -f "$out/CMakeCache.txt" ]; then
  # -O1 as libFuzzer suggests; no tests and no DDS adapter in a fuzz build.
  cmake -S "$(dirname "$here")" -B "$out" -DTESSEL_FUZZ=ON -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DCMAKE_CXX_COMPILER_LAUNCHER="${TESSEL_FUZZ_LAUNCHER:-}" -DPYTHON_EXECUTABLE=/usr/bin/python3 \
    -DCATKIN_ENABLE_TESTING=OFF -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_CycloneDDS=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_catkin="$([ "${TESSEL_FUZZ_CATKIN:-ON}" = OFF ] && echo ON || echo OFF)"
fi
cmake --build "$out" -j"${FUZZ_JOBS:-$(nproc)}" --target "$@"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
for target in "$@"; do
  mkdir -p "$scratch/$target"
  # libFuzzer's own status for a failure is 77, which CTest would read as a skip.
  "$out/$target" -runs="${FUZZ_RUNS:-20000}" -seed=1 -max_len=1024 -print_final_stats=1 -error_exitcode=1 \
    "$scratch/$target" "$here/corpus/$target"
done
