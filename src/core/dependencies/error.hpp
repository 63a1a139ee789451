#pragma once

// The error of the dependency operations.

#include "core/base/error.hpp"
#include "core/base/json_error.hpp"
#include "core/net/http_client.hpp"
#include "core/toolchain/resolve_types.hpp"

#include <optional>
#include <string>

namespace tolvex::dependencies {

class DependencyError {
public:
    enum class Kind { Io, LockFileParse, RegistryFetch, Json, Yaml, UpdateFailed, Unsupported, ToolNotFound, InvalidName };

    // "IO error: {}", caused by the I/O error.
    static DependencyError io(IoError error);
    // "lock file parse error: {}".
    static DependencyError lock_file_parse(std::string message);
    // "registry fetch error: {}", caused by the HTTP client's error.
    static DependencyError registry_fetch(net::HttpError error);
    // "JSON error: {}", caused by the JSON error.
    static DependencyError json(json::ParseError error);
    // "YAML error: {}", caused by the YAML parser's message.
    static DependencyError yaml(std::string message);
    // "update failed: {}".
    static DependencyError update_failed(std::string message);
    // "{op} is not supported on {pm}".
    static DependencyError unsupported(std::string pm, std::string op);
    // "Couldn't find {program}. Tolvex looked in {places}."
    static DependencyError tool_not_found(toolchain::Unresolved unresolved);
    // "invalid package name '{name}': {reason}".
    static DependencyError invalid_name(std::string name, std::string reason);

    Kind kind() const { return kind_; }
    std::string display() const;
    const AnyError* cause() const { return cause_ ? &*cause_ : nullptr; }
    // The search record of ToolNotFound.
    const std::optional<toolchain::Unresolved>& unresolved() const { return unresolved_; }

private:
    DependencyError(Kind kind, std::string detail, std::optional<AnyError> cause)
        : kind_(kind), detail_(std::move(detail)), cause_(std::move(cause)) {}

    Kind kind_;
    std::string detail_;
    std::optional<AnyError> cause_;
    std::optional<toolchain::Unresolved> unresolved_;
};

} // namespace tolvex::dependencies
