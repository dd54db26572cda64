#!/usr/bin/env bash
# Checks every tracked C++ file (*.cc, *.h) against the repository's .clang-format without
# changing it. Exits non-zero listing the files whose formatting differs; `clang-format -i FILE`
# puts one right.
set -uo pipefail
cd "$(dirname "$0")/.."

command -v clang-format >/dev/null || {
  echo "clang-format is missing: scripts/install-deps.sh --test installs it" >&2
  exit 1
}

differ=()
while IFS= read -r -d '' file; do
  clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || differ+=("$file")
done < <(git ls-files -z -- '*.cc' '*.h' ':!:**/node_modules/**' ':!:build/**')

if ((${#differ[@]})); then
  echo "${#differ[@]} files differ from .clang-format (clang-format -i puts them right):" >&2
  printf '  %s\n' "${differ[@]}" >&2
  exit 1
fi
echo "clang-format: every C++ file is formatted"
