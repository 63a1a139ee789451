# Facts about other processes for the scripts beside this directory and
# their tests (sourced, not run).
#
#   gone PID   whether the process has ended
#   roots PID  whether the process is root's own

# A process has ended when it is gone, or when it is a zombie whose every
# thread has ended. While its first thread has ended and another still runs
# (as during a long exit), /proc reads that first thread as a zombie, but
# the process still holds what it held. Each thread's state is read once: a
# process reaped between two reads has ended all the same.
gone() {
  local task state
  [ -d "/proc/$1" ] || return 0
  for task in "/proc/$1"/task/*/stat; do
    # The state follows the command name, which may hold blanks or ')'.
    state="$(sed -n 's/.*) \(.\).*/\1/p' "$task" 2>/dev/null)" || continue
    case "$state" in '' | Z | X) ;; *) return 1 ;; esac
  done
  return 0
}

# Root's own process: every uid of it (real, effective, saved, file system)
# is 0. The owner of /proc/PID is the effective uid alone, which a user's run
# of a set-uid program has too; and a set-uid program may turn every uid to
# 0, so this never tells on its own whose a process is (the install asks it
# only of the listener on root's socket).
roots() {
  # One exit, in END: awk runs END after an exit elsewhere, and END's own
  # exit status is the one that counts.
  awk '$1 == "Uid:" { root = ($2 == "0" && $3 == "0" && $4 == "0" && $5 == "0") } END { exit !root }' \
    "/proc/$1/status" 2>/dev/null
}
