#pragma once

// Parsing a command line as the program does, without ending the process.

#include "cli/cli.hpp"
#include "cli/tree.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvex::cli::testing {

struct Parsed {
    int status = 0;
    std::string out;
    std::string err;
    std::optional<Cli> cli;
};

// `tolvex <words...>` with TOLVEX_DATA_DIR as given (unset by default).
inline Parsed parse_line(std::vector<std::string> words, std::optional<std::string> data_dir_env = std::nullopt) {
    words.insert(words.begin(), "tolvex");
    auto definition = build_command(std::move(data_dir_env));
    auto result = parse_args(definition, words);
    Parsed p;
    if (auto* exit = std::get_if<grammar::Exit>(&result)) {
        p.status = exit->status;
        (exit->stream == grammar::Exit::Stream::Stdout ? p.out : p.err) = exit->text;
    } else {
        p.cli = std::get<Cli>(std::move(result));
    }
    return p;
}

// The first line of `text`.
inline std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

} // namespace tolvex::cli::testing
