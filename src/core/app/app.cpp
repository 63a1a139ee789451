#include "core/app/app.hpp"

#include "core/app/corporate_ca.hpp"
#include "core/app/parts.hpp"

namespace tolvex::app {

void TolvexParts::release() {
    log_pump.abort();
    cascade.abort();
    projection.abort();
    // Dev servers still recorded are killed with their groups first: nothing
    // they need may be gone before.
    running.clear();
    withdraw_corporate_ca(corporate_ca);
    // Member-wise assignment runs in declaration order.
    static_cast<TolvexHeld&>(*this) = TolvexHeld{};
}

Tolvex::Tolvex(std::unique_ptr<TolvexParts> parts) : parts_(std::move(parts)) {}
Tolvex::Tolvex(Tolvex&&) noexcept = default;

Tolvex& Tolvex::operator=(Tolvex&& other) noexcept {
    if (this != &other) {
        if (parts_) {
            parts_->release();
        }
        parts_ = std::move(other.parts_);
    }
    return *this;
}

Tolvex::~Tolvex() {
    if (parts_) {
        parts_->release();
    }
}

const AppDataDir& Tolvex::data_dir() const { return *parts_->data_dir; }
const settings::AppSettings& Tolvex::settings() const { return *parts_->settings; }
settings::AppSettings& Tolvex::settings_mut() { return *parts_->settings; }
const units::RegistryHandle& Tolvex::registry() const { return *parts_->registry; }
const rt::Sender<logs::LogEntry>& Tolvex::log_sender() const { return *parts_->log_tx; }
const std::shared_ptr<logs::LogAggregator>& Tolvex::log_fanout() const { return parts_->log_fanout; }
const logs::LogWriterHandle& Tolvex::log_writer() const { return *parts_->log_writer; }
const dependencies::DependencyManager& Tolvex::dependency_manager() const { return *parts_->dependencies; }
const capture::EventStoreHandle& Tolvex::event_store() const { return *parts_->event_store; }
const capture::SourceMapCache& Tolvex::source_maps() const { return parts_->source_maps; }
const console_history::ConsoleHistoryHandle& Tolvex::console_history() const { return *parts_->console_history; }
process::PortPool& Tolvex::port_pool() { return *parts_->port_pool; }
const std::shared_ptr<process_ledger::ProcessLedger>& Tolvex::process_ledger() const { return parts_->ledger; }
const std::shared_ptr<process::RunDrains>& Tolvex::run_drains() const { return parts_->run_drains; }
const std::shared_ptr<environment::EnvironmentStore>& Tolvex::environment() const { return parts_->environment; }
const node::NodeManager& Tolvex::node_manager() const { return *parts_->node; }
const wrangler::WranglerManager& Tolvex::wrangler_manager() const { return *parts_->wrangler; }
const tunnel::TunnelManager& Tolvex::tunnel_manager() const { return *parts_->tunnel; }
const std::shared_ptr<services::ServiceManager>& Tolvex::service_manager() const { return parts_->services; }
const std::shared_ptr<services::ServiceController>& Tolvex::service_controller() const {
    return parts_->service_controller;
}
const std::shared_ptr<tunnel::TunnelShareController>& Tolvex::tunnel_share_controller() const {
    return parts_->tunnel_share;
}
const std::shared_ptr<const helper_bridge::HelperBridge>& Tolvex::helper_bridge() const {
    return parts_->helper_bridge;
}
const std::shared_ptr<helper_bridge::HelperBootstrapController>& Tolvex::helper_bootstrap() const {
    return parts_->helper_bootstrap;
}
const std::shared_ptr<bindings::BindingDataSubscriptionManager>& Tolvex::binding_subscriptions() const {
    return parts_->binding_subscriptions;
}
const projects::ProjectRegistry& Tolvex::projects() const { return *parts_->projects; }
projects::ProjectRegistry& Tolvex::projects_mut() { return *parts_->projects; }
std::optional<UtcTime> Tolvex::projects_mtime() const {
    const auto& stamp = parts_->projects_disk.stamp;
    return stamp ? std::optional<UtcTime>(stamp->mtime) : std::nullopt;
}

bool Tolvex::is_installing_service(const services::ServiceRef& ref) const {
    return !parts_->installing_services.empty() && parts_->installing_services.contains(ref);
}

void Tolvex::mark_installing_service(services::ServiceRef ref) { parts_->installing_services.insert(std::move(ref)); }

void Tolvex::unmark_installing_service(const services::ServiceRef& ref) { parts_->installing_services.erase(ref); }

} // namespace tolvex::app
