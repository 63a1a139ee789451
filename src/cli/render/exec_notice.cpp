/*
 * Words the cases in which a passthrough departs from the project's request. exec_notice splits on
 * the plan: a managed plan may carry a fallback pin and goes to pin_notice, a stepped-aside plan
 * goes to stepped_aside_notice, and both lay out their text through notice. passthrough_remedy
 * covers the same four reasons for the case where no program was found, as a plain headline and
 * remedy without styling. A change to a reason's wording or fix command therefore usually concerns
 * both visits.
 */
#include "cli/render/exec_notice.hpp"

#include "cli/render/style.hpp"
#include "core/base/terminal_text.hpp"

#include <fmt/format.h>

namespace tolvex::render::exec_notice {

namespace {

using Reason = exec::StepAsideReason;

constexpr std::string_view kNestedDetail = "Every level costs a process; Tolvex stops managing past this depth.";

// Merges several lambdas into one visitor for std::visit, which picks the overload by the
// alternative's type. There is no catch-all lambda in the visits below, so a new reason stops
// compiling until it is given its text in both.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// An unset fallback means the managed version is the one asked for, so there is nothing to say.
// Otherwise the pin tells what was asked for and plan.version what runs instead.
std::optional<std::string> pin_notice(const exec::ExecPlan::Managed& plan) {
    if (!plan.fallback) {
        return std::nullopt;
    }
    const auto& pin = *plan.fallback;
    const std::string_view tier = tier_text(pin.tier);
    std::string headline;
    // A pin that parsed as a version is reported as not installed; one that did not is quoted as
    // it was written. Tier 3 with an unparsed pin "abc" gives: "abc" isn't a Node version
    // (.nvmrc).
    if (const auto* spec = pin.raw.spec()) {
        headline = fmt::format("Node {} isn't installed ({}).", spec->to_string(), tier);
    } else {
        headline = fmt::format("\"{}\" isn't a Node version ({}).", terminal::field(*pin.raw.raw()), tier);
    }
    // When the pin offers no install argument, the literal placeholder <version> is shown for the
    // user to fill in.
    const std::string fix = fmt::format("tolvex node install {}", pin.raw.install_arg().value_or("<version>"));
    return notice(headline, {fmt::format("Using Node {} instead.", plan.version.to_string())}, fix);
}

// Unlike pin_notice this always yields a text, as stepping aside is itself a departure from the
// request.
std::string stepped_aside_notice(const Reason& reason, std::string_view program) {
    return std::visit(
        Overloaded{
            [&](const Reason::NoManagedNode&) {
                return notice(
                    fmt::format("Tolvex doesn't manage any Node.js versions yet — running your system {}.", program),
                    {}, "tolvex node install lts");
            },
            [&](const Reason::BrokenInstall& broken) {
                const std::string version = broken.version.to_string();
                return notice(fmt::format("Tolvex's Node {} install looks broken — running your system {}.",
                                          version, program),
                              {}, fmt::format("tolvex node install {}", version));
            },
            [&](const Reason::InstallsUnreadable& unreadable) {
                return notice(
                    fmt::format("Tolvex couldn't read its Node.js installs — running your system {}.", program),
                    {unreadable.message}, "tolvex doctor");
            },
            [&](const Reason::Nested& nested) {
                return notice(fmt::format("Nested {} levels deep — running your system {} rather than resolving "
                                          "it again.",
                                          nested.depth, program),
                              {std::string(kNestedDetail)}, "tolvex doctor");
            },
        },
        reason.value);
}

} // namespace

std::string_view tier_text(std::uint8_t tier) {
    switch (tier) {
    case 0:
        return "the TOLVEX_NODE_VERSION environment variable";
    case 1:
        return "this project's Tolvex setting";
    case 2:
        return ".node-version";
    case 3:
        return ".nvmrc";
    // Takes in tier 4 and also any higher number, so a new tier needs a case of its own to be
    // named correctly.
    default:
        return "your default Node.js version";
    }
}

std::string notice(std::string_view headline, const std::vector<std::string>& details, std::string_view fix) {
    std::string out = fmt::format("  {}  {}\n", yellow("⚠"), headline);
    // Details past the second are dropped without a mark, so callers must put the important ones
    // first. With none, the fix line directly follows the headline.
    const std::size_t shown = details.size() < 2 ? details.size() : 2;
    for (std::size_t i = 0; i < shown; ++i) {
        out += fmt::format("     {}\n", dim(details[i]));
    }
    out += fmt::format("     {} {}\n", dim("Fix:"), bold(fix));
    return out;
}

std::optional<std::string> exec_notice(const exec::ExecPlan& plan, std::string_view program) {
    if (const auto* managed = std::get_if<exec::ExecPlan::Managed>(&plan.value)) {
        return pin_notice(*managed);
    }
    // std::get throws if the plan holds another alternative, so this relies on a plan being either
    // managed or stepped aside.
    return stepped_aside_notice(std::get<exec::ExecPlan::SteppedAside>(plan.value).reason, program);
}

std::pair<std::string, std::string> passthrough_remedy(const Reason& reason, std::string_view program) {
    return std::visit(
        Overloaded{
            [&](const Reason::NoManagedNode&) {
                // The pair type is spelled out where a literal is involved: deduction would give
                // const char* members, and std::visit needs the same return type from every
                // lambda.
                return std::pair<std::string, std::string>{"Tolvex doesn't manage any Node.js versions yet.",
                                                            "Install one:  tolvex node install lts"};
            },
            [&](const Reason::BrokenInstall& broken) {
                const std::string version = broken.version.to_string();
                return std::pair{fmt::format("Tolvex's own Node {} install is broken.", version),
                                 fmt::format("Repair it:  tolvex node install {}", version)};
            },
            [&](const Reason::InstallsUnreadable&) {
                return std::pair<std::string, std::string>{
                    "Tolvex couldn't read its own Node.js installs.",
                    fmt::format("Diagnose it:  tolvex doctor  (then retry {})", program)};
            },
            [&](const Reason::Nested& nested) {
                return std::pair{
                    fmt::format("Tolvex stopped managing it {} levels into a nested chain.", nested.depth),
                    fmt::format("Diagnose it:  tolvex doctor  (then retry {})", program)};
            },
        },
        reason.value);
}

} // namespace tolvex::render::exec_notice
