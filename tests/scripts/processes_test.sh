#!/usr/bin/env bash
# scripts/lib/processes.sh: when `gone` says a process has ended, for the
# test child in each state a process passes through, and with a command name
# that holds what the state looks like; and when `roots` says a process is
# root's own, for root's and for an ordinary user's, set-uid or not.
#
#   processes_test.sh <source tree> <test child>
set -euo pipefail
src="$(cd "$1" && pwd)"
child="$2"
. "$src/scripts/lib/processes.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
# A command name with a blank, a parenthesis and a zombie's letter in it.
cp "$child" "$work/a) Z b"

state_of() { sed -n 's/.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null; }
wait_for() { # what condition...
  local what="$1"
  shift
  for _ in $(seq 200); do "$@" && return 0; sleep 0.05; done
  fail "$what"
}

# pid | what `gone` must answer | the case
"$work/a) Z b" hang & running=$!
"$child" out:ready=1 leader-exit:3000 >"$work/leader.out" & leader=$!
wait_for "the leader's first thread did not end" eval '[ "$(state_of "$leader")" = Z ]'
# A zombie its parent does not reap (this shell would reap its own).
"$child" fork:kid exit:0 end hang >"$work/parent.out" &
wait_for "the parent did not fork" grep -q '^kid=' "$work/parent.out"
zombie="$(sed -n 's/^kid=//p' "$work/parent.out")"
wait_for "the child did not end" eval '[ "$(state_of "$zombie")" = Z ]'
"$child" exit:0 & reaped=$!
wait "$reaped" || true
while read -r pid want what; do
  if gone "$pid"; then got=gone; else got=running; fi
  [ "$got" = "$want" ] || fail "$what: $got, not $want"
done <<CASES
$running running a process whose name looks like a zombie's state
$leader running a process whose first thread ended while another runs
$zombie gone a zombie
$reaped gone a reaped process
999999999 gone no such pid
CASES
wait_for "the leader's last thread did not end" gone "$leader"

# Root's own: every uid 0. A user's run of a set-uid program of root's has
# root's effective (and saved, and file-system) uid, and its real uid stays
# the user's; /proc/PID is owned by the effective one.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null 2>&1; then
  chmod 0755 "$work"
  cp /bin/sleep "$work/set-uid-sleep"
  chmod 04755 "$work/set-uid-sleep"
  as_user=(setpriv --reuid 65534 --regid 65534 --clear-groups)
  "$child" hang & roots_own=$!
  "${as_user[@]}" "$work/set-uid-sleep" 1000 & set_uid=$!
  "${as_user[@]}" sleep 1000 & users=$!
  wait_for "the set-uid program did not start" eval '[ "$(stat -c %u "/proc/$set_uid")" = 0 ] && grep -q "^Uid:[[:space:]]*65534[[:space:]]*0" "/proc/$set_uid/status"'
  wait_for "the user's program did not start" eval '[ "$(stat -c %u "/proc/$users")" = 65534 ]'
  while read -r pid want what; do
    if roots "$pid"; then got=roots; else got=not; fi
    [ "$got" = "$want" ] || fail "$what: $got, not $want"
  done <<CASES
$roots_own roots root's own process
$$ roots this shell, root's
$set_uid not a user's run of a set-uid program of root's
$users not a user's own process
999999999 not no such pid
CASES
else
  echo "roots: not checked (needs root and setpriv)"
fi
echo ok
