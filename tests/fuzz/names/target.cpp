// The short texts people and tools hand in: unit selectors, service
// references, semantic versions and npm ranges, Node.js version requests,
// subdomains and package names. The input is two texts cut by
// fuzz::kPartSeparator; the second is matched against the first where a
// reader compares two (a version against a range, a candidate against a
// service's version request).

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

#include "core/base/uuid.hpp"
#include "core/dependencies/validation.hpp"
#include "core/node/version.hpp"
#include "core/projects/validator.hpp"
#include "core/semver/range.hpp"
#include "core/semver/semver.hpp"
#include "core/services/reference.hpp"
#include "core/units/selector.hpp"

#include <array>
#include <string>
#include <vector>

TOLVEX_FUZZ_TARGET(names) {
    using namespace tolvex;
    const auto parts = fuzz::split_parts(data, 2);
    const auto text = parts[0];
    const auto other = parts[1];

    if (auto selector = units::UnitSelector::parse(text)) {
        (void)selector->as_uuid();
        (void)selector->as_id_prefix();
    } else {
        (void)selector.error().display();
    }
    (void)units::jaro_winkler(text, other);
    (void)units::quote_for_shell(text);

    if (auto spec = services::ServiceSpec::parse(text)) {
        (void)spec->display();
        (void)spec->version.matches(other);
    }
    (void)services::VersionSpec::classify(text).matches(other);

    if (auto version = semver::Version::parse(text)) {
        // The printed form reads back as the same version.
        const auto again = semver::Version::parse(version->to_string());
        fuzz_check(again && *again == *version);
    }
    if (auto range = semver::Range::parse(text)) {
        (void)range->to_string();
        (void)range->min_version();
        (void)range->satisfies(other);
        const std::array<std::string, 2> candidates = {std::string(other), std::string(text)};
        (void)semver::max_satisfying(candidates, *range);
    }
    (void)semver::version_lt(text, other);
    (void)node::VersionSpec::parse(text);

    (void)projects::validate_set_subdomain({}, Uuid(), std::string(text));
    (void)dependencies::validate_package_name(text);
}
