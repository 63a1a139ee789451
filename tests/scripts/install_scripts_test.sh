#!/usr/bin/env bash
# The package scripts and the ./scripts/tolvex wrapper, on a copy of their
# files with stand-ins for the package manager, systemctl and CMake:
# - install-deps asks for what building and running need (Caddy among them)
#   and none of the servers only the tests run; install-test-deps asks for
#   those. No package's maintainer script may start its service during an
#   install (the machine's own /usr/sbin/policy-rc.d, or none, is there again
#   afterwards), and the units the packages enabled are disabled again while
#   those enabled before stay.
# - the wrapper checks the packages and builds only when the program is
#   missing or an input changed (a file edited, a file moved in, a build that
#   failed), and otherwise runs the program at once.
#
#   install_scripts_test.sh <source tree>
#
# Runs in a private mount namespace with an overlay on /usr (the policy file
# is /usr/sbin/policy-rc.d), so this machine is untouched. Skips (77) where
# it cannot: not root, no unshare.
set -euo pipefail
src="$(cd "$1" && pwd)"

if [ "${TOLVEX_INSTALL_SCRIPTS_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "skipped: needs root for its namespace"; exit 77; }
  command -v unshare >/dev/null 2>&1 || { echo "skipped: no unshare"; exit 77; }
  export TOLVEX_INSTALL_SCRIPTS_INSIDE=1
  exec unshare --mount -- "$0" "$@"
fi

fail() { echo "FAIL: $*" >&2; exit 1; }
mount --make-rprivate /
t="$(mktemp -d /tmp/tolvex-install-scripts.XXXXXX)"
mount -t tmpfs tmpfs "$t"
# The mounts end with the namespace; the empty directory is taken back.
trap 'cd /; umount -l /usr; umount -l "$t"; rmdir "$t"' EXIT
mkdir -p "$t/usr.up" "$t/usr.work"
mount -t overlay overlay -o "lowerdir=/usr,upperdir=$t/usr.up,workdir=$t/usr.work" /usr

# A copy of the scripts (the wrapper finds the tree by its own place).
tree="$t/tree"
mkdir -p "$tree/scripts" "$tree/src" "$tree/cmake" "$tree/data" "$tree/dist"
cp -r "$src/scripts/." "$tree/scripts/"
touch "$tree/CMakeLists.txt" "$tree/CMakePresets.json"
echo 'int main() {}' >"$tree/src/main.cpp"

# The stand-ins, first on PATH. The package manager's state: $t/dpkg holds the
# packages installed, $t/enabled the units enabled, $t/started the services
# a maintainer script started; $t/calls logs every call.
bin="$t/bin"
mkdir -p "$bin"
cat >"$bin/dpkg-query" <<'STANDIN'
#!/usr/bin/env bash
echo "dpkg-query" >>"$T/calls"
shift 2
for p in "$@"; do grep -qxF -- "$p" "$T/dpkg" && echo "$p install ok installed"; done
exit 0
STANDIN
# apt-get install: each package goes into the state, and the one with a
# service does what Debian's maintainer scripts do: enables the unit, then
# starts it unless /usr/sbin/policy-rc.d forbids it (101).
cat >"$bin/apt-get" <<'STANDIN'
#!/usr/bin/env bash
echo "apt-get $*" >>"$T/calls"
[ "$1" = update ] && exit 0
[ "$1" = install ] || exit 1
shift
for p in "$@"; do
  case "$p" in -*) continue ;; esac
  echo "$p" >>"$T/dpkg"
  case "$p" in
    caddy) unit=caddy.service ;;
    postgresql-15) unit=postgresql.service ;;
    mariadb-server) unit=mariadb.service ;;
    redis-server) unit=redis-server.service ;;
    *) continue ;;
  esac
  echo "$unit" >>"$T/enabled"
  policy=0
  [ -x /usr/sbin/policy-rc.d ] && { /usr/sbin/policy-rc.d "$unit" start || policy=$?; }
  [ "$policy" = 101 ] || echo "$unit" >>"$T/started"
done
STANDIN
cat >"$bin/systemctl" <<'STANDIN'
#!/usr/bin/env bash
echo "systemctl $*" >>"$T/calls"
case "$1" in
  list-unit-files) sort -u "$T/enabled" | sed 's/$/ enabled enabled/' ;;
  disable) shift; for u in "$@"; do [ "$u" = --no-reload ] || sed -i "/^$u\$/d" "$T/enabled"; done ;;
  *) exit 1 ;;
esac
STANDIN
printf '#!/bin/sh\necho en_US.utf8\n' >"$bin/locale"
# cmake: a build writes a program that prints its arguments, and fails while
# $T/build-fails exists.
cat >"$bin/cmake" <<'STANDIN'
#!/usr/bin/env bash
echo "cmake $*" >>"$T/calls"
if [ "$1" = --build ]; then
  [ ! -e "$T/build-fails" ] || { echo "the build failed" >&2; exit 1; }
  mkdir -p build/release
  printf '#!/bin/sh\necho "tolvex $*"\n' >build/release/tolvex
  chmod +x build/release/tolvex
fi
STANDIN
chmod +x "$bin"/*
export T="$t" PATH="$bin:$PATH"
: >"$t/calls"

echo "== install-deps and install-test-deps on a machine with none of the packages"
for machine_policy in own none; do
  : >"$t/dpkg"
  echo "mine.service" >"$t/enabled"
  : >"$t/started"
  : >"$t/calls"
  rm -f /usr/sbin/policy-rc.d
  if [ "$machine_policy" = own ]; then
    printf '#!/bin/sh\n# the machine'"'"'s own\nexit 0\n' >/usr/sbin/policy-rc.d
    chmod 0755 /usr/sbin/policy-rc.d
  fi
  "$tree/scripts/install-deps" 2>/dev/null || fail "install-deps failed: $(cat "$t/calls")"
  deps="$(grep '^apt-get install' "$t/calls")"
  for want in caddy dnsmasq-base cmake; do
    grep -qw -- "$want" <<<"$deps" || fail "install-deps did not install $want: $deps"
  done
  for test_only in postgresql-15 mariadb-server redis-server libgtest-dev clang-16 zsh; do
    grep -qw -- "$test_only" <<<"$deps" && fail "install-deps installed $test_only, which only the tests need"
  done
  "$tree/scripts/install-test-deps" 2>/dev/null || fail "install-test-deps failed: $(cat "$t/calls")"
  test_deps="$(grep '^apt-get install' "$t/calls" | tail -n 1)"
  for want in postgresql-15 mariadb-server redis-server libgtest-dev clang-16 zsh; do
    grep -qw -- "$want" <<<"$test_deps" || fail "install-test-deps did not install $want: $test_deps"
  done
  [ ! -s "$t/started" ] || fail "a package started its service during the install: $(cat "$t/started")"
  [ "$(sort -u "$t/enabled")" = mine.service ] ||
    fail "enabled after the installs: $(sort -u "$t/enabled" | tr '\n' ' ') (only mine.service was before)"
  if [ "$machine_policy" = own ]; then
    grep -q "the machine's own" /usr/sbin/policy-rc.d 2>/dev/null || fail "the machine's policy-rc.d was not put back"
  else
    [ ! -e /usr/sbin/policy-rc.d ] || fail "a policy-rc.d was left: $(cat /usr/sbin/policy-rc.d)"
  fi
  ls /usr/sbin/ | grep -q 'policy-rc.d.' && fail "a saved policy was left: $(ls /usr/sbin | grep policy-rc.d)"
  # Everything present: a check and nothing more.
  : >"$t/calls"
  "$tree/scripts/install-test-deps" 2>/dev/null || fail "install-test-deps failed when all is installed"
  grep -q '^apt-get' "$t/calls" && fail "apt-get ran with every package installed: $(cat "$t/calls")"
done

echo "== the wrapper builds only when something changed"
# run_wrapper: one call of the wrapper, its exit status on standard output;
# $t/calls then holds what it ran.
run_wrapper() {
  : >"$t/calls"
  local out status=0
  out="$(cd "$t" && "$tree/scripts/tolvex" --version 2>&1)" || status=$?
  echo "$status"
  [ "$status" != 0 ] || [ "$out" = "tolvex --version" ] || fail "the wrapper printed: $out"
}
built() { grep -q '^cmake --build' "$t/calls"; }
checked() { grep -q '^dpkg-query' "$t/calls"; }

[ "$(run_wrapper)" = 0 ] && built && checked || fail "the first call did not check and build: $(cat "$t/calls")"
[ "$(run_wrapper)" = 0 ] || fail "the second call failed"
built || checked && fail "nothing changed, yet the wrapper checked or built: $(cat "$t/calls")"

touch "$tree/src/main.cpp"
[ "$(run_wrapper)" = 0 ] && built || fail "an edited source was not built: $(cat "$t/calls")"
[ "$(run_wrapper)" = 0 ] && ! built || fail "the build after an edit was not remembered"

# A file moved in keeps its old time; the directory it joins does not.
echo 'int f() { return 1; }' >"$t/old.cpp"
touch -d '2001-01-01' "$t/old.cpp"
mv "$t/old.cpp" "$tree/src/old.cpp"
[ "$(run_wrapper)" = 0 ] && built || fail "a file moved into the sources was not built"

touch "$tree/scripts/install-deps"
[ "$(run_wrapper)" = 0 ] && checked || fail "a changed package list was not checked"

# A failed build is tried again on the next call.
touch "$t/build-fails" "$tree/src/main.cpp"
[ "$(run_wrapper)" != 0 ] || fail "a failed build did not fail the call"
rm "$t/build-fails"
[ "$(run_wrapper)" = 0 ] && built || fail "the call after a failed build did not build again"
[ "$(run_wrapper)" = 0 ] && ! built || fail "the build after a failure was not remembered"

rm "$tree/build/release/tolvex"
[ "$(run_wrapper)" = 0 ] && built || fail "a missing program was not built"
echo "ok"
