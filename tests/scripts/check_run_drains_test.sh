#!/usr/bin/env bash
# scripts/check-run-drains on one piece of code at a time: every way of
# building a ManagedProcess outside its own directory without a drain set is
# refused, whatever the form (a temporary, a declaration, make_unique, an
# optional built in place, another name for the type, a set that is plainly
# none), and the ordinary code beside them (the set attached, a process
# moved into an optional, a pointer or reference to one) passes.
#
#   check_run_drains_test.sh <source tree>
set -euo pipefail
src="$(cd "$1" && pwd)"
fail() { echo "FAIL: $*" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/core/app"

# verdict | code
cases=(
  'refused|auto p = process::ManagedProcess(std::move(c), id, "web", tx, logs::LogOrigin::Process);'
  'refused|process::ManagedProcess p(std::move(c), id, "web", tx, logs::LogOrigin::Process);'
  'refused|auto p = std::make_unique<process::ManagedProcess>(std::move(c), id, "web", tx,\n        logs::LogOrigin::Process);'
  'refused|std::optional<process::ManagedProcess> p;\n    p.emplace(std::move(c), id, "web", tx, logs::LogOrigin::Process);'
  'refused|using Proc = process::ManagedProcess;'
  'refused|typedef process::ManagedProcess Proc;'
  'refused|auto p = process::ManagedProcess(std::move(c), id, "web", tx, o).with_drains(nullptr);'
  'refused|auto p = process::ManagedProcess(std::move(c), id, "web", tx, o).with_drains({});'
  'passes|auto p = process::ManagedProcess(std::move(c), id, "web", tx, o).with_drains(drains_);'
  'passes|auto p = process::ManagedProcess(std::move(c), id, "web", tx, o)\n        .with_ledger(ledger)\n        .with_drains(tolvex.run_drains());'
  'passes|auto p = std::make_shared<process::ManagedProcess>(\n        process::ManagedProcess(std::move(c), id, "web", tx, o).with_drains(drains_));'
  'passes|std::optional<process::ManagedProcess> p;\n    p.emplace(std::move(plain));'
  'passes|std::optional<process::ManagedProcess> p;\n    p.emplace(std::move(plain).with_ledger(ledger_));'
  'passes|const process::ManagedProcess* p = manager.process();'
  'passes|void watch(process::ManagedProcess& p);'
  'passes|// process::ManagedProcess p(c, id, "web", tx, o); in a comment'
)
for row in "${cases[@]}"; do
  verdict="${row%%|*}"
  code="${row#*|}"
  printf 'void f() {\n    %b\n}\n' "$code" >"$work/src/core/app/x.cpp"
  if "$src/scripts/check-run-drains" "$work/src" >"$work/out" 2>&1; then got=passes; else got=refused; fi
  [ "$got" = "$verdict" ] || fail "$code: $got, expected $verdict: $(cat "$work/out")"
done
# Where the type lives it is built without one.
printf 'void f() {\n    ManagedProcess p(std::move(c), id, "web", tx, o);\n}\n' >"$work/src/core/app/x.cpp"
mkdir -p "$work/src/core/process"
mv "$work/src/core/app/x.cpp" "$work/src/core/process/x.cpp"
"$src/scripts/check-run-drains" "$work/src" >"$work/out" 2>&1 || fail "core/process refused: $(cat "$work/out")"
# The tree itself passes.
"$src/scripts/check-run-drains" || fail "the tree builds a ManagedProcess without a drain set"
echo ok
