#!/usr/bin/env bash
# Checks systemd units as systemd would load them (syntax, settings, commands that
# exist): any complaint fails. Exits 77 (skipped) where systemd-analyze is not
# installed.
#   verify_units.sh UNIT_DIR
set -euo pipefail
dir="${1:?usage: verify_units.sh UNIT_DIR}"
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not installed: the systemd units are not checked"
  exit 77
fi
mapfile -t units < <(find "$dir" -maxdepth 1 -name '*.service' | sort)
[ "${#units[@]}" -gt 0 ] || { echo "no units in $dir"; exit 1; }
# systemd-analyze reports most mistakes (an unknown setting, a bad value) as a
# line and still ends with 0.
said="$(systemd-analyze verify "${units[@]}" 2>&1)" || { echo "$said"; exit 1; }
[ -z "$said" ] || { echo "$said"; exit 1; }
printf '%s\n' "${units[@]##*/}" | sed 's/$/: as systemd reads it/'
