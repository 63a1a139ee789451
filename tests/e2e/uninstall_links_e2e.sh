#!/usr/bin/env bash
# One member's `tolvex uninstall --force` whose XDG directories lie in a
# shared sticky directory (as a per-user directory below /tmp does), where
# carol, who is not a member, made them: her directory with the links
# `data -> /home/bob/.local/share` and `cache -> /usr/local/lib`, and her
# link `config -> /home/bob/.config` in the shared directory itself. alice
# and bob are members of the system install, so alice's uninstall takes her
# own part only. Through the built programs, in private mount, network and
# PID namespaces (/opt, /etc, /usr, /var and /home are overlays, /run a
# fresh tmpfs, so this machine is untouched). Afterwards bob's data and
# settings and the machine-wide install are whole, bob's `tolvex` still
# runs, root ran nothing that names the shared directory, and alice's
# uninstall named each item it left and why.
#
#   uninstall_links_e2e.sh <source tree> <build dir>
#
# Skips (77) where it cannot run: not root, no unshare, useradd or sudo.
set -euo pipefail
src="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
. "$src/tests/support/each_machine.sh"

if [ "${TOLVEX_UNINSTALL_LINKS_INSIDE:-}" != 1 ]; then
  needs_root_and unshare useradd sudo
  [ -x "$build/tolvex" ] && [ -x "$build/tolvex-helper" ] || skip "no tolvex and tolvex-helper in $build"
  run_inside TOLVEX_UNINSTALL_LINKS_INSIDE "$0" "$@"
fi

# ---- inside the namespaces ----
private_machine tolvex-uninstall-links opt etc usr var home
ip link set lo up

for user in alice bob carol; do
  useradd -m -s /bin/bash "$user"
done
for user in alice bob; do
  echo "$user ALL=(ALL) NOPASSWD: ALL" >"/etc/sudoers.d/$user"
  chmod 0440 "/etc/sudoers.d/$user"
  (cd "$src" && SUDO_USER="$user" ./scripts/install-system --build-dir "$build" >"$scratch/install.out" 2>&1) ||
    fail "install-system for $user: $(cat "$scratch/install.out")"
done
# What root runs for alice, in sudo's own words.
echo "Defaults logfile=$scratch/sudo.log" >/etc/sudoers.d/zz-log
chmod 0440 /etc/sudoers.d/zz-log
[ "$(getent group tolvex | cut -d: -f4)" = "alice,bob" ] || fail "the group is $(getent group tolvex)"

# bob's own data and settings, in the places every user has them.
chmod 0755 /home/bob
as bob "mkdir -p ~/.local/share/tolvex ~/.config/tolvex && echo '{\"projects\": []}' >~/.local/share/tolvex/projects.json &&
  echo '{}' >~/.config/tolvex/settings.json && chmod -R a+rX ~/.local ~/.config"
as bob "tolvex --version" >/dev/null || fail "bob's tolvex does not run before"

# carol's directory for alice and her links, in a directory every user may
# write (sticky, as /tmp is).
shared="$scratch/shared"
mkdir -m 1777 "$shared"
runuser -u carol -- sh -c "mkdir -m 0755 '$shared/alice' && ln -s /home/bob/.local/share '$shared/alice/data' &&
  ln -s /usr/local/lib '$shared/alice/cache' && ln -s /home/bob/.config '$shared/alice-config'"
# alice's own Tolvex: her data directory with its shims and projects.
as alice "tolvex install-shims" >/dev/null || fail "alice's shims"
as alice "echo '{\"schema_version\": 1, \"data\": {\"projects\": []}}' >~/.tolvex/projects.json"

out="$(as alice "XDG_DATA_HOME=$shared/alice/data XDG_CACHE_HOME=$shared/alice/cache \
  XDG_CONFIG_HOME=$shared/alice-config tolvex uninstall --force" 2>&1)" || fail "alice's uninstall: $out"
echo "$out"

# Everything of bob's and of the machine's is whole.
[ "$(cat /home/bob/.local/share/tolvex/projects.json 2>/dev/null)" = '{"projects": []}' ] ||
  fail "bob's data is gone"
[ -f /home/bob/.config/tolvex/settings.json ] || fail "bob's settings are gone"
for kept in /opt/tolvex/resources/bin/tolvex /opt/tolvex/resources/bin/tolvex-helper \
            /usr/local/lib/tolvex/bin/tolvex /usr/local/bin/tolvex; do
  [ -e "$kept" ] || fail "alice's uninstall removed $kept"
done
as bob "tolvex --version" >/dev/null || fail "bob's tolvex no longer runs"
if grep -F "$shared" "$scratch/sudo.log" 2>/dev/null; then
  fail "root ran a command that names the shared directory"
fi
# alice's own Tolvex went.
[ ! -e /home/alice/.tolvex ] || fail "alice's data directory is still there"

# Each item left is named, with why; none is shown as removed.
carol="carol (uid $(id -u carol))"
for want in \
  "data files ($shared/alice/data/tolvex) (left: $shared/alice belongs to $carol, who can put there what leads to files that are not yours)" \
  "caches ($shared/alice/cache/tolvex) (left: $shared/alice belongs to $carol, who can put there what leads to files that are not yours)" \
  "settings ($shared/alice-config/tolvex) (left: $shared/alice-config is a link that $carol owns, and can point at files that are not yours)" \
  "installed CLI (/usr/local/lib/tolvex)  (kept — bob uses it too)" \
  "✓ data directory"; do
  grep -qF -- "$want" <<<"$out" || fail "alice's uninstall did not say: $want"
done
grep -E "✓ (data files|caches|settings)" <<<"$out" && fail "an item left is shown as removed"
echo "ok"
