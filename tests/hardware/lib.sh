# Helpers shared by the hardware rig's host-side scripts. Source this file.
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin

rig_log() { printf '[rig %s] %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }
rig_die() { rig_log "ERROR: $*"; exit 1; }

# Kernel and root file system are cached between runs, keyed by package versions. The shared
# cache needs root (it lives under /var/cache); anyone else gets one beside the work directory.
rig_cache_dir() {
  if [ -n "${QPA_RIG_CACHE:-}" ]; then echo "$QPA_RIG_CACHE"; return; fi
  if [ "$(id -u)" = 0 ]; then echo /var/cache/quelvaro-rig; else echo "${RIG_WORK:?}/cache"; fi
}

# rig_lock_entry ENTRY: holds the entry's lock for the rest of the script, so two rigs started at
# once do not build the same cache entry twice. An entry is built in ENTRY.part.* and renamed into
# place only when complete; what a run that was killed left half-built is removed here.
rig_lock_entry() {
  mkdir -p "$(dirname "$1")"
  exec 9>"$1.lock"
  flock 9
  rm -rf "$1".part.*
}

# rig_result_to_stdout: the caller's standard output becomes standard error, so that the chatter of
# every tool it runs stays off the one line it prints as its result (with rig_result).
rig_result_to_stdout() { exec 3>&1 1>&2; }
rig_result() { echo "$1" >&3; }

# The version apt would fetch for a package, e.g. 6.1.158-1 for linux-image-6.1.0-41-amd64.
rig_candidate_version() {
  apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ { print $2; exit }'
}

# The Debian mirror the host's apt uses (debootstrap takes the same), or $QPA_RIG_MIRROR.
rig_mirror() {
  if [ -n "${QPA_RIG_MIRROR:-}" ]; then echo "$QPA_RIG_MIRROR"; return; fi
  local m=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    m=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$m" ] && [ -f /etc/apt/sources.list ]; then
    m=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^(https?|file):/) { print $i; exit } }' \
      /etc/apt/sources.list)
  fi
  [ -n "$m" ] || rig_die "no Debian mirror in the apt sources; set QPA_RIG_MIRROR"
  echo "$m"
}
