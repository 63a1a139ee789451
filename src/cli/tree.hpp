#pragma once

// The whole command tree of `tolvex`: every command and subcommand with its
// arguments, help texts and completers, in declaration (and help) order.

#include "cli/grammar.hpp"

#include <optional>
#include <string>

namespace tolvex::cli {

// The tree, with TOLVEX_DATA_DIR's value as given (absent when unset).
grammar::Command build_command(std::optional<std::string> data_dir_env);

// The tree with TOLVEX_DATA_DIR read from the environment now.
grammar::Command build_command();

} // namespace tolvex::cli
