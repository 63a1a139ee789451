#include "core/dependencies/error.hpp"

namespace tolvex::dependencies {

DependencyError DependencyError::io(IoError error) {
    std::string text = error.display();
    return {Kind::Io, std::move(text), AnyError(std::move(error))};
}

DependencyError DependencyError::lock_file_parse(std::string message) {
    return {Kind::LockFileParse, std::move(message), std::nullopt};
}

DependencyError DependencyError::json(json::ParseError error) {
    std::string text = error.display();
    return {Kind::Json, std::move(text), AnyError(std::move(error))};
}

DependencyError DependencyError::yaml(std::string message) {
    return {Kind::Yaml, message, AnyError::message(message)};
}

std::string DependencyError::display() const {
    switch (kind_) {
    case Kind::Io:
        return "IO error: " + detail_;
    case Kind::LockFileParse:
        return "lock file parse error: " + detail_;
    case Kind::Json:
        return "JSON error: " + detail_;
    case Kind::Yaml:
        return "YAML error: " + detail_;
    }
    return detail_;
}

} // namespace tolvex::dependencies
