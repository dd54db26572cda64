#!/usr/bin/env bash
# Installs, with apt-get, the Debian 12 packages that building the agent needs; with --test also
# what the test suite and its format check need (and, for the browser tests, the npm packages of
# tests/browser); with --fuzz also clang++-16 and its libFuzzer runtime for scripts/fuzz.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build libboost1.81-dev libboost-json1.81-dev libfmt-dev libutf8proc-dev)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev util-linux iproute2 curl systemd chromium)
  # scripts/check-format.sh holds the C++ files to .clang-format.
  packages+=(clang-format)
  # The browser tests also drive Firefox ESR, and serve their simulated public site with a
  # certificate that openssl makes at test time.
  packages+=(firefox-esr openssl)
  # The hardware rig (tests/hardware): Debian's kernel booted under qemu, a busybox guest and a
  # debootstrap systemd guest.
  packages+=(qemu-system-x86 busybox-static debootstrap e2fsprogs cpio kmod libc6-dev)
  # Node.js may come from elsewhere than Debian (with its own npm); Debian's is used only when
  # there is none, since its npm package conflicts with another install.
  command -v npm >/dev/null || packages+=(nodejs npm)
fi
if [[ "${1:-}" == "--fuzz" ]]; then
  # clang 16 is the oldest Debian clang that compiles libstdc++ 12's std::expected.
  packages+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ "${1:-}" == "--test" && -f tests/browser/package-lock.json ]]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
