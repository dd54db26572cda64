#!/bin/sh
# The agent against the kernel's own USB printer driver, in the busybox guest as root: job bytes,
# concurrent jobs, a printer pulled out mid-job, a printer that stops reading, clients that give up
# on it and retry with their key, the set-up check,
# discovery, who the printer is and whether it can print, jobs that fail in seconds when it cannot,
# two printers of one model, and the permission error of an account outside the lp group.
. "$(dirname "$0")/common.sh"
LP_GID=7 # Debian's lp group

test_printer_appears() {
  plug_in || { why "$LP or $GP did not appear after the printer was plugged in"; return 1; }
  ls -l "$LP" "$GP"
}

test_discovery() {
  start_agent agent $PORT || { why "the agent did not answer /health within 60 s"; return 1; }
  wait_listed $PORT 30 || { why "/health never listed $LP: $(http $PORT GET /health)"; return 1; }
  expect_reply "$(http $PORT GET /health)" \
    '200 {"platform":"linux","printerStates":[{"name":"/dev/usb/lp0","online":true}],"printers":["/dev/usb/lp0"],"status":"ok","version":"0.8.0"}' ||
    return 1
  expect_reply "$(http $PORT GET /printers)" '200 ["/dev/usb/lp0"]'
}

details() { http $PORT GET /printer-details; }

# wait_status STATUS SECONDS: the printer details report lp0 in that status.
wait_status() {
  wait_for "details | grep -q '\"name\":\"$LP\",\"serial\":\"RIG0001\",\"status\":\"$1\"'" "$2"
}

# Identity from the gadget's device ID and serial number. Nobody holds the printer side open, so
# the gadget reports the printer off-line.
test_identity() {
  want='200 {"printers":[{"commandSet":"ESC/POS","label":"Rig Receipt Printer — /dev/usb/lp0","manufacturer":"Rig","model":"Receipt Printer","name":"/dev/usb/lp0","serial":"RIG0001","status":"offline"}]}'
  wait_for '[ "$(details)" = "$want" ]' 15 || { why "reply was: $(details) | expected: $want"; return 1; }
  echo "$want"
}

# holder_start STATUS NAME: the printer side held in STATUS, taking nothing; $holder is its id.
holder_start() {
  "$TOOL" gadget "$GP" "$1" >"/tmp/$2.got" 2>"/tmp/$2.holder" &
  holder=$!
  wait_for "grep -q holds /tmp/$2.holder" 10
}

# holder_finish NAME: the printer side reads again (ready) until what the host sent, the marker
# last, has come; then it is stopped.
holder_finish() {
  kill -USR1 $holder
  sleep 3
  "$TOOL" mark "$LP" "$MARKER"
  sleep 2
  kill $holder 2>/dev/null
  wait $holder 2>/dev/null
}

# after_failure REPLY NAME [NEXT]: what reached the printer side is at most what the failed job's
# reply says the printer took, as a prefix of that job, then the next job (if any) whole, then
# the marker: nothing of the failed job came after its failure was reported.
after_failure() {
  got=/tmp/$2.got
  most=$(printf '%s' "$1" | sed -n -e 's/.*The printer took between [0-9]* and \([0-9]*\) of.*/\1/p' \
    -e 's/.*The printer took \([0-9]*\) of the job.*/\1/p')
  case "$1" in *"The printer took none of"*) most=0 ;; esac
  [ -n "$most" ] || { why "the reply does not say how much the printer took: $1"; return 1; }
  next_size=0
  [ -n "$3" ] && next_size=$(wc -c <"$3")
  total=$(wc -c <"$got")
  early=$((total - next_size - 1))
  echo "the printer side got $early bytes of the failed job (the reply allows up to $most), then $next_size, then the marker"
  [ $early -ge 0 ] && [ $early -le "$most" ] ||
    { why "the printer side got $total bytes: $early of the failed job where the reply allows $most"; return 1; }
  head -c $early "/tmp/$2.job" >"/tmp/$2.prefix"
  head -c $early "$got" | cmp -s - "/tmp/$2.prefix" || { why "what came first is not the start of the failed job"; return 1; }
  { [ -n "$3" ] && cat "$3"; printf '%s' "$MARKER"; } >"/tmp/$2.rest"
  tail -c $((next_size + 1)) "$got" | cmp -s - "/tmp/$2.rest" ||
    { why "what came last is not ${3:-nothing} then the marker"; return 1; }
}

# Paper out: the status shows it and a job fails within seconds with the paper message; with paper
# back the next job arrives whole and nothing more of the failed one ever does.
test_paper_out() {
  holder_start 0x38 paper || { why "the printer side could not report paper out"; return 1; }
  wait_status paper-out 15 || { why "the status never showed paper out: $(details)"; kill $holder; return 1; }
  make_job /tmp/paper.job 262144
  start=$(date +%s)
  reply=$(timeout 60 "$TOOL" print $PORT "$LP" /tmp/paper.job)
  took=$(($(date +%s) - start))
  echo "after ${took} s: $reply"
  case "$reply" in
  '503 {"error":"printer /dev/usb/lp0 is out of paper. Load paper, then print again. The printer took '*) ;;
  *) why "reply was: $reply | expected: 503 with the paper-out message"; kill $holder; return 1 ;;
  esac
  [ $took -le 10 ] || { why "the job failed only after $took s"; kill $holder; return 1; }
  wait_status paper-out 5 || { why "the status after the job was not paper out: $(details)"; kill $holder; return 1; }
  kill -USR1 $holder
  wait_status ready 15 || { why "the status never showed ready with paper back: $(details)"; kill $holder; return 1; }
  make_job /tmp/paper-next.job 2048
  next=$(timeout 60 "$TOOL" print $PORT "$LP" /tmp/paper-next.job)
  expect_reply "$next" '200 {"status":"printed"}' || { kill $holder; return 1; }
  holder_finish paper
  after_failure "$reply" paper /tmp/paper-next.job
}

# stalled_job NAME STATUS-CLAUSE: a job to a printer that takes nothing fails at the 20 s limit,
# while /health answers throughout, with the message that says so.
stalled_job() {
  make_job "/tmp/$1.job" 262144
  start=$(date +%s)
  "$TOOL" print $PORT "$LP" "/tmp/$1.job" >"/tmp/$1.reply" 2>&1 &
  client=$!
  while [ ! -s "/tmp/$1.reply" ] && [ $(($(date +%s) - start)) -lt 60 ]; do
    health=$(timeout 10 "$TOOL" http $PORT GET /health)
    case "$health" in
    "200 "*) ;;
    *) why "/health did not answer while the job waited ($(($(date +%s) - start)) s): $health"; return 1 ;;
    esac
    sleep 2
  done
  wait $client
  took=$(($(date +%s) - start))
  reply=$(cat "/tmp/$1.reply")
  echo "after ${took} s: $reply"
  case "$reply" in
  "503 {\"error\":\"printer /dev/usb/lp0 took no data for 20 s$2. Check that it is switched on and on-line, with paper loaded, its cover closed and no paper jammed, then print again. The printer took "*) ;;
  *) why "reply was: $reply | expected: 503 with the no-data message"; return 1 ;;
  esac
  [ $took -ge 19 ] && [ $took -le 30 ] || { why "the job failed after $took s, not at the 20 s limit"; return 1; }
}

# The printer side is open (selected, ready) but reads nothing.
test_stalled_while_ready() {
  holder_start 0x18 ready || { why "the printer side could not report ready"; return 1; }
  stalled_job ready "" || { kill $holder; return 1; }
  holder_finish ready
  after_failure "$reply" ready
}

# Nobody holds the printer side: the gadget reports it off-line, and takes nothing.
test_offline() {
  wait_status offline 15 || { why "the status never showed off-line: $(details)"; return 1; }
  stalled_job offline " and reports that it is off-line" || return 1
  holder_start 0x18 offline || { why "the printer side could not be opened again"; return 1; }
  holder_finish offline
  after_failure "$reply" offline
}

# Two printers of one model are told apart by their serial numbers.
test_two_printers() {
  sh "$RIG_DIR/printer.sh" in 2 && wait_for "[ -c /dev/usb/lp1 ]" 60 ||
    { why "a second printer did not appear as /dev/usb/lp1"; return 1; }
  wait_for "details | grep -q RIG0002" 60 || { why "the details never listed the second printer: $(details)"; return 1; }
  one='{"commandSet":"ESC/POS","label":"Rig Receipt Printer — /dev/usb/lp0","manufacturer":"Rig","model":"Receipt Printer","name":"/dev/usb/lp0","serial":"RIG0001","status":"offline"}'
  two='{"commandSet":"ESC/POS","label":"Rig Receipt Printer — /dev/usb/lp1","manufacturer":"Rig","model":"Receipt Printer","name":"/dev/usb/lp1","serial":"RIG0002","status":"offline"}'
  want=$(printf '200 {"printers":[%s,%s]}' "$one" "$two")
  wait_for '[ "$(details)" = "$want" ]' 15 || { why "reply was: $(details) | expected: $want"; return 1; }
  echo "$want"
  sh "$RIG_DIR/printer.sh" out 2 && wait_for "[ ! -e /dev/usb/lp1 ]" 30 || { why "the second printer did not go away"; return 1; }
}

# A signal that the agent handled would cut a blocked device write short, and the driver would
# then send the bytes still in flight twice when the write is resumed. So the agent catches no
# standard signal; the C library's own real-time ones (32 and 33) are not sent to it.
test_no_signal_handlers() {
  caught=$(awk '/^SigCgt:/ { print $2 }' "/proc/$(cat /tmp/agent/pid)/status")
  low=${caught#????????}
  [ $((0x$low & 0x7fffffff)) = 0 ] || { why "the agent catches signals (SigCgt $caught)"; return 1; }
  echo "SigCgt $caught: no standard signal caught"
}

test_setup_ready() {
  expect_reply "$(http $PORT POST /setup)" \
    '200 {"message":"ready: /dev/usb/lp0 is present and writable, nothing to set up"}'
}

# print_and_read NAME BYTES [BODY-SIZE]: one job, read back whole from the printer side.
print_and_read() {
  make_job "/tmp/$1.job" "$2"
  read_printer "$2" "/tmp/$1.got" 300
  reply=$(timeout 240 "$TOOL" print $PORT "$LP" "/tmp/$1.job" $3)
  finish_reading "$reply"
  expect_reply "$reply" '200 {"status":"printed"}' || return 1
  same_bytes "/tmp/$1.job" "/tmp/$1.got" || return 1
  extra=$(leftover_bytes)
  [ "$extra" = 0 ] || { why "$extra bytes more than the job reached the printer"; return 1; }
}

test_receipt() { print_and_read receipt 2048; }

# The body cap is 8 MiB: the largest job is the one whose body, padded, is exactly that long.
test_largest_job() {
  bytes=$("$TOOL" largest-job 8388608 "$LP")
  echo "largest job: $bytes bytes in a body of 8388608 bytes"
  print_and_read largest "$bytes" 8388608
}

# concurrent_jobs COUNT BYTES: all sent at once to the one printer; each must print whole and
# once, none mixed into another and none refused because the device was busy, while the printer
# details are asked for again and again (each asking may read the printer's status).
concurrent_jobs() {
  jobs=""
  total=0
  for i in $(seq 1 "$1"); do
    make_job "/tmp/concurrent-$i.job" "$2"
    jobs="$jobs /tmp/concurrent-$i.job"
    total=$((total + $2))
  done
  read_printer $total /tmp/concurrent.got 300
  rm -f /tmp/concurrent.done
  (while [ ! -f /tmp/concurrent.done ]; do details >/dev/null; done) &
  asking=$!
  for i in $(seq 1 "$1"); do
    "$TOOL" print $PORT "$LP" "/tmp/concurrent-$i.job" >"/tmp/concurrent-$i.reply" 2>&1 &
  done
  wait_for "[ \$(cat /tmp/concurrent-*.reply | wc -l) -ge $1 ]" 240
  touch /tmp/concurrent.done
  wait $asking
  # One failed job means the reader will never get all the bytes it waits for.
  if grep -q -v '^200 ' /tmp/concurrent-*.reply; then finish_reading failed; else finish_reading "200 "; fi
  [ "$(tail -c 1 /tmp/concurrent.got)" = "$MARKER" ] ||
    { why "the printer received $(wc -c </tmp/concurrent.got) bytes without the marker at the end of $total + 1"; return 1; }
  head -c $total /tmp/concurrent.got >/tmp/concurrent.stream
  for i in $(seq 1 "$1"); do
    expect_reply "$(cat "/tmp/concurrent-$i.reply")" '200 {"status":"printed"}' ||
      { reason="job $i of $1: $reason"; return 1; }
  done
  # shellcheck disable=SC2086 # one argument per job file
  verdict=$("$TOOL" check-stream /tmp/concurrent.stream $jobs) || { why "$verdict"; return 1; }
  echo "$verdict"
  extra=$(leftover_bytes)
  [ "$extra" = 0 ] || { why "$extra bytes more than the jobs reached the printer"; return 1; }
  rm -f /tmp/concurrent-*
}

test_two_concurrent_jobs() { concurrent_jobs 2 262144; }
test_twenty_concurrent_jobs() { concurrent_jobs 20 65536; }

# Nobody reads the printer side: the driver's write blocks. The job must wait for as long as that
# lasts (here 15 s, well past the driver's 1.5 s status polls) while the agent keeps answering.
test_stalled_printer() {
  make_job /tmp/stalled.job 262144
  "$TOOL" print $PORT "$LP" /tmp/stalled.job >/tmp/stalled.reply 2>&1 &
  client=$!
  for second in 5 10 15; do
    sleep 5
    [ -s /tmp/stalled.reply ] && { why "the job ended after ${second} s: $(cat /tmp/stalled.reply)"; return 1; }
    health=$(timeout 10 "$TOOL" http $PORT GET /health)
    case "$health" in
    "200 "*) ;;
    *) why "/health did not answer while the job was held (${second} s): $health"; return 1 ;;
    esac
  done
  read_printer 262144 /tmp/stalled.got 120
  wait_for "[ -s /tmp/stalled.reply ]" 60 || { why "the job did not end within 60 s of the printer reading again"; return 1; }
  wait $client
  finish_reading "$(cat /tmp/stalled.reply)"
  expect_reply "$(cat /tmp/stalled.reply)" '200 {"status":"printed"}' || return 1
  same_bytes /tmp/stalled.job /tmp/stalled.got
}

job_state() { timeout 20 "$TOOL" job $PORT "$1" 2>/dev/null; }

# A printer that takes nothing, and two clients that give up on it: one whose job with a key is
# in the driver, which then retries with the key and waits, and one whose job without a key waits
# behind it. When the printer reads again, the keyed job reaches it once and nothing of the other
# ever does: nobody wanted it any more, so it was dropped before it was opened.
test_gave_up_and_retried() {
  key=rig-gave-up-1
  make_job /tmp/retried.job 262144
  make_job /tmp/abandoned.job 2048
  "$TOOL" keyed-print $PORT "$LP" /tmp/retried.job $key >/tmp/retried.first 2>&1 &
  first=$!
  wait_for '[ "$(job_state $key)" = "200 {\"state\":\"printing\"}" ]' 10 ||
    { why "the keyed job never started: $(job_state $key)"; kill $first; return 1; }
  "$TOOL" print $PORT "$LP" /tmp/abandoned.job >/tmp/abandoned.reply 2>&1 &
  behind=$!
  sleep 2
  kill $first $behind
  wait $first $behind 2>/dev/null
  [ -s /tmp/retried.first ] || [ -s /tmp/abandoned.reply ] &&
    { why "a job ended while the printer took nothing: $(cat /tmp/retried.first /tmp/abandoned.reply)"; return 1; }
  "$TOOL" keyed-print $PORT "$LP" /tmp/retried.job $key >/tmp/retried.reply 2>&1 &
  retry=$!
  sleep 3
  read_printer 262144 /tmp/retried.got 120
  wait_for "[ -s /tmp/retried.reply ]" 60 || { why "the retry got no reply within 60 s of the printer reading again"; return 1; }
  wait $retry
  finish_reading "$(cat /tmp/retried.reply)"
  expect_reply "$(cat /tmp/retried.reply)" '200 {"status":"printed"}' || return 1
  same_bytes /tmp/retried.job /tmp/retried.got || return 1
  extra=$(leftover_bytes)
  [ "$extra" = 0 ] || { why "$extra bytes more than one copy of the keyed job reached the printer"; return 1; }
  expect_reply "$(job_state $key)" '200 {"state":"printed"}' || return 1
  dropped=$(grep -c 'print to "/dev/usb/lp0" dropped unprinted: its caller went away' /tmp/agent/output.log)
  [ "$dropped" = 1 ] || { why "the agent logged $dropped dropped jobs, not the one whose client gave up"; return 1; }
  echo "one copy of the $(wc -c </tmp/retried.job)-byte keyed job, nothing of the abandoned one"
}

# The printer is pulled out while a job is in the driver: that job fails with the write error,
# and the agent keeps serving.
test_unplug_mid_job() {
  make_job /tmp/unplug.job 4194304
  "$TOOL" print $PORT "$LP" /tmp/unplug.job >/tmp/unplug.reply 2>&1 &
  client=$!
  sleep 3
  [ -s /tmp/unplug.reply ] && { why "the job ended before the printer was pulled out: $(cat /tmp/unplug.reply)"; return 1; }
  pull_out || { why "$LP did not go away"; return 1; }
  wait_for "[ -s /tmp/unplug.reply ]" 60 || { why "the job did not end within 60 s of the unplug"; return 1; }
  wait $client
  reply=$(cat /tmp/unplug.reply)
  echo "reply: $reply"
  case "$reply" in
  '500 {"error":"write /dev/usb/lp0: write /dev/usb/lp0: '*) ;;
  *) why "reply was: $reply | expected: 500 with the error write /dev/usb/lp0: write /dev/usb/lp0: ..."; return 1 ;;
  esac
  wait_healthy $PORT 10 || { why "the agent stopped answering /health after the failed job"; return 1; }
}

test_replug_prints() {
  plug_in || { why "$LP did not come back after the printer was plugged in again"; return 1; }
  echo "discarded $(leftover_bytes) bytes of the cut-off job still queued on the printer side"
  wait_listed $PORT 60 || { why "the agent did not list $LP again: $(http $PORT GET /health)"; return 1; }
  print_and_read replug 2048
}

# An account outside the lp group: devtmpfs makes the node root's alone (mode 0600).
test_permission_denied() {
  stop_agent agent
  ls -l "$LP"
  start_agent unprivileged $PORT "$TOOL" as 1000 1000 || { why "the agent run as uid 1000 did not start"; return 1; }
  make_job /tmp/denied.job 2048
  expect_reply "$(timeout 60 "$TOOL" print $PORT "$LP" /tmp/denied.job)" \
    '500 {"error":"open /dev/usb/lp0: open /dev/usb/lp0: permission denied (if permission denied, add your user to the lp group: sudo usermod -aG lp $USER, then log out and back in)"}' ||
    return 1
  expect_reply "$(http $PORT POST /setup)" \
    '500 {"error":"/dev/usb/lp0 exists but is not writable: open /dev/usb/lp0: permission denied. Add your user to the lp group: sudo usermod -aG lp $USER, then log out and back in"}' ||
    return 1
  stop_agent unprivileged
}

# The cure the messages give: the node in group lp (as udev makes it) and the account in lp.
test_lp_group_member_prints() {
  chgrp $LP_GID "$LP"
  chmod 0660 "$LP"
  start_agent member $PORT "$TOOL" as 1000 1000,$LP_GID || { why "the agent run as uid 1000 in lp did not start"; return 1; }
  wait_listed $PORT 30 || { why "the agent did not list $LP"; return 1; }
  test_setup_ready || return 1
  print_and_read member 2048 || return 1
  stop_agent member
}

echo "RIG: device tests start at uptime $(uptime_s)s"
if run_test printer_appears test_printer_appears; then
  run_test discovery test_discovery
  run_test identity test_identity
  run_test no_signal_handlers test_no_signal_handlers
  run_test setup_ready test_setup_ready
  run_test receipt_2k test_receipt
  run_test largest_job test_largest_job
  run_test two_concurrent_jobs test_two_concurrent_jobs
  run_test twenty_concurrent_jobs test_twenty_concurrent_jobs
  run_test stalled_printer test_stalled_printer
  run_test gave_up_and_retried test_gave_up_and_retried
  run_test paper_out test_paper_out
  run_test stalled_while_ready test_stalled_while_ready
  run_test offline test_offline
  run_test unplug_mid_job test_unplug_mid_job
  run_test replug_prints test_replug_prints
  run_test two_printers test_two_printers
  run_test permission_denied test_permission_denied
  run_test lp_group_member_prints test_lp_group_member_prints
fi
summary
