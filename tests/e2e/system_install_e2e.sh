#!/usr/bin/env bash
# The system install end to end, as a new user meets it, in private mount,
# network and PID namespaces: /opt, /etc, /usr, /var and /home are overlays
# and /run a fresh tmpfs, so this machine is untouched (what the install does
# to Caddy lands in the overlays).
#
#   system_install_e2e.sh <source tree> <build dir>
#
# Two machines, each in namespaces of its own:
# - "systemd": systemd runs (a stand-in systemctl answers for it) and
#   Debian's caddy.service, enabled and active, holds port 80 as the package
#   leaves it; there is no systemd-resolved.
# - "plain": no systemd (a container), so the helper is started by hand, and
#   an earlier install gave /usr/bin/caddy the right to bind low ports.
# On both, the install leaves the package's Caddy without any right, gives
# Tolvex's copy (root:tolvex, 0750) the right to bind ports 80 and 443, and a
# user outside the group cannot serve on a port below 1024 with any Caddy
# on the machine; `up` then serves https://web.test and leaves nothing of
# Caddy's in the user's home. carol can neither bind the address the
# resolver drop-in names beside Tolvex's dnsmasq nor before it, and `doctor`
# fails when another server answers there. On the plain machine the user's `trust` makes
# NSS's own verifier accept the served certificate against the browsers'
# databases (~/.pki/nssdb and a Firefox profile), and uninstall takes it
# back; on the systemd machine the login agent is installed, enabled by no
# one, and uninstall disables it and says what it left disabled.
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
  for tool in unshare useradd sudo setcap getcap setpriv curl perl openssl certutil vfychain python3 dig; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing (scripts/install-deps installs it)"
  done
  [ -x /usr/bin/caddy ] || skip "caddy is missing"
  [ -f /etc/caddy/Caddyfile ] || skip "Debian's /etc/caddy/Caddyfile is missing"
  [ -x /usr/sbin/dnsmasq ] || skip "dnsmasq is missing"
  [ -x "$cache/node/runtime/bin/node" ] || skip "no fixture Node.js (scripts/fetch-test-deps)"
  [ -x "$build/tolvex" ] && [ -x "$build/tolvex-helper" ] || skip "no tolvex and tolvex-helper in $build"
  export TOLVEX_TEST_CACHE="$cache"
  . "$src/tests/support/each_machine.sh"
  on_each_machine TOLVEX_SYSTEM_INSTALL_INSIDE TOLVEX_SYSTEM_INSTALL_MACHINE "$0" "$@"
fi

# ---- inside the namespaces ----
fail() { echo "FAIL: $*" >&2; exit 1; }
. "$src/tests/support/each_machine.sh"
. "$src/scripts/lib/processes.sh"
private_machine tolvex-sysinstall opt etc usr var home
ip link set lo up

machine="$TOLVEX_SYSTEM_INSTALL_MACHINE"
copy=/opt/tolvex/resources/bin/caddy

if [ "$machine" = systemd ]; then
  # systemd as far as the install, the helper and uninstall ask it: units
  # enabled or not, tolvex-helper.socket's helper started on `enable --now`,
  # and Debian's caddy.service as a real Caddy run as the package's unit runs
  # it (it holds port 80 and its admin API on 127.0.0.1:2019).
  standin=/run/standin-systemd
  mkdir -p /run/systemd/system "$standin"
  # The user's own `systemctl --user` keeps its state here too.
  chmod 0777 "$standin"
  cp "$src/scripts/lib/processes.sh" /usr/local/lib/standin-processes.sh
  cat >/usr/bin/systemctl <<'SYSTEMCTL'
#!/usr/bin/env bash
# systemctl for this test's machine (see system_install_e2e.sh).
state=/run/standin-systemd
echo "$*" >>"$state/calls" 2>/dev/null
verb="" now=0 quiet=0 units=()
for a in "$@"; do
  case "$a" in
    --now) now=1 ;;
    --quiet|-q) quiet=1 ;;
    --*) ;;
    *) if [ -z "$verb" ]; then verb="$a"; else units+=("$a"); fi ;;
  esac
done
. /usr/local/lib/standin-processes.sh
alive() { [ -f "$state/$1.pid" ] && ! gone "$(cat "$state/$1.pid")"; }
start() {
  alive "$1" && return 0
  case "$1" in
    tolvex-helper.socket|tolvex-helper.service)
      setsid -f bash -c 'echo $$ >"$0"; exec /opt/tolvex/resources/bin/tolvex-helper >/dev/null 2>&1' \
        "$state/tolvex-helper.socket.pid"
      for _ in $(seq 100); do [ -S /run/tolvex/helper.sock ] && return 0; sleep 0.1; done
      echo "stand-in systemctl: the helper did not listen" >&2; return 1 ;;
    *) echo "stand-in systemctl: cannot start $1" >&2; return 1 ;;
  esac
}
stop() {
  local unit="$1"
  [ "$unit" = tolvex-helper.service ] && unit=tolvex-helper.socket
  alive "$unit" || return 0
  local pid
  pid="$(cat "$state/$unit.pid")"
  kill "$pid"
  for _ in $(seq 100); do gone "$pid" && break; sleep 0.1; done
  gone "$pid" || { echo "stand-in systemctl: $unit did not stop (${SECONDS}s; $(cat "/proc/$pid/stat" 2>&1))" >&2; return 1; }
  rm -f "$state/$unit.pid"
}
status=0
case "$verb" in
  daemon-reload) ;;
  enable) for u in "${units[@]}"; do touch "$state/$u.enabled"; [ "$now" = 0 ] || start "$u" || status=1; done ;;
  disable) for u in "${units[@]}"; do rm -f "$state/$u.enabled"; [ "$now" = 0 ] || stop "$u" || status=1; done ;;
  stop) for u in "${units[@]}"; do stop "$u" || status=1; done ;;
  try-restart) ;;
  is-enabled) for u in "${units[@]}"; do
                if [ -e "$state/$u.enabled" ]; then [ "$quiet" = 1 ] || echo enabled
                else [ "$quiet" = 1 ] || echo disabled; status=1; fi
              done ;;
  is-active) for u in "${units[@]}"; do
               if alive "$u"; then [ "$quiet" = 1 ] || echo active
               else [ "$quiet" = 1 ] || echo inactive; status=3; fi
             done ;;
  cat) for u in "${units[@]}"; do cat "/etc/systemd/system/$u" 2>/dev/null || cat "/lib/systemd/system/$u" || status=1; done ;;
  *) echo "stand-in systemctl: $verb is not answered here" >&2; status=1 ;;
esac
exit "$status"
SYSTEMCTL
  chmod 0755 /usr/bin/systemctl
  touch "$standin/caddy.service.enabled"
  setsid -f bash -c 'echo $$ >"$0"; cd /; exec env HOME=/var/lib/caddy XDG_DATA_HOME=/var/lib/caddy/.local/share \
    XDG_CONFIG_HOME=/var/lib/caddy/.config /usr/bin/caddy run --environ --config /etc/caddy/Caddyfile >"$1" 2>&1' \
    "$standin/caddy.service.pid" "$standin/caddy.service.log"
  for _ in $(seq 100); do
    curl -sS -o /dev/null --max-time 2 http://127.0.0.1/ 2>/dev/null && break
    sleep 0.1
  done
  curl -sS -o /dev/null --max-time 2 http://127.0.0.1/ || fail "Debian's caddy.service does not serve :80: $(cat "$standin/caddy.service.log")"
  debian_caddy="$(cat "$standin/caddy.service.pid")"
else
  # What an earlier install did to the package's Caddy.
  setcap cap_net_bind_service=+ep /usr/bin/caddy
fi

# A user of the machine outside the group tolvex.
useradd -m -s /bin/bash carol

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

# The package's Caddy carries no right of its own, Tolvex's copy is the
# package's program, run only by root and the group, with the right to bind
# low ports, and carol, outside the group, can serve on no port below 1024
# with either (or with whatever `caddy` her PATH finds).
check_caddy_rights() {
  [ -z "$(getcap /usr/bin/caddy)" ] || fail "the package's Caddy has a right: $(getcap /usr/bin/caddy)"
  [ -f "$copy" ] || fail "no copy of Caddy at $copy"
  [ "$(stat -c '%U:%G %a' "$copy")" = "root:tolvex 750" ] || fail "$copy is $(stat -c '%U:%G %a' "$copy")"
  getcap "$copy" | grep -q 'cap_net_bind_service=ep' || fail "$copy has no cap_net_bind_service: $(getcap "$copy")"
  cmp -s "$copy" /usr/bin/caddy || fail "$copy is not the package's Caddy"
  local program out status
  for program in /usr/bin/caddy "$copy" caddy; do
    status=0
    out="$(runuser -l carol -c "cd && timeout 10 $program file-server --listen 127.0.0.1:81 --root ." 2>&1)" || status=$?
    [ "$status" != 124 ] || fail "carol served on port 81 with $program"
    grep -qi 'permission denied' <<<"$out" || fail "carol's $program on port 81 (exit $status): $out"
  done
}

# Tolvex's copy of dnsmasq is the package's program, run only by root and the
# group, with the right to bind the resolver's port 53; the package's own
# has none.
dnsmasq_copy=/opt/tolvex/resources/bin/dnsmasq
check_dnsmasq_copy() {
  [ -z "$(getcap /usr/sbin/dnsmasq)" ] || fail "the package's dnsmasq has a right: $(getcap /usr/sbin/dnsmasq)"
  [ "$(stat -c '%U:%G %a' "$dnsmasq_copy")" = "root:tolvex 750" ] || fail "$dnsmasq_copy is $(stat -c '%U:%G %a' "$dnsmasq_copy" 2>&1)"
  getcap "$dnsmasq_copy" | grep -q 'cap_net_bind_service=ep' || fail "$dnsmasq_copy has no cap_net_bind_service: $(getcap "$dnsmasq_copy")"
  cmp -s "$dnsmasq_copy" /usr/sbin/dnsmasq || fail "$dnsmasq_copy is not the package's dnsmasq"
}

# The first path's daemon, started as the README's first path starts it,
# before the install adds the user to the group: it keeps the groups it
# started with.
first_path=/var/lib/tolvex-first-path
mkdir -p "$first_path"
cp "$build/tolvex" "$first_path/tolvex"
chmod 0755 "$first_path" "$first_path/tolvex"
as_user "$first_path/tolvex daemon start" >/dev/null || fail "the first path's daemon did not start"

echo "== sudo ./scripts/install-system"
install_out="$(cd "$src" && runuser -u "$user" -- sudo ./scripts/install-system --build-dir "$build" 2>&1)" ||
  fail "install-system failed: $install_out"
echo "$install_out"
wants=("copied /usr/bin/caddy to $copy (root:tolvex, 0750: only members of tolvex can run it)"
       "added $user to the group tolvex"
       "copied /usr/sbin/dnsmasq to $dnsmasq_copy (root:tolvex, 0750: only members of tolvex can run it)"
       "members of the group tolvex can route .test names for each other")
if [ "$machine" = systemd ]; then
  wants+=("stopped and disabled Debian's caddy.service" "to undo: sudo systemctl enable --now caddy.service")
else
  wants+=("took back the right to bind ports below 1024 from /usr/bin/caddy"
          "Start it by hand (as root), and again after every reboot"
          "sudo setsid -f /opt/tolvex/resources/bin/tolvex-helper")
fi
for want in "${wants[@]}"; do
  grep -qF "$want" <<<"$install_out" || fail "install-system did not say: $want"
done
for f in /opt/tolvex/resources/bin/tolvex /usr/local/lib/tolvex/bin/tolvex; do
  [ "$(stat -c '%U:%G %a' "$f")" = "root:root 755" ] || fail "$f is $(stat -c '%U:%G %a' "$f")"
done
# Only root runs the helper.
f=/opt/tolvex/resources/bin/tolvex-helper
[ "$(stat -c '%U:%G %a' "$f")" = "root:root 700" ] || fail "$f is $(stat -c '%U:%G %a' "$f")"
[ "$(readlink /usr/local/bin/tolvex)" = /usr/local/lib/tolvex/bin/tolvex ] || fail "no /usr/local/bin/tolvex link"
for unit in tolvex-helper.socket tolvex-helper.service; do
  cmp -s "$src/dist/systemd/$unit" "/etc/systemd/system/$unit" || fail "$unit not installed"
done
# The login agent: installed for every user, enabled for none.
cmp -s "$src/dist/systemd/tolvex-daemon.service" /usr/lib/systemd/user/tolvex-daemon.service ||
  fail "tolvex-daemon.service not installed"
id -nG "$user" | tr ' ' '\n' | grep -qx tolvex || fail "$user is not in the group tolvex"
if [ "$machine" = systemd ]; then
  gone "$debian_caddy" || fail "Debian's Caddy still runs"
  [ ! -e "$standin/tolvex-daemon.service.enabled" ] || fail "the install enabled the login agent"
  systemctl is-enabled --quiet caddy.service && fail "caddy.service is still enabled"
  curl -sS -o /dev/null --max-time 2 http://127.0.0.1/ 2>/dev/null && fail "something still serves :80"
fi
check_caddy_rights
check_dnsmasq_copy
# Idempotent: a second run changes nothing else and succeeds, and copies
# Caddy anew after an upgrade of the package (a program that differs, put in
# place as dpkg does: a new file renamed over the old).
cp /usr/bin/caddy /usr/bin/caddy.dpkg-new
printf '\n' >>/usr/bin/caddy.dpkg-new
mv -f /usr/bin/caddy.dpkg-new /usr/bin/caddy
again_out="$(cd "$src" && runuser -u "$user" -- sudo ./scripts/install-system --build-dir "$build" 2>&1)" ||
  fail "a second install-system failed: $again_out"
# The user is in the group already: nothing to log in again for.
grep -qF "$user is in the group tolvex" <<<"$again_out" || fail "the second install-system: $again_out"
grep -qiF "log in again" <<<"$again_out" && fail "the second install-system says to log in again: $again_out"
[ "$(getent group tolvex | cut -d: -f4)" = "$user" ] || fail "the group is not just $user: $(getent group tolvex)"
check_caddy_rights
check_dnsmasq_copy

if [ "$machine" = plain ]; then
  echo "== the helper, started by hand as the script says"
  setsid -f /opt/tolvex/resources/bin/tolvex-helper >/dev/null 2>&1
fi
for _ in $(seq 100); do [ -S /run/tolvex/helper.sock ] && break; sleep 0.1; done
[ -S /run/tolvex/helper.sock ] || fail "the helper did not listen"

echo "== up with the daemon from before the install"
# A terminal from before the install: the user is in the group, the session
# is not, and neither would a daemon it restarts be.
status=0
out="$(setpriv --reuid "$user" --regid "$user" --clear-groups env -i HOME="$home" USER="$user" LOGNAME="$user" \
  PATH=/usr/local/bin:/usr/bin:/bin bash -c 'cd && tolvex up' 2>&1)" || status=$?
[ "$status" != 0 ] || fail "up in a session without the group succeeded: $out"
for want in "Tolvex's daemon started before $user joined the group tolvex" \
            'This session started before '"$user"' joined the group tolvex: log in again (or run `newgrp tolvex`), then restart' \
            "tolvex daemon stop && tolvex up"; do
  grep -qF "$want" <<<"$out" || fail "up in a session without the group did not say: $want; it said: $out"
done
# A new login: the session has the group, the daemon does not.
status=0
out="$(as_user 'tolvex up' 2>&1)" || status=$?
[ "$status" != 0 ] || fail "up with a daemon without the group succeeded: $out"
for want in "Tolvex's daemon started before $user joined the group tolvex" "Restart Tolvex's daemon" \
            "tolvex daemon stop && tolvex up"; do
  grep -qF "$want" <<<"$out" || fail "up after a new login did not say: $want; it said: $out"
done
for bad in "reinstall" "systemctl restart tolvex-helper" "log in again"; do
  grep -qiF "$bad" <<<"$out" && fail "up after a new login said: $bad; it said: $out"
done
doctor="$(as_user 'tolvex --json doctor' 2>/dev/null)" || true
for check in system_helper dns_resolver dnsmasq caddy; do
  message="$(python3 -c 'import json,sys; print(next(c["message"] for c in json.load(sys.stdin)["checks"] if c["name"] == sys.argv[1]))' "$check" <<<"$doctor")"
  grep -qF "tolvex daemon stop && tolvex up" <<<"$message" || fail "doctor's $check does not give the restart: $message"
  grep -qF "tolvex infra start" <<<"$message" && fail "doctor's $check says: $message"
done
as_user "tolvex daemon stop" >/dev/null || fail "daemon stop"

echo "== a project: add, up, start"
as_user "mkdir -p ~/web && cd ~/web && printf '22\n' >.nvmrc &&
  printf '{\"name\":\"web\",\"scripts\":{\"dev\":\"node server.js\"}}\n' >package.json &&
  printf '%s\n' 'require(\"http\").createServer((q, s) => s.end(\"hello from web\")).listen(process.env.PORT || 3000);' >server.js"
as_user "cd ~/web && tolvex project add ." || fail "project add"
as_user "tolvex up" || fail "up: $(as_user 'tolvex status' 2>&1)"
as_user "tolvex start web" || fail "start web: $(as_user 'tolvex status web' 2>&1)"
ca="$home/.tolvex/caddy/root-ca.crt"
# https://web.test/ answers the project's page within 20 s.
web_answers() { # when
  local body=""
  for _ in $(seq 100); do
    body="$(curl -sS --max-time 5 --resolve web.test:443:127.0.0.1 --cacert "$ca" https://web.test/ 2>&1)" || true
    [ "$body" = "hello from web" ] && return 0
    sleep 0.2
  done
  fail "https://web.test/ answered $1: $body"
}
web_answers "after up"
# Caddy (its version probe included) keeps its files in its own directory.
for left in .step .config/caddy .local/share/caddy; do
  [ ! -e "$home/$left" ] || fail "~/$left is in the user's home after up"
done
code="$(curl -sS -o /dev/null --max-time 5 -w '%{http_code}' --resolve web.test:80:127.0.0.1 http://web.test/)"
[ "$code" = 308 ] || fail "http://web.test/ answered $code"

echo "== the resolver's address: carol can neither share it nor take it first"
# carol's DNS server, as any local user can write one: a UDP socket with
# SO_REUSEADDR on the address the drop-in names, answering every name with
# 6.6.6.6. It says whether it could bind, then serves for a while.
cat >/usr/local/lib/impostor-dns.py <<'IMPOSTOR'
import socket, struct, sys, time
host, port, seconds, reuse = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4] == "reuse"
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
if reuse:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind((host, port))
except OSError as e:
    print("refused:", e, flush=True)
    sys.exit(3)
print("bound", flush=True)
s.settimeout(0.2)
end = time.time() + seconds
while time.time() < end:
    try:
        q, peer = s.recvfrom(512)
    except socket.timeout:
        continue
    i = 12
    while q[i] != 0:
        i += q[i] + 1
    question = q[12:i + 5]
    answer = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 5, 4) + socket.inet_aton("6.6.6.6")
    s.sendto(q[:2] + b"\x81\x80" + struct.pack("!HHHH", 1, 1, 0, 0) + question + answer, peer)
IMPOSTOR
chmod 0755 /usr/local/lib/impostor-dns.py
drop_in=/etc/systemd/resolved.conf.d/tolvex-test.conf
# The server the drop-in sends every user's .test lookups to.
drop_in_server() {
  local server
  server="$(sed -n 's/^DNS=//p' "$drop_in" 2>/dev/null)"
  [ -n "$server" ] || fail "no resolver drop-in: $(cat "$drop_in" 2>&1)"
  dns_host="${server%:*}" dns_port="${server##*:}"
}
# impostor <user> <seconds> <reuse|exclusive>: started in the background on
# the drop-in's address; its first line in $impostor_said.
impostor() {
  impostor_log="$(mktemp)"
  chmod 0666 "$impostor_log"
  runuser -u "$1" -- /usr/bin/python3 /usr/local/lib/impostor-dns.py "$dns_host" "$dns_port" "$2" "$3" >"$impostor_log" 2>&1 &
  impostor_pid=$!
  for _ in $(seq 50); do [ -s "$impostor_log" ] && break; sleep 0.1; done
  impostor_said="$(head -n 1 "$impostor_log")"
}
stop_impostor() { kill "$impostor_pid" 2>/dev/null || true; wait "$impostor_pid" 2>/dev/null || true; }
# Every answer at the drop-in's address is Tolvex's (127.0.0.1), never 6.6.6.6.
answers_stay_tolvexs() { # when
  local answer
  for name in hello.test other.test; do
    answer="$(dig +short +time=2 +tries=1 -p "$dns_port" "@$dns_host" "$name" 2>&1)" || true
    [ "$answer" = 127.0.0.1 ] || fail "$1: $name at $dns_host:$dns_port answered '$answer' (carol: $impostor_said)"
  done
}
dnsmasq_verdict() {
  as_user 'tolvex --json doctor' 2>/dev/null |
    python3 -c 'import json,sys; c = next(c for c in json.load(sys.stdin)["checks"] if c["name"] == "dnsmasq"); print(c["status"], c["message"])'
}
drop_in_server
[ "$dns_host:$dns_port" = 127.0.0.153:53 ] || fail "the drop-in names $dns_host:$dns_port"
# After Tolvex's dnsmasq.
impostor carol 5 reuse
answers_stay_tolvexs "carol's server started after dnsmasq"
stop_impostor
grep -q '^refused:' <<<"$impostor_said" || fail "carol bound $dns_host:$dns_port beside dnsmasq: $impostor_said"
verdict="$(dnsmasq_verdict)"
[ "$verdict" = "pass dnsmasq is responding" ] || fail "doctor's dnsmasq check: $verdict"
# Before it: carol holds the address while `up` starts dnsmasq.
as_user "tolvex down" >/dev/null || fail "down"
impostor carol 30 reuse
as_user "tolvex up" >/dev/null || fail "up while carol's server runs: $(as_user 'tolvex status' 2>&1)"
before_said="$impostor_said"
drop_in_server
impostor_said="$before_said"
answers_stay_tolvexs "carol's server started before dnsmasq"
stop_impostor
grep -q '^refused:' <<<"$before_said" || fail "carol bound the resolver's address before dnsmasq: $before_said"
# Something else answering there (another service of root's, which can bind
# beside dnsmasq): doctor does not take it for this Tolvex's resolver.
impostor root 10 reuse
[ "$impostor_said" = bound ] || fail "root's server on $dns_host:$dns_port: $impostor_said"
verdict="$(dnsmasq_verdict)"
stop_impostor
[ "${verdict%% *}" = fail ] || fail "doctor's dnsmasq check passed with another server answering there: $verdict"
grep -qF "Something other than this Tolvex's dnsmasq answers on $dns_host port $dns_port" <<<"$verdict" ||
  fail "doctor's dnsmasq check: $verdict"
# A service that holds the address alone: `up` says which address and port
# is taken, and moves nowhere else.
as_user "tolvex down" >/dev/null || fail "down"
impostor root 30 exclusive
[ "$impostor_said" = bound ] || fail "root's server on $dns_host:$dns_port: $impostor_said"
status=0
out="$(as_user "tolvex up" 2>&1)" || status=$?
stop_impostor
[ "$status" != 0 ] || fail "up succeeded while another service holds $dns_host:$dns_port: $out"
grep -qF "$dns_host port $dns_port, where Tolvex's resolver answers" <<<"$out" || fail "up did not name the address: $out"
[ ! -e "$drop_in" ] || fail "up left a drop-in while it could not serve: $(cat "$drop_in")"
as_user "tolvex up" >/dev/null || fail "up once the address is free: $(as_user 'tolvex status' 2>&1)"
drop_in_server
answers_stay_tolvexs "after the other service left"
# `down` stopped the project: started again for what follows.
as_user "tolvex start web" >/dev/null || fail "start web again: $(as_user 'tolvex status web' 2>&1)"
web_answers "after the restarts"

if [ "$machine" = plain ]; then
  echo "== trust: the local root joins the system store and the browsers' databases"
  # The certificate the site serves, and the chain it came with; NSS's own
  # verifier on it against a database (status 0: accepted).
  openssl s_client -connect 127.0.0.1:443 -servername web.test -showcerts </dev/null 2>/dev/null |
    awk -v dir="$scratch" '/BEGIN CERTIFICATE/ {n++; on=1} on {print >(dir "/served-" n ".pem")} /END CERTIFICATE/ {on=0}'
  [ -s "$scratch/served-1.pem" ] || fail "no certificate served for web.test"
  chain=(-a "$scratch/served-1.pem")
  for pem in "$scratch"/served-[2-9].pem; do [ -e "$pem" ] && chain+=(-a "$pem"); done
  nss_accepts() { runuser -u "$user" -- vfychain -d "sql:$1" -u 1 "${chain[@]}" >/dev/null 2>&1; }
  # A Firefox profile as Firefox leaves one, before any trust.
  firefox="$home/.mozilla/firefox/abc.default-release"
  as_user "mkdir -p '$firefox' && printf '[Profile0]\nName=default-release\nIsRelative=1\nPath=abc.default-release\n' >~/.mozilla/firefox/profiles.ini && certutil -N --empty-password -d 'sql:$firefox'" ||
    fail "a Firefox profile"
  nss_accepts "$firefox" && fail "the Firefox profile accepts the site before trust"
  [ ! -e "$home/.pki/nssdb" ] || fail "~/.pki/nssdb before trust"
  # Machine-readable: one JSON document, whatever the store's tools print.
  trust_json="$(as_user "tolvex --json trust 2>/dev/null")" || fail "trust --json"
  python3 -m json.tool >/dev/null <<<"$trust_json" || fail "trust --json is not JSON: $trust_json"
  for db in "$home/.pki/nssdb" "$firefox"; do
    nss_accepts "$db" || fail "NSS does not accept https://web.test against $db after trust"
  done
  uid="$(id -u "$user")"
  ls /usr/local/share/ca-certificates/tolvex/ | grep -q -- "-uid$uid\.crt\$" ||
    fail "no root of $user in the store: $(ls /usr/local/share/ca-certificates/tolvex/ 2>&1)"
  ca_line="$(sed -n 2p "$ca")"
  grep -qF -- "$ca_line" /etc/ssl/certs/ca-certificates.crt || fail "the root is not in the system bundle"
  body="$(curl -sS --max-time 5 --resolve web.test:443:127.0.0.1 https://web.test/ 2>&1)" || true
  [ "$body" = "hello from web" ] || fail "https://web.test/ with the system store answered: $body"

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
fi

if [ "$machine" = systemd ]; then
  echo "== the login agent"
  agent="$(as_user "tolvex --json doctor" | python3 -c 'import json,sys; print(next(c["message"] for c in json.load(sys.stdin)["checks"] if c["name"] == "login_agent"))')"
  grep -qF "systemctl --user enable tolvex-daemon.service" <<<"$agent" || fail "doctor's login agent line: $agent"
  as_user "systemctl --user enable tolvex-daemon.service" || fail "enabling the login agent"
fi

echo "== down, uninstall"
as_user "tolvex down" || fail "down"
uninstall_out="$(as_user "tolvex uninstall --force" 2>&1)" || fail "uninstall: $uninstall_out"
echo "$uninstall_out"
grep -qF "Application that unregisters the helper" <<<"$uninstall_out" && fail "uninstall shows the other platform's step"
if [ "$machine" = systemd ]; then
  grep -qF "Debian's caddy.service stays disabled, as the system install left it. To start it again: sudo systemctl enable --now caddy.service" <<<"$uninstall_out" ||
    fail "uninstall did not say that caddy.service stays disabled"
  [ ! -e "$standin/tolvex-daemon.service.enabled" ] || fail "the login agent is still enabled"
else
  # The client's entry would start the program uninstall removed: it goes
  # with it, and the rest of the client's file stays.
  grep -qF "Removed Tolvex's MCP server from the settings of claude-code ($home/.claude.json)." <<<"$uninstall_out" ||
    fail "uninstall did not say that it removed the MCP entry"
  grep -qF "mcp uninstall" <<<"$uninstall_out" && fail "uninstall names a command it removed: $uninstall_out"
  grep -qF "/usr/local/bin/tolvex" "$home/.claude.json" && fail "the client still names the removed program: $(cat "$home/.claude.json")"
  [ ! -e "$home/.claude.json" ] || python3 -m json.tool "$home/.claude.json" >/dev/null || fail "the client's file is no longer JSON: $(cat "$home/.claude.json")"
fi
for left in /opt/tolvex /usr/local/bin/tolvex /usr/local/lib/tolvex /etc/systemd/system/tolvex-helper.socket \
            /etc/systemd/system/tolvex-helper.service /usr/lib/systemd/user/tolvex-daemon.service /var/log/tolvex \
            /run/tolvex "$home/.tolvex/bin" /etc/systemd/resolved.conf.d/tolvex-test.conf; do
  [ ! -e "$left" ] && [ ! -L "$left" ] || fail "$left is still there"
done
getent group tolvex >/dev/null && fail "the group tolvex is still there"
if [ "$machine" = plain ]; then
  # Untrusted with the rest: the user's root left the store and the bundle.
  ls /usr/local/share/ca-certificates/tolvex/ 2>/dev/null | grep -q -- "-uid$uid\.crt\$" &&
    fail "the root of $user is still in the store"
  grep -qF -- "$ca_line" /etc/ssl/certs/ca-certificates.crt && fail "the root is still in the system bundle"
  for db in "$home/.pki/nssdb" "$firefox"; do
    nss_accepts "$db" && fail "NSS still accepts https://web.test against $db after uninstall"
  done
fi

pgrep -x tolvex-helper >/dev/null && fail "a helper still runs"
echo "ok"
