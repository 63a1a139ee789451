#pragma once

// What a binding-data feed of one project may read, taken from the
// application object under its lock.

#include "core/app/app.hpp"
#include "core/bindings/subscriptions.hpp"

#include <string_view>

namespace tolvex::app {

// The object keeps no project roster yet, so no project has a directory or
// a configuration to read and none runs or records deliveries; the feed gets
// a clone of the console history.
bindings::SubscriptionDeps binding_subscription_deps(const Tolvex& tolvex, std::string_view project_id);

} // namespace tolvex::app
