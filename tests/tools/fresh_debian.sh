#!/usr/bin/env bash
# The README's set-up on a fresh machine: a minimal Debian root (mmdebstrap,
# variant minbase: the essential packages and apt, nothing else), a clean clone
# of this checkout's HEAD copied in, and in it, as root:
#   deps   bash scripts/install-deps
#   run    the build of bash scripts/run (preset local), then scripts/run itself
#          on a private display until the window's program holds its instance
#   build  the build of bash scripts/test (preset test), without running the tests
#   test   bash scripts/test (its window tests start their own Xvfb)
# Each release's root is made once and kept in ~/.cache/tamrisk-fresh-debian/
# (--new-root makes it again); logs go to build/fresh-debian/. Takes minutes:
# it is for contributors, CI does not run it. Needs root, mmdebstrap and git
# on this machine, and Debian's archive and the npm registry on the network.
# Authorities this machine adds in /usr/local/share/ca-certificates (a network
# that re-signs TLS) are added in the root too, and given to Node.
#
#   bash tests/tools/fresh_debian.sh [--until deps|run|build|test] [--new-root] [--keep] [release...]
#
# Releases default to bookworm and trixie. --keep leaves the root in
# build/fresh-debian/<release>/root. The builds run FRESH_DEBIAN_JOBS parallel
# jobs (default 4), the tests as many (CMAKE_BUILD_PARALLEL_LEVEL).
set -euo pipefail
# Read whole before it runs: a checkout changed meanwhile does not change this run.
{
cd "$(dirname "$0")/../.."
repo=$PWD

until=test
new_root=0
keep=0
releases=()
while [ $# -gt 0 ]; do
  case $1 in
    --until) until=$2; shift 2 ;;
    --new-root) new_root=1; shift ;;
    --keep) keep=1; shift ;;
    -*) echo "fresh_debian: unknown option $1" >&2; exit 64 ;;
    *) releases+=("$1"); shift ;;
  esac
done
[ ${#releases[@]} -gt 0 ] || releases=(bookworm trixie)
case $until in deps|run|build|test) ;; *) echo "fresh_debian: --until takes deps, run, build or test" >&2; exit 64 ;; esac
[ "$(id -u)" -eq 0 ] || { echo "fresh_debian: run it as root (it makes and enters a chroot)" >&2; exit 1; }
command -v mmdebstrap >/dev/null || { echo "fresh_debian: mmdebstrap is missing (apt-get install mmdebstrap)" >&2; exit 1; }

cache=${XDG_CACHE_HOME:-$HOME/.cache}/tamrisk-fresh-debian
out=$repo/build/fresh-debian
mkdir -p "$cache" "$out"
jobs=${FRESH_DEBIAN_JOBS:-4}
extra_cas=()
if [ -d /usr/local/share/ca-certificates ]; then
  mapfile -t extra_cas < <(find /usr/local/share/ca-certificates -name '*.crt' -type f | sort)
fi

# The root's tarball, made once per release.
root_tarball() {
  local release=$1 tarball=$cache/$1.tar
  if [ "$new_root" -eq 1 ] || [ ! -s "$tarball" ]; then
    local security=$release-security
    mmdebstrap --quiet --mode=root --variant=minbase --format=tar "$release" "$tarball.part" \
      "deb http://deb.debian.org/debian $release main" \
      "deb http://deb.debian.org/debian $release-updates main" \
      "deb http://deb.debian.org/debian-security $security main"
    mv "$tarball.part" "$tarball"
  fi
  echo "$tarball"
}

# Runs a command line as root in the root: private mount, process, host-name
# and IPC namespaces; its own /proc, /dev (a few nodes and a new pts) and
# /dev/shm, /sys read-only; the network is the machine's. Everything it
# started ends with it.
in_root() {
  local root=$1 line=$2
  local env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb
             CMAKE_BUILD_PARALLEL_LEVEL="$jobs")
  [ ${#extra_cas[@]} -eq 0 ] || env+=(NODE_EXTRA_CA_CERTS=/usr/local/share/ca-certificates/fresh-debian-host.pem)
  unshare --mount --pid --fork --uts --ipc --propagation private -- bash -euc '
    r=$1; shift
    mount -t proc proc "$r/proc"
    mount --rbind /sys "$r/sys" && mount -o remount,bind,ro "$r/sys"
    mount -t tmpfs -o mode=0755,nosuid devfs "$r/dev"
    for n in null zero full random urandom tty; do touch "$r/dev/$n"; mount --bind "/dev/$n" "$r/dev/$n"; done
    mkdir "$r/dev/pts" "$r/dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$r/dev/pts"
    mount -t tmpfs -o mode=1777,nosuid,nodev shm "$r/dev/shm"
    ln -s pts/ptmx "$r/dev/ptmx"
    ln -s /proc/self/fd "$r/dev/fd"
    for i in 0 1 2; do ln -s "/proc/self/fd/$i" "$r/dev/$(echo stdin stdout stderr | cut -d" " -f$((i + 1)))"; done
    exec chroot "$r" /usr/bin/env -i "$@"
  ' fresh_debian "$root" "${env[@]}" /bin/bash -euo pipefail -c "$line" </dev/null
}

# One step: its output into a log, its time and outcome on one line.
step() {
  local release=$1 name=$2 root=$3 line=$4 log=$out/$1-$2.log start=$SECONDS
  echo "== $release: $name"
  if in_root "$root" "$line" >"$log" 2>&1; then
    echo "   passed in $((SECONDS - start)) s (log: ${log#"$repo"/})"
    tail -n 3 "$log" | sed 's/^/   | /'
  else
    echo "   FAILED after $((SECONDS - start)) s (log: ${log#"$repo"/}); its end:"
    tail -n 60 "$log" | sed 's/^/   | /'
    return 1
  fi
}

# The program started by scripts/run holds the instance lock of its data folder
# while it runs; found held, it is stopped.
run_check='
  cd /root/tamrisk
  cmake --preset local && cmake --build --preset local
  export XDG_DATA_HOME=$(mktemp -d) XDG_CONFIG_HOME=$(mktemp -d) XDG_CACHE_HOME=$(mktemp -d)
  lock=$XDG_DATA_HOME/app.tamrisk.desktop/instance.lock
  setsid tests/window/with-display bash scripts/run >/tmp/run.log 2>&1 &
  run=$!
  for _ in $(seq 1200); do
    if ! kill -0 "$run" 2>/dev/null; then echo "scripts/run ended:"; cat /tmp/run.log; exit 1; fi
    if [ -e "$lock" ] && ! flock -n "$lock" true; then break; fi
    sleep 0.25
  done
  [ -e "$lock" ] && ! flock -n "$lock" true || { echo "the window did not start:"; cat /tmp/run.log; exit 1; }
  echo "scripts/run: the window is up (instance lock held); stopping it"
  kill -TERM -- "-$run"
'

status=0
for release in "${releases[@]}"; do
  echo "== $release: minimal root"
  start=$SECONDS
  tarball=$(root_tarball "$release")
  work=$out/$release
  [ ! -d "$work" ] || rm -rf --one-file-system "$work"
  root=$work/root
  mkdir -p "$root"
  tar -xf "$tarball" -C "$root"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # dpkg without a sync per file: the root is thrown away, and the thousand packages unpack in a
  # fraction of the time.
  echo force-unsafe-io > "$root/etc/dpkg/dpkg.cfg.d/fresh-debian-unsafe-io"
  # What Debian's installer writes; a bare root has none.
  [ -e "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' > "$root/etc/hosts"
  if [ ${#extra_cas[@]} -gt 0 ]; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp "${extra_cas[@]}" "$root/usr/local/share/ca-certificates/"
    cat "${extra_cas[@]}" > "$root/usr/local/share/ca-certificates/fresh-debian-host.pem"
  fi
  # A clean clone of what is committed here, as CI takes it.
  git clone --quiet --no-checkout "$repo" "$root/root/tamrisk"
  git -C "$root/root/tamrisk" checkout --quiet --detach "$(git rev-parse HEAD)"
  echo "   ready in $((SECONDS - start)) s ($(du -sh "$tarball" | cut -f1) tarball; $(git rev-parse --short HEAD))"

  total=$SECONDS
  ok=1
  step "$release" deps "$root" 'cd /root/tamrisk && bash scripts/install-deps' || ok=0
  if [ $ok -eq 1 ] && [ "$until" != deps ]; then step "$release" run "$root" "$run_check" || ok=0; fi
  if [ $ok -eq 1 ] && [ "$until" = build ]; then
    step "$release" build "$root" 'cd /root/tamrisk && cmake --preset test && cmake --build --preset test' || ok=0
  fi
  if [ $ok -eq 1 ] && [ "$until" = test ]; then step "$release" test "$root" 'cd /root/tamrisk && bash scripts/test' || ok=0; fi
  if [ $ok -eq 1 ]; then
    echo "== $release: passed (until $until) in $((SECONDS - total)) s"
  else
    echo "== $release: FAILED"
    status=1
  fi
  [ "$keep" -eq 1 ] || rm -rf --one-file-system "$work"
done
exit $status
}
