#!/usr/bin/env bash
# The system install end to end, as a new user meets it, in private mount,
# network and PID namespaces: /opt, /etc, /usr, /var and /home are overlays
# and /run a fresh tmpfs, so this machine is untouched (the setcap on
# Caddy lands in the overlay's copy of /usr/bin/caddy).
#
#   system_install_e2e.sh <source tree> <build dir>
#
# The build dir holds the tolvex and tolvex-helper the install takes
# (install-system --build-dir). Skips (77) where it cannot run: not root, no
# unshare, no Caddy, dnsmasq, sudo or the fixture Node.js.
set -euo pipefail

src="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
cache="${TOLVEX_TEST_CACHE:-$HOME/.cache/tolvex-test}"

if [ "${TOLVEX_SYSTEM_INSTALL_INSIDE:-}" != 1 ]; then
  skip() { echo "skipped: $*"; exit 77; }
  [ "$(id -u)" = 0 ] || skip "needs root for its namespaces"
  for tool in unshare useradd sudo setcap curl perl; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing (scripts/install-deps installs it)"
  done
  [ -x /usr/bin/caddy ] || skip "caddy is missing"
  [ -x /usr/sbin/dnsmasq ] || skip "dnsmasq is missing"
  [ -x "$cache/node/runtime/bin/node" ] || skip "no fixture Node.js (scripts/fetch-test-deps)"
  [ -x "$build/tolvex" ] && [ -x "$build/tolvex-helper" ] || skip "no tolvex and tolvex-helper in $build"
  export TOLVEX_SYSTEM_INSTALL_INSIDE=1 TOLVEX_TEST_CACHE="$cache"
  exec unshare --mount --net --pid --fork --mount-proc -- "$0" "$@"
fi

# ---- inside the namespaces ----
fail() { echo "FAIL: $*" >&2; exit 1; }
mount --make-rprivate /
ip link set lo up
scratch="$(mktemp -d /tmp/tolvex-sysinstall.XXXXXX)"
mount -t tmpfs tmpfs "$scratch"
for dir in opt etc usr var home; do
  mkdir -p "$scratch/$dir.up" "$scratch/$dir.work"
  mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$scratch/$dir.up,workdir=$scratch/$dir.work" "/$dir"
  [ "$(findmnt -n -o FSTYPE "/$dir")" = overlay ] || fail "/$dir is not private"
done
mount -t tmpfs tmpfs /run
mkdir -p /run/lock

user=tvxnew
useradd -m -s /bin/bash "$user"
echo "$user ALL=(ALL) NOPASSWD: ALL" >/etc/sudoers.d/"$user"
chmod 0440 /etc/sudoers.d/"$user"
home="/home/$user"
# The fixture Node.js as the project's pinned runtime: the cache itself is
# not the user's to read, so a read-only view of it outside the home, linked
# from the data directory (whatever removes the data directory removes only
# the link).
version="$("$cache/node/runtime/bin/node" --version)"
mkdir -p /var/lib/tolvex-test-node
mount --bind "$cache/node/runtime" /var/lib/tolvex-test-node
mount -o remount,bind,ro /var/lib/tolvex-test-node
mkdir -p "$home/.tolvex/runtimes/node"
ln -s /var/lib/tolvex-test-node "$home/.tolvex/runtimes/node/$version"
chown -h -R "$user:$user" "$home/.tolvex"
chmod 0700 "$home/.tolvex"

# as_user "command": a login shell of the user (with the groups the install
# gave it), in its home.
as_user() { runuser -l "$user" -c "$1"; }

echo "== sudo ./scripts/install-system"
install_out="$(cd "$src" && runuser -u "$user" -- sudo ./scripts/install-system --build-dir "$build" 2>&1)" ||
  fail "install-system failed: $install_out"
echo "$install_out"
for want in "granted /usr/bin/caddy the right to bind ports 80 and 443" \
            "added $user to the group tolvex" \
            "sudo setsid -f /opt/tolvex/resources/bin/tolvex-helper"; do
  grep -qF "$want" <<<"$install_out" || fail "install-system did not say: $want"
done
for f in /opt/tolvex/resources/bin/tolvex /opt/tolvex/resources/bin/tolvex-helper /usr/local/lib/tolvex/bin/tolvex; do
  [ "$(stat -c '%U:%G %a' "$f")" = "root:root 755" ] || fail "$f is $(stat -c '%U:%G %a' "$f")"
done
[ "$(readlink /usr/local/bin/tolvex)" = /usr/local/lib/tolvex/bin/tolvex ] || fail "no /usr/local/bin/tolvex link"
for unit in tolvex-helper.socket tolvex-helper.service; do
  cmp -s "$src/dist/systemd/$unit" "/etc/systemd/system/$unit" || fail "$unit not installed"
done
id -nG "$user" | tr ' ' '\n' | grep -qx tolvex || fail "$user is not in the group tolvex"
getcap /usr/bin/caddy | grep -q cap_net_bind_service || fail "caddy has no cap_net_bind_service"
# Idempotent: a second run changes nothing and succeeds.
(cd "$src" && runuser -u "$user" -- sudo ./scripts/install-system --build-dir "$build" >/dev/null 2>&1) ||
  fail "a second install-system failed"
[ "$(getent group tolvex | cut -d: -f4)" = "$user" ] || fail "the group is not just $user: $(getent group tolvex)"

echo "== the helper, started by hand as the script says"
setsid -f /opt/tolvex/resources/bin/tolvex-helper >/dev/null 2>&1
for _ in $(seq 100); do [ -S /run/tolvex/helper.sock ] && break; sleep 0.1; done
[ -S /run/tolvex/helper.sock ] || fail "the helper did not listen"

echo "== a project: add, up, start"
as_user "mkdir -p ~/web && cd ~/web && printf '22\n' >.nvmrc &&
  printf '{\"name\":\"web\",\"scripts\":{\"dev\":\"node server.js\"}}\n' >package.json &&
  printf '%s\n' 'require(\"http\").createServer((q, s) => s.end(\"hello from web\")).listen(process.env.PORT || 3000);' >server.js"
as_user "cd ~/web && tolvex project add ." || fail "project add"
as_user "tolvex up" || fail "up: $(as_user 'tolvex status' 2>&1)"
as_user "tolvex start web" || fail "start web: $(as_user 'tolvex status web' 2>&1)"
ca="$home/.tolvex/caddy/root-ca.crt"
body=""
for _ in $(seq 100); do
  body="$(curl -sS --max-time 5 --resolve web.test:443:127.0.0.1 --cacert "$ca" https://web.test/ 2>&1)" || true
  [ "$body" = "hello from web" ] && break
  sleep 0.2
done
[ "$body" = "hello from web" ] || fail "https://web.test/ answered: $body"
code="$(curl -sS -o /dev/null --max-time 5 -w '%{http_code}' --resolve web.test:80:127.0.0.1 http://web.test/)"
[ "$code" = 308 ] || fail "http://web.test/ answered $code"

# An interactive login shell, as a terminal gives: Debian's .bashrc reads
# nothing more in a shell that is not interactive.
echo "== node through the shims in a login shell"
as_user "tolvex install-shims --patch-profile" >/dev/null || fail "install-shims"
node_version="$(as_user 'cd ~/web && bash -l -i -c "node --version" 2>/dev/null')"
[ "$node_version" = "$version" ] || fail "node in the project is $node_version, not $version"

echo "== MCP registration"
as_user "tolvex mcp install --client claude-code" || fail "mcp install"
status="$(as_user 'tolvex mcp status --json')"
grep -q '"program_exists": true' <<<"$status" || fail "mcp status: $status"
grep -q '"program_exists": false' <<<"$status" && fail "mcp status names a missing program: $status"
grep -q '"/usr/local/bin/tolvex"' "$home/.claude.json" || fail "the entry: $(cat "$home/.claude.json")"

echo "== down, uninstall"
as_user "tolvex down" || fail "down"
as_user "tolvex uninstall --force" || fail "uninstall"
for gone in /opt/tolvex /usr/local/bin/tolvex /usr/local/lib/tolvex /etc/systemd/system/tolvex-helper.socket \
            /etc/systemd/system/tolvex-helper.service /var/log/tolvex /run/tolvex "$home/.tolvex/bin" \
            /etc/systemd/resolved.conf.d/tolvex-test.conf; do
  [ ! -e "$gone" ] && [ ! -L "$gone" ] || fail "$gone is still there"
done
getent group tolvex >/dev/null && fail "the group tolvex is still there"
pgrep -x tolvex-helper >/dev/null && fail "a helper still runs"
echo "ok"
