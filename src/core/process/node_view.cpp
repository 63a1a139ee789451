#include "core/process/node_view.hpp"

#include "core/node/resolve.hpp"

namespace tolvex::exec {

Result<std::vector<InstalledNode>, NodeError> ManagerNodeView::list_installed() const {
    return manager_.list_installed();
}

std::optional<InstalledNode> ManagerNodeView::get_installed(const node::NodeVersion& version) const {
    return manager_.get_installed(version);
}

Result<std::optional<node::NodeVersion>, NodeError>
ManagerNodeView::resolve_spec_installed(std::string_view spec, const std::vector<InstalledNode>& installed) const {
    auto parsed = node::VersionSpec::parse(spec);
    if (!parsed) {
        return Err(NodeError(parsed.error()));
    }
    return node::resolve_spec_installed(*parsed, installed);
}

Result<NodeResolution, NodeError> ManagerNodeView::resolve_node_version_detailed(
    const std::filesystem::path& cwd, const std::optional<std::string>& env_node_version,
    const projects::ProjectSettings& project, const settings::AppSettings& app,
    const std::vector<InstalledNode>& installed) const {
    return node::resolve_node_version_detailed(cwd, env_node_version, project, app, installed);
}

} // namespace tolvex::exec
