#!/usr/bin/env bash
# One member's `tolvex uninstall` on a machine whose system install two
# members share, through the built programs, in private mount, network and
# PID namespaces (/opt, /etc, /usr, /var and /home are overlays, /run a
# fresh tmpfs, so this machine is untouched). No systemd: the helper is
# started by hand, as the install says.
# - alice and bob are members and alice's daemon runs: bob's uninstall
#   removes his own Tolvex, keeps the machine-wide install (the helper,
#   /opt/tolvex, /usr/local/lib/tolvex, the group with alice in it) and
#   names alice and her daemon;
# - bob asks for the machine-wide part by name (--machine-wide): it goes,
#   and alice and her daemon are named;
# - alice alone is a member: her uninstall removes it all, as it always did,
#   and stops root's helper (the one listening on its socket), not a process
#   of carol's (outside the group) that names itself the helper, nor a
#   set-uid program carol started under the helper's name, every uid of it
#   root's;
# - a container's processes (in a pid namespace below) are not this
#   machine's: its process named as alice's daemon is not named by bob's
#   uninstall, and its root helper outlives alice's.
#
#   shared_uninstall_e2e.sh <source tree> <build dir> <root-uid stand-in>
#
# (The stand-in is a program that turns every uid of its to root's and
# sleeps; a copy made set-uid root here stands for any such program.)
#
# Skips (77) where it cannot run: not root, no unshare, useradd, sudo or perl.
set -euo pipefail
src="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
standin="$(realpath "$3")"
. "$src/tests/support/each_machine.sh"

if [ "${TOLVEX_SHARED_UNINSTALL_INSIDE:-}" != 1 ]; then
  needs_root_and unshare useradd sudo perl
  [ -x "$build/tolvex" ] && [ -x "$build/tolvex-helper" ] || skip "no tolvex and tolvex-helper in $build"
  [ -x "${3:-}" ] || skip "no root-uid stand-in given"
  run_inside TOLVEX_SHARED_UNINSTALL_INSIDE "$0" "$@"
fi

# ---- inside the namespaces ----
. "$src/scripts/lib/processes.sh"
private_machine tolvex-shared-uninstall opt etc usr var home
ip link set lo up

for user in alice bob; do
  useradd -m -s /bin/bash "$user"
  echo "$user ALL=(ALL) NOPASSWD: ALL" >"/etc/sudoers.d/$user"
  chmod 0440 "/etc/sudoers.d/$user"
done
install_for() { # user: the system install, as that user's sudo runs it
  (cd "$src" && SUDO_USER="$1" ./scripts/install-system --build-dir "$build" >"$scratch/install.out" 2>&1) ||
    fail "install-system for $1: $(cat "$scratch/install.out")"
}
start_helper() {
  setsid -f /opt/tolvex/resources/bin/tolvex-helper >/dev/null 2>&1 </dev/null
  for _ in $(seq 100); do [ -S /run/tolvex/helper.sock ] && return 0; sleep 0.1; done
  fail "the helper did not listen"
}
machine_wide=(/opt/tolvex /usr/local/lib/tolvex/bin/tolvex /usr/local/bin/tolvex)
daemon_of() { # user: the pid of the user's `tolvex daemon run`
  local status pid
  for status in /proc/[0-9]*/status; do
    pid="${status#/proc/}"
    pid="${pid%/status}"
    [ "$(awk '$1 == "Uid:" { print $2 }' "$status" 2>/dev/null)" = "$(id -u "$1")" ] || continue
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qE '^([^ ]*/)?tolvex daemon run' && { echo "$pid"; return 0; }
  done
  return 1
}
# The daemon starts itself again at once (the same pid, a new program), so
# the process is its daemon once the pid file it writes names it.
running_daemon() { # user: waits for the user's daemon; its pid
  local pid
  for _ in $(seq 100); do
    pid="$(cat "/home/$1/.tolvex/daemon.pid" 2>/dev/null)" && [ -n "$pid" ] &&
      [ "$(daemon_of "$1")" = "$pid" ] && { echo "$pid"; return 0; }
    sleep 0.1
  done
  return 1
}

echo "== alice and bob are members; alice's daemon runs"
install_for alice
install_for bob
start_helper
[ "$(getent group tolvex | cut -d: -f4)" = "alice,bob" ] || fail "the group is $(getent group tolvex)"
as alice "setsid -f tolvex daemon run >/dev/null 2>&1 </dev/null"
alices="$(running_daemon alice)" || fail "alice's daemon does not run"
# A container of alice's (a pid namespace below this one) runs a process
# that names itself her daemon: it is not a daemon on this machine.
mkdir -p "$scratch/container"
echo 'sleep 600' >"$scratch/container/daemon"
chmod -R a+rX "$scratch/container"
unshare --pid --fork --kill-child --mount-proc -- runuser -u alice -- \
  bash -c 'cd "$0" && exec -a tolvex bash daemon run' "$scratch/container" >/dev/null 2>&1 </dev/null &
for _ in $(seq 100); do [ "$(pgrep -c -u alice -f '^([^ ]*/)?tolvex daemon run')" -ge 2 ] && break; sleep 0.1; done
[ "$(pgrep -c -u alice -f '^([^ ]*/)?tolvex daemon run')" -ge 2 ] || fail "the container's process did not start"
as bob "setsid -f tolvex daemon run >/dev/null 2>&1 </dev/null"
bobs="$(running_daemon bob)" || fail "bob's daemon does not run"
as bob "tolvex install-shims" >/dev/null || fail "bob's shims"

echo "== bob's uninstall: his own Tolvex goes, the machine-wide install stays for alice"
out="$(as bob "tolvex uninstall --force" 2>&1)" || fail "bob's uninstall: $out"
echo "$out"
for want in "other members use it: alice (alice's daemon runs, pid $alices)" \
            "kept — alice uses it too" "tolvex uninstall --machine-wide" \
            "You are still a member of the group tolvex. To leave it: sudo gpasswd -d bob tolvex"; do
  grep -qF -- "$want" <<<"$out" || fail "bob's uninstall did not say: $want"
done
for kept in "${machine_wide[@]}"; do
  [ -e "$kept" ] || fail "bob's uninstall removed $kept"
done
[ "$(getent group tolvex | cut -d: -f4)" = "alice,bob" ] || fail "the group is now: $(getent group tolvex)"
[ -S /run/tolvex/helper.sock ] && pgrep -x tolvex-helper >/dev/null || fail "bob's uninstall stopped the helper"
gone "$alices" && fail "alice's daemon ended"
gone "$bobs" || fail "bob's daemon still runs"
[ ! -e /home/bob/.tolvex ] || fail "bob's data directory is still there"
[ ! -e /home/bob/.tolvex/shims ] || fail "bob's shims are still there"

echo "== bob asks for the machine-wide install by name"
out="$(as bob "tolvex uninstall --force --machine-wide" 2>&1)" || fail "bob's machine-wide uninstall: $out"
echo "$out"
grep -qF "The machine-wide install goes too, while other members use it: alice (alice's daemon runs, pid $alices)." <<<"$out" ||
  fail "bob's machine-wide uninstall did not name alice and her daemon"
for left in "${machine_wide[@]}"; do
  [ ! -e "$left" ] && [ ! -L "$left" ] || fail "$left is still there"
done
getent group tolvex >/dev/null && fail "the group tolvex is still there"
kill "$alices" 2>/dev/null || true
for _ in $(seq 100); do gone "$alices" && break; sleep 0.1; done

echo "== alice alone: her uninstall removes it all"
install_for alice
start_helper
# carol, outside the group, runs a process that names itself the helper:
# it is not root's, so it is not the helper the uninstall stops.
useradd -m -s /bin/bash carol
runuser -u carol -- setsid -f bash -c 'echo $$ >"$0"; exec -a /opt/tolvex/resources/bin/tolvex-helper sleep 120' \
  "$scratch/carol.pid" >/dev/null 2>&1 </dev/null
for _ in $(seq 100); do [ -s "$scratch/carol.pid" ] && break; sleep 0.1; done
carols="$(cat "$scratch/carol.pid")"
[ "$(tr '\0' ' ' <"/proc/$carols/cmdline")" = "/opt/tolvex/resources/bin/tolvex-helper 120 " ] ||
  fail "carol's process is $(tr '\0' ' ' <"/proc/$carols/cmdline")"
# And a set-uid program under the helper's name, whose every uid is root's
# once it runs: neither its name nor its uids make it the helper.
mkdir -m 0755 "$scratch/setuid"
install -o root -g root -m 04755 "$standin" "$scratch/setuid/standin"
runuser -u carol -- setsid -f bash -c 'echo $$ >"$0"; exec -a /opt/tolvex/resources/bin/tolvex-helper "$1"' \
  "$scratch/carol-root.pid" "$scratch/setuid/standin" >/dev/null 2>&1 </dev/null
for _ in $(seq 100); do
  carols_root="$(cat "$scratch/carol-root.pid" 2>/dev/null)" &&
    [ "$(awk '$1 == "Uid:" { print $2 $3 $4 $5 }' "/proc/$carols_root/status" 2>/dev/null)" = 0000 ] && break
  sleep 0.1
done
[ "$(awk '$1 == "Uid:" { print $2 $3 $4 $5 }' "/proc/$carols_root/status")" = 0000 ] ||
  fail "carol's set-uid program did not turn root's"
[ "$(tr '\0' ' ' <"/proc/$carols_root/cmdline")" = "/opt/tolvex/resources/bin/tolvex-helper " ] ||
  fail "carol's set-uid program is $(tr '\0' ' ' <"/proc/$carols_root/cmdline")"
# A container (pid and mount namespaces below this one) runs root's helper
# program on a /run of its own: it serves the container, not this machine.
# (Not as the container's first process, which no signal without a handler
# reaches.)
unshare --pid --fork --kill-child --mount-proc -- \
  sh -c 'mount -t tmpfs tmpfs /run && { /opt/tolvex/resources/bin/tolvex-helper & wait; }' >/dev/null 2>&1 </dev/null &
for _ in $(seq 100); do [ "$(pgrep -c -x tolvex-helper)" -ge 2 ] && break; sleep 0.1; done
contained=""
for pid in $(pgrep -x tolvex-helper); do
  [ "$(readlink "/proc/$pid/ns/pid")" = "$(readlink /proc/self/ns/pid)" ] || contained="$pid"
done
[ -n "$contained" ] || fail "the container's helper did not start"
[ "$(getent group tolvex | cut -d: -f4)" = alice ] || fail "the group is $(getent group tolvex)"
out="$(as alice "tolvex uninstall --force" 2>&1)" || fail "alice's uninstall: $out"
echo "$out"
grep -qF "other members use it" <<<"$out" && fail "alice, the only member, was told of other members"
for left in "${machine_wide[@]}"; do
  [ ! -e "$left" ] && [ ! -L "$left" ] || fail "$left is still there"
done
getent group tolvex >/dev/null && fail "the group tolvex is still there"
pgrep --ns $$ --nslist pid -x tolvex-helper >/dev/null && fail "a helper still runs"
gone "$carols" && fail "the uninstall stopped carol's process"
gone "$carols_root" && fail "the uninstall stopped carol's set-uid program"
gone "$contained" && fail "the uninstall stopped the container's helper"
echo "ok"
