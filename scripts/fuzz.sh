#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset, clang++-16) and fuzzes each in turn, starting
# from its committed seed corpus (fuzz/corpus/<target>). New inputs go to build/fuzz/corpus/<target>,
# crashing inputs to build/fuzz/findings/. Exits non-zero when any target finds a failure.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target...]
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")

cmake --preset fuzz >/dev/null && nice cmake --build --preset fuzz -j "${QPA_JOBS:-2}" || exit 1
# Without names, every target that fuzz/CMakeLists.txt builds.
((${#targets[@]})) || mapfile -t targets <build/fuzz/fuzz/targets.txt
mkdir -p build/fuzz/findings
status=0
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$t"
  echo "== fuzz_$t for ${seconds}s"
  if ! build/fuzz/fuzz/fuzz_$t "build/fuzz/corpus/$t" "fuzz/corpus/$t" -max_total_time="$seconds" \
       -timeout=20 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
       -artifact_prefix="build/fuzz/findings/$t-" 2>"build/fuzz/$t.log"; then
    status=1
    echo "== fuzz_$t FAILED; see build/fuzz/$t.log and build/fuzz/findings/"
  fi
  grep -E "^stat::number_of_executed_units|^stat::new_units_added" "build/fuzz/$t.log" || true
done
exit $status
