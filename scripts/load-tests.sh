#!/usr/bin/env bash
# Builds the agent (release flags) with the load and fault tests (tests/load) in build/load and
# runs them; each prints its figures as "figure: ..." lines. Needs root (private mount namespace,
# a tmpfs, another user). QPA_LOAD_SECONDS sets the keep-alive run's length (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset load >/dev/null
nice cmake --build --preset load -j "${QPA_JOBS:-2}"
build/load/tests/qpa_load_tests "$@" | tee build/load/load-tests.log
grep "^figure:" build/load/load-tests.log || true
