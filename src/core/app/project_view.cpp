/*
 * Builds what front ends are shown for one project and converts it to JSON and back. from_project
 * fills in what the record, the icon slots and the Git branch give, and project_view_with_url adds
 * the address, which also depends on settings, the running record and the proxy. The proxy's state
 * is passed in as a flag, so a caller can ask proxy_serving once and reuse the answer for many
 * projects. The JSON form puts the project's members and the view's own keys into one object, so
 * their names must not collide, and reader and writer must change together.
 */
#include "core/app/project_view.hpp"

#include "core/app/app.hpp"
#include "core/app/data_dir.hpp"
#include "core/app/parts.hpp"
#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/git/facts/git.hpp"
#include "core/project_appearance/store.hpp"
#include "core/projects/url.hpp"
#include "core/proxy/handle.hpp"
#include "core/units/registry/handle.hpp"
#include "core/settings/settings.hpp"

namespace tolvex::app {

namespace {

std::optional<std::string> stored_icon(const std::filesystem::path& project_dir,
                                       project_appearance::store::IconSlot slot) {
    if (auto file = project_appearance::store::slot_file(project_dir, slot)) {
        return lossy_path(*file);
    }
    return std::nullopt;
}

} // namespace

ProjectView ProjectView::from_project(const projects::Project& project, const AppDataDir& data_dir) {
    using project_appearance::store::IconSlot;
    const std::filesystem::path project_dir = data_dir.project_dir(project.id);
    ProjectView view;
    view.project = project;
    // The setting's presence decides. If a custom icon is set but its stored file is gone, the
    // path stays empty and the source and revision still describe the custom icon; there is no
    // fall back to the inferred one.
    if (const auto& custom = project.settings.custom_icon) {
        view.icon_source = IconSource{IconSource::User{custom->source_display}};
        view.effective_icon_path = stored_icon(project_dir, IconSlot::Custom);
        view.icon_revision = custom->source_sha256;
    } else if (const auto& inferred = project.inferred_icon) {
        view.icon_source = IconSource{IconSource::SourceTree{lossy_path(inferred->source_relative)}};
        view.effective_icon_path = stored_icon(project_dir, IconSlot::Inferred);
        view.icon_revision = inferred->source_sha256;
    }
    // With no custom colour and an inferred "#3366ff" the view shows "#3366ff" and the flag below
    // stays false; with neither, the colour is absent.
    view.effective_color_hex = project.settings.custom_color ? project.settings.custom_color : project.inferred_color;
    view.is_custom_color = project.settings.custom_color.has_value();
    view.git_branch = git::read_branch_fast(project.path);
    return view;
}

bool proxy_serving(const Tolvex& tolvex, const units::UnitMap& units) {
    // Without a proxy object the answer is false even if `units` holds a record for its unit.
    if (!tolvex.parts().proxy) {
        return false;
    }
    const auto found = units.find(proxy::kReverseProxyUnitId);
    if (found == units.end()) {
        return false;
    }
    return units::serves(found->second.lifecycle);
}

// The reference is used again after the suspension, so `tolvex` must stay alive until the
// awaitable completes. Without a proxy it answers before asking the registry for anything.
rt::Awaitable<bool> proxy_serving(const Tolvex& tolvex) {
    if (!tolvex.parts().proxy) {
        co_return false;
    }
    auto units = co_await tolvex.registry().snapshot();
    co_return units && proxy_serving(tolvex, *units);
}

std::string project_address(const Tolvex& tolvex, const projects::Project& project, bool proxy_serving) {
    projects::AddressFacts facts;
    facts.https = tolvex.settings().https_enabled;
    facts.tld = tolvex.settings().tld;
    facts.proxy_serving = proxy_serving;
    // `facts.running` stays unset when there is no running record, which is how the address
    // function learns that the project does not run.
    if (const auto found = tolvex.parts().running.find(project.id); found != tolvex.parts().running.end()) {
        const RunningProject& record = found->second;
        facts.running = projects::AddressFacts::Running{record.serving_port(), record.route_tls(), record.localhost_port};
    }
    return projects::project_address(project.settings, project.effective_subdomain(), facts);
}

ProjectView project_view_with_url(const Tolvex& tolvex, const projects::Project& project, bool proxy_serving) {
    ProjectView view = ProjectView::from_project(project, tolvex.data_dir());
    view.display_url = project_address(tolvex, project, proxy_serving);
    return view;
}

Result<ProjectView, json::DecodeError> decode_json(const json::Value& v, json::Tag<ProjectView>) {
    using R = ProjectView;
    // The view's own keys; the record's reader skips the project's members.
    static const auto own = json::Record<R>("ProjectView")
                                .optional("effective_icon_path", &R::effective_icon_path)
                                .required("icon_source", &R::icon_source)
                                .optional("effective_color_hex", &R::effective_color_hex)
                                .required("is_custom_color", &R::is_custom_color)
                                .optional("icon_revision", &R::icon_revision)
                                .optional("git_branch", &R::git_branch)
                                .required("display_url", &R::display_url);
    // The members are read by name only: a positional form would give the
    // flattened record no keys to find.
    if (!v.is_object()) {
        return Err(json::DecodeError::invalid_type(v, own.expecting()));
    }
    // The project's members are read before the view's own keys, so when both are wrong the
    // project's error is the one reported.
    auto project = projects::read_project_members(v);
    if (!project) {
        return Err(std::move(project).error());
    }
    ProjectView view;
    if (auto read = own.read_into(v, view); !read) {
        return Err(std::move(read).error());
    }
    view.project = std::move(*project);
    return view;
}

template <json::JsonType J>
Result<J, std::string> write_project_view(const ProjectView& view) {
    J out = J::object();
    // Written first so that an output type that keeps insertion order shows the project's members
    // ahead of the view's keys. A failure discards the partly filled object.
    if (auto members = projects::write_project_members(view.project, out); !members) {
        return Err(std::move(members).error());
    }
    // Absent values are left out, not written as null; the reader's optional keys accept that.
    if (view.effective_icon_path) {
        out["effective_icon_path"] = *view.effective_icon_path;
    }
    out["icon_source"] = to_json<J>(view.icon_source);
    if (view.effective_color_hex) {
        out["effective_color_hex"] = *view.effective_color_hex;
    }
    out["is_custom_color"] = view.is_custom_color;
    if (view.icon_revision) {
        out["icon_revision"] = *view.icon_revision;
    }
    if (view.git_branch) {
        out["git_branch"] = *view.git_branch;
    }
    out["display_url"] = view.display_url;
    return out;
}

// The template is defined in this source file, so other sources can link only against the types
// instantiated here; a further JSON type needs its own line.
template Result<json::Value, std::string> write_project_view<json::Value>(const ProjectView&);
template Result<json::OrderedValue, std::string> write_project_view<json::OrderedValue>(const ProjectView&);

} // namespace tolvex::app
