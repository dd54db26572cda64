#!/bin/bash
# Fetches Debian's stock kernel package with apt-get download (it is never installed on the host),
# and keeps the kernel image and the modules the guest loads in the cache.
# Usage: kernel.sh            prints the cache entry (only that): vmlinuz, modules/*.ko, modules/order
# Env:   QPA_RIG_KERNEL_PKG   a linux-image-* package to use instead of linux-image-amd64's
here=$(cd "$(dirname "$0")" && pwd); . "$here/lib.sh"
rig_result_to_stdout

# dummy_hcd joins a virtual host and device controller; usb_f_printer is the printer on the device
# side and usblp the real driver on the host side; virtio and ext4 carry the systemd guest's disk.
modules="dummy_hcd usb_f_printer usblp virtio_pci virtio_blk ext4 crc32c_generic"

resolve() { apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ { print $2; exit }'; }

# pick: sets pkg, version and entry from what apt knows now.
pick() {
  pkg=${QPA_RIG_KERNEL_PKG:-$(resolve)}
  version=""
  [ -n "$pkg" ] && version=$(rig_candidate_version "$pkg")
  entry="$(rig_cache_dir)/kernel-$pkg-$version"
}

# fetch DIR: downloads the chosen package into DIR. apt fetches as its own user where it can
# write; otherwise it warns and fetches as root.
fetch() {
  rm -f "$1"/*.deb
  if id _apt >/dev/null 2>&1; then chown _apt "$1"; fi
  (cd "$1" && apt-get download -q "$pkg=$version")
}

pick
# A fresh machine has no package lists, and stale ones may name a version the mirror has dropped:
# either way the lists are brought up to date and the choice is made again.
if [ -z "$version" ] || [ "$version" = "(none)" ]; then
  apt-get update -qq
  pick
fi
[ -n "$pkg" ] || rig_die "apt cannot resolve linux-image-amd64"
[ -n "$version" ] && [ "$version" != "(none)" ] || rig_die "apt knows no version of $pkg"

rig_lock_entry "$entry"
if [ ! -f "$entry/modules/order" ]; then
  tmp=$(mktemp -d "$entry.part.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  rig_log "fetching $pkg $version"
  if ! fetch "$tmp"; then
    rm -rf "$tmp"
    apt-get update -qq
    pick
    rig_lock_entry "$entry"
    if [ ! -f "$entry/modules/order" ]; then
      tmp=$(mktemp -d "$entry.part.XXXXXX")
      rig_log "fetching $pkg $version after refreshing the package lists"
      fetch "$tmp" || rig_die "apt-get download $pkg=$version failed"
    fi
  fi
fi
if [ ! -f "$entry/modules/order" ]; then
  kver=${pkg#linux-image-}
  dpkg-deb -x "$tmp"/*.deb "$tmp/root"
  depmod -b "$tmp/root" "$kver"
  mkdir -p "$tmp/out/modules"
  cp "$tmp/root/boot/vmlinuz-$kver" "$tmp/out/vmlinuz"
  # Dependencies first, each module once: the guest insmods them in this order.
  for m in $modules; do
    modprobe -d "$tmp/root" -S "$kver" --show-depends "$m" || rig_die "$pkg has no module $m"
  done | awk '$1 == "insmod" && !seen[$2]++ { print $2 }' | while read -r ko; do
    cp "$ko" "$tmp/out/modules/"
    basename "$ko" >>"$tmp/out/modules/order"
  done
  echo "$kver" >"$tmp/out/release"
  # The entry appears whole or not at all.
  rm -rf "$entry"
  mv "$tmp/out" "$entry"
  rig_log "kernel $kver cached in $entry ($(wc -l <"$entry/modules/order") modules)"
fi
rig_result "$entry"
