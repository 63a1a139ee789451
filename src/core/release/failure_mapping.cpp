/*
 * Turns a failed fetch into the failure and advice shown to the user, and sorts failures that are
 * known only by their message. map_http_response_to_failure builds the network failure and takes
 * its advice from remediations_for, which looks at the status and at the host of the address.
 * fetch_cause and is_fetch_failure start from finished text instead, so they depend on exact
 * wording, such as the "HTTP status " that release.cpp writes.
 */
#include "core/release/failure_mapping.hpp"

#include "core/base/text.hpp"
#include "core/net/net.hpp"
#include "core/release/release.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>

namespace tolvex::release::failure_mapping {

namespace {

// The host of `address` in lower case, when it is a URL with one.
std::optional<std::string> host_of(std::string_view address) {
    auto host = net::url_host(address);
    if (!host || host->empty()) {
        return std::nullopt;
    }
    return ascii_lowercase(*host);
}

bool is_release_host(std::string_view address) {
    const auto host = host_of(address);
    if (!host) {
        return false;
    }
    // The leading dot makes the suffix match whole labels: "downloads.tolvex.dev" counts,
    // "nottolvex.dev" does not. The comparison is exact, so it needs the lower-case host from
    // host_of.
    return *host == kProductDomain || host->ends_with(fmt::format(".{}", kProductDomain));
}

} // namespace

std::vector<units::Remediation> remediations_for(std::string_view address, bool status_known, std::uint16_t status) {
    // A 503 from "downloads.tolvex.dev" gets the VPN advice; a 404 from there, or a 503 from
    // another host, falls through to the general advice.
    if (status_known && status >= 500 && is_release_host(address)) {
        return {
            units::Remediation::Instruction{
                "Disconnect from VPN and retry",
                "Some corporate VPNs block the Tolvex release CDN with a 5xx error. Disconnecting from the VPN and "
                "retrying typically resolves the fetch.",
                std::nullopt,
                fmt::format("{}/docs/vpn", kWebsite),
            },
            units::Remediation::Instruction{
                "Check your network connection",
                "If you aren't on a VPN, verify the host is reachable from this machine and try again.",
                std::nullopt,
                std::nullopt,
            },
        };
    }
    return {units::Remediation::Instruction{
        "Check your network connection",
        "Verify the host is reachable from this machine and try again. If the problem persists, the upstream "
        "service may be experiencing an outage.",
        std::nullopt,
        std::nullopt,
    }};
}

units::UnitFailure map_http_response_to_failure(std::string_view address, std::optional<std::uint16_t> status,
                                                std::optional<units::WireDuration> retry_after) {
    units::FailureKind::NetworkFailure kind{std::string(address), status,
                                            status ? retry_after : std::nullopt};
    // The 0 only fills the parameter when there is no status; has_value() keeps it from being read
    // as one.
    return units::UnitFailure(units::FailureKind(std::move(kind)))
        .with_remediations(remediations_for(address, status.has_value(), status.value_or(0)));
}

FetchCause fetch_cause(std::string_view message) {
    const auto at = message.find("HTTP status ");
    // 12 is the length of "HTTP status ", so "HTTP status 404" yields the '4' at index 12. A
    // message that ends right after those words yields '\0' and so NotReached.
    const char first = at == std::string_view::npos || at + 12 >= message.size() ? '\0' : message[at + 12];
    if (first == '4') {
        return FetchCause::NoSuchFile;
    }
    if (first == '5') {
        return FetchCause::HostFailed;
    }
    return FetchCause::NotReached;
}

bool is_fetch_failure(std::int32_t code, std::string_view message) {
    // Computed once, on the first call, from an empty failure: the code then follows rpc_code()
    // and no number has to be kept in step here.
    static const std::int32_t network =
        units::FailureKind(units::FailureKind::NetworkFailure{std::string(), std::nullopt, std::nullopt}).rpc_code();
    return code == network || message.starts_with("download failed: ") ||
           message.starts_with("catalog fetch failed: ");
}

} // namespace tolvex::release::failure_mapping
