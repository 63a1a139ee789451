#pragma once

// Which yarn a project is written for, as its own files tell it: Berry
// (yarn 2 and later) or classic (yarn 1).

#include "core/toolchain/declared.hpp"

#include <filesystem>
#include <optional>

namespace tolvex::toolchain {

// True for Berry, false for classic, none when nothing tells. Asked in
// order: a yarn version the declarations give (a package.json declaration
// naming yarn, then a committed release), the first definite answer of
// is_berry_requirement; then the search roots of `project_dir`, nearest
// first: a .yarnrc.yml means Berry, a yarn.lock decides by its format.
std::optional<bool> yarn_dialect_known(const Declarations& declarations, const std::filesystem::path& project_dir,
                                       const std::optional<std::filesystem::path>& home);

} // namespace tolvex::toolchain
