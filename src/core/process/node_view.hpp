#pragma once

// The exec planner's view of the Node.js runtime manager: the installed
// runtimes under the manager's root and the tiered version resolution.

#include "core/node/manager.hpp"
#include "core/process/exec_plan.hpp"

namespace tolvex::exec {

class ManagerNodeView final : public NodeManagerView {
public:
    // `manager` must outlive the view.
    explicit ManagerNodeView(const node::NodeManager& manager) : manager_(manager) {}

    Result<std::vector<InstalledNode>, NodeError> list_installed() const override;
    std::optional<InstalledNode> get_installed(const node::NodeVersion& version) const override;
    Result<std::optional<node::NodeVersion>, NodeError>
    resolve_spec_installed(std::string_view spec, const std::vector<InstalledNode>& installed) const override;
    Result<NodeResolution, NodeError>
    resolve_node_version_detailed(const std::filesystem::path& cwd, const std::optional<std::string>& env_node_version,
                                  const projects::ProjectSettings& project, const settings::AppSettings& app,
                                  const std::vector<InstalledNode>& installed) const override;

private:
    const node::NodeManager& manager_;
};

} // namespace tolvex::exec
