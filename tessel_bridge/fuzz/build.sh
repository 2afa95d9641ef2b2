#!/usr/bin/env bash
# Builds libFuzzer targets with clang (ASan + UBSan), apart from the g++ build.
# A target is targets/<name>.cpp plus the package sources listed, one per line,
# in targets/<name>.sources. It is rebuilt only when one of its files changed.
# Usage: fuzz/build.sh OUT_DIR [TARGET...]   (no TARGET: every target)
# Exits 77 when no clang++ is installed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
pkg="$(dirname "$here")"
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
  echo "building fuzz target $target with $cxx" >&2
  "$cxx" -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -include utility -I"$pkg/src" -I"$here/targets" \
    "$here/targets/$target.cpp" "${sources[@]}" -o "$bin"
done
