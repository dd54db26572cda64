#!/usr/bin/env bash
# The folders under src/ are layers: a unit includes only from its own layer and those below it
# (base, then http and printer, then service, then the agent at the top of src/). Lists every
# include that reaches upwards or sideways and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

allowed() {  # allowed <layer of the including file> <layer of the included file>
  case "$1:$2" in
    base:base) return 0 ;;
    http:base | http:http) return 0 ;;
    printer:base | printer:printer) return 0 ;;
    service:base | service:http | service:printer | service:service) return 0 ;;
    agent:*) return 0 ;;
  esac
  return 1
}

layer_of() {  # the layer of a path relative to src/
  case "$1" in
    */*) echo "${1%%/*}" ;;
    *) echo agent ;;
  esac
}

status=0
while IFS= read -r file; do
  from=$(layer_of "${file#src/}")
  while IFS= read -r included; do
    [ -e "src/$included" ] || continue  # a system or generated header
    to=$(layer_of "$included")
    if ! allowed "$from" "$to"; then
      echo "$file includes \"$included\": the $from layer may not use the $to layer" >&2
      status=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files 'src/*.h' 'src/*.cc')
exit $status
