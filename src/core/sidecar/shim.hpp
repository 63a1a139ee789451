#pragma once

// The sidecar modules written into a Worker project: the wrapper that
// Wrangler runs as the Worker's entry and the value-marshalling module
// beside it, both under <project>/.tolvex/.

#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <filesystem>
#include <string_view>

namespace tolvex::sidecar::shim {

// The wrapper module; every "__USER_ENTRY__" is the user's entry specifier.
extern const std::string_view kShimModule;
// The marshalling module, written verbatim.
extern const std::string_view kMarshalModule;

inline constexpr std::string_view kEntryPlaceholder = "__USER_ENTRY__";
inline constexpr std::string_view kShimRelativePath = ".tolvex/sidecar-shim.mjs";
inline constexpr std::string_view kMarshalRelativePath = ".tolvex/sidecar-marshal.mjs";

// The wrapper's import of the entry as written in the Wrangler
// configuration's `main`: backslashes become "/", one leading "./" goes,
// and "../" is put in front (the wrapper lives one directory down).
std::string entry_specifier(const std::filesystem::path& entry);

// Writes both modules into <project>/.tolvex/ (created when missing),
// replacing earlier copies; returns the wrapper's path relative to the
// project, or the first I/O error.
Result<std::filesystem::path, IoError> write_shim(const std::filesystem::path& project,
                                                  const std::filesystem::path& entry);

// Whether an entry module is written in the service-worker style (it calls
// addEventListener and has no "export default" anywhere, comments included),
// leaving no module export to wrap. Plain substring tests.
bool is_service_worker_entry(std::string_view text) noexcept;

} // namespace tolvex::sidecar::shim
