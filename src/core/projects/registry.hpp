#pragma once

// Registered projects: the parts of a project record that the unit model
// reads (selectors name projects; the unit listing describes them), and how
// a project is reached.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/base/uuid.hpp"
#include "core/frameworks/package_manager.hpp"
#include "core/units/address_mode.hpp"
#include "core/units/kind.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::projects {

// How a project is reached (the unit model's configuration changes name it
// too, so it is defined there).
using units::AddressMode;
using units::address_mode_name;

struct ProjectSettings {
    // Replaces the generated subdomain when set.
    std::optional<std::string> custom_subdomain;
    bool auto_start = false;
    std::optional<frameworks::PackageManager> package_manager;
    std::optional<UtcTime> last_ran_at;

    friend bool operator==(const ProjectSettings&, const ProjectSettings&) = default;
};

struct Project {
    // Random, chosen at registration; the project's unit takes the same id.
    Uuid id;
    std::string name;
    // The project directory.
    std::filesystem::path path;
    std::string framework_id;
    // The generated subdomain.
    std::string subdomain;
    ProjectSettings settings;

    // The custom subdomain when set, else the generated one.
    const std::string& effective_subdomain() const noexcept;

    friend bool operator==(const Project&, const Project&) = default;
};

// A project as something a selector names: kind Project, one alias (its
// effective subdomain), detail "{path} · {effective subdomain}", never the
// default.
inline const Uuid& addressable_id(const Project& p) {
    return p.id;
}
inline const std::string& addressable_name(const Project& p) {
    return p.name;
}
inline units::UnitKind addressable_kind(const Project&) {
    return units::UnitKind::Project;
}
std::vector<std::string> addressable_aliases(const Project& p);
std::optional<std::string> addressable_detail(const Project& p);

} // namespace tolvex::projects
