#pragma once

// Which top-level domains a member of the helper's group may route to its own
// DNS server. The helper decides with it for each resolver request; the
// daemon asks it when the domain is chosen, so that a value the helper will
// always refuse is refused where it is set, not at the first `up`.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::helper_protocol {

// The administrator's additions to the policy, below the system root.
inline constexpr std::string_view kAdminConfigPath = "/etc/tolvex/helper.conf";

// The top-level domains reserved for private use that any member may route
// to its own DNS server: names nothing else on the machine answers. Not
// `internal`, though reserved too: cloud platforms answer their own names
// there through the system resolver (the metadata server's, the hosts'),
// and a member's route for it would take every user's lookups of them. An
// administrator who wants it for members lists it in kAdminConfigPath.
inline constexpr std::string_view kPrivateUseTlds[] = {"test", "localhost", "example", "invalid"};

// Where the system install's resolver answers, and the one server a member's
// drop-in may name: port 53, which no other user can bind (only root and the
// install's copy of dnsmasq, which only members can run, may), on a loopback
// address of its own. On Linux the whole of 127.0.0.0/8 is local without being
// assigned; this one is neither 127.0.0.1, which any local program may serve
// beside dnsmasq, nor 127.0.0.53 or 127.0.0.54, where systemd-resolved listens.
inline constexpr std::string_view kResolverAddress = "127.0.0.153";
inline constexpr std::uint16_t kResolverPort = 53;

// One DNS label: 1 to 63 of a-z, 0-9 and '-', no hyphen at either end.
bool is_valid_dns_label(std::string_view label);

// The `allow-tld = <label>` values of the administrator's file at `path`
// (kAdminConfigPath below the system root the caller uses). None when the
// file is missing, not a regular file, larger than 64 KiB, or could have been
// written by anyone but root (owned by another user, or writable by its group
// or others): only root widens the policy. Labels that are not valid are
// skipped.
std::vector<std::string> admin_allowed_tlds(const std::filesystem::path& path);

// Whether a member may route `tld`: one of kPrivateUseTlds or of `admin`.
bool member_may_route_tld(std::string_view tld, const std::vector<std::string>& admin);

} // namespace tolvex::helper_protocol
