#pragma once

// `tolvex debug surface-manifest`: a machine-readable inventory of what this
// build exposes (command paths, the daemon's RPC methods, the MCP tools and
// the fixed vocabularies of failure kinds, unit states and the like), printed
// as pretty JSON. A coverage audit compares it with the tests. It never talks
// to a daemon and takes no options; --json changes nothing.

#include "cli/grammar.hpp"
#include "core/base/error.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace tolvex::commands::surface_manifest {

// Appends to `list`, depth first in declaration order, the path of every
// command below `command` ("{prefix}{name}"), except a command that cannot
// run without one of its subcommands; hidden commands are walked like the
// others. Start it at the root with an empty prefix (the root itself is
// never listed); a group recurses with its path and one blank as prefix.
void walk(const cli::grammar::Command& command, const std::string& prefix, std::vector<std::string>& list);

// The manifest of a build whose command tree is `root`, as printed: one
// object with two-space indentation, keys in byte order, and a line break.
std::string render(const cli::grammar::Command& root);

// Prints the manifest of this build to `out`.
Result<void, AnyError> execute(std::FILE* out = stdout);

} // namespace tolvex::commands::surface_manifest
