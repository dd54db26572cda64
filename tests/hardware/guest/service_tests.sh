#!/bin/sh
# The agent's service commands in the systemd guest, as root: -install for real (useradd,
# systemctl, the health wait), a job through the hardened unit, a printer plugged in after the
# service started, -stop across a daemon-reload, -start and -uninstall.
. "$(dirname "$0")/common.sh"
UNIT=quelvaro-print-agent
UNIT_FILE=/etc/systemd/system/quelvaro-print-agent.service
INSTALLED=/usr/local/bin/quelvaro-print-agent
ACCOUNT=quelvaro-print
LOG_DIR=/var/log/quelvaro

suite_context() {
  echo "RIG-CONTEXT: systemctl status $UNIT"
  systemctl status --no-pager -n 0 $UNIT 2>&1 | sed 's/^/  systemd| /'
  echo "RIG-CONTEXT: journal of $UNIT"
  journalctl -q --no-pager -u $UNIT -n 25 -o short-monotonic | sed 's/^/  journal| /'
}

# command_output FLAG: runs the agent's service command; its standard output goes to
# /tmp/command.out, the log lines to /tmp/command.err, and $status holds the exit status.
run_command() {
  "$AGENT" "$1" >/tmp/command.out 2>/tmp/command.err
  status=$?
  echo "agent $1: exit status $status"
  sed 's/^/  stdout| /' /tmp/command.out
  sed 's/^/  stderr| /' /tmp/command.err
}

expect_command() { # FLAG MESSAGE
  run_command "$1"
  [ "$status" = 0 ] || { why "$1 ended with status $status"; return 1; }
  [ "$(cat /tmp/command.out)" = "$2" ] || { why "$1 printed: $(cat /tmp/command.out)"; return 1; }
}

unit_state() { echo "$(systemctl is-enabled $UNIT 2>&1) $(systemctl is-active $UNIT 2>&1)"; }

# print_job NAME BYTES: one job through the running service, read back whole.
print_job() {
  make_job "/tmp/$1.job" "$2"
  read_printer "$2" "/tmp/$1.got" 120
  reply=$(timeout 240 "$TOOL" print $PORT "$LP" "/tmp/$1.job")
  finish_reading "$reply"
  expect_reply "$reply" '200 {"status":"printed"}' || return 1
  same_bytes "/tmp/$1.job" "/tmp/$1.got"
}

test_printer_appears() {
  plug_in || { why "$LP or $GP did not appear after the printer was plugged in"; return 1; }
  udevadm settle -t 30
  ls -l "$LP" "$GP"
  [ "$(stat -c '%U:%G %a' "$LP")" = "root:lp 660" ] || { why "udev made $LP $(stat -c '%U:%G %a' "$LP")"; return 1; }
}

test_install() {
  expect_command -install \
    "Installed and started as the unprivileged $ACCOUNT account. It starts on boot; check with: systemctl status quelvaro-print-agent" ||
    return 1
  cmp -s "$AGENT" "$INSTALLED" || { why "$INSTALLED is not a copy of the agent"; return 1; }
  [ -f "$UNIT_FILE" ] || { why "no unit file $UNIT_FILE"; return 1; }
  id $ACCOUNT
  id -nG $ACCOUNT | grep -qw lp || { why "the account is not in lp: $(id $ACCOUNT)"; return 1; }
  [ "$(stat -c %U $LOG_DIR)" = $ACCOUNT ] || { why "$LOG_DIR belongs to $(stat -c %U $LOG_DIR)"; return 1; }
  [ "$(unit_state)" = "enabled active" ] || { why "the unit is $(unit_state)"; return 1; }
  pid=$(systemctl show -p MainPID --value $UNIT)
  [ "$(stat -c %U "/proc/$pid")" = $ACCOUNT ] || { why "the service runs as $(stat -c %U "/proc/$pid")"; return 1; }
  wait_healthy $PORT 10 || { why "the service does not answer /health"; return 1; }
}

test_print_through_unit() {
  wait_listed $PORT 60 || { why "the service did not list $LP: $(http $PORT GET /health)"; return 1; }
  print_job unit 65536 || return 1
  grep -q 'printed 65536 bytes to "/dev/usb/lp0"' $LOG_DIR/print-agent.log ||
    { why "the service's log file has no line for the job"; return 1; }
}

# The service starts while no printer is plugged in; the printer comes later and must still print
# through the unit's device policy.
test_printer_plugged_after_start() {
  pull_out || { why "$LP did not go away"; return 1; }
  systemctl restart $UNIT || { why "systemctl restart failed"; return 1; }
  wait_healthy $PORT 60 || { why "the restarted service does not answer /health"; return 1; }
  plug_in || { why "$LP did not come back"; return 1; }
  udevadm settle -t 30
  leftover_bytes >/dev/null
  wait_listed $PORT 60 || { why "the service did not list $LP: $(http $PORT GET /health)"; return 1; }
  print_job hotplug 8192
}

test_stop_survives_reload() {
  expect_command -stop \
    "Quelvaro Print Agent stopped. It will stay stopped, including after a reboot, until you run it again with -start." ||
    return 1
  [ "$(unit_state)" = "disabled inactive" ] || { why "after -stop the unit is $(unit_state)"; return 1; }
  systemctl daemon-reload
  # Past the unit's restart delay of 5 s: nothing may bring it back.
  sleep 8
  [ "$(unit_state)" = "disabled inactive" ] || { why "after daemon-reload the unit is $(unit_state)"; return 1; }
  [ -z "$(http $PORT GET /health)" ] || { why "something still answers on port $PORT"; return 1; }
}

test_start() {
  expect_command -start "Quelvaro Print Agent started, and it starts again on boot." || return 1
  [ "$(unit_state)" = "enabled active" ] || { why "after -start the unit is $(unit_state)"; return 1; }
  wait_listed $PORT 60 || { why "the service did not list $LP: $(http $PORT GET /health)"; return 1; }
  print_job started 4096
}

test_uninstall() {
  expect_command -uninstall \
    "Quelvaro Print Agent service removed. The $ACCOUNT account and $LOG_DIR were left in place; remove them by hand if you want them gone." ||
    return 1
  [ ! -e "$UNIT_FILE" ] || { why "$UNIT_FILE is still there"; return 1; }
  [ ! -e "$INSTALLED" ] || { why "$INSTALLED is still there"; return 1; }
  systemctl is-active -q $UNIT && { why "the service still runs"; return 1; }
  id -nG $ACCOUNT | grep -qw lp || { why "the account or its lp membership is gone"; return 1; }
  [ -f $LOG_DIR/print-agent.log ] || { why "$LOG_DIR/print-agent.log is gone"; return 1; }
}

echo "RIG: service tests start at uptime $(uptime_s)s, $(systemctl --version | head -n 1)"
agent_logs="/tmp/command.err"
if run_test service_printer_appears test_printer_appears && run_test install test_install; then
  run_test print_through_unit test_print_through_unit
  run_test printer_plugged_after_start test_printer_plugged_after_start
  run_test stop_survives_daemon_reload test_stop_survives_reload
  run_test start test_start
  run_test uninstall test_uninstall
fi
summary
systemctl poweroff --no-block
