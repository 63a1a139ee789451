#pragma once

// Why a project cannot take the Worker sidecar. JSON form: the snake_case
// wire name as a string.

#include "core/base/json_fwd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::sidecar::injectability {

enum class SidecarUnavailableReason : std::uint8_t {
    NotCloudflareWorker,
    HttpsUpstream,
    CustomDevCommand,
    ExplicitEntryPinned,
    ServiceWorkerEntry,
    ConfigUnreadable,
};

// "not_cloudflare_worker", "https_upstream", ...
std::string_view reason_name(SidecarUnavailableReason reason) noexcept;
// The sentence shown to people.
std::string_view reason_message(SidecarUnavailableReason reason) noexcept;
std::optional<SidecarUnavailableReason> reason_from_name(std::string_view name) noexcept;

Result<SidecarUnavailableReason, json::DecodeError> decode_json(const json::Value& value,
                                                                json::Tag<SidecarUnavailableReason>);

template <json::JsonType J>
J to_json(SidecarUnavailableReason reason) {
    return J(std::string(reason_name(reason)));
}

} // namespace tolvex::sidecar::injectability
