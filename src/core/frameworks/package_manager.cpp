/*
 * Translates PackageManager values to and from text. One name table serves the command name, the
 * typed-text parser and the JSON decoder, so these forms cannot drift apart; a second table holds
 * the debug names.
 */
#include "core/frameworks/package_manager.hpp"

#include "core/base/enum_names.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"

namespace tolvex::frameworks {

namespace {

// The program's name (also its JSON and command-line form), and the value's own name.
constexpr auto kCommandNames = enum_names<PackageManager>({
    {PackageManager::Npm, "npm"},
    {PackageManager::Yarn, "yarn"},
    {PackageManager::Pnpm, "pnpm"},
    {PackageManager::Bun, "bun"},
});
// Stops the build when a manager is added to kAllPackageManagers but not to the table above.
static_assert(kCommandNames.size() == kAllPackageManagers.size());

constexpr auto kDebugNames = enum_names<PackageManager>({
    {PackageManager::Npm, "Npm"},
    {PackageManager::Yarn, "Yarn"},
    {PackageManager::Pnpm, "Pnpm"},
    {PackageManager::Bun, "Bun"},
});

} // namespace

std::string_view package_manager_name(PackageManager pm) noexcept {
    return kCommandNames.name_of(pm);
}

std::string_view package_manager_command(PackageManager pm) noexcept { return package_manager_name(pm); }

std::string_view package_manager_debug(PackageManager pm) noexcept { return kDebugNames.name_of(pm); }

Result<PackageManager, std::string> parse_package_manager(std::string_view text) {
    // "NPM" gives Npm, while " npm" fails because the blank is kept. decode_json does not
    // lower-case, so "NPM" is no match there.
    if (auto pm = kCommandNames.from_name(ascii_lowercase(text))) {
        return *pm;
    }
    return Err(std::string(text));
}

Result<PackageManager, json::DecodeError> decode_json(const json::Value& value,
                                                      json::Tag<PackageManager>) {
    // Built on the first call and shared afterwards; initialisation of a local static is
    // thread-safe.
    static const auto table = [] {
        json::ExternalEnum<PackageManager> t;
        for (const auto& [pm, name] : kCommandNames) {
            t.unit(name, pm);
        }
        return t;
    }();
    return table.read(value);
}

} // namespace tolvex::frameworks
