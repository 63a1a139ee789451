#include "cli/entry.hpp"

#include "cli/cli.hpp"
#include "cli/completion.hpp"
#include "cli/help.hpp"
#include "cli/tree.hpp"

#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tolvex::cli {

namespace {

// Writes all of `text` to `fd` just before the process ends; a failure (a
// closed pipe) is ignored: the exit status stays what was decided. SIGPIPE is
// ignored for that reason; nothing runs after this write that could inherit
// the disposition.
void write_all(int fd, const std::string& text) {
    std::signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

int run(int argc, char** argv) {
    if (auto answered = completion::complete_from_env(argc, argv)) {
        write_all(answered->stream == grammar::Exit::Stream::Stdout ? STDOUT_FILENO : STDERR_FILENO,
                  answered->text);
        return answered->status;
    }
    // Help, version and usage errors are styled only on a terminal.
    auto finish = [](const grammar::Exit& exit) {
        const int fd = exit.stream == grammar::Exit::Stream::Stdout ? STDOUT_FILENO : STDERR_FILENO;
        write_all(fd, ::isatty(fd) == 1 ? grammar::style_for_terminal(exit.text) : exit.text);
        return exit.status;
    };
    std::vector<std::string> args(argv, argv + argc);
    auto definition = build_command();
    auto parsed = parse_args(definition, args);
    if (auto* exit = std::get_if<grammar::Exit>(&parsed)) {
        return finish(*exit);
    }
    // The command bodies are not part of this build yet.
    write_all(STDERR_FILENO, "Error: this command is not available in this build yet\n");
    return 1;
}

} // namespace tolvex::cli
