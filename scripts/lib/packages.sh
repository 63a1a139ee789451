# Installing Debian packages for the scripts beside this directory (sourced,
# not run): one line per step, the package manager's own output in a log
# named when a step fails, and no system service started or left enabled by
# what is installed (Tolvex runs the servers it needs itself; the tests run
# the database servers and Caddy as their own processes).
#
#   packages_install NAME PACKAGE...   installs the packages missing, if any
#
# NAME names the calling script in its messages and its log.

# The packages of the list that are not installed, one per line. One
# dpkg-query for the whole list: a package it does not know is missing.
packages_missing() {
  local installed
  installed="$(dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null | sed -n 's/ install ok installed$//p' |
                 sed 's/:.*//')" || true
  local p
  for p in "$@"; do
    grep -qxF -- "$p" <<<"$installed" || echo "$p"
  done
}

# The systemd units enabled on this machine, one per line (read from the unit
# files: it works where systemd does not run, too).
packages_enabled_units() {
  if command -v systemctl >/dev/null 2>&1; then
    systemctl list-unit-files --state=enabled --no-legend --no-pager 2>/dev/null | awk '{print $1}' | sort -u
  fi
}

packages_install() {
  local name="$1"
  shift
  local missing
  missing=($(packages_missing "$@"))
  [ ${#missing[@]} -ne 0 ] || return 0

  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
  fi
  local log="${TMPDIR:-/tmp}/tolvex-$name.$(id -u).log"
  : >"$log"
  # step "what it does" command...: one line, the command's output in the log.
  step() {
    local what="$1"
    shift
    echo "$name: $what" >&2
    if ! "$@" >>"$log" 2>&1; then
      echo "$name: $what failed; the package manager's output is in $log" >&2
      exit 1
    fi
  }

  # A package's maintainer scripts start its service through invoke-rc.d or
  # deb-systemd-invoke, both of which ask /usr/sbin/policy-rc.d first: one
  # that exits 101 forbids every start for the length of the install. The
  # machine's own policy, if it has one, is put back afterwards.
  local policy=/usr/sbin/policy-rc.d saved="/usr/sbin/policy-rc.d.tolvex-saved"
  "${sudo[@]}" sh -c '
    if [ -e "$1" ] && [ ! -e "$2" ]; then mv "$1" "$2"; fi
    printf "#!/bin/sh\n# Written by Tolvex for the length of a package install: no service starts.\nexit 101\n" >"$1"
    chmod 0755 "$1"' _ "$policy" "$saved"
  restore_policy() {
    "${sudo[@]}" sh -c 'if [ -e "$2" ]; then mv -f "$2" "$1"; else rm -f "$1"; fi' _ "$policy" "$saved"
  }
  trap restore_policy EXIT
  trap 'restore_policy; exit 130' INT TERM HUP

  local before after
  before="$(packages_enabled_units)"
  export DEBIAN_FRONTEND=noninteractive
  step "updating the package lists" "${sudo[@]}" apt-get update
  step "installing ${missing[*]}" "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
  restore_policy
  trap - EXIT INT TERM HUP

  # The units the packages enabled to start at boot (Debian enables a
  # server's service on its first install) are disabled again.
  after="$(packages_enabled_units)"
  local added
  added=($(comm -13 <(echo "$before") <(echo "$after")))
  if [ ${#added[@]} -ne 0 ]; then
    step "disabling the services the packages enabled (${added[*]})" \
      "${sudo[@]}" systemctl disable --no-reload "${added[@]}"
  fi
}
