#pragma once

// Running a shell command (`sh -c`) and reading everything it writes to
// standard output, for tests that check what a program prints.

#include <string>

namespace tolvex::test {

struct ShellRun {
    // The exit status; -1 when the shell could not start or did not exit
    // normally.
    int status = -1;
    std::string output;
};

ShellRun run_shell(const std::string& command);

// `text` in single quotes for `sh`, each ' in it written '\''.
inline std::string single_quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// The output alone.
inline std::string shell_output(const std::string& command) {
    return run_shell(command).output;
}

} // namespace tolvex::test
