#pragma once

// The values a project declares as its Worker's local variables and
// secrets: what its .dev.vars files, its .env files and the [vars] of its
// Wrangler configuration hold. The names are the user's own and say nothing
// about what a value is, so each value is taken as a secret and handed to
// the redaction (remember_secret_values) before the project's output or a
// copy of it is stored or sent.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::logs {

// The values of the KEY=VALUE lines of a .dev.vars or .env text: an
// `export ` before the name is allowed, blanks around the value are dropped
// and one pair of matching quotes is taken off. Comment lines and lines
// without '=' give nothing.
std::vector<std::string> dotenv_values(std::string_view text);

// Whether a value is worth masking: at least kMinKnownSecretLength long and
// not a plain lower-case word (such as "development" or "localhost"), which
// would mask ordinary text wherever it appears.
bool is_maskable_value(std::string_view value);

// The maskable values of every .dev.vars*, .env* file (regular files of at
// most a megabyte, read as they are) and of the Wrangler configuration's
// [vars] (top level and every environment) of the project in `project_dir`.
// Files that cannot be read give nothing.
std::vector<std::string> project_secret_values(const std::filesystem::path& project_dir);

// project_secret_values, remembered by the redaction.
void remember_project_secrets(const std::filesystem::path& project_dir);

} // namespace tolvex::logs
