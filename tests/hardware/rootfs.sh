#!/bin/bash
# Builds the systemd guest's disk: a Debian 12 root file system made by debootstrap (minbase plus
# systemd and udev), turned into an ext4 image with mke2fs -d. The guest opens it snapshot=on, so
# the cached image is never changed by a run. Needs root (debootstrap chroots).
# Usage: rootfs.sh            prints the cache entry holding root.img (only that)
# Env:   QPA_RIG_MIRROR       Debian mirror (default: the host's apt source)
here=$(cd "$(dirname "$0")" && pwd); . "$here/lib.sh"
rig_result_to_stdout
suite=bookworm
# The image is rebuilt when this recipe or the systemd release that apt offers changes.
recipe=$(cat "$0" "$here/lib.sh" | sha256sum | cut -c1-12)
systemd_version=$(rig_candidate_version systemd)
if [ -z "$systemd_version" ] || [ "$systemd_version" = "(none)" ]; then
  apt-get update -qq
  systemd_version=$(rig_candidate_version systemd)
fi
[ -n "$systemd_version" ] && [ "$systemd_version" != "(none)" ] || rig_die "apt knows no version of systemd"
entry="$(rig_cache_dir)/rootfs-$suite-systemd-$systemd_version-$recipe"

rig_lock_entry "$entry"
if [ ! -f "$entry/root.img" ]; then
  [ "$(id -u)" = 0 ] || rig_die "building the systemd guest's root file system needs root (debootstrap)"
  command -v debootstrap >/dev/null || rig_die "debootstrap is missing: bash scripts/install-deps.sh --test"
  tmp=$(mktemp -d "$entry.part.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  root="$tmp/root"
  rig_log "debootstrap $suite (systemd $systemd_version), log in $tmp/debootstrap.log"
  if ! debootstrap --variant=minbase --include=systemd,systemd-sysv,udev \
      "$suite" "$root" "$(rig_mirror)" >"$tmp/debootstrap.log" 2>&1; then
    tail -n 20 "$tmp/debootstrap.log"
    rig_die "debootstrap failed"
  fi
  # What a test boot does not need: package caches, documentation, translations.
  rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/* "$root"/usr/share/doc/* \
    "$root"/usr/share/man/* "$root"/usr/share/locale/*
  echo rig >"$root/etc/hostname"
  # Nothing starts on its own but systemd's own units and the rig's tests.
  for unit in apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer \
      systemd-timesyncd.service; do
    ln -sf /dev/null "$root/etc/systemd/system/$unit"
  done
  mkdir -p "$tmp/out"
  mke2fs -q -t ext4 -L rigroot -d "$root" "$tmp/out/root.img" 1G
  # The entry appears whole or not at all.
  rm -rf "$entry"
  mv "$tmp/out" "$entry"
  rig_log "root file system cached in $entry ($(du -h "$entry/root.img" | cut -f1) used)"
fi
rig_result "$entry"
