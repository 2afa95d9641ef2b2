#!/usr/bin/env bash
# Checks the layout of every C++ file of the package against the repository's
# .clang-format. Exits 77 (skipped) where clang-format is not installed.
#   format_check.sh PACKAGE_DIR
set -euo pipefail
package="${1:?usage: format_check.sh PACKAGE_DIR}"
format="$(command -v clang-format-14 || command -v clang-format || true)"
if [ -z "$format" ]; then
  echo "clang-format not installed: the layout is not checked"
  exit 77
fi
mapfile -t files < <(find "$package" \( -name '*.cpp' -o -name '*.hpp' \) -not -path '*/fuzz/corpus/*' | sort)
"$format" --dry-run --Werror "${files[@]}"
echo "${#files[@]} files laid out as .clang-format says"
