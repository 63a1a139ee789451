#pragma once

#include "core/app/parts.hpp"
#include "core/base/uuid.hpp"
#include "core/bindings/subscriptions.hpp"
#include "core/daemon/server/shared.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/mutex.hpp"
#include "../daemon_test_util.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::daemon::testing {

// An application object holding what the server's streams and tasks use:
// a registry over the given units, the live log fan-out, the daemon's log
// queue (read by the test), default settings, an empty project registry, a
// capture store and the binding-data feeds (`bindings`, or feeds that cannot
// read anything).
// `log_capacity` is how far a subscriber of the live log may fall behind.
class SeededApp {
public:
    explicit SeededApp(const std::vector<units::Unit>& seeded, std::size_t log_capacity = logs::kLiveLogCapacity,
                       std::shared_ptr<bindings::BindingDataSubscriptionManager> bindings = nullptr) {
        const auto ex = test_io().io.get_executor();
        auto parts = std::make_unique<app::TolvexParts>();
        parts->executor = ex;
        parts->settings.emplace();
        parts->projects.emplace();
        units::RegistrySeed seed;
        for (const auto& u : seeded) {
            seed.units.insert_or_assign(u.id, u);
        }
        auto [registry, joins] = units::RegistryHandle::spawn_with_seed(ex, std::move(seed), clock_);
        registry_.emplace(registry);
        parts->registry.emplace(std::move(registry));
        parts->registry_joins.emplace(std::move(joins));
        fanout_ = std::make_shared<logs::LogAggregator>(log_capacity);
        parts->log_fanout = fanout_;
        auto [log_tx, log_rx] = rt::channel<logs::LogEntry>(4096);
        parts->log_tx.emplace(std::move(log_tx));
        log_rx_ = std::move(log_rx);
        auto store = capture::EventStoreHandle::spawn(tmp_ / "capture", 1000, 1 << 26);
        EXPECT_TRUE(store);
        parts->event_store.emplace(*store);
        parts->binding_subscriptions =
            bindings ? std::move(bindings) : bindings::BindingDataSubscriptionManager::with_config({});
        shared_.object = std::make_shared<app::Tolvex>(std::move(parts));
        shared_.mutex = std::make_shared<rt::Mutex>();
    }
    ~SeededApp() { run(registry_->shutdown()); }

    const SharedApp& shared() const { return shared_; }
    const units::RegistryHandle& registry() const { return *registry_; }
    const logs::LogAggregator& fanout() const { return *fanout_; }
    const capture::EventStoreHandle& store() const { return shared_.object->event_store(); }

    // Whether the daemon's log queue received `message`.
    bool logged(const std::string& message) {
        for (;;) {
            auto entry = log_rx_.try_recv();
            if (!entry) {
                break;
            }
            logged_.push_back(entry->message);
        }
        return std::find(logged_.begin(), logged_.end(), message) != logged_.end();
    }

private:
    rt::RealClock clock_;
    test::TmpDir tmp_;
    std::optional<units::RegistryHandle> registry_;
    std::shared_ptr<logs::LogAggregator> fanout_;
    rt::Receiver<logs::LogEntry> log_rx_;
    std::vector<std::string> logged_;
    SharedApp shared_;
};

} // namespace tolvex::daemon::testing
