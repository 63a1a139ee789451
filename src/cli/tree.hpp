#pragma once

// The whole command tree of `tolvex`: every command and subcommand with its
// arguments, help texts and completers, in declaration (and help) order.

#include "cli/grammar.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tolvex::cli {

// The tree, with TOLVEX_DATA_DIR's value as given (absent when unset).
grammar::Command build_command(std::optional<std::string> data_dir_env);

// The tree with TOLVEX_DATA_DIR read from the environment now.
grammar::Command build_command();

// The path of every command that does not itself need a subcommand, depth
// first in declaration order, hidden ones included ("up", "project list",
// "daemon run", "_swap-update", ...). The parser's `help` is not part of it.
std::vector<std::string> leaf_paths(const grammar::Command& root);

} // namespace tolvex::cli
