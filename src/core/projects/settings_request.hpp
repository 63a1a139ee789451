#pragma once

// Reading a request's project settings strictly. Stored files keep the
// tolerant readers of registry.hpp (a newer version's address mode reads as
// Unknown there); a request is refused for a member the settings do not have
// or an address mode that is none of the names.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/units/address_mode.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::projects {

struct ProjectSettings;

// A mode as a person or a client names it: the written names and the
// command line's words ("proxy" and "none" are Proxy, "localhost",
// "localhost-tls" and "localhost-https"), in any letter case. None for any
// other text: Unknown is never named, it only stands for a newer version's
// mode read from a file.
std::optional<units::AddressMode> parse_address_mode_word(std::string_view text);

// The strict reader of a request's mode: a word parse_address_mode_word
// knows, or the enum's object form of one of the written names; any other
// name is "unknown variant `{name}`, expected one of `Proxy`, `Localhost`,
// `LocalhostTls`".
Result<units::AddressMode, json::DecodeError> read_requested_address_mode(const json::Value& value);

// Whether ProjectSettings has a member `key`.
bool is_settings_member(std::string_view key);
// Its members, in the order the settings document writes them.
std::vector<std::string_view> settings_members();

// The refusal of a member `key` ProjectSettings does not have, with the
// ones a request may give: "unknown field `{key}`, expected one of
// `node_version`, `custom_subdomain`, …" (every member; for a change, those
// it may change: not `custom_icon` or `last_ran_at`).
std::string unknown_settings_member(std::string_view key, bool is_change);

// The member a short name of a setting stands for: the command line's keys
// whose members are named otherwise, written as members are ("subdomain" is
// `custom_subdomain`, "dev_command" `custom_dev_command`, "environment"
// `selected_environment`). None for any other name.
std::optional<std::string_view> settings_member_for_alias(std::string_view name);

// Settings as a request gives them: the members of ProjectSettings only
// ("unknown field `{key}`" otherwise), the address mode read strictly.
Result<ProjectSettings, json::DecodeError> read_requested_settings(const json::Value& value);

} // namespace tolvex::projects
