# Sourced by the test scripts of the system install: they run themselves
# again inside private namespaces (once for each kind of machine, or once),
# where each makes a private machine of its own.

skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

# Outside the namespaces: skips the test unless it runs as root (which its
# namespaces need) and each tool named is installed.
needs_root_and() { # tool...
  local tool
  [ "$(id -u)" = 0 ] || skip "needs root for its namespaces"
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing (scripts/install-deps installs it)"
  done
}

# Runs the command after the variable name (the script's own "$0" "$@") in
# place of this shell, in new mount, network and PID namespaces, with the
# variable set to 1 (the run is inside them).
run_inside() { # variable command...
  local inside="$1"
  shift
  exec env "$inside=1" unshare --mount --net --pid --fork --mount-proc -- "$@"
}

# Runs the command after the two variable names (the script's own "$0" "$@")
# once for the "systemd" machine and once for the "plain" one, each in new
# mount, network and PID namespaces, with the variable named first set to 1
# (the run is inside them) and the one named second naming the machine.
# Exits 0 when both pass and 1 at the first that fails.
on_each_machine() {
  local inside="$1" machine_variable="$2" machine
  shift 2
  export "$inside=1"
  for machine in systemd plain; do
    echo "==== the $machine machine"
    env "$machine_variable=$machine" unshare --mount --net --pid --fork --mount-proc -- "$@" ||
      { echo "FAIL: on the $machine machine" >&2; exit 1; }
  done
  echo "ok"
  exit 0
}

# Inside the namespaces: the mounts private to this namespace, a tmpfs
# scratch directory below /tmp (named in $scratch) on which each top-level
# directory named is overlaid (what the run writes there lands in the
# scratch, the machine's own stays as it is), and a fresh /run. The mounts
# end with the namespace; the empty directory is taken back at exit.
private_machine() { # name dir...
  local name="$1" dir
  shift
  mount --make-rprivate /
  scratch="$(mktemp -d "/tmp/$name.XXXXXX")"
  mount -t tmpfs tmpfs "$scratch"
  trap 'cd /; umount -l "$scratch"; rmdir "$scratch"' EXIT
  for dir in "$@"; do
    mkdir -p "$scratch/$dir.up" "$scratch/$dir.work"
    mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$scratch/$dir.up,workdir=$scratch/$dir.work" "/$dir"
    [ "$(findmnt -n -o FSTYPE "/$dir")" = overlay ] || fail "/$dir is not private"
  done
  mount -t tmpfs tmpfs /run
  mkdir -p /run/lock
}

# Inside the namespaces: runs the shell command as the user, in a login
# shell of theirs (their home, PATH and groups).
as() { # user command
  runuser -l "$1" -c "$2"
}
