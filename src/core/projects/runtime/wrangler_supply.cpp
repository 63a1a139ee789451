/*
 * Settles the Wrangler of a start through a chain in which each step can end it: the project's own
 * copy, a version resolved from the catalogue, a second resolve on a raised Node.js runtime, the
 * check for removed configuration keys, and the managed install. supply() drives the chain and the
 * other functions provide its lookups and refusal sentences. Disk and download work of the lookups
 * runs on the blocking pool while the coroutine waits. The runtime in the result can differ from
 * the one passed in, so the start has to go on with the returned one.
 */
#include "core/projects/runtime/wrangler_supply.hpp"

#include "core/frameworks/dev/framework.hpp"
#include "core/node/error.hpp"
#include "core/projects/runtime/wrangler_install.hpp"
#include "core/runtime/blocking.hpp"
#include "core/semver/range.hpp"
#include "core/wrangler/config.hpp"
#include "core/wrangler/health.hpp"
#include "core/wrangler/probe.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace tolvex::projects::start_support {

namespace {

using wrangler::Date;
namespace wr = wrangler::resolve;

app::AppError refusal(std::string message) {
    return app::AppError::framework(frameworks::FrameworkError{frameworks::FrameworkError::Other{std::move(message)}});
}

// The day is cut in UTC, not local time: 23:30 on 1 March at UTC-5 already counts as 2 March.
Date utc_today() {
    return Date(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
}

// These words end up in the refusal sentence, so they must stay in step with the tier numbers of
// NodeResolution.
std::string_view tier_name(std::uint8_t tier) {
    switch (tier) {
    case 0: return "the TOLVEX_NODE_VERSION environment variable";
    case 1: return "this project's Tolvex setting";
    case 2: return ".node-version";
    case 3: return ".nvmrc";
    case 4: return "your default Node.js version";
    default: return "";
    }
}

// Only a missing resolution or the fallback to the newest installed version leaves the runtime
// open to change; a version from any other tier is kept.
bool pinned(const std::optional<node::NodeResolution>& resolution) {
    return resolution && resolution->tier != node::kNewestInstalledTier;
}

using NodeResult = Result<node::InstalledNode, node::NodeError>;

} // namespace

rt::Awaitable<Result<node::InstalledNode, app::AppError>> raise_node_or_refuse(
    const wr::Unsatisfiable& answer, const std::optional<node::NodeResolution>& resolution, const Project& project,
    const node::NodeManager& manager, const rt::Sender<logs::LogEntry>& logs, ProgressReporter& progress,
    rt::BlockingPool& pool) {
    const auto* needs = std::get_if<wr::NeedsNewerNode>(&answer);
    // A date beyond the catalogue cannot be cured by another Node.js, and a pinned version must
    // not be replaced, so both go straight to the refusal.
    if (needs == nullptr || pinned(resolution)) {
        co_return Err(unsatisfiable_error(resolution, answer));
    }
    // A copy, so that both pool jobs own their manager instead of relying on the caller's
    // reference.
    const node::NodeManager lister = manager;
    auto list_job = [lister] { return lister.list_available_lts(); };
    auto listed = co_await rt::run_blocking(pool, std::move(list_job));
    if (!listed) {
        co_return Err(app::AppError::node(std::move(listed).error()));
    }
    // A range that does not parse ends in the refusal, since no release could be tested against
    // it.
    const auto range = semver::Range::parse(needs->node_range);
    if (!range) {
        co_return Err(unsatisfiable_error(resolution, answer));
    }
    std::optional<node::NodeRelease> fit;
    std::optional<node::NodeVersion> fit_version;
    // The first match wins, so getting the newest release depends on the list being ordered newest
    // first. With a range of >=22.0.0 and a list of 24.1.0, 22.3.0, 20.5.0 it takes 24.1.0.
    // Releases whose version does not parse are passed over.
    for (const auto& release : *listed) {
        auto version = release.parsed_version();
        if (version && range->satisfies(fmt::format("{}.{}.{}", version->major, version->minor, version->patch))) {
            fit = release;
            fit_version = *version;
            break;
        }
    }
    if (!fit) {
        co_return Err(unsatisfiable_error(resolution, answer));
    }
    const std::string printed = fit_version->to_string();
    auto line = logs::LogEntry::make(
        logs::LogLevel::Info, project.id, project.name, logs::LogStream::Stderr, logs::LogOrigin::Tolvex,
        fmt::format("This project's compatibility_date needs a Wrangler that requires Node {}; nothing pinned a Node "
                    "version, so installing {}",
                    needs->node_range, printed));
    // Sent before the download, so the log explains the wait; a failed send is ignored and does
    // not stop the install.
    auto sent = co_await logs.send(std::move(line));
    (void)sent;
    co_await progress.report(fmt::format("Downloading Node.js {}...", printed));
    const node::NodeInstallMetadata metadata = node::NodeInstallMetadata::from_release(*fit);
    const node::NodeVersion chosen = *fit_version;
    const node::NodeLog log = node_install_log(logs);
    auto install_job = [lister, chosen, metadata, log]() -> NodeResult {
        return lister.install(chosen, metadata, nullptr, log);
    };
    auto installed = co_await rt::run_blocking(pool, std::move(install_job));
    if (!installed) {
        co_return Err(app::AppError::node(std::move(installed).error()));
    }
    co_return std::move(*installed);
}

// A broken configuration gives none rather than an error, so supply() resolves as if the project
// had set no date.
std::optional<Date> project_compatibility_date(const Project& project) {
    const auto path = wrangler::find_config_file(project.path);
    if (!path) {
        return std::nullopt;
    }
    auto config = wrangler::parse_wrangler_config(*path);
    if (!config) {
        return std::nullopt;
    }
    return wrangler::parse_calendar_date(config->compatibility_date);
}

// Lets the start go on when the configuration is missing or cannot be read; only keys actually
// found refuse it.
std::optional<app::AppError> refuse_removed_v4_keys(const Project& project, const wr::Resolved& chosen) {
    if (chosen.source == wr::ResolvedFrom::ProjectLocal) {
        return std::nullopt;
    }
    const auto path = wrangler::find_config_file(project.path);
    if (!path) {
        return std::nullopt;
    }
    auto file = wrangler::WranglerConfigFile::read(*path);
    if (!file) {
        return std::nullopt;
    }
    const auto removed =
        wrangler::removed_wrangler_4_keys(file->content, file->format == wrangler::ConfigFormat::Json);
    if (removed.empty()) {
        return std::nullopt;
    }
    std::string listed;
    for (const auto& key : removed) {
        if (!listed.empty()) {
            listed += ", ";
        }
        // A key `x` under the environment `staging` with the hint `h` is listed as `env.staging.x`
        // (h); at the top level it is just `x` (h).
        const std::string name = key.env ? fmt::format("env.{}.{}", *key.env, key.key) : key.key;
        listed += fmt::format("`{}` ({})", name, key.hint);
    }
    return refusal(fmt::format("This project's Wrangler config uses {}, which Wrangler 4 removed. Tolvex resolved "
                               "Wrangler {} for it, and that version will not read them.",
                               listed, chosen.version));
}

app::AppError unsatisfiable_error(const std::optional<node::NodeResolution>& resolution,
                                  const wr::Unsatisfiable& answer) {
    if (const auto* beyond = std::get_if<wr::DateBeyondCatalog>(&answer)) {
        const std::string reach = beyond->newest_supported
                                      ? fmt::format("the newest Wrangler reaches {}",
                                                    wrangler::date_text(*beyond->newest_supported))
                                      : std::string("Tolvex could not determine how far any Wrangler reaches");
        if (beyond->compatibility_date) {
            return refusal(fmt::format("This project's compatibility_date ({}) is beyond every published Wrangler — "
                                       "{}. A compatibility_date in the future can't run yet; set it to today or "
                                       "earlier.",
                                       wrangler::date_text(*beyond->compatibility_date), reach));
        }
        return refusal(fmt::format("Tolvex could not find a Wrangler it can run for this project — {}.", reach));
    }
    // std::get throws on any other alternative, so a new kind of Unsatisfiable needs its own
    // branch before this line.
    const auto& needs = std::get<wr::NeedsNewerNode>(answer);
    // pinned() is true only when a resolution exists, which makes the dereference valid. Tier 3
    // yields " from .nvmrc"; an unpinned runtime adds nothing to the sentence.
    const std::string suffix = pinned(resolution) ? fmt::format(" from {}", tier_name(resolution->tier)) : std::string();
    if (needs.compatibility_date) {
        return refusal(fmt::format("This project's compatibility_date ({}) needs Wrangler {} or newer, which requires "
                                   "Node {}. This project resolves to Node {}{}. Either install a newer Node for it, "
                                   "or set compatibility_date to a date the current toolchain supports.",
                                   wrangler::date_text(*needs.compatibility_date), needs.wrangler, needs.node_range,
                                   needs.node.to_string(), suffix));
    }
    return refusal(fmt::format("This project needs Wrangler {} or newer, which requires Node {}. This project "
                               "resolves to Node {}{}. Install a newer Node for it.",
                               needs.wrangler, needs.node_range, needs.node.to_string(), suffix));
}

rt::Awaitable<Result<WranglerSupplyResult, app::AppError>> ManagedWranglerSupplier::supply(
    node::InstalledNode node, const StartInputs& inputs, const frameworks::VendoredToolSpec& tool,
    std::optional<node::NodeResolution> resolution, ProgressReporter& progress) {
    const Project& project = inputs.project;
    // The lookups below walk directories and read manifests and the
    // configuration: on the pool. (References are safe: this task waits.)
    auto find_own = [&project]() -> std::optional<wrangler::probe::ProjectWrangler> {
        auto own = wrangler::probe::project_wrangler(project.path);
        if (!own) {
            return std::nullopt;
        }
        std::error_code ec;
        // A package whose launcher is absent or cannot be examined does not count as the project's
        // own copy, and the start falls through to the managed route.
        if (std::filesystem::status(wrangler::entry_point(own->root), ec).type() == std::filesystem::file_type::not_found ||
            ec) {
            return std::nullopt;
        }
        return own;
    };
    if (auto own = co_await rt::run_blocking(pool_, std::move(find_own))) {
        co_return WranglerSupplyResult{std::move(node), own->version, own->root.string()};
    }
    const Date today = utc_today();
    auto read_date = [&project] { return project_compatibility_date(project); };
    const std::optional<Date> date = co_await rt::run_blocking(pool_, std::move(read_date));
    co_await progress.report("Resolving Wrangler version...");
    auto doc = co_await manager_.catalog().covering(date, today, pool_, clock_);
    auto list_installed = [this] { return manager_.installed_versions(); };
    const std::vector<std::string> installed = co_await rt::run_blocking(pool_, std::move(list_installed));
    // Kept for a possible second resolve, where only the node field changes, so both runs see the
    // same catalogue, installed versions and dates.
    wr::ResolveInput input{doc->versions, installed, node.version, std::nullopt, today, date};
    auto chosen = wr::resolve(input);
    if (!chosen) {
        auto raised = co_await raise_node_or_refuse(chosen.error(), resolution, project, inputs.node_manager, inputs.logs,
                                                    progress, pool_);
        if (!raised) {
            co_return Err(std::move(raised).error());
        }
        input.node = raised->version;
        // The needed Wrangler accepted the new runtime's version, but the choice must be made
        // again for it, and it can still fail; the runtime just installed then stays on disk.
        auto again = wr::resolve(input);
        if (!again) {
            co_return Err(unsatisfiable_error(resolution, again.error()));
        }
        // Both are replaced together, because the install below puts the chosen version into the
        // tree of this runtime.
        node = std::move(*raised);
        chosen = std::move(again);
    }
    // Runs before the install, so a refused configuration costs no Wrangler download. The lambda
    // may borrow `chosen` because the coroutine waits for it.
    auto check_keys = [&project, &chosen] { return refuse_removed_v4_keys(project, *chosen); };
    if (auto refused = co_await rt::run_blocking(pool_, std::move(check_keys))) {
        co_return Err(std::move(*refused));
    }
    co_await progress.report(fmt::format("Installing {} {}...", tool.display_name_or_titlecased(), chosen->version));
    // Stands in when the start has no environment; `env` is a reference held across the awaits
    // below, so the fallback needs storage that lasts.
    static const environment::ResolvedEnvironment kNoEnvironment{};
    const environment::ResolvedEnvironment& env = inputs.environment ? *inputs.environment : kNoEnvironment;
    auto installation = co_await install_managed_wrangler(manager_, chosen->version, node, env, installer_);
    if (!installation) {
        co_return Err(app::AppError::wrangler(std::move(installation).error()));
    }
    co_return WranglerSupplyResult{std::move(node), chosen->version, installation->path.string()};
}

} // namespace tolvex::projects::start_support
