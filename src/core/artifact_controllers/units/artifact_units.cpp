#include "core/artifact_controllers/units/artifact_units.hpp"

#include "core/release/failure_mapping.hpp"
#include "core/units/failure_kind.hpp"

#include <fmt/format.h>

namespace tolvex::artifact_controllers {

namespace {

units::Unit artifact_unit(units::UnitId id, units::UnitKind kind, const std::filesystem::path& units_dir,
                          const std::string& display_name, units::Lifecycle lifecycle) {
    units::Unit unit;
    unit.id = id;
    unit.kind = kind;
    unit.display_name = display_name;
    unit.scope = units::Scope::global();
    unit.lifecycle = std::move(lifecycle);
    unit.health = units::Health::unknown();
    unit.data_dir = units_dir / id.to_string();
    return unit;
}

} // namespace

units::Lifecycle lifecycle_from_state(const artifacts::ArtifactDiskState& state, const artifacts::ArtifactLayout& layout,
                                      const artifacts::ArtifactKind& kind, bool is_download) {
    if (std::holds_alternative<artifacts::ArtifactDiskState::Installed>(state.value)) {
        return units::Lifecycle::idle();
    }
    if (const auto* broken = std::get_if<artifacts::ArtifactDiskState::Broken>(&state.value)) {
        const std::string path = layout.install_path(kind).string();
        units::UnitFailure failure(units::FailureKind(units::FailureKind::BinaryMissing{path}));
        failure.user_message =
            fmt::format("{} unit on disk is broken: {}", is_download ? "Download" : "Install", broken->reason);
        failure.remediations = release::failure_mapping::remediations_for(path, false, 0);
        return units::Lifecycle::failed(std::move(failure));
    }
    // Absent: nothing is waiting on it until something asks for the
    // artifact (`share` for the tunnel program), so the pair rests idle as a
    // finished pair does, instead of standing "pending" in every listing.
    return units::Lifecycle::idle();
}

units::Unit download_unit_for(const artifacts::ArtifactKind& kind, const artifacts::ArtifactLayout& layout,
                              const std::filesystem::path& units_dir, const artifacts::ArtifactDiskState& state,
                              const std::string& display_name) {
    return artifact_unit(units::UnitId(artifacts::download_unit_id(kind)), units::UnitKind::Download, units_dir,
                         display_name, lifecycle_from_state(state, layout, kind, true));
}

units::Unit install_unit_for(const artifacts::ArtifactKind& kind, const artifacts::ArtifactLayout& layout,
                             const std::filesystem::path& units_dir, const artifacts::ArtifactDiskState& state,
                             const std::string& display_name) {
    return artifact_unit(units::UnitId(artifacts::install_unit_id(kind)), units::UnitKind::Install, units_dir,
                         display_name, lifecycle_from_state(state, layout, kind, false));
}

std::pair<units::Unit, units::Unit> build_artifact_unit_pair(const artifacts::ArtifactKind& kind,
                                                             const artifacts::ArtifactLayout& layout,
                                                             const std::filesystem::path& units_dir,
                                                             const artifacts::ArtifactDiskState& state,
                                                             const std::string& display_name) {
    return {download_unit_for(kind, layout, units_dir, state, display_name),
            install_unit_for(kind, layout, units_dir, state, display_name)};
}

void try_log(const rt::Sender<logs::LogEntry>& log_tx, logs::LogLevel level, std::string message) {
    auto entry = logs::LogEntry::infra(level, logs::LogStream::Stderr, logs::LogOrigin::Tolvex, std::move(message));
    entry.repeat_count = 0;
    (void)log_tx.try_send(std::move(entry));
}

rt::Awaitable<units::RegistryResult<>> register_artifact_pair(const units::RegistryHandle& registry,
                                                              const artifacts::ArtifactKind& kind,
                                                              const artifacts::ArtifactLayout& layout,
                                                              const std::filesystem::path& units_dir,
                                                              const artifacts::ArtifactDiskState& state,
                                                              const std::string& display_name,
                                                              const rt::Sender<logs::LogEntry>& log_tx) {
    auto [download, install] = build_artifact_unit_pair(kind, layout, units_dir, state, display_name);
    const units::UnitId download_id = download.id;
    const units::UnitId install_id = install.id;
    // The Install unit first, so that the Download unit's parent exists.
    if (auto r = co_await registry.register_or_update_unit(std::move(install)); !r) {
        co_return r;
    }
    if (auto r = co_await registry.register_or_update_unit(std::move(download)); !r) {
        co_return r;
    }
    if (auto r = co_await registry.add_dependency(install_id, download_id); !r) {
        try_log(log_tx, logs::LogLevel::Warn,
                fmt::format("[artifact-controllers] register_artifact_pair: failed to wire Install({}) \u2192 "
                            "Download({}) dep edge: {}",
                            install_id.debug(), download_id.debug(), r.error().display()));
    }
    if (auto r = co_await registry.set_parent(download_id, install_id); !r) {
        try_log(log_tx, logs::LogLevel::Warn,
                fmt::format("[artifact-controllers] register_artifact_pair: failed to set Download({}).parent = "
                            "Install({}): {}",
                            download_id.debug(), install_id.debug(), r.error().display()));
    }
    if (const auto* tool = std::get_if<artifacts::Tool>(&kind)) {
        const units::UnitId runtime_id(artifacts::install_unit_id(artifacts::ArtifactKind(tool->runtime)));
        if (auto r = co_await registry.add_dependency(install_id, runtime_id); !r) {
            try_log(log_tx, logs::LogLevel::Warn,
                    fmt::format("[artifact-controllers] register_artifact_pair: failed to wire Install({}) \u2192 "
                                "Install(runtime)({}) dep edge: {}",
                                install_id.debug(), runtime_id.debug(), r.error().display()));
        }
    }
    co_return units::RegistryResult<>{};
}

} // namespace tolvex::artifact_controllers
