#pragma once

// One registered project as a user is shown it: the project record's own
// members, flattened at the top level, followed by what front ends draw for
// it (icon, colour, branch, address).
//
//   {...project members..., "effective_icon_path"?, "icon_source",
//    "effective_color_hex"?, "is_custom_color", "icon_revision"?,
//    "git_branch"?, "display_url"}
//
// Keys marked ? are left out when absent. Read back, the seven keys of the
// view are taken by name (icon_source, is_custom_color and display_url are
// required; null counts as absent for the others) and every other key goes
// to the project record.

#include "core/app/wire.hpp"
#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/projects/registry.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/registry/types.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tolvex::settings {
struct AppSettings;
} // namespace tolvex::settings

namespace tolvex::app {

class AppDataDir;
class Tolvex;

struct ProjectView {
    projects::Project project;
    // The stored icon file to show, absolute.
    std::optional<std::string> effective_icon_path;
    IconSource icon_source;
    // A hexadecimal colour text.
    std::optional<std::string> effective_color_hex;
    bool is_custom_color = false;
    // The SHA-256 of the stored icon's source file.
    std::optional<std::string> icon_revision;
    std::optional<std::string> git_branch;
    // Empty until the running state and settings filled it.
    std::string display_url;

    // The view of a record without its running state (display_url empty):
    // the custom icon over the inferred one over none, each with its stored
    // slot file (absent when the file is gone) and source hash; the custom
    // colour over the inferred one; the branch named by .git/HEAD. Reads the
    // icon slots and .git/HEAD; never fails.
    static ProjectView from_project(const projects::Project& project, const AppDataDir& data_dir);

    friend bool operator==(const ProjectView&, const ProjectView&) = default;
};

// Whether the reverse proxy serves the projects' names now: boot makes one
// only where the system install and Caddy are there, and it serves from
// `up` (or a stack start) until it is stopped or dies. Read from the
// registry's record of the proxy's unit (`units`: a snapshot of the
// registry), the same record `status` shows.
bool proxy_serving(const Tolvex& tolvex, const units::UnitMap& units);
// The same with a snapshot taken now; false when the registry cannot give
// one.
rt::Awaitable<bool> proxy_serving(const Tolvex& tolvex);

// Where requests to the project go (`projects::project_address` with the
// settings, whether the proxy serves and the project's running record); ""
// where nothing serves it. Every address of a project the user is shown is
// this one.
std::string project_address(const Tolvex& tolvex, const projects::Project& project, bool proxy_serving);

// from_project with the object's data directory, display_url the project's
// address.
ProjectView project_view_with_url(const Tolvex& tolvex, const projects::Project& project, bool proxy_serving);

// A view that is not an object: "invalid type: ..., expected struct
// ProjectView".
Result<ProjectView, json::DecodeError> decode_json(const json::Value& v, json::Tag<ProjectView>);

// Fails only as the project record does (a path that is not UTF-8).
template <json::JsonType J>
Result<J, std::string> write_project_view(const ProjectView& view);

} // namespace tolvex::app
