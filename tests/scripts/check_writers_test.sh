#!/usr/bin/env bash
# scripts/check-writers on one line of code at a time: each way of writing
# to standard output or error around the command line's writer is refused,
# whatever the stream is called and however the call is laid out, and the
# ordinary code beside them (flushing, formatting, writing a file or a
# descriptor of its own) passes.
#
#   check_writers_test.sh <source tree>
set -euo pipefail
src="$(cd "$1" && pwd)"
fail() { echo "FAIL: $*" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/cli"

# verdict | code
cases=(
  'refused|std::fwrite(p, 1, n, stdout);'
  'refused|std::fwrite(p, 1, n,\n            stdout);'
  'refused|::write(\n    STDERR_FILENO, p, n);'
  'refused|std::fputs(p, out);'
  'refused|fprintf(err, "%s", p);'
  'refused|std::fputc(c, stream);'
  'refused|std::FILE* f = fdopen(1, "w");'
  'refused|printf("%s", p);'
  'refused|std::puts(p);'
  'refused|std::cout << p;'
  'refused|std::cerr << p;'
  'refused|fmt::print("{}", p);'
  'refused|fmt::print(stderr, "{}", p);'
  'refused|std::print("{}", p);'
  'refused|std::println(stderr, "{}", p);'
  'refused|(void)::write(2, p, n);'
  'refused|::dprintf(STDOUT_FILENO, "%s", p);'
  'refused|::syscall(SYS_write, 1, p, n);'
  'refused|std::ofstream tty("/dev/tty");'
  'refused|std::ofstream out("/dev/stderr");'
  'passes|std::fflush(stdout);'
  'passes|std::snprintf(buf, sizeof buf, "%d", n);'
  'passes|auto text = fmt::format("{}", p);'
  'passes|(void)output::write(stderr, text);'
  'passes|(void)output::print(text);'
  'passes|std::ofstream(path) << text;'
  'passes|const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());'
  'passes|target_->write(kClearLine);'
  'passes|// std::cout << p; in a comment'
  'passes|const bool terminal = ::isatty(STDERR_FILENO) == 1;'
)
for row in "${cases[@]}"; do
  verdict="${row%%|*}"
  code="${row#*|}"
  printf 'void f() {\n    %b\n}\n' "$code" >"$work/src/cli/x.cpp"
  if "$src/scripts/check-writers" "$work/src" >"$work/out" 2>&1; then got=passes; else got=refused; fi
  [ "$got" = "$verdict" ] || fail "$code: $got, expected $verdict: $(cat "$work/out")"
done
# The tree itself passes.
"$src/scripts/check-writers" || fail "the tree writes around the one writer"
echo ok
