#!/usr/bin/env bash
# Runs the browser tests against the real agent: ./run.sh AGENT [node --test arguments...]
# The tests run in private mount and network namespaces. /dev is a fresh tmpfs holding only the few
# device nodes that the agent, node and the browsers need, so the FIFO printers that the tests
# create under /dev/usb never touch the machine's own devices. /etc is an overlay whose changes stay
# in memory, so the browser policy files that the agent writes there, and the test host name, vanish
# with the namespace. The network namespace has only its own loopback, so the fixed ports of the
# simulated public site (8743) are free whatever else runs. Needs root (or CAP_SYS_ADMIN).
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
  # Re-run this script as the first process of new mount and network namespaces; mounts made
  # there vanish with them, whatever way the tests end.
  exec unshare --mount --net --propagation private \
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

ip link set lo up

# Writes under /etc land in the /dev tmpfs and go with the namespace. The policy directories of
# chromium and firefox (/etc/chromium/policies, /etc/firefox/policies) start empty here, whatever
# the machine has, so that only the policy files that the tests make apply.
etc_changes=/dev/.etc-changes
mkdir -p "$etc_changes/upper" "$etc_changes/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$etc_changes/upper,workdir=$etc_changes/work" /etc
rm -rf /etc/chromium/policies /etc/firefox/policies
# The simulated public site's name, for firefox (chromium is told with --host-resolver-rules).
echo "127.0.0.1 hmis.example.test other.example.test" >>/etc/hosts

export QPA_AGENT="$agent"
if [[ "${1:-}" == "--screenshot" ]]; then
  picture=$(realpath -m "$2")
  cd "$here"
  exec node "$here/screenshot.mjs" "$picture"
fi
# What the tests and the browsers leave in their temporary directory (logs, printer records,
# profiles, the site's certificate) goes with the namespace too.
mkdir -m 1777 /dev/.tmp
export TMPDIR=/dev/.tmp
cd "$here"
if [[ $# -eq 0 ]]; then
  set -- "$here"/*.test.mjs
fi
exec node --test --test-concurrency=1 "$@"
