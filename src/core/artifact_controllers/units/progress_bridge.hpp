#pragma once

// The progress sink the artifact controllers hand to a provider: byte counts
// and stages become unit log lines (with a Progress context) and progress
// events in the groups "catalog_fetch", "download", "extract" and "init".
// Both are best effort: a full log queue or a broadcast without listeners
// drops them and never slows the work.

#include "core/artifacts/providers/contracts.hpp"
#include "core/logs/types.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/units/id.hpp"
#include "core/units/progress.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvex::artifact_controllers {

// A line attributed to the unit (stream Stdout, origin Tolvex), offered
// without waiting.
void emit_unit_log(const rt::Sender<logs::LogEntry>& log_tx, units::UnitId unit_id, std::string unit_name,
                   logs::LogLevel level, std::string message);

class ProgressBridge final : public artifacts::providers::ArtifactProgress {
public:
    enum class Group { None, CatalogFetch, Download, Extract, Init };

    ProgressBridge(std::string display_name, rt::Sender<logs::LogEntry> log_tx,
                   std::optional<rt::BroadcastSender<units::UnitProgressEvent>> progress_tx, units::UnitId unit_id)
        : display_name_(std::move(display_name)), log_tx_(std::move(log_tx)), progress_tx_(std::move(progress_tx)),
          unit_id_(unit_id) {}

    void on_bytes(std::uint64_t downloaded, std::optional<std::uint64_t> total) override;
    void on_stage(artifacts::providers::ArtifactStage stage) override;

    void emit_progress(std::optional<float> fraction, std::string_view stage) const;
    Group group() const { return group_; }

private:
    void send_line(logs::LogLevel level, std::string message, std::string phase, float percent) const;

    std::string display_name_;
    rt::Sender<logs::LogEntry> log_tx_;
    std::optional<rt::BroadcastSender<units::UnitProgressEvent>> progress_tx_;
    units::UnitId unit_id_;
    Group group_ = Group::None;
};

} // namespace tolvex::artifact_controllers
