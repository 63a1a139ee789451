#!/usr/bin/env bash
# alice's `tolvex uninstall --force` whose XDG data directory is a
# directory her team shares (sticky, as /tmp is), where the `tolvex` entry
# is bob's, of the team's group and writable by it, with bob's files in it.
# Through the built program, in private mount, network and PID namespaces
# (/etc and /home are overlays, /run a fresh tmpfs, so this machine is
# untouched). Afterwards every file of bob's is there and alice's uninstall
# named the entry and whose it is; her own data directory went.
#
#   uninstall_shared_entry_e2e.sh <source tree> <build dir>
#
# Skips (77) where it cannot run: not root, no unshare or useradd.
set -euo pipefail
src="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
. "$src/tests/support/each_machine.sh"

if [ "${TOLVEX_UNINSTALL_SHARED_ENTRY_INSIDE:-}" != 1 ]; then
  needs_root_and unshare useradd groupadd
  [ -x "$build/tolvex" ] || skip "no tolvex in $build"
  run_inside TOLVEX_UNINSTALL_SHARED_ENTRY_INSIDE "$0" "$@"
fi

# ---- inside the namespaces ----
private_machine tolvex-uninstall-shared-entry etc home
ip link set lo up

groupadd team
for user in alice bob; do
  useradd -m -s /bin/bash -G team "$user"
done
mkdir -m 0755 "$scratch/bin"
install -m 0755 "$build/tolvex" "$scratch/bin/tolvex"

# bob's entry in the team's directory, the team's to write, with his files.
team="$scratch/team"
mkdir -m 1777 "$team"
runuser -u bob -- sh -c "umask 002 && mkdir -m 2775 '$team/tolvex' && chgrp team '$team/tolvex' &&
  echo '{\"projects\": []}' >'$team/tolvex/projects.json' && mkdir '$team/tolvex/notes' &&
  echo 'bob' >'$team/tolvex/notes/todo.txt'"

as alice "mkdir -m 0700 ~/.tolvex && echo '{\"schema_version\": 1, \"data\": {\"projects\": []}}' >~/.tolvex/projects.json"
out="$(as alice "XDG_DATA_HOME='$team' '$scratch/bin/tolvex' uninstall --force" 2>&1)" || true
echo "$out"

for kept in projects.json notes/todo.txt; do
  [ -f "$team/tolvex/$kept" ] || fail "alice's uninstall removed bob's $kept"
done
want="data files ($team/tolvex) (left: $team/tolvex belongs to bob (uid $(id -u bob)))"
grep -qF -- "$want" <<<"$out" || fail "alice's uninstall did not say: $want"
[ ! -e /home/alice/.tolvex ] || fail "alice's data directory is still there"
echo "ok"
