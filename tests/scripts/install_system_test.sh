#!/usr/bin/env bash
# scripts/install-system when a step goes wrong or a helper already runs, in
# private mount, network and PID namespaces (/opt, /etc, /usr and /var are
# overlays, /run a fresh tmpfs, so this machine is untouched):
# - systemd runs (a stand-in systemctl answers for it) and Debian's
#   caddy.service, enabled and active, cannot be stopped: the install says
#   so, still copies Caddy and installs the command-line program, lists what
#   failed and ends with status 1.
# - both: the install lays out the tree of the build's install rules and
#   writes nothing into the build directory, which is the user's.
# - no systemd, on an empty /usr/local: the command-line program's
#   directory is made for every user (0755). Then a helper started by hand
#   from a program the install has since replaced: a new run stops it and starts this install's helper in
#   its place, so that one helper serves; a run that finds the helper
#   current leaves it running. The installed program is root's alone, and
#   a process of an older program that another user left running (carol,
#   outside the group, with a tree, a socket and arguments of her own) is
#   not taken for the helper: it stays hers, and no root process carries
#   her arguments.
#
#   install_system_test.sh <source tree> <build dir> <test helper>
#
# The build dir holds the tolvex and tolvex-helper the install takes
# (install-system --build-dir); the test helper is the helper built with the
# options older installs' programs took (--root, --socket), standing for
# such an older program. Skips (77) where it cannot run: not root, no
# unshare, Caddy, setcap, perl or cmake.
set -euo pipefail
src="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
older="$(cd "$(dirname "$3")" && pwd)/$(basename "$3")"

if [ "${TOLVEX_INSTALL_SYSTEM_INSIDE:-}" != 1 ]; then
  skip() { echo "skipped: $*"; exit 77; }
  [ "$(id -u)" = 0 ] || skip "needs root for its namespaces"
  for tool in unshare setcap getcap perl caddy cmake; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing (scripts/install-deps installs it)"
  done
  [ -x "$build/tolvex" ] && [ -x "$build/tolvex-helper" ] || skip "no tolvex and tolvex-helper in $build"
  [ -x "$older" ] || skip "no test helper at $older"
  . "$src/tests/support/each_machine.sh"
  on_each_machine TOLVEX_INSTALL_SYSTEM_INSIDE TOLVEX_INSTALL_SYSTEM_MACHINE "$0" "$@"
fi

# ---- inside the namespaces ----
fail() { echo "FAIL: $*" >&2; exit 1; }
. "$src/tests/support/each_machine.sh"
. "$src/scripts/lib/processes.sh"
private_machine tolvex-install-system opt etc usr var
# The tree the build's install rules make, staged, its manifest kept out of
# the build directory by an overlay of its own: the install lays out the
# same files.
mkdir -p "$scratch/rules.up" "$scratch/rules.work" "$scratch/rules"
unshare -m sh -c 'mount -t overlay overlay -o "lowerdir=$1,upperdir=$2.up,workdir=$2.work" "$1" &&
  DESTDIR="$2" cmake --install "$1" --component tolvex --prefix /opt/tolvex >/dev/null' sh "$build" "$scratch/rules" ||
  fail "the build's install rules did not stage their tree"
same_as_the_rules() {
  local file
  while IFS= read -r file; do
    file="${file#"$scratch/rules"}"
    cmp -s "$scratch/rules$file" "$file" || fail "$file is not what the build's install rules put there"
    [ "$(stat -c %a "$scratch/rules$file")" = "$(stat -c %a "$file")" ] ||
      fail "$file is $(stat -c %a "$file"), the install rules make it $(stat -c %a "$scratch/rules$file")"
  done < <(find "$scratch/rules" -type f)
  # And the other way: nothing of the application tree or its units that
  # the install laid out is missing from the rules' tree (which an empty
  # staging would otherwise pass).
  while IFS= read -r file; do
    [ -f "$scratch/rules$file" ] || fail "$file is installed, but the build's install rules put no such file"
  done < <(find /opt/tolvex -type f ! -path "$copy" ! -path /opt/tolvex/resources/bin/dnsmasq
           find /etc/systemd/system /usr/lib/systemd/user -maxdepth 1 -type f -name 'tolvex-*')
}
# The build directory as a user's tree: an overlay on it takes whatever is
# written there while the install runs as root, and must take nothing.
mkdir -p "$scratch/build.up" "$scratch/build.work"
mount -t overlay overlay -o "lowerdir=$build,upperdir=$scratch/build.up,workdir=$scratch/build.work" "$build"
build_untouched() {
  local written
  written="$(cd "$scratch/build.up" && find . -mindepth 1)"
  [ -z "$written" ] || fail "the install wrote into the build directory: $written"
}
copy=/opt/tolvex/resources/bin/caddy
helper=/opt/tolvex/resources/bin/tolvex-helper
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
answers() { # [socket]
  perl -MSocket -e 'socket(my $s, AF_UNIX, SOCK_SEQPACKET, 0) or exit 1;
    connect($s, pack_sockaddr_un($ARGV[0])) or exit 1;
    send($s, q({"method":"ping"}), 0); recv($s, my $r, 4096, 0); exit($r =~ /"alive":true/ ? 0 : 1)' \
    "${1:-/run/tolvex/helper.sock}"
}
# The pid of the process that listens on the installed socket.
server() {
  perl -MSocket -e 'socket(my $s, AF_UNIX, SOCK_SEQPACKET, 0) or exit 1;
    connect($s, pack_sockaddr_un("/run/tolvex/helper.sock")) or exit 1;
    my ($pid) = unpack("lll", getsockopt($s, SOL_SOCKET, SO_PEERCRED)); print "$pid\n"'
}
uid_of() { awk '$1 == "Uid:" { print $2, $3, $4, $5 }' "/proc/$1/status" 2>/dev/null; }
install() { (cd "$src" && ./scripts/install-system --build-dir "$build" 2>&1); }
# Puts a copy of `program` in the installed helper's place as dpkg does (a
# new file renamed over the old), then installs again; its output in $out.
install_after_replacing_helper() { # program
  cp -p "$1" "$helper.new"
  mv -f "$helper.new" "$helper"
  out="$(install)" || fail "install-system failed: $out"
  echo "$out"
}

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
  same_as_the_rules
  build_untouched
  exit 0
fi

echo "== install-system without systemd on an empty /usr/local, then the helper started by hand"
# As in minimal images: no /usr/local/bin. The helper that installs the
# command-line program makes it, for every user, whatever umask started it.
mount -t tmpfs -o mode=0755 tmpfs /usr/local
out="$(install)" || fail "install-system failed: $out"
[ "$(stat -c '%U:%G %a' /usr/local/bin)" = "root:root 755" ] || fail "/usr/local/bin is $(stat -c '%U:%G %a' /usr/local/bin)"
[ "$(stat -c '%a' /usr/local/lib/tolvex/bin)" = 755 ] || fail "/usr/local/lib/tolvex/bin is $(stat -c '%a' /usr/local/lib/tolvex/bin)"
grep -qF "Start it by hand (as root), and again after every reboot" <<<"$out" || fail "no advice to start it: $out"
same_as_the_rules
build_untouched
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
install_after_replacing_helper "$helper"
gone "$old" || fail "the helper of the older program (pid $old) still runs"
grep -qF "stopped the helper that ran the older program (pid $old)" <<<"$out" || fail "it did not say so"
for _ in $(seq 100); do answers && break; sleep 0.1; done
answers || fail "no helper answers after the install"
now="$(helpers)"
[ "$(wc -w <<<"$now")" = 1 ] || fail "helpers running after the install: $now"
[ "/proc/$now/exe" -ef "$helper" ] || fail "the helper that runs is not the installed program"

echo "== the installed program is root's alone"
# carol: a user of the machine outside the group tolvex.
useradd -M -d "$scratch/carol" -s /bin/bash carol
mkdir -p "$scratch/carol"
chown carol: "$scratch/carol"
[ "$(stat -c '%U:%G %a' "$helper")" = "root:root 700" ] || fail "the helper's program is $(stat -c '%U:%G %a' "$helper")"
status=0
runuser -u carol -- timeout 5 "$helper" >/dev/null 2>&1 || status=$?
[ "$status" = 126 ] || fail "carol ran the installed helper's program (exit $status)"

echo "== carol leaves a process of an older program running, with her own tree, socket and arguments"
# The older program as older installs left it: anyone could run it, and it
# took --root and --socket. Root's helper runs it, started by hand.
command install -m 0755 "$older" "$helper.older"
mv -f "$helper.older" "$helper"
kill "$now"
for _ in $(seq 100); do gone "$now" && break; sleep 0.1; done
setsid -f "$helper" >/dev/null 2>&1 </dev/null
for _ in $(seq 100); do answers && break; sleep 0.1; done
answers || fail "the older program's helper does not answer"
root_older="$(server)"
[ "$(uid_of "$root_older")" = "0 0 0 0" ] || fail "the older program's helper is not root's"
# Her group file names her in tolvex; her helper serves a socket she passes
# it, as systemd would, so it runs as her.
runuser -u carol -- bash -c 'mkdir -p "$0/fr/etc" "$0/s" &&
  printf "root:x:0:\ntolvex:x:999:carol\n" >"$0/fr/etc/group" &&
  printf "root:x:0:0::/root:/bin/sh\ncarol:x:%s:%s::%s:/bin/sh\n" "$(id -u)" "$(id -g)" "$0" >"$0/fr/etc/passwd"' \
  "$scratch/carol"
runuser -u carol -- setsid -f perl -MSocket -MFcntl -MPOSIX=dup2 -e '
  my ($path, $pidfile, @command) = @ARGV;
  socket(my $s, AF_UNIX, SOCK_SEQPACKET, 0) or die "socket: $!\n";
  bind($s, pack_sockaddr_un($path)) or die "bind: $!\n";
  listen($s, 8) or die "listen: $!\n";
  if (fileno($s) == 3) { fcntl($s, F_SETFD, 0) or die "fcntl: $!\n" }
  else { defined(dup2(fileno($s), 3)) or die "dup2: $!\n" }
  open(my $f, ">", $pidfile) or die; print $f "$$\n"; close $f;
  @ENV{qw(LISTEN_PID LISTEN_FDS)} = ($$, 1);
  exec { $command[0] } @command;' "$scratch/carol/s/passed.sock" "$scratch/carol/pid" \
  "$helper" --root "$scratch/carol/fr" --socket "$scratch/carol/s/h.sock" >/dev/null 2>&1 </dev/null
for _ in $(seq 100); do answers "$scratch/carol/s/passed.sock" && break; sleep 0.1; done
answers "$scratch/carol/s/passed.sock" || fail "carol's process of the older program does not serve"
carols="$(cat "$scratch/carol/pid")"
carol_uid="$(id -u carol)"
[ "$(uid_of "$carols")" = "$carol_uid $carol_uid $carol_uid $carol_uid" ] || fail "carol's process is not hers: $(uid_of "$carols")"
[ "/proc/$carols/exe" -ef "$helper" ] || fail "carol's process does not run the older program"

echo "== the program is upgraded and the install runs again"
install_after_replacing_helper "$build/tolvex-helper"
gone "$root_older" || fail "root's helper of the older program (pid $root_older) still runs"
grep -qF "stopped the helper that ran the older program (pid $root_older)" <<<"$out" || fail "it did not say so"
grep -qF "(pid $carols)" <<<"$out" && fail "the install took carol's process (pid $carols) for the helper"
for _ in $(seq 100); do answers && break; sleep 0.1; done
answers || fail "no helper answers after the install"
now="$(server)"
[ "$(uid_of "$now")" = "0 0 0 0" ] || fail "the helper that answers is not root's: $(uid_of "$now")"
[ "/proc/$now/exe" -ef "$helper" ] || fail "the helper that answers is not the installed program"
[ "$(tr '\0' ' ' <"/proc/$now/cmdline")" = "$helper " ] || fail "the helper runs with arguments: $(tr '\0' ' ' <"/proc/$now/cmdline")"
if ! gone "$carols"; then
  [ "$(uid_of "$carols")" = "$carol_uid $carol_uid $carol_uid $carol_uid" ] || fail "carol's process became $(uid_of "$carols")"
fi
for status in /proc/[0-9]*/status; do
  pid="${status#/proc/}"
  pid="${pid%/status}"
  [ "$(uid_of "$pid")" = "0 0 0 0" ] || continue
  ! tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$scratch/carol" ||
    fail "root runs carol's arguments: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
done
build_untouched
echo "ok"
