#!/bin/sh
# The agent against the kernel's own USB printer driver, in the busybox guest as root: job bytes,
# concurrent jobs, a printer pulled out mid-job, a printer that stops reading, the set-up check,
# discovery, and the permission error of an account outside the lp group.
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
# once, none mixed into another and none refused because the device was busy.
concurrent_jobs() {
  jobs=""
  total=0
  for i in $(seq 1 "$1"); do
    make_job "/tmp/concurrent-$i.job" "$2"
    jobs="$jobs /tmp/concurrent-$i.job"
    total=$((total + $2))
  done
  read_printer $total /tmp/concurrent.got 300
  for i in $(seq 1 "$1"); do
    "$TOOL" print $PORT "$LP" "/tmp/concurrent-$i.job" >"/tmp/concurrent-$i.reply" 2>&1 &
  done
  wait_for "[ \$(cat /tmp/concurrent-*.reply | wc -l) -ge $1 ]" 240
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
  run_test no_signal_handlers test_no_signal_handlers
  run_test setup_ready test_setup_ready
  run_test receipt_2k test_receipt
  run_test largest_job test_largest_job
  run_test two_concurrent_jobs test_two_concurrent_jobs
  run_test twenty_concurrent_jobs test_twenty_concurrent_jobs
  run_test stalled_printer test_stalled_printer
  run_test unplug_mid_job test_unplug_mid_job
  run_test replug_prints test_replug_prints
  run_test permission_denied test_permission_denied
  run_test lp_group_member_prints test_lp_group_member_prints
fi
summary
