# shellcheck shell=bash
# Shared by scripts/machine/start and scripts/machine/stop (sourced, not run).
#
# A running machine of kind K (nspawn or qemu) is:
#   /run/hostdeck-machine/K.json      the state file tests read (written last by start, removed first by stop)
#   /var/tmp/hostdeck-machine/K/      its work folder: conn.env (what stop needs), known_hosts, logs, and for
#                                     QEMU the system overlay and the two spare disks
#   a supervise process               the machine itself and the repository's HTTP server below it
# and for nspawn the host's end of the veth pair. stop removes all of it.

machine_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
MACHINE_RUN=/run/hostdeck-machine
MACHINE_WORK=/var/tmp/hostdeck-machine
NSPAWN_NAME=hostdeck
NSPAWN_VETH=ve-$NSPAWN_NAME # systemd-nspawn names the host's end "ve-" + the machine name
GUEST_HOSTNAME=hostdeck-guest # set by the image (build-image)

say() { echo "machine: $*" >&2; }
fail() {
  say "$*"
  exit 1
}

check_kind() {
  case "${1:-}" in
    nspawn | qemu) ;;
    *) fail "usage: $(basename "$0") nspawn|qemu" ;;
  esac
}

state_file() { echo "$MACHINE_RUN/$1.json"; }
work_dir() { echo "$MACHINE_WORK/$1"; }

# One start or stop of a kind at a time. A start holds the lock for at most its own deadlines (QEMU: the
# image build, then up to 9 minutes of booting), so waiting longer than that means something is stuck.
lock_kind() {
  mkdir -p "$MACHINE_RUN"
  chmod 0700 "$MACHINE_RUN"
  exec 8>"$MACHINE_RUN/.$1.lock"
  flock -w "${HOSTDECK_MACHINE_LOCK_WAIT:-2400}" 8 ||
    fail "another start or stop of the $1 machine still holds $MACHINE_RUN/.$1.lock"
}

# Starts supervise in a session of its own with the given arguments (stdout and stderr to $work/supervise.log)
# and prints its pid once it has written it to $work/supervise.pid, the sign that it runs; fails when it ended
# first or wrote nothing within ${HOSTDECK_MACHINE_SPAWN_WAIT:-60} seconds. Until then, the pid that `$!` gives
# may still be the forked shell, whose command line is this script's: the pid file is what tells.
launch_supervisor() {
  local work=$1 launched deadline pid
  shift
  rm -f "$work/supervise.pid"
  setsid "$machine_dir/supervise" --pid-file "$work/supervise.pid" "$@" </dev/null >>"$work/supervise.log" 2>&1 8>&- &
  launched=$!
  deadline=$((SECONDS + ${HOSTDECK_MACHINE_SPAWN_WAIT:-60}))
  until [ -s "$work/supervise.pid" ]; do
    if ! kill -0 "$launched" 2>/dev/null; then
      [ -s "$work/supervise.pid" ] && break # wrote it and ended at once: the callers' checks tell
      say "supervise ended before it started (see $work/supervise.log)"
      return 1
    fi
    if [ $SECONDS -ge "$deadline" ]; then
      say "supervise wrote no pid file in ${HOSTDECK_MACHINE_SPAWN_WAIT:-60} s; killing it"
      kill -KILL "$launched" 2>/dev/null || true
      return 1
    fi
    sleep 0.05
  done
  pid=$(cat "$work/supervise.pid")
  [ "$pid" = "$launched" ] || say "supervise runs as $pid (launched as $launched)"
  echo "$pid"
}

# The supervise process of a run, when it is alive and is the one of this work folder (a pid from an old
# boot of the host may have been reused).
supervisor_alive() {
  local pid=$1 work=$2
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "--log $work/console.log" || return 1
  ! grep -q '^State:[[:space:]]*Z' "/proc/$pid/status" 2>/dev/null
}

# The machine's own process (systemd-nspawn or QEMU), alive and still the one of this run: a supervise that
# was killed leaves it running.
machine_alive() {
  local pid=$1 marker=$2
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$marker" || return 1
  ! grep -q '^State:[[:space:]]*Z' "/proc/$pid/status" 2>/dev/null
}

# Waits up to $2 seconds for supervise $1 to end; true when it did.
wait_gone() {
  local pid=$1 deadline=$((SECONDS + $2))
  while [ -d "/proc/$pid" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$pid/status" 2>/dev/null; do
    [ $SECONDS -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# Runs a command in the guest as root with the run's key and host key: guest_ssh WORK TIMEOUT ARGS...
guest_ssh() {
  local work=$1 timeout=$2
  shift 2
  # shellcheck disable=SC1091
  (source "$work/conn.env" &&
    timeout --kill-after=2 "$timeout" ssh -n -i "$ROOT_KEY" -p "$SSH_PORT" -o IdentitiesOnly=yes -o BatchMode=yes \
      -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$work/known_hosts" -o ConnectTimeout=3 \
      -o LogLevel=ERROR "root@$SSH_HOST" "$@")
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Sends "quit" over the QMP socket; true when QEMU took it.
qmp_quit() {
  python3 - "$1" <<'EOF'
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1])
f = s.makefile("rw")
f.readline()  # greeting
for cmd in ("qmp_capabilities", "quit"):
    f.write(json.dumps({"execute": cmd}) + "\n")
    f.flush()
    while "return" not in json.loads(f.readline() or '{"return": 0}'):
        pass
EOF
}

# Ends a run of kind $1, whatever state it is in, and removes everything it made. Quiet when there is none.
# A container whose systemd-nspawn was killed outright (the run that started it was killed) keeps running,
# adopted by PID 1, with its network namespace and its cgroup: killing its init ends all of it.
kill_orphaned_containers() {
  local pid
  for pid in $(ps -eo pid=,ppid= | awk '$2 == 1 { print $1 }'); do
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx 'container=systemd-nspawn' || continue
    [ "$(nsenter -t "$pid" -u hostname 2>/dev/null)" = "$GUEST_HOSTNAME" ] || continue
    say "a container of an earlier run outlived its systemd-nspawn; killing it (pid $pid)"
    kill -KILL "$pid" 2>/dev/null || true
    wait_gone "$pid" 10 || true
  done
}

stop_machine() {
  local kind=$1 work state
  work=$(work_dir "$kind")
  state=$(state_file "$kind")
  rm -f "$state"
  local SUPERVISOR_PID="" MAIN_PID="" MAIN_MARKER=""
  # shellcheck disable=SC1091
  [ -f "$work/conn.env" ] && source "$work/conn.env"
  if supervisor_alive "$SUPERVISOR_PID" "$work"; then
    local t0=$SECONDS
    if [ "$kind" = qemu ]; then
      # An orderly power-off first, then QEMU's own quit, then signals.
      guest_ssh "$work" 10 systemctl poweroff >/dev/null 2>&1 || true
      wait_gone "$SUPERVISOR_PID" 30 || { qmp_quit "$work/qmp.sock" 2>/dev/null || true; }
      wait_gone "$SUPERVISOR_PID" 10 || kill -TERM "$SUPERVISOR_PID" 2>/dev/null || true
    else
      # nspawn turns SIGTERM (passed on by supervise) into an orderly shutdown of the container.
      kill -TERM "$SUPERVISOR_PID" 2>/dev/null || true
    fi
    if ! wait_gone "$SUPERVISOR_PID" 20; then
      say "the $kind machine did not stop in time; killing it"
      local child
      for child in $(ps -o pid= --ppid "$SUPERVISOR_PID"); do kill -KILL "$child" 2>/dev/null || true; done
      wait_gone "$SUPERVISOR_PID" 10 || kill -KILL "$SUPERVISOR_PID" 2>/dev/null || true
    fi
    say "$kind machine stopped in $((SECONDS - t0)) s"
  fi
  if machine_alive "$MAIN_PID" "$MAIN_MARKER"; then
    say "the $kind machine of an earlier run outlived its supervisor; killing it"
    kill -TERM "$MAIN_PID" 2>/dev/null || true
    wait_gone "$MAIN_PID" 10 || kill -KILL "$MAIN_PID" 2>/dev/null || true
  fi
  [ "$kind" = nspawn ] && kill_orphaned_containers
  if [ "$kind" = nspawn ] && ip link show "$NSPAWN_VETH" >/dev/null 2>&1; then
    ip link del "$NSPAWN_VETH" 2>/dev/null || true
  fi
  rm -rf --one-file-system "$work"
}
