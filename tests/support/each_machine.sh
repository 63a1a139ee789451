# Sourced by the test scripts of the system install: they run themselves
# again inside private namespaces, once for each kind of machine.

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
