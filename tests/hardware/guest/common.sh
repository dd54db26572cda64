# Test harness shared by the guest's suites; sourced by a POSIX sh (busybox ash or Debian's dash).
# Each test prints "RIG-TEST: name" when it starts and "RIG-RESULT: PASS name" or
# "RIG-RESULT: FAIL name: why" when it ends; a failure first prints the agent's log and the
# kernel's last lines, so the console shows them next to the test. The host reads these lines.
RIG_DIR=$(cd "$(dirname "$0")" && pwd)
AGENT=$RIG_DIR/quelvaro-print-agent
TOOL=$RIG_DIR/rig_tool
LP=/dev/usb/lp0
GP=/dev/g_printer0
PORT=9110
passed=0
failed=0
reason=""
agent_logs=""

uptime_s() { cut -d' ' -f1 /proc/uptime; }

# Gives the reason a test fails and makes the test function return 1: `... || why "text"; return`.
why() {
  reason=$*
  return 1
}

# Extra context a suite adds to a failure (the systemd suite adds the service's journal).
suite_context() { :; }

show_context() {
  for log in $agent_logs; do
    [ -f "$log" ] || continue
    echo "RIG-CONTEXT: last lines of $log"
    tail -n 25 "$log" | sed 's/^/  agent| /'
  done
  echo "RIG-CONTEXT: last kernel lines"
  dmesg | tail -n 12 | sed 's/^/  kernel| /'
  suite_context
}

# run_test NAME FUNCTION: runs one test function and reports it.
run_test() {
  reason=""
  echo "RIG-TEST: $1 (uptime $(uptime_s)s)"
  if "$2"; then
    echo "RIG-RESULT: PASS $1"
    passed=$((passed + 1))
    return 0
  fi
  show_context
  echo "RIG-RESULT: FAIL $1: ${reason:-no reason given}"
  failed=$((failed + 1))
  return 1
}

summary() { echo "RIG-SUMMARY: $passed passed, $failed failed"; }

# wait_for TEST SECONDS: polls the shell test every 0.2 s until it holds or the time is up.
wait_for() {
  i=0
  while ! eval "$1"; do
    [ $i -ge $(($2 * 5)) ] && return 1
    sleep 0.2
    i=$((i + 1))
  done
}

plug_in() { sh "$RIG_DIR/printer.sh" in && wait_for "[ -c $LP ] && [ -c $GP ]" 60; }
pull_out() { sh "$RIG_DIR/printer.sh" out && wait_for "[ ! -e $LP ]" 30; }

# A request to the agent; prints "STATUS BODY" (empty when nothing answered).
http() { timeout 20 "$TOOL" http "$@" 2>/dev/null; }

wait_healthy() { wait_for "http ${1:-$PORT} GET /health | grep -q '^200 '" "${2:-60}"; }

# The agent's printer cache lists the printer (it refreshes on its own pace after a plug-in).
wait_listed() { wait_for "http ${1:-$PORT} GET /health | grep -q '\"printers\":\\[\"$LP\"'" "${2:-60}"; }

# start_agent NAME PORT [PREFIX...]: runs the agent in the background, logging to /tmp/NAME/.
start_agent() {
  name=$1 port=$2
  shift 2
  mkdir -p "/tmp/$name"
  chmod 0777 "/tmp/$name"
  "$@" "$AGENT" -port "$port" -logdir "/tmp/$name" >"/tmp/$name/output.log" 2>&1 &
  echo $! >"/tmp/$name/pid"
  agent_logs="$agent_logs /tmp/$name/output.log"
  wait_healthy "$port" 60
}

stop_agent() {
  kill "$(cat "/tmp/$1/pid")" 2>/dev/null
  wait "$(cat "/tmp/$1/pid")" 2>/dev/null
  agent_logs=$(echo "$agent_logs" | sed "s| /tmp/$1/output.log||")
}

# make_job FILE BYTES: random bytes, so that any loss, repeat or mix-up shows.
make_job() { head -c "$2" /dev/urandom >"$1"; }

# The printer side hands data on in 8 KiB blocks, a block ending early only at a packet shorter
# than 512 bytes; a job whose tail is a whole number of packets would sit in the block until more
# data came. So after each job the rig writes one marker byte of its own, and the reader takes the
# job's bytes and the marker: a job is whole when exactly its bytes come right before the marker.
MARKER='#'

# read_printer BYTES FILE SECONDS: reads what the printer receives for a job of BYTES bytes, with
# the marker, in the background; $reader is its process id.
read_printer() {
  timeout "$3" head -c $(($1 + 1)) "$GP" >"$2" &
  reader=$!
}

# finish_reading REPLY: once the job succeeded (the agent has closed the device before replying),
# sends the marker and waits for the reader; after a failed job it stops the reader instead.
finish_reading() {
  case "$1" in
  "200 "*)
    "$TOOL" mark "$LP" "$MARKER"
    wait $reader
    ;;
  *)
    kill $reader 2>/dev/null
    wait $reader 2>/dev/null
    ;;
  esac
}

# What is still waiting on the printer side after a test: nothing should be.
leftover_bytes() { (timeout 2 cat "$GP") 2>/dev/null | wc -c; }

# same_bytes JOB GOT: the printer received exactly the job, then the marker.
same_bytes() {
  { cat "$1"; printf '%s' "$MARKER"; } >"$1.expected"
  cmp -s "$1.expected" "$2" && return 0
  why "the printer received $(wc -c <"$2") bytes (the job's and the marker's) that differ from the $(wc -c <"$1")-byte job: $(cmp "$1.expected" "$2" 2>&1)"
}

# expect_reply GOT WANTED: the reply's status and body are exactly those wanted.
expect_reply() {
  [ "$1" = "$2" ] && return 0
  why "reply was: $1 | expected: $2"
}
