/*
 * Accepts a package name unchanged or refuses it with the first rule it breaks; nothing is trimmed
 * or lowercased. Checks on the whole name come first. After them an unscoped name is checked as
 * one body, while a scoped one is split at its first slash and both halves go through the same
 * character check.
 */
#include "core/dependencies/validation.hpp"

namespace tolvex::dependencies {

namespace {

bool is_space_byte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

Result<void, DependencyError> refuse(std::string_view name, std::string reason) {
    return Err(DependencyError::invalid_name(std::string(name), std::move(reason)));
}

// `name` is only carried into the error; `body` is what gets checked. Looking for the slash first
// gives it its own message: "@a/b/c" splits into "a" and "b/c" and is refused here.
Result<void, DependencyError> check_body(std::string_view name, std::string_view body) {
    if (body.find('/') != std::string_view::npos) {
        return refuse(name, "name body cannot contain '/' (only valid as scope separator)");
    }
    if (auto reason = validate_segment(body)) {
        return refuse(name, std::move(*reason));
    }
    return {};
}

} // namespace

// The first offending character picks the reason: "aB!" must be lowercase, "a!B" has a disallowed
// character. An empty segment passes, so callers test for emptiness themselves.
std::optional<std::string> validate_segment(std::string_view segment) {
    for (const char c : segment) {
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (allowed) {
            continue;
        }
        if (c >= 'A' && c <= 'Z') {
            return std::string("name must be lowercase");
        }
        return std::string("name contains a disallowed character (allowed: a-z 0-9 . _ -)");
    }
    return std::nullopt;
}

Result<void, DependencyError> validate_package_name(std::string_view name) {
    if (name.empty()) {
        return refuse(name, "name cannot be empty");
    }
    if (name.size() > kMaxPackageNameBytes) {
        return refuse(name, "name exceeds 214 characters");
    }
    // front() and back() are undefined on an empty view, so the empty check has to stay ahead of
    // this.
    if (is_space_byte(name.front()) || is_space_byte(name.back())) {
        return refuse(name, "name has leading or trailing whitespace");
    }
    if (name.find("..") != std::string_view::npos) {
        return refuse(name, "name cannot contain '..' (path-traversal guard)");
    }
    if (name.find('\\') != std::string_view::npos) {
        return refuse(name, "name cannot contain '\\\\' (path-traversal guard)");
    }
    if (name.front() == '-') {
        return refuse(name, "name cannot start with '-' (flag-injection guard)");
    }
    if (name.front() == '.') {
        return refuse(name, "name cannot start with '.'");
    }
    if (name.front() == '_') {
        return refuse(name, "name cannot start with '_'");
    }
    if (name.front() != '@') {
        return check_body(name, name);
    }
    const std::string_view rest = name.substr(1);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
        return refuse(name, "scoped name must contain a '/' separator (e.g. '@scope/name')");
    }
    const std::string_view scope = rest.substr(0, slash);
    const std::string_view body = rest.substr(slash + 1);
    // The body is tested before the scope, so "@/" is reported as an empty body.
    if (body.empty()) {
        return refuse(name, "name body cannot be empty");
    }
    if (scope.empty()) {
        return refuse(name, "scope cannot be empty");
    }
    if (auto reason = validate_segment(scope)) {
        return refuse(name, std::move(*reason));
    }
    return check_body(name, body);
}

Result<void, DependencyError> validate_package_names(std::span<const std::string> names) {
    for (const auto& name : names) {
        TRY(validate_package_name(name));
    }
    return {};
}

} // namespace tolvex::dependencies
