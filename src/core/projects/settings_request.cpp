/*
 * Reads settings as they are requested, which is looser than the stored form in the spelling of
 * address modes but strict about member names. The request is brought into the written form on a
 * copy, then passed to the ordinary ProjectSettings reader, which checks the remaining values.
 */
#include "core/projects/settings_request.hpp"

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/projects/registry.hpp"

#include <utility>

namespace tolvex::projects {

std::optional<units::AddressMode> parse_address_mode_word(std::string_view text) {
    // Case is folded first, so "Localhost-TLS" matches "localhost-tls"; "none" means Proxy.
    const std::string word = ascii_lowercase(text);
    if (word == "proxy" || word == "none") {
        return units::AddressMode::Proxy;
    }
    if (word == "localhost") {
        return units::AddressMode::Localhost;
    }
    if (word == "localhosttls" || word == "localhost-tls" || word == "localhost-https") {
        return units::AddressMode::LocalhostTls;
    }
    return std::nullopt;
}

Result<units::AddressMode, json::DecodeError> read_requested_address_mode(const json::Value& value) {
    static const auto table = json::ExternalEnum<units::AddressMode>()
                                  .unit("Proxy", units::AddressMode::Proxy)
                                  .unit("Localhost", units::AddressMode::Localhost)
                                  .unit("LocalhostTls", units::AddressMode::LocalhostTls);
    if (value.is_string()) {
        if (auto mode = parse_address_mode_word(value.get_ref<const std::string&>())) {
            return *mode;
        }
    }
    // Strings that match no word and values that are not strings end here, so the error is the
    // table's own.
    return table.read(value);
}

std::string unknown_settings_member(std::string_view key, bool is_change) {
    std::string text = "unknown field `" + std::string(key) + "`, expected one of ";
    bool first = true;
    for (const std::string_view member : settings_members()) {
        // A change request cannot name these two, so its error does not offer them.
        if (is_change && (member == "custom_icon" || member == "last_ran_at")) {
            continue;
        }
        // A flag rather than an index decides the comma, because skipped members must not leave
        // one behind.
        text.append(first ? "`" : ", `").append(member).append("`");
        first = false;
    }
    return text;
}

std::optional<std::string_view> settings_member_for_alias(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
        {"subdomain", "custom_subdomain"},
        {"dev_command", "custom_dev_command"},
        {"environment", "selected_environment"},
    };
    // The match is exact and case-sensitive, and the returned view points at static text, so it
    // stays valid.
    for (const auto& [alias, member] : kAliases) {
        if (alias == name) {
            return member;
        }
    }
    return std::nullopt;
}

Result<ProjectSettings, json::DecodeError> read_requested_settings(const json::Value& value) {
    // Anything but an object goes to the reader unchanged, which supplies the error.
    if (!value.is_object()) {
        return json::read<ProjectSettings>(value);
    }
    json::Value given = value;
    for (auto it = given.begin(); it != given.end(); ++it) {
        if (!is_settings_member(it.key())) {
            return Err(json::DecodeError::custom(unknown_settings_member(it.key(), false)));
        }
        // A null is left for the reader to judge.
        if (it.key() == "address_mode" && !it.value().is_null()) {
            const auto mode = TRY(read_requested_address_mode(it.value()));
            // The stored reader takes the written name only.
            it.value() = json::write<json::Value>(mode);
        }
    }
    return json::read<ProjectSettings>(given);
}

} // namespace tolvex::projects
