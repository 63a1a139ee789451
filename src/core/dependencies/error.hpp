#pragma once

// The error of the dependency operations.

#include "core/base/error.hpp"
#include "core/base/json_error.hpp"

#include <optional>
#include <string>

namespace tolvex::dependencies {

class DependencyError {
public:
    enum class Kind { Io, LockFileParse, Json, Yaml };

    // "IO error: {}", caused by the I/O error.
    static DependencyError io(IoError error);
    // "lock file parse error: {}".
    static DependencyError lock_file_parse(std::string message);
    // "JSON error: {}", caused by the JSON error.
    static DependencyError json(json::ParseError error);
    // "YAML error: {}", caused by the YAML parser's message.
    static DependencyError yaml(std::string message);

    Kind kind() const { return kind_; }
    std::string display() const;
    const AnyError* cause() const { return cause_ ? &*cause_ : nullptr; }

private:
    DependencyError(Kind kind, std::string detail, std::optional<AnyError> cause)
        : kind_(kind), detail_(std::move(detail)), cause_(std::move(cause)) {}

    Kind kind_;
    std::string detail_;
    std::optional<AnyError> cause_;
};

} // namespace tolvex::dependencies
