#!/usr/bin/env bash
# Builds and runs the test suite under AddressSanitizer with UndefinedBehaviorSanitizer (unit,
# process and fuzz-corpus tests) and the concurrent tests under ThreadSanitizer (print queue,
# printer cache and refresher, hand-over, and the process tests against an agent built with
# ThreadSanitizer). Fails on any failed test and on any sanitizer report, including reports of
# the agent processes the process tests start. Browser, hardware and load tests are left out.
# Usage: scripts/sanitizer-tests.sh [asan|tsan]...   (default: both)
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${QPA_JOBS:-2}
presets=("$@")
((${#presets[@]})) || presets=(asan tsan)

status=0
for preset in "${presets[@]}"; do
  logs="build/$preset/sanitizer-logs"
  echo "== $preset: configure and build"
  if ! cmake --preset "$preset" >/dev/null || ! nice cmake --build --preset "$preset" -j "$jobs"; then
    echo "== $preset: build failed"
    status=1
    continue
  fi
  rm -rf "$logs" && mkdir -p "$logs"
  echo "== $preset: tests"
  ctest --preset "$preset" -j "$jobs" || status=1
  # Sanitizers write their reports there (log_path in the test preset), from every process.
  if compgen -G "$logs/report*" >/dev/null; then
    echo "== $preset: sanitizer reports"
    cat "$logs"/report*
    status=1
  else
    echo "== $preset: no sanitizer reports"
  fi
done
exit $status
