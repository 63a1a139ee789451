#!/usr/bin/env bash
# The sole member's `tolvex uninstall --force` on a machine whose /usr/local
# the staff group may write (2775 root:staff, as older installs of the
# distribution left it), where carol, in staff, put a link of hers in place
# of /usr/local/lib: `/usr/local/lib -> /home/bob/.local/share`. Root's
# removal of the installed CLI would go through her link into bob's data.
# Through the built programs, in private mount, network and PID namespaces
# (/opt, /etc, /usr, /var and /home are overlays, /run and /usr/local fresh
# tmpfs, so this machine is untouched). Afterwards bob's data is whole, root ran
# nothing below /usr/local, the uninstall named /usr/local and why, and
# what lies in root's own directories (/opt/tolvex) went as before.
#
#   uninstall_machine_parents_e2e.sh <source tree> <build dir>
#
# Skips (77) where it cannot run: not root, no unshare, useradd or sudo.
set -euo pipefail
src="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
. "$src/tests/support/each_machine.sh"

if [ "${TOLVEX_UNINSTALL_PARENTS_INSIDE:-}" != 1 ]; then
  needs_root_and unshare useradd sudo
  getent group staff >/dev/null || skip "no staff group"
  [ -x "$build/tolvex" ] && [ -x "$build/tolvex-helper" ] || skip "no tolvex and tolvex-helper in $build"
  run_inside TOLVEX_UNINSTALL_PARENTS_INSIDE "$0" "$@"
fi

# ---- inside the namespaces ----
private_machine tolvex-uninstall-parents opt etc usr var home
ip link set lo up
# A /usr/local of its own, in which carol's rename below is a plain one.
mount -t tmpfs -o mode=0755 tmpfs /usr/local
mkdir -p /usr/local/bin /usr/local/lib /usr/local/share

for user in alice bob carol; do
  useradd -m -s /bin/bash "$user"
done
usermod -aG staff carol
echo "alice ALL=(ALL) NOPASSWD: ALL" >/etc/sudoers.d/alice
chmod 0440 /etc/sudoers.d/alice
(cd "$src" && SUDO_USER=alice ./scripts/install-system --build-dir "$build" >"$scratch/install.out" 2>&1) ||
  fail "install-system for alice: $(cat "$scratch/install.out")"
echo "Defaults logfile=$scratch/sudo.log" >/etc/sudoers.d/zz-log
chmod 0440 /etc/sudoers.d/zz-log

# bob's own data, readable by all, as a home's files often are.
chmod 0755 /home/bob
as bob "mkdir -p ~/.local/share/tolvex && echo '{\"projects\": []}' >~/.local/share/tolvex/projects.json &&
  chmod -R a+rX ~/.local"

as alice "tolvex install-shims" >/dev/null || fail "alice's shims"
as alice "echo '{\"schema_version\": 1, \"data\": {\"projects\": []}}' >~/.tolvex/projects.json"

# The staff group may write /usr/local; carol, in it, swaps its lib for
# her link into bob's files.
chgrp staff /usr/local
chmod 2775 /usr/local
runuser -u carol -- sh -c "mv /usr/local/lib /usr/local/lib.carol && ln -s /home/bob/.local/share /usr/local/lib"

# The machine's own copy runs it: the link in /usr/local/bin leads nowhere now.
out="$(as alice "/opt/tolvex/resources/bin/tolvex uninstall --force" 2>&1)" || true
echo "$out"

[ "$(cat /home/bob/.local/share/tolvex/projects.json 2>/dev/null)" = '{"projects": []}' ] ||
  fail "bob's data is gone"
if grep -F "/usr/local/" "$scratch/sudo.log" 2>/dev/null; then
  fail "root removed a path below /usr/local, which carol may shape"
fi
for item in "CLI symlink (/usr/local/bin)" "installed CLI (/usr/local/lib/tolvex)"; do
  grep -qF "⚠ $item (left: /usr/local can be written by other users" <<<"$out" ||
    fail "the uninstall did not name /usr/local and why it left the $item"
done
# What lies in root's own directories goes as it did.
[ ! -e /opt/tolvex ] || fail "/opt/tolvex is still there"
[ ! -e /home/alice/.tolvex ] || fail "alice's data directory is still there"
echo "ok"
