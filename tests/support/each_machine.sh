# Sourced by the test scripts of the system install: they run themselves
# again inside private namespaces (once for each kind of machine, or once),
# where each makes a private machine of its own.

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
# end with the namespace; the empty directory is taken back at exit. Needs
# `fail`.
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
