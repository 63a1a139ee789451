#pragma once

// UnitKind (what a unit is) and Scope (on whose behalf it exists).
//
// JSON forms (stored documents, replies, events, listing rows alike):
//   UnitKind  the value's name as a string ("InfraDns"). Read by exact,
//             case-sensitive name; every other string ("infradns", a kind of
//             a newer version, "Unknown" itself) reads as Unknown, silently;
//             {"Name": null} reads the same way. Other JSON values fail.
//   Scope     externally tagged: "Global", "Unknown", {"Stack": id},
//             {"Project": id}. Read strictly ({"Global": null} accepted);
//             records holding a scope read it tolerantly, with the fallback
//             Unknown.

#include "core/base/json_error.hpp"
#include "core/base/result.hpp"
#include "core/units/id.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::json {
template <class T>
struct Tag;
} // namespace tolvex::json

namespace tolvex::persistence {
template <class T>
struct WireFallback;
} // namespace tolvex::persistence

namespace tolvex::units {

enum class UnitKind {
    Service,
    Project,
    Stack,
    InfraDns,
    InfraProxy,
    HelperBootstrap,
    Download,
    Install,
    TunnelShare,
    Daemon,
    Unknown,
};

// Every kind in declaration order.
inline constexpr std::array<UnitKind, 11> kAllUnitKinds = {
    UnitKind::Service,     UnitKind::Project,         UnitKind::Stack,
    UnitKind::InfraDns,    UnitKind::InfraProxy,      UnitKind::HelperBootstrap,
    UnitKind::Download,    UnitKind::Install,         UnitKind::TunnelShare,
    UnitKind::Daemon,      UnitKind::Unknown,
};

// The JSON name, which is also the diagnostic form: "InfraDns".
std::string_view unit_kind_name(UnitKind kind) noexcept;

// Exact, case-sensitive; any other text is Unknown.
UnitKind unit_kind_from_name(std::string_view name) noexcept;

// A string or {"Name": null}; anything else fails ("invalid type: ...,
// expected string or map"). Unknown names read as Unknown.
Result<UnitKind, json::DecodeError> decode_json(const json::Value& value, json::Tag<UnitKind>);

template <class J>
J to_json(UnitKind kind) {
    return J(std::string(unit_kind_name(kind)));
}

class Scope {
public:
    enum class Kind { Global, Stack, Project, Unknown };

    // The global scope.
    constexpr Scope() noexcept = default;

    static constexpr Scope global() noexcept { return Scope(); }
    static constexpr Scope stack(const UnitId& id) noexcept { return Scope(Kind::Stack, id); }
    static constexpr Scope project(const UnitId& id) noexcept { return Scope(Kind::Project, id); }
    static constexpr Scope unknown() noexcept { return Scope(Kind::Unknown, UnitId()); }

    // The value that stands for a scope that could not be read.
    static constexpr Scope wire_fallback() noexcept { return unknown(); }

    constexpr Kind kind() const noexcept { return kind_; }
    // The stack's or project's id; none for Global and Unknown.
    constexpr std::optional<UnitId> id() const noexcept {
        if (kind_ == Kind::Stack || kind_ == Kind::Project) {
            return id_;
        }
        return std::nullopt;
    }

    // "Global", "Unknown", "Stack(UnitId(...))", "Project(UnitId(...))".
    std::string debug() const;

    friend constexpr bool operator==(const Scope&, const Scope&) noexcept = default;

private:
    constexpr Scope(Kind kind, const UnitId& id) noexcept : kind_(kind), id_(id) {}

    Kind kind_ = Kind::Global;
    UnitId id_; // nil unless Stack or Project
};

// The variant name: "Global", "Stack", "Project", "Unknown".
std::string_view scope_kind_name(Scope::Kind kind) noexcept;

// Strict reader: an unknown name fails with "unknown variant `x`, expected
// one of `Global`, `Stack`, `Project`, `Unknown`"; "Stack" or "Project"
// without an id fails; an id that is not a UUID fails.
Result<Scope, json::DecodeError> decode_json(const json::Value& value, json::Tag<Scope>);

template <class J>
J to_json(const Scope& scope) {
    switch (scope.kind()) {
    case Scope::Kind::Stack:
    case Scope::Kind::Project: {
        J out = J::object();
        out[std::string(scope_kind_name(scope.kind()))] = scope.id()->to_string();
        return out;
    }
    case Scope::Kind::Global:
    case Scope::Kind::Unknown:
        break;
    }
    return J(std::string(scope_kind_name(scope.kind())));
}

} // namespace tolvex::units

// Records read their scope tolerantly: an unreadable scope becomes Unknown.
template <>
struct tolvex::persistence::WireFallback<tolvex::units::Scope> {
    static tolvex::units::Scope wire_fallback() { return tolvex::units::Scope::unknown(); }
};
