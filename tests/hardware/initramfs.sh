#!/bin/bash
# Packs the guest's initramfs: busybox-static, the kernel modules from the cache entry, the guest
# scripts, the rig's tool and the agent under test with the C library it links against (the
# busybox guest has none; the systemd guest uses its own).
# Usage: initramfs.sh KERNEL_ENTRY AGENT TOOL OUT
here=$(cd "$(dirname "$0")" && pwd); . "$here/lib.sh"
kernel=${1:?usage: initramfs.sh KERNEL_ENTRY AGENT TOOL OUT}
agent=${2:?agent executable}
tool=${3:?rig tool}
out=${4:?output file}
busybox=/bin/busybox
[ -x "$busybox" ] || rig_die "no $busybox: install busybox-static"
# ldd fails for a static executable: the guest has no dynamic loader for busybox and the tool.
ldd "$busybox" >/dev/null 2>&1 && rig_die "$busybox is not static: install busybox-static"
ldd "$tool" >/dev/null 2>&1 && rig_die "$tool is not statically linked"

stage=$(mktemp -d "${TMPDIR:-/tmp}/rig-initramfs.XXXXXX")
trap 'rm -rf "$stage"' EXIT
chmod 0755 "$stage" # it becomes the guest's /
mkdir -p "$stage"/{bin,dev,proc,sys,tmp,etc,lib/modules,rig}
chmod 1777 "$stage/tmp"
cp "$busybox" "$stage/bin/busybox"
cp "$kernel"/modules/*.ko "$stage/lib/modules/"
cp "$kernel/modules/order" "$stage/etc/rig-modules"
cp "$here/guest/init" "$stage/init"
cp "$here"/guest/*.sh "$here/guest/rig-tests.service" "$stage/rig/"
cp "$tool" "$stage/rig/rig_tool"
cp "$agent" "$stage/rig/quelvaro-print-agent"
chmod 0755 "$stage/init" "$stage"/rig/*.sh "$stage/rig/rig_tool" "$stage/rig/quelvaro-print-agent"
# The shared objects the agent needs, at the paths its program header names.
ldd "$agent" | awk '/=> \// { print $3 } /^\t\// { print $1 }' | while read -r lib; do
  mkdir -p "$stage$(dirname "$lib")"
  cp -L "$lib" "$stage$lib"
done
(cd "$stage" && find . -print0 | cpio --null -o -H newc --quiet) >"$out"
rig_log "initramfs $out ($(du -h "$out" | cut -f1))"
