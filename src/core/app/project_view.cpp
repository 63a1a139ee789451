#include "core/app/project_view.hpp"

#include "core/base/json.hpp"

namespace tolvex::app {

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
    if (auto members = projects::write_project_members(view.project, out); !members) {
        return Err(std::move(members).error());
    }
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

template Result<json::Value, std::string> write_project_view<json::Value>(const ProjectView&);
template Result<json::OrderedValue, std::string> write_project_view<json::OrderedValue>(const ProjectView&);

} // namespace tolvex::app
