#!/usr/bin/env bash
# A private systemd booted as PID 1 in its own PID, mount, network, UTS, IPC and
# cgroup namespaces, so that tests and the demonstration can register services
# without changing the host. Needs root.
#
#   systemd-ns.sh start <workdir> [--polkit-rules <file>]
#       boots it and prints the host's pid of that systemd; its console goes to
#       <workdir>/systemd.log
#   systemd-ns.sh run <pid> <command> [args...]
#       runs a command inside (mount, PID, network, UTS and IPC namespaces)
#   systemd-ns.sh stop <pid>
#       SIGKILL to that PID 1 (which ends everything inside), then removes its cgroup
#
# Inside: tmpfs on /run, /etc/systemd/system and the generator directory, so no
# unit of the host's /etc is seen or written; /proc/sys and /sys read-only; units
# that would touch the host (sysctl, remount, modules, udev, journald, logind,
# getty, ...) masked. The system bus (dbus.socket) comes up with basic.target;
# polkitd starts on demand.
set -euo pipefail

self=$(readlink -f "$0")

die() { echo "systemd-ns: $*" >&2; exit 1; }

cgroup2Root() {
  awk '$9 == "cgroup2" { print $5; exit }' /proc/self/mountinfo
}

cgroupOf() {  # the cgroup directory the launcher of <pid> was moved into
  local pid=$1 root
  root=$(cgroup2Root)
  [ -n "$root" ] && echo "$root/kivo-systemd-ns-$pid"
}

boot() {  # runs as PID 1 of the new namespaces, then becomes systemd
  local rules=$1
  mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /run
  mount -t tmpfs -o mode=0755 tmpfs /etc/systemd/system
  for gen in /usr/lib/systemd/system-generators /lib/systemd/system-generators; do
    [ -d "$gen" ] && mount -t tmpfs -o mode=0755 tmpfs "$gen"
  done
  mount --bind /proc/sys /proc/sys
  mount -o remount,bind,ro /proc/sys
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs /sys
  mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 /sys/fs/cgroup
  if [ -n "$rules" ]; then
    mount -t tmpfs -o mode=0755 tmpfs /etc/polkit-1/rules.d
    install -m 0644 "$rules" /etc/polkit-1/rules.d/10-kivo-test.rules
  fi

  local units=/run/systemd/system
  mkdir -p "$units"
  local mask=(
    systemd-journald.service systemd-journald.socket systemd-journald-dev-log.socket
    systemd-journald-audit.socket systemd-journal-flush.service
    systemd-udevd.service systemd-udevd-control.socket systemd-udevd-kernel.socket
    systemd-udev-trigger.service systemd-udev-settle.service
    systemd-logind.service systemd-remount-fs.service
    getty.target getty@tty1.service console-getty.service serial-getty@console.service
    local-fs.target local-fs-pre.target swap.target
    systemd-sysctl.service systemd-modules-load.service kmod-static-nodes.service
  )
  local dir unit
  for dir in /lib/systemd/system/sysinit.target.wants /lib/systemd/system/timers.target.wants; do
    [ -d "$dir" ] || continue
    for unit in "$dir"/*; do mask+=("${unit##*/}"); done
  done
  # One process for all the links: starting programs is slow on some machines.
  perl -e 'my $dir = shift; for (@ARGV) { -l "$dir/$_" or symlink("/dev/null", "$dir/$_") or die "$_: $!\n" }' "$units" "${mask[@]}"
  cat >"$units/kivo-ns.target" <<'EOF'
[Unit]
Description=Private test system
Requires=basic.target
After=basic.target
AllowIsolate=yes
EOF
  export container=kivo-systemd-ns
  exec setpriv --bounding-set -sys_time,-sys_module,-sys_rawio,-wake_alarm \
    /lib/systemd/systemd --system --unit=kivo-ns.target
}

start() {
  local workdir=$1 rules=""
  shift
  while (($#)); do
    case "$1" in
      --polkit-rules) rules=$(readlink -f "$2"); shift 2 ;;
      *) die "unknown option $1" ;;
    esac
  done
  [ "$(id -u)" = 0 ] || die "needs root"
  [ -d "$workdir" ] || die "no directory $workdir"
  local root
  root=$(cgroup2Root)
  [ -n "$root" ] || die "no cgroup2 hierarchy"

  # Cgroups of earlier runs whose launcher is gone and that hold no process
  # (their systemd was killed by someone else) are removed on the way.
  local stale
  for stale in "$root"/kivo-systemd-ns-*; do
    [ -d "$stale" ] && [ ! -e "/proc/${stale##*-}" ] || continue
    find "$stale" -depth -type d -delete 2>/dev/null || true
  done

  # The launcher moves itself into a cgroup of its own, which becomes the root
  # of the new cgroup namespace, then becomes unshare; unshare's child becomes
  # systemd.
  local ready="$workdir/launcher.pid"
  rm -f "$ready"
  (
    cg="$root/kivo-systemd-ns-$BASHPID"
    mkdir "$cg"
    echo "$BASHPID" >"$cg/cgroup.procs"
    echo "$BASHPID" >"$ready"
    exec unshare --pid --fork --mount --mount-proc --propagation private \
      --uts --net --ipc --cgroup "$self" __boot "$rules"
  ) </dev/null >"$workdir/systemd.log" 2>&1 &

  local launcher="" pid="" i
  for ((i = 0; i < 200; i++)); do
    [ -s "$ready" ] && read -r launcher <"$ready"
    if [ -n "$launcher" ]; then
      read -r pid _ 2>/dev/null <"/proc/$launcher/task/$launcher/children" || true
      [ -n "$pid" ] && break
    fi
    sleep 0.05
  done
  if [ -z "$pid" ]; then
    [ -n "$launcher" ] && removeCgroup "$root/kivo-systemd-ns-$launcher"
    die "systemd did not start (see $workdir/systemd.log)"
  fi

  local state="" comm
  for ((i = 0; i < 600; i++)); do
    comm=""
    read -r comm 2>/dev/null <"/proc/$pid/comm" || break
    if [ "$comm" = systemd ]; then
      state=$(runInside "$pid" systemctl is-system-running 2>/dev/null) || true
      case "$state" in running | degraded) break ;; esac
    fi
    sleep 0.05
  done
  case "$state" in
    running | degraded) ;;
    *)
      kill -KILL "$pid" 2>/dev/null || true
      removeCgroup "$root/kivo-systemd-ns-$launcher"
      die "systemd did not come up (state '$state', see $workdir/systemd.log)" ;;
  esac
  echo "$pid"
}

runInside() {
  local pid=$1
  shift
  exec_nsenter=(nsenter -t "$pid" -m -p -n -u -i --)
  "${exec_nsenter[@]}" "$@"
}

stop() {
  local pid=$1
  [[ "$pid" =~ ^[0-9]+$ ]] || die "bad pid '$pid'"
  # Only ever kill a systemd whose launcher this script made.
  local launcher="" stat=() comm="" cg=""
  read -r -a stat 2>/dev/null <"/proc/$pid/stat" || true
  ((${#stat[@]} > 3)) && launcher=${stat[3]}
  read -r comm 2>/dev/null <"/proc/$pid/comm" || true
  [ -n "$launcher" ] && cg=$(cgroupOf "$launcher")
  if [ -n "$cg" ] && [ -d "$cg" ] && [ "$comm" = systemd ]; then
    kill -KILL "$pid"
  elif [ -e "/proc/$pid" ]; then
    die "pid $pid is not a systemd started here"
  fi
  local i
  for ((i = 0; i < 200; i++)); do
    [ -e "/proc/$pid" ] || break
    sleep 0.05
  done
  [ -n "$cg" ] && removeCgroup "$cg"
  return 0
}

removeCgroup() {  # <cgroup>: once every process in it has ended
  local cg=$1 i
  # Children of the namespace's cgroup go first, then the cgroup itself.
  for ((i = 0; i < 600; i++)); do
    [ -d "$cg" ] || return 0
    find "$cg" -depth -type d -delete 2>/dev/null || true
    sleep 0.05
  done
  die "could not remove $cg"
}

command=${1:-}
shift || true
case "$command" in
  start) (($# >= 1)) || die "usage: start <workdir> [--polkit-rules <file>]"; start "$@" ;;
  run) (($# >= 2)) || die "usage: run <pid> <command> [args...]"; runInside "$@" ;;
  stop) (($# == 1)) || die "usage: stop <pid>"; stop "$1" ;;
  __boot) boot "${1:-}" ;;
  *) die "usage: systemd-ns.sh start|run|stop ..." ;;
esac
