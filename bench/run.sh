#!/usr/bin/env bash
# The agent's benchmarks: the micro-benchmarks, then the load benchmark of the real executable
# beside nginx. Loopback only; bounded in time; stops everything it starts. Needs root (apt-get
# for wrk and nginx when they are missing, and a private mount namespace for the FIFO printer).
#
#   bench/run.sh [--runs N] [--seconds S] [--idle-seconds S] [--micro-only | --load-only]
#
# The report goes to standard output and to build/release/bench/report.md; copy the figures
# into bench/RESULTS.md.
set -euo pipefail
cd "$(dirname "$0")/.."

micro=1 load=1 loadArgs=()
while (($#)); do
  case $1 in
    --micro-only) load=0 ;;
    --load-only) micro=0 ;;
    --runs | --seconds | --idle-seconds) loadArgs+=("$1" "$2"); shift ;;
    *) echo "usage: $0 [--runs N] [--seconds S] [--idle-seconds S] [--micro-only | --load-only]" >&2; exit 2 ;;
  esac
  shift
done

if [[ $(id -u) != 0 ]]; then
  echo "bench/run.sh needs root (apt-get, mount namespace)" >&2
  exit 1
fi
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || missing+=(nginx-light)
dpkg -s libbenchmark-dev >/dev/null 2>&1 || missing+=(libbenchmark-dev)
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

cmake --preset release >/dev/null
nice cmake --build --preset release --target quelvaro-print-agent qpa_benchmarks -j 2

report=build/release/bench/report.md
: >"$report"
if ((micro)); then
  # Repetitions give a median on a shared, noisy machine.
  timeout 600 build/release/bench/qpa_benchmarks --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 | tee -a "$report"
fi
if ((load)); then
  timeout 1800 python3 bench/load.py --agent build/release/quelvaro-print-agent \
    "${loadArgs[@]}" | tee -a "$report"
fi
