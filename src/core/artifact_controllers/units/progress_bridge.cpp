#include "core/artifact_controllers/units/progress_bridge.hpp"

#include <fmt/format.h>

namespace tolvex::artifact_controllers {

namespace {

using artifacts::providers::ArtifactStage;

std::string_view group_text(ProgressBridge::Group group) {
    switch (group) {
    case ProgressBridge::Group::CatalogFetch: return "catalog_fetch";
    case ProgressBridge::Group::Download: return "download";
    case ProgressBridge::Group::Extract: return "extract";
    case ProgressBridge::Group::Init: return "init";
    case ProgressBridge::Group::None: break;
    }
    return {};
}

ProgressBridge::Group group_of(ArtifactStage stage) {
    switch (stage) {
    case ArtifactStage::Resolving:
    case ArtifactStage::CatalogFetch: return ProgressBridge::Group::CatalogFetch;
    case ArtifactStage::Downloading:
    case ArtifactStage::Verifying: return ProgressBridge::Group::Download;
    case ArtifactStage::Extracting: return ProgressBridge::Group::Extract;
    case ArtifactStage::Installing:
    case ArtifactStage::Init: return ProgressBridge::Group::Init;
    case ArtifactStage::Complete: break;
    }
    return ProgressBridge::Group::None;
}

} // namespace

void emit_unit_log(const rt::Sender<logs::LogEntry>& log_tx, units::UnitId unit_id, std::string unit_name,
                   logs::LogLevel level, std::string message) {
    auto entry = logs::LogEntry::make(level, unit_id.uuid(), std::move(unit_name), logs::LogStream::Stdout,
                                      logs::LogOrigin::Tolvex, std::move(message));
    entry.repeat_count = 0;
    (void)log_tx.try_send(std::move(entry));
}

void ProgressBridge::send_line(logs::LogLevel level, std::string message, std::string phase, float percent) const {
    auto entry = logs::LogEntry::make(level, unit_id_.uuid(), display_name_, logs::LogStream::Stdout,
                                      logs::LogOrigin::Tolvex, std::move(message));
    entry.repeat_count = 0;
    entry.context = logs::LogContext{logs::LogContext::Progress{std::move(phase), percent}};
    (void)log_tx_.try_send(std::move(entry));
}

void ProgressBridge::emit_progress(std::optional<float> fraction, std::string_view stage) const {
    if (progress_tx_) {
        (void)progress_tx_->send(units::UnitProgressEvent{unit_id_, std::string(stage), fraction});
    }
}

void ProgressBridge::on_bytes(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    float percent = 0.0F;
    std::optional<float> fraction;
    if (total && *total > 0) {
        const double share = static_cast<double>(downloaded) / static_cast<double>(*total);
        percent = static_cast<float>(share * 100.0);
        fraction = static_cast<float>(share);
    }
    send_line(logs::LogLevel::Debug, fmt::format("downloading: {} bytes", downloaded), "downloading", percent);
    if (group_ != Group::None) {
        emit_progress(fraction, group_text(group_));
    }
}

void ProgressBridge::on_stage(ArtifactStage stage) {
    const std::string_view text = artifacts::providers::stage_text(stage);
    send_line(logs::LogLevel::Info, fmt::format("stage: {}", text), std::string(text),
              stage == ArtifactStage::Complete ? 100.0F : 0.0F);
    group_ = group_of(stage);
    if (group_ != Group::None) {
        emit_progress(std::nullopt, group_text(group_));
    }
}

} // namespace tolvex::artifact_controllers
