#!/bin/bash
# The hardware rig: runs the real agent in a virtual machine against the kernel's own USB printer
# driver (the device suite, busybox guest) and under a real systemd (the service suite, debootstrap
# guest). Kernel and root file system are cached; see README.md in this directory.
# Usage: rig.sh --agent PATH --tool PATH [--work DIR] [--suites device,service]
# Ends with "N passed, N failed" and exit status 0 only when every test of every suite passed.
here=$(cd "$(dirname "$0")" && pwd); . "$here/lib.sh"
agent="" tool="" suites=device,service
RIG_WORK=${TMPDIR:-/tmp}/quelvaro-rig
while [ $# -gt 0 ]; do
  case "$1" in
  --agent) agent=$2; shift 2 ;;
  --tool) tool=$2; shift 2 ;;
  --work) RIG_WORK=$2; shift 2 ;;
  --suites) suites=$2; shift 2 ;;
  *) rig_die "unknown argument $1 (usage: rig.sh --agent PATH --tool PATH [--work DIR] [--suites device,service])" ;;
  esac
done
[ -x "$agent" ] || rig_die "no agent executable at '$agent'"
[ -x "$tool" ] || rig_die "no rig tool at '$tool'"
command -v qemu-system-x86_64 >/dev/null || rig_die "qemu-system-x86_64 is missing: bash scripts/install-deps.sh --test"
mkdir -p "$RIG_WORK"
RIG_WORK=$(cd "$RIG_WORK" && pwd)
export RIG_WORK
began=$(date +%s)

kernel=$("$here/kernel.sh")
disk=""
case ",$suites," in *,service,*) disk="$(TMPDIR="$RIG_WORK" "$here/rootfs.sh")/root.img" ;; esac
"$here/initramfs.sh" "$kernel" "$agent" "$tool" "$RIG_WORK/initramfs.cpio"
rig_log "guest assets ready after $(($(date +%s) - began)) s"

# report SUITE LOG: prints each failed test with the guest's lines from its start to its result,
# or, when the guest never finished, the test that was running and the console's last lines.
# Adds the suite's counts to $passed and $failed.
report() {
  local suite=$1 log=$2 p f
  p=$(grep -a -c '^RIG-RESULT: PASS' "$log" || true)
  f=$(grep -a -c '^RIG-RESULT: FAIL' "$log" || true)
  passed=$((passed + p))
  failed=$((failed + f))
  { grep -a '^RIG-RESULT: FAIL' "$log" || true; } | tr -d '\r' | while IFS= read -r line; do
    local name=${line#RIG-RESULT: FAIL }
    name=${name%%:*}
    echo "==== FAILED: $suite suite, test $name; the guest's lines from its start:"
    awk -v name="$name" '/^RIG-TEST: / { split($0, w, " "); inside = (w[2] == name); n = 0 }
      inside { kept[++n] = $0 } inside && /^RIG-RESULT: / { exit }
      END { from = n > 120 ? n - 119 : 1; for (i = from; i <= n; i++) print "  " kept[i] }' "$log" |
      tr -d '\r'
  done
  if ! grep -aq '^RIG-SUMMARY: ' "$log"; then
    failed=$((failed + 1))
    local running
    running=$({ grep -a '^RIG-TEST: \|^RIG-RESULT: ' "$log" || true; } | tail -n 1 | tr -d '\r')
    case "$running" in
    RIG-TEST:*) running="test ${running#RIG-TEST: }" ;;
    *) running="no test (it stopped between tests)" ;;
    esac
    echo "==== FAILED: the $suite guest did not finish its suite; running: $running. Console's last lines:"
    tail -n 60 "$log" | tr -d '\r' | sed 's/^/  /'
  fi
}

passed=0 failed=0
for suite in ${suites//,/ }; do
  case "$suite" in
  device) "$here/vm.sh" "$kernel" "$RIG_WORK/initramfs.cpio" device "$RIG_WORK/console-device.log" ;;
  service) "$here/vm.sh" "$kernel" "$RIG_WORK/initramfs.cpio" service "$RIG_WORK/console-service.log" "$disk" ;;
  *) rig_die "unknown suite $suite (device, service)" ;;
  esac
  report "$suite" "$RIG_WORK/console-$suite.log"
done
rig_log "rig finished after $(($(date +%s) - began)) s; consoles in $RIG_WORK"
echo "rig: $passed passed, $failed failed"
[ "$failed" = 0 ] && [ "$passed" -gt 0 ]
