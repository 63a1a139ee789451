/*
 * Decides whether a Worker project's dev server can host the sidecar, prepares the files and token
 * for it, and collects what is needed to judge the project against its Wrangler.
 * prepare_sidecar_injection runs sidecar_injectability first and writes only when that gives no
 * reason against it; inject_wrangler_shim then puts a shim path on a command line.
 * sidecar_endpoint reads the token back from the running entry. For the compatibility verdict,
 * wrangler_compat_context gathers the machine-wide facts, and wrangler_compat_for adds those of
 * one project.
 */
#include "core/app/sidecar.hpp"

#include "core/app/parts.hpp"
#include "core/base/fd.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/frameworks/dev/plan.hpp"
#include "core/gitignore/gitignore.hpp"
#include "core/node/resolve.hpp"
#include "core/projects/registry.hpp"
#include "core/sidecar/dev_vars.hpp"
#include "core/sidecar/shim.hpp"
#include "core/wrangler/config.hpp"
#include "core/wrangler/probe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tolvex::app {

namespace fs = std::filesystem;
using sidecar::injectability::SidecarUnavailableReason;

namespace {

constexpr std::string_view kSidecarFramework = "cloudflare-worker";

// The options of `wrangler dev` that take the next word as their value.
constexpr std::array<std::string_view, 29> kWranglerValueOptions = {
    "-c",
    "--config",
    "--cwd",
    "-e",
    "--env",
    "--name",
    "--compatibility-date",
    "--compatibility-flags",
    "--compatibility-flag",
    "--assets",
    "--ip",
    "--port",
    "--inspector-port",
    "--routes",
    "--route",
    "--host",
    "--local-protocol",
    "--https-key-path",
    "--https-cert-path",
    "--local-upstream",
    "--upstream-protocol",
    "--var",
    "--define",
    "--alias",
    "--jsx-factory",
    "--jsx-fragment",
    "--tsconfig",
    "--persist-to",
    "--log-level",
};

bool wrangler_option_takes_value(std::string_view option) {
    return std::find(kWranglerValueOptions.begin(), kWranglerValueOptions.end(), option) != kWranglerValueOptions.end();
}

// Why a `dev` script cannot host the shim: it does not run wrangler, or it
// names an entry module of its own after `wrangler dev`, which leaves the
// shim no place on the command line. None when it can.
std::optional<SidecarUnavailableReason> judge_wrangler_dev_script(std::string_view script) {
    // A substring test, so a path or package runner in front of the program still counts, as in
    // `npx wrangler dev`.
    if (script.find("wrangler") == std::string_view::npos) {
        return SidecarUnavailableReason::CustomDevCommand;
    }
    const std::vector<std::string_view> words = split_white_space(script);
    auto it = std::find_if(words.begin(), words.end(),
                           [](std::string_view w) { return w.find("wrangler") != std::string_view::npos; });
    if (it != words.end()) {
        // The search begins after the word that names wrangler, so an earlier `dev` in the script
        // is not mistaken for its subcommand.
        it = std::find(std::next(it), words.end(), std::string_view("dev"));
    }
    if (it == words.end()) {
        return std::nullopt;
    }
    bool value_next = false;
    // Walks the words after `dev`. In `wrangler dev --port 8787 src/index.ts`, `--port` marks the
    // next word as its value, `8787` is skipped, and `src/index.ts` is a bare word, so the entry
    // is pinned. A shell operator such as `&&` is a bare word too and gives the same verdict.
    for (++it; it != words.end(); ++it) {
        const std::string_view word = *it;
        if (value_next) {
            value_next = false;
        } else if (word.empty() || word.front() != '-') {
            return SidecarUnavailableReason::ExplicitEntryPinned;
        } else if (word.find('=') == std::string_view::npos) {
            // Written as `--port=8787` an option carries its own value, so only the form without
            // `=` gets here. An option missing from the table counts as a plain switch, and the
            // word after it is then judged as a possible entry.
            value_next = wrangler_option_takes_value(word);
        }
    }
    return std::nullopt;
}

// The configured `main` of the project's Wrangler configuration, when the
// configuration is found, reads and parses.
std::optional<std::string> wrangler_main_entry(const projects::Project& project) {
    // A missing, unreadable or unparsable configuration gives the same empty answer, which
    // sidecar_injectability reports as ConfigUnreadable.
    const auto path = wrangler::find_config_file(project.path);
    if (!path) {
        return std::nullopt;
    }
    auto config = wrangler::parse_wrangler_config(*path);
    if (!config) {
        return std::nullopt;
    }
    return config->main;
}

} // namespace

std::optional<SidecarEndpoint> sidecar_endpoint(const Tolvex& tolvex, const Uuid& project_id) {
    const RunningProjects& running = tolvex.parts().running;
    auto found = running.find(project_id);
    if (found == running.end() || !found->second.sidecar_token) {
        return std::nullopt;
    }
    return SidecarEndpoint{found->second.dev_port, *found->second.sidecar_token};
}

// The checks on values already in memory come first; the configuration and the entry module are
// read from disk only once those have passed.
std::optional<SidecarUnavailableReason> sidecar_injectability(const projects::Project& project, bool https,
                                                              const frameworks::DevCommandPlan& plan,
                                                              const PackageScripts* scripts) {
    if (project.framework_id != kSidecarFramework) {
        return SidecarUnavailableReason::NotCloudflareWorker;
    }
    if (https) {
        return SidecarUnavailableReason::HttpsUpstream;
    }
    switch (plan.choice.kind) {
    case frameworks::DevCommandChoice::Kind::FrameworkDefault:
        break;
    case frameworks::DevCommandChoice::Kind::Custom:
    case frameworks::DevCommandChoice::Kind::InvalidCustom:
        return SidecarUnavailableReason::CustomDevCommand;
    case frameworks::DevCommandChoice::Kind::DevScript: {
        const auto dev = scripts != nullptr ? scripts->find("dev") : PackageScripts::const_iterator();
        // The null test must stay first: without scripts, `dev` is a default-constructed iterator
        // that may be neither compared nor dereferenced. A manifest without a `dev` script ends
        // here as well.
        if (scripts == nullptr || dev == scripts->end()) {
            return SidecarUnavailableReason::CustomDevCommand;
        }
        if (auto verdict = judge_wrangler_dev_script(dev->second)) {
            return verdict;
        }
        break;
    }
    }
    const std::optional<std::string> entry = wrangler_main_entry(project);
    if (!entry) {
        return SidecarUnavailableReason::ConfigUnreadable;
    }
    // An entry that cannot be read is not judged: it counts as a module.
    if (auto text = read_whole_file(project.path / *entry); text && sidecar::shim::is_service_worker_entry(*text)) {
        return SidecarUnavailableReason::ServiceWorkerEntry;
    }
    return std::nullopt;
}

std::optional<SidecarInjection> prepare_sidecar_injection(const projects::Project& project, bool https,
                                                          const frameworks::DevCommandPlan& plan,
                                                          const PackageScripts* scripts) {
    // A returned reason makes the optional true, so a project that cannot host the sidecar leaves
    // before anything is written.
    if (project.settings.sidecar_enabled != true || sidecar_injectability(project, https, plan, scripts)) {
        return std::nullopt;
    }
    // The configuration is read a second time here, so the entry may have vanished since the check
    // above.
    const std::optional<std::string> entry = wrangler_main_entry(project);
    if (!entry) {
        return std::nullopt;
    }
    auto shim = sidecar::shim::write_shim(project.path, *entry);
    if (!shim) {
        return std::nullopt;
    }
    // Each preparation makes its own token. The shim is written before it, so a shim that cannot
    // be written leaves the variables file untouched.
    std::string token = Uuid::new_v4().to_string();
    auto token_file = sidecar::dev_vars::upsert_token(project.path, project.settings.selected_environment, token);
    if (!token_file) {
        return std::nullopt;
    }
    // Only keeps the files out of commits; the injection works without it.
    std::vector<std::string> ignored = {"/.tolvex/", "/.dev.vars", "/.dev.vars.*"};
    // A .env.local this run made holds nothing but the token.
    if (token_file->created && token_file->path.filename() == ".env.local") {
        ignored.emplace_back("/.env.local");
    }
    (void)gitignore::ensure_ignored(project.path, ignored);
    // token_file is moved last, after its path and created flag have been used for the ignore
    // entries.
    return SidecarInjection{lossy_path(*shim), std::move(token), std::move(*token_file)};
}

// With `dev --port 8787` the result is `dev`, the shim path, `--port`, `8787`. The shim lands
// where wrangler expects its entry module, ahead of the options. Only a whole argument equal to
// `dev` matches.
std::vector<std::string> inject_wrangler_shim(std::vector<std::string> args, std::string_view shim_path) {
    auto dev = std::find(args.begin(), args.end(), "dev");
    if (dev != args.end()) {
        args.insert(std::next(dev), std::string(shim_path));
    }
    return args;
}

// Gathered once and passed to wrangler_compat_for for each project, so that all verdicts of a
// listing rest on the same installed versions, catalog and day. The day is the current time
// floored to whole days: 23:59 still belongs to the day that began at 00:00. Without a configured
// clock the system time is used.
WranglerCompatContext wrangler_compat_context(const Tolvex& tolvex) {
    auto installed = tolvex.node_manager().list_installed();
    const rt::Clock* clock = tolvex.parts().clock;
    const UtcTime now = clock != nullptr ? clock->utc_now() : UtcTime::now();
    return WranglerCompatContext{
        installed ? std::move(*installed) : std::vector<node::InstalledNode>{},
        tolvex.wrangler_manager().installed_versions(),
        tolvex.wrangler_manager().catalog().snapshot(),
        std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now.time_point())),
    };
}

std::optional<wrangler::WranglerCompat> wrangler_compat_for(const Tolvex& tolvex, const projects::Project& project,
                                                            const WranglerCompatContext& context) {
    if (project.framework_id != kSidecarFramework) {
        return std::nullopt;
    }
    std::vector<std::string> removed_keys;
    std::optional<wrangler::Date> compatibility_date;
    if (const auto path = wrangler::find_config_file(project.path)) {
        if (auto file = wrangler::WranglerConfigFile::read(*path)) {
            // The removed keys are looked for in the file's text, apart from the parse below, so a
            // configuration that fails to parse can still contribute them. Only the compatibility
            // date depends on the parse.
            for (const auto& key :
                 wrangler::removed_wrangler_4_keys(file->content, file->format == wrangler::ConfigFormat::Json)) {
                // A key inside an environment is reported with its path: key `x` of environment
                // `staging` becomes `env.staging.x`, while a top-level key keeps its bare name.
                removed_keys.push_back(key.env ? fmt::format("env.{}.{}", *key.env, key.key) : key.key);
            }
            if (auto config = file->parse()) {
                compatibility_date = wrangler::parse_calendar_date(config->compatibility_date);
            }
        }
    }
    auto version = node::resolve_node_version(project.path, project.settings, tolvex.settings(),
                                              context.installed_nodes);
    const std::optional<std::string> project_wrangler = wrangler::probe::project_wrangler_version(project.path);
    // Used when the context holds no catalog, whose null pointer must not be dereferenced.
    const wrangler::CatalogDoc empty_catalog;
    return wrangler::summarize(wrangler::CompatInputs{
        version ? std::optional<node::NodeVersion>(*version) : std::nullopt,
        context.catalog ? *context.catalog : empty_catalog,
        context.installed_wrangler,
        removed_keys,
        project_wrangler,
        context.today,
        compatibility_date,
    });
}

} // namespace tolvex::app
