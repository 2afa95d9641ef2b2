#!/usr/bin/env bash
# Builds libFuzzer targets with clang (ASan + UBSan), apart from the g++ build.
# A target is targets/<name>.cpp linked with the package sources that CMake lists
# for it in $TESSEL_FUZZ_LISTS/<name>.sources (written when the workspace is
# configured; fuzz/CMakeLists.txt names the libraries), and optionally with the
# pkg-config modules in targets/<name>.pkgs (uninstrumented system libraries such
# as roscpp). Each source is compiled once for all targets, and again only when it
# or a header it includes changed; each target links its sources as an archive,
# so it takes only what it uses. Targets that use the generated message headers
# find them in $TESSEL_MSGS_INCLUDE. Both default to the workspace in $TESSEL_WS,
# else .ws/.
# Usage: fuzz/build.sh OUT_DIR [TARGET...]   (no TARGET: every listed target)
# Exits 77 when no clang++ is installed.
set -euo pipefail
# Physical paths, so that objects and their flags match however the script is reached.
here="$(cd "$(dirname "$0")" && pwd -P)"
pkg="$(dirname "$here")"
repo="$(dirname "$pkg")"
ws="${TESSEL_WS:-$repo/.ws}"
msgs_include="${TESSEL_MSGS_INCLUDE:-$ws/devel/include}"
lists="${TESSEL_FUZZ_LISTS:-$ws/build/tessel_fuzz/lists}"
out="${1:?usage: build.sh OUT_DIR [TARGET...]}"
shift

cxx="${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++ || true)}"
if [ -z "$cxx" ]; then
  echo "clang++ not found: fuzz targets not built" >&2
  exit 77
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for file in "$lists"/*.sources; do [ -e "$file" ] && targets+=("$(basename "$file" .sources)"); done
fi

# Every target's objects are built alike, as the node's coroutine code needs them
# under clang 14: the compatibility header, and UBSan's function check off (clang
# 14 cannot place its prologue data in split coroutine functions).
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -fno-sanitize=function -include utility
       -include "$here/targets/clang14_compat.hpp" -I"$pkg/src" -I"$here/targets" -isystem "$msgs_include")
pkgs=()
for target in "${targets[@]}"; do
  if [ ! -f "$lists/$target.sources" ]; then
    echo "no source list for fuzz target $target in $lists: configure the workspace" \
      "(scripts/build.sh) or set TESSEL_FUZZ_LISTS" >&2
    exit 1
  fi
  if [ -f "$here/targets/$target.pkgs" ]; then
    read -r -a more <<<"$(tr '\n' ' ' <"$here/targets/$target.pkgs")"
    pkgs+=("${more[@]}")
  fi
done
if [ ${#pkgs[@]} -gt 0 ]; then
  # shellcheck disable=SC2046
  read -r -a more <<<"$(pkg-config --cflags $(printf '%s\n' "${pkgs[@]}" | sort -u))"
  flags+=("${more[@]}")
  if printf '%s\n' "${pkgs[@]}" | grep -qx roscpp && [ ! -f "$msgs_include/tessel_msgs/TesselFrame.h" ]; then
    echo "fuzz targets need the generated tessel_msgs headers; build the workspace" \
      "or set TESSEL_MSGS_INCLUDE (looked in $msgs_include)" >&2
    exit 1
  fi
fi

# The object of one source, and whether it is older than the source, a header it
# included last time, this script or the flags.
object_of() { echo "$out/obj${1%.cpp}.o"; }
stamp="$out/obj/flags"
mkdir -p "$out/obj"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$cxx ${flags[*]}" ]; then
  echo "$cxx ${flags[*]}" >"$stamp"
fi
stale() {
  local object="$1" source="$2"
  [ ! -f "$object" ] || [ ! -f "$object.d" ] && return 0
  # shellcheck disable=SC2046
  [ -n "$(find "$source" "$0" "$stamp" $(sed -e 's/^[^:]*://' -e 's/\\$//' "$object.d") -newer "$object" -print -quit \
    2>/dev/null)" ]
}

sources=()
for target in "${targets[@]}"; do
  sources+=("$here/targets/$target.cpp")
  while read -r line; do [ -n "$line" ] && sources+=("$line"); done <"$lists/$target.sources"
done

jobs="${FUZZ_JOBS:-$(nproc)}"
running=0
failed=0
for source in $(printf '%s\n' "${sources[@]}" | sort -u); do
  object="$(object_of "$source")"
  stale "$object" "$source" || continue
  mkdir -p "$(dirname "$object")"
  echo "compiling $(basename "$source") for the fuzz targets with $cxx" >&2
  "$cxx" "${flags[@]}" -MMD -MF "$object.d" -c "$source" -o "$object" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
[ "$failed" -eq 0 ] || exit 1

for target in "${targets[@]}"; do
  bin="$out/$target"
  objects=()
  while read -r line; do [ -n "$line" ] && objects+=("$(object_of "$line")"); done <"$lists/$target.sources"
  main="$(object_of "$here/targets/$target.cpp")"
  if [ -x "$bin" ] && [ -z "$(find "$main" "${objects[@]}" "$lists/$target.sources" -newer "$bin" -print -quit)" ]; then
    continue
  fi
  libs=()
  if [ -f "$here/targets/$target.pkgs" ]; then
    # shellcheck disable=SC2046
    read -r -a libs <<<"$(pkg-config --libs $(cat "$here/targets/$target.pkgs"))"
  fi
  echo "linking fuzz target $target" >&2
  rm -f "$bin.a"
  ar rcs "$bin.a" "${objects[@]}"
  "$cxx" "${flags[@]}" "$main" "$bin.a" "${libs[@]}" -o "$bin"
done
