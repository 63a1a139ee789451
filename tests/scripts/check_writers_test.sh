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
  # Text from outside is shown only through its formatter, and a style is
  # never escaped again.
  'refused|auto line = "ok " + name.unescaped();'
  'refused|line += name.unescaped();'
  'refused|print(fmt::format("{} {}\\n",\n                 label, name.unescaped()));'
  'refused|(void)output::write(\n    out, name.unescaped());'
  'refused|text.append(name.unescaped());'
  'refused|stream << name.unescaped();'
  'refused|row(out, "Package manager", terminal::field(render::bold(manager)));'
  'refused|const auto cell = terminal::within_line(render::yellow(text));'
  'refused|row(out, "", terminal::Outside(render::yellow(text)));'
  'refused|phase(slot, terminal::Outside{render::bold(name)}, label);'
  'passes|if (name.unescaped() == wanted) {'
  'passes|object["name"] = name.unescaped();'
  'passes|print(fmt::format("{}\n", name));'
  'passes|row(out, "Project", terminal::Outside(project.name));'
  'passes|own_row(out, "Package manager", render::bold(manager));'
  'passes|const auto styled = render::yellow(terminal::Outside(describe()));'
  'passes|out += render::bold(terminal::field(name));'
)
for row in "${cases[@]}"; do
  verdict="${row%%|*}"
  code="${row#*|}"
  printf 'void f() {\n    %b\n}\n' "$code" >"$work/src/cli/x.cpp"
  if "$src/scripts/check-writers" "$work/src" >"$work/out" 2>&1; then got=passes; else got=refused; fi
  [ "$got" = "$verdict" ] || fail "$code: $got, expected $verdict: $(cat "$work/out")"
done
# The one place that hands a name on as it came is the completion's
# answer, which the shell quotes.
mkdir -p "$work/src/cli"
printf 'void f() {\n    out.append(c.value.unescaped());\n}\n' >"$work/src/cli/completion.cpp"
rm -f "$work/src/cli/x.cpp"
"$src/scripts/check-writers" "$work/src" >"$work/out" 2>&1 || fail "the completion's answer: $(cat "$work/out")"
# The tree itself passes.
"$src/scripts/check-writers" || fail "the tree writes around the one writer"
echo ok
