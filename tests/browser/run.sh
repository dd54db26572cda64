#!/usr/bin/env bash
# Runs the browser tests against the real agent: ./run.sh AGENT [node --test arguments...]
# The tests run in a private mount namespace whose /dev is a fresh tmpfs holding only the few
# device nodes that the agent, node and chromium need, so the FIFO printers that the tests create
# under /dev/usb never touch the machine's own devices. Needs root (or CAP_SYS_ADMIN).
# With --screenshot FILE instead of test arguments it writes the status page's picture.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [[ $# -lt 1 ]]; then
  echo "usage: $0 AGENT [--screenshot FILE | node --test arguments]" >&2
  exit 2
fi
if [[ ! -d "$here/node_modules/playwright-core" ]]; then
  echo "playwright-core is missing: run 'npm ci' in $here (scripts/install-deps.sh --test does)" >&2
  exit 1
fi

if [[ "${QPA_BROWSER_NAMESPACE:-}" != "$$" ]]; then
  # Re-run this script as the first process of a new mount namespace; mounts made there vanish
  # with it, whatever way the tests end.
  exec unshare --mount --propagation private \
    bash -c 'export QPA_BROWSER_NAMESPACE=$$; exec bash "$0" "$@"' "$0" "$@"
fi

agent=$(realpath "$1")
shift
[[ -x "$agent" ]] || { echo "not an executable: $agent" >&2; exit 1; }

# Keep a handle on the real /dev, cover it with a tmpfs, and bind back the nodes that are needed.
real_dev=$(mktemp -d)
mount --bind /dev "$real_dev"
mount -t tmpfs -o mode=0755,nosuid tmpfs /dev
for node in null zero full random urandom tty; do
  [[ -e "$real_dev/$node" ]] || continue
  touch "/dev/$node"
  mount --bind "$real_dev/$node" "/dev/$node"
done
umount "$real_dev"
rmdir "$real_dev"
mkdir /dev/shm
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr

export QPA_AGENT="$agent"
if [[ "${1:-}" == "--screenshot" ]]; then
  picture=$(realpath -m "$2")
  cd "$here"
  exec node "$here/screenshot.mjs" "$picture"
fi
cd "$here"
if [[ $# -eq 0 ]]; then
  set -- "$here"/*.test.mjs
fi
exec node --test --test-concurrency=1 "$@"
