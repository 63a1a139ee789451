/*
 * Builds the dependency errors and turns them into text. The factories store a bare detail, and
 * display() puts the prefix for the kind in front of it, so a detail must not carry that prefix
 * itself. Factories that wrap a lower-level error also keep it as the cause.
 */
#include "core/dependencies/error.hpp"

namespace tolvex::dependencies {

DependencyError DependencyError::io(IoError error) {
    // The text is taken first, because the error is moved into the cause on the next line.
    std::string text = error.display();
    return {Kind::Io, std::move(text), AnyError(std::move(error))};
}

DependencyError DependencyError::lock_file_parse(std::string message) {
    return {Kind::LockFileParse, std::move(message), std::nullopt};
}

DependencyError DependencyError::registry_fetch(net::HttpError error) {
    std::string text = error.display();
    return {Kind::RegistryFetch, std::move(text), AnyError(std::move(error))};
}

DependencyError DependencyError::json(json::ParseError error) {
    std::string text = error.display();
    return {Kind::Json, std::move(text), AnyError(std::move(error))};
}

DependencyError DependencyError::yaml(std::string message) {
    // The message is needed twice, as detail and as cause, so it is copied instead of moved.
    return {Kind::Yaml, message, AnyError::message(message)};
}

DependencyError DependencyError::update_failed(std::string message) {
    return {Kind::UpdateFailed, std::move(message), std::nullopt};
}

DependencyError DependencyError::unsupported(std::string pm, std::string op) {
    return {Kind::Unsupported, op + " is not supported on " + pm, std::nullopt};
}

DependencyError DependencyError::tool_not_found(toolchain::Unresolved unresolved) {
    std::string text = "Couldn't find " + unresolved.program + ". Tolvex looked in " +
                       unresolved.describe_searched() + ".";
    DependencyError error{Kind::ToolNotFound, std::move(text), std::nullopt};
    // The constructor has no parameter for the search record, so it is set afterwards, once the
    // text has been built from it.
    error.unresolved_ = std::move(unresolved);
    return error;
}

DependencyError DependencyError::invalid_name(std::string name, std::string reason) {
    return {Kind::InvalidName, "'" + name + "': " + reason, std::nullopt};
}

std::string DependencyError::display() const {
    switch (kind_) {
    case Kind::Io:
        return "IO error: " + detail_;
    case Kind::LockFileParse:
        return "lock file parse error: " + detail_;
    case Kind::RegistryFetch:
        return "registry fetch error: " + detail_;
    case Kind::Json:
        return "JSON error: " + detail_;
    case Kind::Yaml:
        return "YAML error: " + detail_;
    case Kind::UpdateFailed:
        return "update failed: " + detail_;
    case Kind::InvalidName:
        return "invalid package name " + detail_;
    case Kind::Unsupported:
    case Kind::ToolNotFound:
        return detail_;
    }
    // Reached only if kind_ holds none of the listed values.
    return detail_;
}

} // namespace tolvex::dependencies
