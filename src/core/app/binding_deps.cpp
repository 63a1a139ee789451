#include "core/app/binding_deps.hpp"

#include "core/app/parts.hpp"

namespace tolvex::app {

bindings::SubscriptionDeps binding_subscription_deps(const Tolvex& tolvex, std::string_view /*project_id*/) {
    bindings::SubscriptionDeps deps;
    deps.project_path = [](std::string_view) -> std::optional<std::filesystem::path> { return std::nullopt; };
    deps.wrangler_config = [](std::string_view) -> std::shared_ptr<const wrangler::WranglerConfig> { return nullptr; };
    deps.is_running = [](std::string_view) { return false; };
    deps.is_recording = [](std::string_view) { return false; };
    if (const auto& history = tolvex.parts().console_history) {
        deps.console_history.emplace(*history);
    }
    return deps;
}

} // namespace tolvex::app
