#!/usr/bin/env bash
# scripts/check-removals on one line of code at a time in the uninstall's
# files: each way of removing a file or running a program that removes is
# refused outside the two doors, and passes in them; what only looks like
# one (a step's lambda, a text, a comment) passes anywhere.
#
#   check_removals_test.sh <source tree>
set -euo pipefail
src="$(cd "$1" && pwd)"
fail() { echo "FAIL: $*" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dir="$work/src/cli/commands/uninstall"
mkdir -p "$dir"

# verdict | code
cases=(
  'refused|fs::remove_all(path, ec);'
  'refused|std::filesystem::remove(path);'
  'refused|if (fs::remove (path, ec); !ec) {'
  'refused|::unlink(path.c_str());'
  'refused|(void)::unlinkat(dir, name, 0);'
  'refused|rmdir(path.c_str());'
  'refused|std::remove(path.c_str());'
  'refused|::rename(from.c_str(), to.c_str());'
  'refused|context.run({"sudo", "rm", "-rf", lossy_path(path)});'
  'refused|run({"rm",\n     "-f", file});'
  'refused|run({"sudo", "rmdir", dir});'
  'refused|run({"find", dir, "-delete"});'
  'refused|context.run({"sudo", "/bin/rm", "-rf", lossy_path(path)});'
  'refused|run({"sudo", "/usr/bin/rmdir", dir});'
  'refused|fs::rename(from, to, ec);'
  'refused|std::filesystem::rename(from, to);'
  'refused|stdfs::remove_all(path, ec);'
  'refused|(void)::renameat(dir, from, dir, to);'
  'refused|::renameat2(dir, from, dir, to, RENAME_EXCHANGE);'
  'passes|lines.emplace_back("/usr/local/bin/tolvex");'
  'passes|step(label, remove(artifact));'
  'passes|own_files::remove(path);'
  'passes|deps.remove(artifact, context);'
  'passes|return Outcome::problem("failed to remove (even with sudo)", IncompleteReason::Other);'
  'passes|// fs::remove_all(path) would follow the way there'
  'passes|lines.emplace_back("Run `sudo rm -rf /opt/tolvex` to finish.");'
  'passes|std::erase_if(items, [](const Artifact& a) { return a.label.empty(); });'
)
for row in "${cases[@]}"; do
  verdict="${row%%|*}"
  code="${row#*|}"
  for file in uninstall.cpp ../finish_uninstall.cpp; do
    rm -f "$dir"/*.cpp "$dir"/../*.cpp
    printf 'void f() {\n    %b\n}\n' "$code" >"$dir/$file"
    if "$src/scripts/check-removals" "$work/src" >"$work/out" 2>&1; then got=passes; else got=refused; fi
    [ "$got" = "$verdict" ] || fail "$file: $code: $got, expected $verdict: $(cat "$work/out")"
  done
  # The doors may remove.
  for door in own_files.cpp machine_files.cpp; do
    rm -f "$dir"/*.cpp "$dir"/../*.cpp
    printf 'void f() {\n    %b\n}\n' "$code" >"$dir/$door"
    "$src/scripts/check-removals" "$work/src" >"$work/out" 2>&1 || fail "$door: $code: $(cat "$work/out")"
  done
done
# Outside the uninstall's files other commands remove as they need.
rm -f "$dir"/*.cpp "$dir"/../*.cpp
printf 'void f() {\n    fs::remove_all(path, ec);\n}\n' >"$work/src/cli/commands/shims.cpp"
"$src/scripts/check-removals" "$work/src" >"$work/out" 2>&1 || fail "another command: $(cat "$work/out")"
# The tree itself passes.
"$src/scripts/check-removals" || fail "the uninstall removes around its doors"
echo ok
