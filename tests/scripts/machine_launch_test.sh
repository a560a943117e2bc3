#!/usr/bin/env bash
# The test machine scripts' own logic (scripts/machine/lib.sh), with a stand-in for supervise so that no
# machine boots: a supervisor slow to start is waited for instead of taken for one that ended, one that ends
# or hangs is told apart within its deadline, and a held lock is given up with a message, never waited on
# for good.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/machine/lib.sh
source "$here/../../scripts/machine/lib.sh"

tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$tmp"' EXIT
machine_dir=$tmp # launch_supervisor runs "$machine_dir/supervise"
MACHINE_RUN=$tmp/run
work=$tmp/work
mkdir -p "$work"
passed=0
failed=0
check() { # check NAME COMMAND...: the command must succeed
  if "${@:2}"; then
    passed=$((passed + 1))
    echo "ok - $1"
  else
    failed=$((failed + 1))
    echo "not ok - $1"
  fi
}
# A stand-in for supervise: takes the real one's arguments, sleeps $START_DELAY before it writes its pid
# file (a fork that has not exec'd yet, on a loaded machine), then behaves as $MODE says.
cat >"$tmp/supervise" <<'STUB'
#!/usr/bin/env bash
sleep "${START_DELAY:-0}"
pid_file=$2
case "${MODE:-run}" in
  run) # keeps its command line, as supervise does
    echo $$ >"$pid_file"
    trap 'kill $!; exit 0' TERM
    sleep 30 &
    wait ;;
  exit) exit 3 ;;
  hang) echo $$ >"$(dirname "$pid_file")/hang.pid"; exec sleep 30 ;;
esac
STUB
chmod +x "$tmp/supervise"

# 1. Slow to start: under the old check the first look came before exec and the run was taken for dead.
t0=$SECONDS
pid=$(START_DELAY=1.5 MODE=run launch_supervisor "$work" --serve x --log "$work/console.log" -- true 2>"$tmp/err")
check "a supervisor slow to start is waited for" test -n "$pid"
check "and then it is alive by the run's own check" supervisor_alive "$pid" "$work"
check "the pid is the one it wrote" test "$pid" = "$(cat "$work/supervise.pid" 2>/dev/null)"
kill "$pid" 2>/dev/null
check "a waited start is still quick" test $((SECONDS - t0)) -lt 10

# 2. Ends at once without starting: said within moments.
t0=$SECONDS
pid=$(MODE=exit launch_supervisor "$work" --serve x --log "$work/console.log" -- true 2>"$tmp/err")
check "a supervisor that ends at once is reported" test -z "$pid"
check "with a reason" grep -q "ended before it started" "$tmp/err"
check "without waiting out the deadline" test $((SECONDS - t0)) -lt 10

# 3. Hangs without starting: given up at the deadline, and killed.
t0=$SECONDS
pid=$(HOSTDECK_MACHINE_SPAWN_WAIT=2 MODE=hang launch_supervisor "$work" --serve x --log "$work/console.log" -- true \
  2>"$tmp/err")
check "a supervisor that never starts is given up" test -z "$pid"
check "at its deadline, saying so" grep -q "wrote no pid file in 2 s" "$tmp/err"
check "not long after it" test $((SECONDS - t0)) -lt 10
sleep 0.2
gone() { [ ! -d "/proc/$1" ] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status"; }
check "and is killed" gone "$(cat "$work/hang.pid")"

# 4. A lock someone else holds: given up after the wait, with a message, instead of waiting for good.
mkdir -p "$MACHINE_RUN"
exec 7>"$MACHINE_RUN/.nspawn.lock"
flock 7
t0=$SECONDS
(HOSTDECK_MACHINE_LOCK_WAIT=1 lock_kind nspawn) 2>"$tmp/err"
rc=$?
check "a held lock is given up" test "$rc" -ne 0
check "saying who holds it" grep -q "still holds" "$tmp/err"
check "after the wait" test $((SECONDS - t0)) -lt 10
exec 7>&-

# 5. wait_gone has its own deadline for a process that never ends.
sleep 30 &
t0=$SECONDS
wait_gone $! 1
rc=$?
check "wait_gone gives up on a process that lives on" test "$rc" -ne 0
check "at its deadline" test $((SECONDS - t0)) -lt 5
kill $! 2>/dev/null

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
