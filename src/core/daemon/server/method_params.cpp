/*
 * Checks a request's params object against the declared members and builds the refusal text. It
 * walks the members the request sent, not the declared ones, so a declared member that is absent
 * is never reported here; the method itself has to insist on what it requires.
 */
#include "core/daemon/server/method_params.hpp"

#include "core/base/json.hpp"

#include <fmt/format.h>

namespace tolvex::daemon {

namespace {

bool has_kind(const json::Value& value, ParamKind kind) {
    switch (kind) {
    case ParamKind::Any:
        return true;
    case ParamKind::String:
        return value.is_string();
    case ParamKind::Boolean:
        return value.is_boolean();
    case ParamKind::Object:
        return value.is_object();
    case ParamKind::Array:
        return value.is_array();
    }
    // Reached only by a value outside the enumerators, which is then accepted as Any would be.
    return true;
}

std::string_view kind_word(ParamKind kind) {
    switch (kind) {
    case ParamKind::Any:
        return "value";
    case ParamKind::String:
        return "string";
    case ParamKind::Boolean:
        return "boolean";
    case ParamKind::Object:
        return "object";
    case ParamKind::Array:
        return "array";
    }
    return "value";
}

} // namespace

std::optional<std::string> MethodParams::refusal(std::string_view method, const json::Value& params) const {
    if (!params.is_object()) {
        return std::nullopt;
    }
    // The first offending member in iteration order decides the text; later ones go unmentioned.
    for (auto it = params.begin(); it != params.end(); ++it) {
        const std::string& key = it.key();
        const Param* declared = nullptr;
        for (const Param& p : members_) {
            if (p.name == key) {
                declared = &p;
                break;
            }
        }
        if (declared == nullptr) {
            if (members_.empty()) {
                return fmt::format("{}: unknown field `{}`, {} takes no params", method, key, method);
            }
            std::string expected;
            for (const Param& p : members_) {
                // The separator goes before every name but the first, giving "`a`, `b`".
                expected += expected.empty() ? "" : ", ";
                expected += fmt::format("`{}`", p.name);
            }
            // A single declared member drops "one of": "expected `a`".
            return fmt::format("{}: unknown field `{}`, expected {}{}", method, key,
                               members_.size() == 1 ? "" : "one of ", expected);
        }
        if (!it.value().is_null() && !has_kind(it.value(), declared->kind)) {
            // The "n" makes it "an object" or "an array", against "a string".
            return fmt::format("{}: `{}` must be a{} {}", method, key,
                               declared->kind == ParamKind::Object || declared->kind == ParamKind::Array ? "n" : "",
                               kind_word(declared->kind));
        }
    }
    return std::nullopt;
}

} // namespace tolvex::daemon
