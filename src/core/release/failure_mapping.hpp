#pragma once

// The unit failure a user gets when fetching a release file or artifact
// fails, with remediations chosen by where the request went and how it
// failed: a server error from the product's own release host is most often
// a corporate VPN blocking the release CDN, so that case leads with VPN
// advice. Pure and infallible.

#include "core/units/failure.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tolvex::release::failure_mapping {

std::vector<units::Remediation> remediations_for(std::string_view address, bool status_known, std::uint16_t status);

// A NetworkFailure for `address`; `retry_after` is kept only with a status.
units::UnitFailure map_http_response_to_failure(std::string_view address, std::optional<std::uint16_t> status,
                                                std::optional<units::WireDuration> retry_after);

// Why a fetch failed, read from the words of its failure ("... HTTP status
// 404 ..."): the host has no such file, the host failed to answer, or (no
// status at all) the host was not reached.
enum class FetchCause : std::uint8_t { NoSuchFile, HostFailed, NotReached };
FetchCause fetch_cause(std::string_view message);

// Whether a daemon's answer without a failure record is a fetch that failed:
// the NetworkFailure kind's code, or the words a download or a catalog fetch
// fails with. A checksum, a signature or an unpacking that failed is not.
bool is_fetch_failure(std::int32_t code, std::string_view message);

} // namespace tolvex::release::failure_mapping
