#pragma once

// An artifact in the unit registry: a Download unit that fetches and stages
// it and an Install unit that puts it in place. The Install unit depends on
// the Download unit and is its parent; a tool's Install unit also depends on
// its runtime's Install unit. Both start in the state the disk shows.

#include "core/artifacts/kind.hpp"
#include "core/artifacts/layout.hpp"
#include "core/artifacts/providers/scan.hpp"
#include "core/logs/types.hpp"
#include "core/runtime/channel.hpp"
#include "core/units/lifecycle.hpp"
#include "core/units/registry/handle.hpp"
#include "core/units/unit.hpp"

#include <filesystem>
#include <string>
#include <utility>

namespace tolvex::artifact_controllers {

// Idle when installed or absent (an absent artifact is installed on first
// use); Failed with "{Download|Install} unit on disk is broken: {reason}"
// (BinaryMissing of the install path) when broken.
units::Lifecycle lifecycle_from_state(const artifacts::ArtifactDiskState& state, const artifacts::ArtifactLayout& layout,
                                      const artifacts::ArtifactKind& kind, bool is_download);

units::Unit download_unit_for(const artifacts::ArtifactKind& kind, const artifacts::ArtifactLayout& layout,
                              const std::filesystem::path& units_dir, const artifacts::ArtifactDiskState& state,
                              const std::string& display_name);
units::Unit install_unit_for(const artifacts::ArtifactKind& kind, const artifacts::ArtifactLayout& layout,
                             const std::filesystem::path& units_dir, const artifacts::ArtifactDiskState& state,
                             const std::string& display_name);
// (Download, Install).
std::pair<units::Unit, units::Unit> build_artifact_unit_pair(const artifacts::ArtifactKind& kind,
                                                             const artifacts::ArtifactLayout& layout,
                                                             const std::filesystem::path& units_dir,
                                                             const artifacts::ArtifactDiskState& state,
                                                             const std::string& display_name);

// A daemon line that belongs to no unit, offered without waiting.
void try_log(const rt::Sender<logs::LogEntry>& log_tx, logs::LogLevel level, std::string message);

// Registers (or updates) the Install unit, then the Download unit, then
// wires the edges and the parent. A failed registration is returned; a
// failed edge or parent is only logged.
rt::Awaitable<units::RegistryResult<>> register_artifact_pair(const units::RegistryHandle& registry,
                                                              const artifacts::ArtifactKind& kind,
                                                              const artifacts::ArtifactLayout& layout,
                                                              const std::filesystem::path& units_dir,
                                                              const artifacts::ArtifactDiskState& state,
                                                              const std::string& display_name,
                                                              const rt::Sender<logs::LogEntry>& log_tx);

} // namespace tolvex::artifact_controllers
