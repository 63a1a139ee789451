#!/usr/bin/env bash
# scripts/install-system when a step goes wrong or a helper already runs, in
# private mount, network and PID namespaces (/opt, /etc, /usr and /var are
# overlays, /run a fresh tmpfs, so this machine is untouched):
# - systemd runs (a stand-in systemctl answers for it) and Debian's
#   caddy.service, enabled and active, cannot be stopped: the install says
#   so, still copies Caddy and installs the command-line program, lists what
#   failed and ends with status 1.
# - no systemd, and a helper started by hand from a program the install has
#   since replaced: a new run stops it and starts this install's helper in
#   its place, so that one helper serves; a run that finds the helper
#   current leaves it running.
#
#   install_system_test.sh <source tree> <build dir>
#
# The build dir holds the tolvex and tolvex-helper the install takes
# (install-system --build-dir). Skips (77) where it cannot run: not root, no
# unshare, Caddy, setcap or perl.
set -euo pipefail
src="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"

if [ "${TOLVEX_INSTALL_SYSTEM_INSIDE:-}" != 1 ]; then
  skip() { echo "skipped: $*"; exit 77; }
  [ "$(id -u)" = 0 ] || skip "needs root for its namespaces"
  for tool in unshare setcap getcap perl caddy; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing (scripts/install-deps installs it)"
  done
  [ -x "$build/tolvex" ] && [ -x "$build/tolvex-helper" ] || skip "no tolvex and tolvex-helper in $build"
  . "$src/tests/support/each_machine.sh"
  on_each_machine TOLVEX_INSTALL_SYSTEM_INSIDE TOLVEX_INSTALL_SYSTEM_MACHINE "$0" "$@"
fi

# ---- inside the namespaces ----
fail() { echo "FAIL: $*" >&2; exit 1; }
mount --make-rprivate /
scratch="$(mktemp -d /tmp/tolvex-install-system.XXXXXX)"
mount -t tmpfs tmpfs "$scratch"
trap 'cd /; umount -l "$scratch"; rmdir "$scratch"' EXIT
for dir in opt etc usr var; do
  mkdir -p "$scratch/$dir.up" "$scratch/$dir.work"
  mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$scratch/$dir.up,workdir=$scratch/$dir.work" "/$dir"
done
mount -t tmpfs tmpfs /run
copy=/opt/tolvex/resources/bin/caddy
helper=/opt/tolvex/resources/bin/tolvex-helper
gone() { local state; state="$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)"; [ -z "$state" ] || [ "$state" = Z ]; }
# The pids of the processes that run the installed helper's program, or
# one it replaced.
helpers() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    case "$(readlink "$exe" 2>/dev/null)" in
      "$helper"|"$helper (deleted)") exe="${exe#/proc/}"; echo "${exe%/exe}" ;;
    esac
  done
}
answers() {
  perl -MSocket -e 'socket(my $s, AF_UNIX, SOCK_SEQPACKET, 0) or exit 1;
    connect($s, pack_sockaddr_un("/run/tolvex/helper.sock")) or exit 1;
    send($s, q({"method":"ping"}), 0); recv($s, my $r, 4096, 0); exit($r =~ /"alive":true/ ? 0 : 1)'
}
install() { (cd "$src" && ./scripts/install-system --build-dir "$build" 2>&1); }

if [ "$TOLVEX_INSTALL_SYSTEM_MACHINE" = systemd ]; then
  # systemctl as far as the install asks it: the helper's socket starts the
  # helper, and caddy.service is enabled and active but will not stop.
  mkdir -p /run/systemd/system
  cat >/usr/bin/systemctl <<'SYSTEMCTL'
#!/usr/bin/env bash
args=" $* "
case "$args" in
  *" daemon-reload "*|*" try-restart "*) exit 0 ;;
  *" enable --now tolvex-helper.socket "*)
    setsid -f /opt/tolvex/resources/bin/tolvex-helper >/dev/null 2>&1 </dev/null
    for _ in $(seq 100); do [ -S /run/tolvex/helper.sock ] && exit 0; sleep 0.1; done
    exit 1 ;;
  *" is-enabled "*caddy.service*|*" is-active "*caddy.service*) exit 0 ;;
  *" disable "*caddy.service*) echo "Failed to disable unit: Unit caddy.service is masked." >&2; exit 1 ;;
  *) echo "stand-in systemctl: $* is not answered here" >&2; exit 1 ;;
esac
SYSTEMCTL
  chmod 0755 /usr/bin/systemctl
  echo "== install-system, caddy.service cannot be stopped"
  status=0
  out="$(install)" || status=$?
  echo "$out"
  [ "$status" = 1 ] || fail "install-system exited $status, not 1"
  for want in "could not stop and disable Debian's caddy.service" "Unit caddy.service is masked" \
              "copied $(readlink -f "$(command -v caddy)") to $copy" \
              "members of tolvex can serve on any port below 1024 with it" \
              "installed the command-line program" "one member at a time serves https://<name>.test" \
              "finished, but these steps failed"; do
    grep -qF -- "$want" <<<"$out" || fail "install-system did not say: $want"
  done
  grep -q "^install-system: done" <<<"$out" && fail "install-system said it is done"
  [ "$(stat -c '%U:%G %a' "$copy")" = "root:tolvex 750" ] || fail "no copy of Caddy: $(stat -c '%U:%G %a' "$copy" 2>&1)"
  getcap "$copy" | grep -q cap_net_bind_service || fail "the copy has no right to bind low ports"
  [ "$(readlink /usr/local/bin/tolvex)" = /usr/local/lib/tolvex/bin/tolvex ] || fail "no /usr/local/bin/tolvex"
  [ -x /usr/local/lib/tolvex/bin/tolvex ] || fail "no machine-wide tolvex"
  exit 0
fi

echo "== install-system without systemd, then the helper started by hand"
out="$(install)" || fail "install-system failed: $out"
grep -qF "Start it by hand (as root), and again after every reboot" <<<"$out" || fail "no advice to start it: $out"
setsid -f "$helper" >/dev/null 2>&1 </dev/null
for _ in $(seq 100); do answers && break; sleep 0.1; done
answers || fail "the helper started by hand does not answer"
old="$(helpers)"
[ "$(wc -w <<<"$old")" = 1 ] || fail "helpers running: $old"

echo "== run again with the helper current: it stays"
out="$(install)" || fail "install-system failed: $out"
[ "$(helpers)" = "$old" ] || fail "the current helper was replaced: $(helpers) (was $old)"
grep -qF "It runs now" <<<"$out" || fail "install-system did not say the helper runs: $out"

echo "== run again after the helper's program was replaced"
cp -p "$helper" "$helper.new"
mv -f "$helper.new" "$helper"
out="$(install)" || fail "install-system failed: $out"
echo "$out"
gone "$old" || fail "the helper of the older program (pid $old) still runs"
grep -qF "stopped the helper that ran the older program (pid $old)" <<<"$out" || fail "it did not say so"
for _ in $(seq 100); do answers && break; sleep 0.1; done
answers || fail "no helper answers after the install"
now="$(helpers)"
[ "$(wc -w <<<"$now")" = 1 ] || fail "helpers running after the install: $now"
[ "/proc/$now/exe" -ef "$helper" ] || fail "the helper that runs is not the installed program"
echo "ok"
