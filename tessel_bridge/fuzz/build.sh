#!/usr/bin/env bash
# Builds libFuzzer targets with clang (ASan + UBSan), apart from the g++ build.
# A target is targets/<name>.cpp plus the package sources listed, one per line,
# in targets/<name>.sources, and optionally the pkg-config modules it links in
# targets/<name>.pkgs (uninstrumented system libraries such as roscpp), and
# extra compiler flags in targets/<name>.flags. It is
# rebuilt only when one of its files changed. Targets that use the generated
# message headers find them in $TESSEL_MSGS_INCLUDE (default: the devel/include
# of the catkin workspace in $TESSEL_WS, else .ws/).
# Usage: fuzz/build.sh OUT_DIR [TARGET...]   (no TARGET: every target)
# Exits 77 when no clang++ is installed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
pkg="$(dirname "$here")"
repo="$(dirname "$pkg")"
msgs_include="${TESSEL_MSGS_INCLUDE:-${TESSEL_WS:-$repo/.ws}/devel/include}"
out="${1:?usage: build.sh OUT_DIR [TARGET...]}"
shift

cxx="${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++ || true)}"
if [ -z "$cxx" ]; then
  echo "clang++ not found: fuzz targets not built" >&2
  exit 77
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for file in "$here"/targets/*.cpp; do targets+=("$(basename "$file" .cpp)"); done
fi

mkdir -p "$out"
for target in "${targets[@]}"; do
  bin="$out/$target"
  sources=()
  while read -r line; do
    [ -n "$line" ] && sources+=("$pkg/$line")
  done <"$here/targets/$target.sources"
  # Inputs: the target's files, its sources and the headers beside them, and this script's flags.
  inputs=("$here/targets" "$0" "${sources[@]}")
  for src in "${sources[@]}"; do inputs+=("$(dirname "$src")"); done
  if [ -x "$bin" ] && [ -z "$(find "${inputs[@]}" -newer "$bin" -print -quit)" ]; then
    continue
  fi
  pkg_flags=()
  if [ -f "$here/targets/$target.pkgs" ]; then
    # shellcheck disable=SC2046
    read -r -a pkg_flags <<<"$(pkg-config --cflags --libs $(cat "$here/targets/$target.pkgs"))"
    if grep -qx roscpp "$here/targets/$target.pkgs" && [ ! -f "$msgs_include/tessel_msgs/TesselFrame.h" ]; then
      echo "fuzz target $target needs the generated tessel_msgs headers; build the workspace" \
        "or set TESSEL_MSGS_INCLUDE (looked in $msgs_include)" >&2
      exit 1
    fi
  fi
  extra_flags=()
  if [ -f "$here/targets/$target.flags" ]; then
    read -r -a extra_flags <"$here/targets/$target.flags"
  fi
  echo "building fuzz target $target with $cxx" >&2
  "$cxx" -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -include utility -I"$pkg/src" -I"$here/targets" -isystem "$msgs_include" "${extra_flags[@]}" \
    "$here/targets/$target.cpp" "${sources[@]}" "${pkg_flags[@]}" -o "$bin"
done
