#!/bin/bash
# Boots the guest under qemu's software emulation (no KVM needed) with no network, the serial
# console going to a log file, and a hard time limit. The rig's progress lines are echoed as the
# guest prints them.
# Usage: vm.sh KERNEL_ENTRY INITRAMFS SUITE LOG [DISK]     SUITE = device | service
# Env:   QPA_RIG_VM_TIMEOUT (seconds, default 900)
here=$(cd "$(dirname "$0")" && pwd); . "$here/lib.sh"
kernel=${1:?usage: vm.sh KERNEL_ENTRY INITRAMFS SUITE LOG [DISK]}
initramfs=${2:?initramfs}
suite=${3:?suite}
log=${4:?console log}
disk=${5:-}
limit=${QPA_RIG_VM_TIMEOUT:-900}

args=(-machine q35 -accel tcg,thread=multi -cpu max -smp 2 -m 1024
  -display none -monitor none -serial "file:$log" -nic none -no-reboot
  -kernel "$kernel/vmlinuz" -initrd "$initramfs")
append="console=ttyS0 panic=-1 loglevel=4 rig.suite=$suite"
if [ -n "$disk" ]; then
  # snapshot=on keeps every write in a temporary overlay: the cached image stays as built.
  args+=(-drive "file=$disk,format=raw,if=virtio,snapshot=on")
  append+=" systemd.show_status=auto systemd.mask=serial-getty@ttyS0.service systemd.mask=getty@tty1.service"
fi

: >"$log"
rig_log "booting the $suite guest (time limit ${limit} s), console in $log"
start=$(date +%s)
timeout -k 10 "$limit" qemu-system-x86_64 "${args[@]}" -append "$append" &
qemu=$!
trap 'kill "$qemu" 2>/dev/null' EXIT INT TERM
shown=0
echo_progress() {
  local lines
  lines=$(wc -l <"$log")
  awk -v from="$shown" -v to="$lines" 'NR > from && NR <= to && /^RIG/' "$log" | tr -d '\r' |
    while IFS= read -r line; do rig_log "  +$(($(date +%s) - start))s $line"; done
  shown=$lines
}
while kill -0 "$qemu" 2>/dev/null; do
  echo_progress
  sleep 1
done
set +e
wait "$qemu"
status=$?
set -e
trap - EXIT INT TERM
echo_progress
if [ "$status" = 124 ]; then
  rig_log "the $suite guest did not power off within ${limit} s"
else
  rig_log "the $suite guest ran $(($(date +%s) - start)) s (qemu exit status $status)"
fi
