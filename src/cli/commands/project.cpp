/*
 * Runs the project subcommands against the daemon and prints each result as text or as one JSON
 * document. Most of them first turn the user's selector into a project through a fresh listing,
 * then send a request built on that project's id, and pass the first failure of a needed request
 * up to the caller. Setting changes are checked here on a copy of the project's settings before
 * the changed member is sent. Opening an address starts a detached program from this process, not
 * from the daemon. The two functions that change a settings record and render the details view
 * make no requests.
 */
#include "cli/commands/project.hpp"

#include "cli/commands/stack_tree.hpp"
#include "cli/commands/status.hpp"
#include "cli/commands/util.hpp"
#include "cli/output.hpp"
#include "cli/render/style.hpp"
#include "cli/resolve.hpp"
#include "cli/sink.hpp"
#include "core/app/disk_copy.hpp"
#include "core/app/wire.hpp"
#include "core/base/json.hpp"
#include "core/base/terminal_text.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/daemon/client.hpp"
#include "core/frameworks/package_manager.hpp"
#include "core/process/child.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/select.hpp"
#include "core/projects/settings_request.hpp"
#include "core/settings/settings.hpp"
#include "core/wrangler/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <utility>
#include <system_error>
#include <unistd.h>

namespace tolvex::commands::project {

namespace {

using Client = ::tolvex::daemon::DaemonClient;
using projects::Project;
using render::bold;
using render::dim;
using render::green;
using Done = Result<void, AnyError>;

// Shown when a key is not known. It has to stay in step with the table below and with the branches
// of `apply_project_setting`, since nothing ties the three together.
constexpr std::string_view kSettingKeys = "node-version, subdomain, environment, auto-start, dev-command, "
                                          "package-manager, address-mode, localhost-port, serve-proxy-route";

// The member of the settings document that a `project set` key changes
// (apply_project_setting accepts only these keys).
std::string project_setting_member(std::string_view key) {
    // Some members carry another name than their key, such as `custom_subdomain` for `subdomain`.
    // A key missing here would be sent under its typed name, which need not be a member of the
    // document.
    static constexpr std::pair<std::string_view, std::string_view> kMembers[] = {
        {"node-version", "node_version"},           {"subdomain", "custom_subdomain"},
        {"environment", "selected_environment"},    {"auto-start", "auto_start"},
        {"dev-command", "custom_dev_command"},      {"package-manager", "package_manager"},
        {"address-mode", "address_mode"},           {"localhost-port", "localhost_port"},
        {"serve-proxy-route", "serve_proxy_route"},
    };
    for (const auto& [name, member] : kMembers) {
        if (name == key) {
            return std::string(member);
        }
    }
    return std::string(key);
}

// A template because both JSON types are printed: the ordered one, which keeps keys as inserted,
// and the plain one.
template <class J>
void print_json(const J& value) {
    output::print(json::to_pretty(value) + "\n");
}

std::string ok() {
    return green("ok");
}

json::Value id_params(const Project& project) {
    return json::Value::object({{"id", project.id.to_string()}});
}

// Writing a record can fail, so callers must check the result before they put it into a document.
Result<json::OrderedValue, AnyError> project_json(const Project& project) {
    auto written = projects::write_project<json::OrderedValue>(project);
    if (!written) {
        return Err(AnyError::message(written.error()));
    }
    return std::move(*written);
}

// The record as JSON, or null when there is none.
Result<json::OrderedValue, AnyError> project_json_or_null(const std::optional<Project>& project) {
    if (!project) {
        return json::OrderedValue(nullptr);
    }
    return project_json(*project);
}

rt::Awaitable<Result<std::vector<Project>, AnyError>> list_projects(Client& client) {
    auto listed = co_await client.call_collection<Project>("list_projects", json::Value::object());
    if (!listed) {
        co_return Err(AnyError(std::move(listed).error()));
    }
    co_return std::move(*listed);
}

// The project a selector names among a fresh `list_projects` answer.
rt::Awaitable<Result<Project, AnyError>> resolve_project(Client& client, std::string selector,
                                                         bool require_full_name) {
    auto listed = co_await list_projects(client);
    if (!listed) {
        co_return Err(std::move(listed).error());
    }
    // With `require_full_name` set the resolver is asked for a stricter match; `remove` does so
    // because its effect is harder to undo than that of the other subcommands.
    auto found = resolve::resolve_one_with(selector, *listed, require_full_name);
    if (!found) {
        co_return Err(std::move(found).error());
    }
    // Copies the project out of the local listing, which is gone once this coroutine ends.
    co_return **found;
}

// The `get_project` answer: none when it is null; the request's error when
// it fails.
rt::Awaitable<Result<std::optional<json::Value>, AnyError>> get_project(Client& client, std::string id) {
    auto params = json::Value::object({{"id", std::move(id)}});
    auto view = co_await client.call_value("get_project", std::move(params));
    if (!view) {
        co_return Err(AnyError(std::move(view).error()));
    }
    // A null answer is a successful request with nothing to show, so it becomes an empty optional
    // and stays distinct from an error.
    if (view->is_null()) {
        co_return std::optional<json::Value>();
    }
    co_return std::optional<json::Value>(std::move(*view));
}

// The project record of a `get_project` answer; none when the request fails,
// the answer is null or does not read as a project.
rt::Awaitable<std::optional<Project>> fetch_project_record(Client& client, std::string id) {
    auto view = co_await get_project(client, std::move(id));
    // Two levels are tested: the first for a failed request, the second for a null answer. Both
    // give none, so callers cannot tell them apart and print null for either.
    if (!view || !*view) {
        co_return std::nullopt;
    }
    auto record = projects::read_project_members(**view);
    if (!record) {
        co_return std::nullopt;
    }
    co_return std::move(*record);
}

// The non-empty `display_url` of a `get_project` answer.
std::optional<std::string> display_url_of(const std::optional<json::Value>& view) {
    if (!view || !view->is_object()) {
        return std::nullopt;
    }
    const auto it = view->find("display_url");
    // An empty address counts as no address, so callers need not test for an empty string
    // themselves.
    if (it == view->end() || !it->is_string() || it->get<std::string>().empty()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

rt::Awaitable<Result<settings::AppSettings, AnyError>> get_settings(Client& client) {
    auto settings = co_await client.call<settings::AppSettings>("get_settings", json::Value::object());
    if (!settings) {
        co_return Err(AnyError(std::move(settings).error()));
    }
    co_return std::move(*settings);
}

rt::Awaitable<Result<std::vector<app::RunningProjectInfo>, AnyError>> running_projects(Client& client) {
    auto running = co_await client.call_collection<app::RunningProjectInfo>("running_projects", json::Value::object());
    if (!running) {
        co_return Err(AnyError(std::move(running).error()));
    }
    co_return std::move(*running);
}

// How long an opener may take to fail before it counts as started: a
// launcher that cannot open the address says so at once, while a browser
// started directly runs until its user closes it.
constexpr auto kOpenerGrace = std::chrono::seconds(1);

// Hands `url` to `browser` when one is given, else to the desktop's opener,
// and returns once it has started: the program runs detached (its own
// session, no terminal, output discarded), so a browser that stays open
// never holds this command or writes over the terminal later. A failure it
// reports within a moment of starting is still seen.
rt::Awaitable<Done> open_url(const std::string& url, const std::optional<std::string>& browser) {
    process::ChildCommand command;
    command.program = browser ? *browser : std::string("xdg-open");
    // The address is passed as one argument of its own, so characters such as "&" in it need no
    // quoting.
    command.args = {url};
    // The opener needs the user's environment, for example the display variables that a graphical
    // browser connects through.
    command.env = process::inherited_environment();
    command.stdout_mode = process::ChildOutput::Null;
    command.stderr_mode = process::ChildOutput::Null;
    command.new_session = true;
    auto spawned = process::spawn_child(command);
    if (!spawned) {
        // Only a missing program gets its own message, worded by whether the user or the default
        // chose it. Other reasons, such as a file that may not be run, are passed up as they are.
        if (spawned.error().raw_os_error() == ENOENT) {
            co_return Err(AnyError::message(
                browser ? fmt::format("Failed to open {}: the browser \"{}\" was not found", url, *browser)
                        : fmt::format("Failed to open {}: no opener found (xdg-open is not installed); install "
                                      "xdg-utils or name a browser with --browser",
                                      url)));
        }
        co_return Err(AnyError(std::move(spawned).error()));
    }
    auto child = spawned->handle;
    auto exited = process::wait_for_exit(child);
    // Whichever comes first, the exit or the end of the second, ends the wait. The winner is
    // ignored because the child is asked for its state directly afterwards.
    auto grace = rt::sleep_for(kOpenerGrace);
    (void)co_await rt::select(std::move(exited), std::move(grace));
    auto status = child->peek_exit();
    // The outer test is for a failed query, the inner one for a child that has not exited. In both
    // cases no failure is known, and the address counts as opened.
    if (status && *status) {
        child->try_reap();
        // `code` is an optional. A child ended by a signal has none, and an empty optional is
        // unequal to 0, so this one test catches a non-zero status and a signal alike.
        if ((*status)->code != 0) {
            const auto& code = (*status)->code;
            std::string why = code ? fmt::format("{} exited with status {}", command.program, *code)
                                   : fmt::format("{} was ended by a signal", command.program);
            // The desktop's opener needs a desktop to open a browser on.
            const char* x11 = std::getenv("DISPLAY");
            const char* wayland = std::getenv("WAYLAND_DISPLAY");
            // A variable set to an empty string counts as unset. The hint is left out for a
            // browser the user named, since that may be a terminal program that needs no display.
            if (!browser && (x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) {
                why += " — there is no graphical display here (neither DISPLAY nor WAYLAND_DISPLAY is set); open "
                       "the address in a browser yourself";
            }
            co_return Err(AnyError::message(fmt::format("Failed to open {}: {}", url, why)));
        }
    }
    output::print(fmt::format("{} Opened {}\n", ok(), bold(url)));
    co_return Done{};
}

// --- subcommands -----------------------------------------------------------

rt::Awaitable<Done> list(Client& client, bool ungrouped, bool json) {
    auto listed = co_await list_projects(client);
    if (!listed) {
        co_return Err(std::move(listed).error());
    }
    std::vector<Project> shown = std::move(*listed);
    // One listing gives both the stacks' members and the addresses.
    auto units_listed = co_await stack::list_units(client);
    if (!units_listed) {
        co_return Err(std::move(units_listed).error());
    }
    if (ungrouped) {
        // The index is keyed by unit id, so the project id is wrapped in one for the lookup. A
        // project in at least one stack is dropped from the list.
        const auto index = stack::member_to_stacks(*units_listed);
        std::erase_if(shown, [&](const Project& p) { return index.contains(units::UnitId(p.id)); });
    }
    // Worked out from the full unit listing, not from the projects left after filtering, so it
    // does not depend on `ungrouped`.
    const std::map<Uuid, std::string> addresses = stack::project_addresses(*units_listed);
    if (!json) {
        // The column says what `status` says of the same unit.
        std::map<Uuid, std::string> states;
        for (const auto& row : *units_listed) {
            // The map is keyed by the bare id, without the kind, so other kinds of unit are kept
            // out of it.
            if (row.unit.kind == units::UnitKind::Project) {
                states.emplace(row.unit.id.uuid(), status::format_state(row.unit.lifecycle));
            }
        }
        output::print_projects_table(shown, states, addresses);
        co_return Done{};
    }
    auto array = json::OrderedValue::array();
    // The array is printed after the loop, so a record that cannot be written ends the command
    // with an error and no partial document.
    for (const auto& p : shown) {
        auto record = project_json(p);
        if (!record) {
            co_return Err(std::move(record).error());
        }
        const auto address = addresses.find(p.id);
        (*record)["url"] = address != addresses.end() ? json::OrderedValue(address->second) : json::OrderedValue(nullptr);
        array.push_back(std::move(*record));
    }
    print_json(array);
    co_return Done{};
}

rt::Awaitable<Done> add(Client& client, const std::filesystem::path& path, bool json) {
    std::error_code ec;
    // Resolves the path against the user's working directory and follows links, and fails when the
    // path does not exist. The daemon runs elsewhere and could not make sense of a relative path.
    const auto canonical = std::filesystem::canonical(path, ec);
    if (ec) {
        co_return Err(AnyError(IoError::from_errno(ec.value())));
    }
    // A request carries text: such a name would reach the daemon with its
    // bytes replaced, naming a directory that is not there.
    if (!is_valid_utf8(canonical.native())) {
        co_return Err(AnyError::message(fmt::format(
            "The directory {} can't be registered: its path is not valid UTF-8. Rename it and try again.",
            lossy_path(canonical))));
    }
    auto params = json::Value::object({{"path", lossy_path(canonical)}});
    auto added = co_await client.call_value("add_project", std::move(params));
    if (!added) {
        co_return Err(AnyError(std::move(added).error()));
    }
    // Stays in place when the answer carries no id. The text output then says "unknown", and the
    // JSON output looks up that word and prints null if no record comes back.
    std::string id = "unknown";
    if (added->is_object()) {
        if (const auto it = added->find("id"); it != added->end() && it->is_string()) {
            id = it->get<std::string>();
        }
    }
    if (json) {
        const auto record = co_await fetch_project_record(client, id);
        auto out = project_json_or_null(record);
        if (!out) {
            co_return Err(std::move(out).error());
        }
        print_json(*out);
        co_return Done{};
    }
    auto listed = co_await list_projects(client);
    if (!listed) {
        co_return Err(std::move(listed).error());
    }
    const auto found =
        std::find_if(listed->begin(), listed->end(), [&](const Project& p) { return p.id.to_string() == id; });
    // The project is registered by now, so a listing that does not contain it gives a placeholder
    // name and not an error.
    const std::string name = found != listed->end() ? found->name : std::string("unknown");
    output::print(fmt::format("{} Added project {} ({})\n", ok(), bold(name), id));
    co_return Done{};
}

rt::Awaitable<Done> remove(Client& client, const cli::ProjectCommand::Remove& args, bool json) {
    // Passing true asks for the full name, so a short selector is not enough to remove a project.
    auto project = co_await resolve_project(client, args.project, true);
    if (!project) {
        co_return Err(std::move(project).error());
    }
    const bool ask = util::may_ask(json, args.yes);
    if (ask) {
        const auto question =
            fmt::format("Unregister {} ({})? Its files are left alone; Tolvex's settings for it are not.",
                        project->name, lossy_path(project->path));
        // The default answer is no. Declining sends no request and ends as a success, because
        // keeping the project is what the user chose.
        if (!util::confirm(question, false)) {
            output::print(fmt::format("{} Kept {}.\n", dim("•"), bold(project->name)));
            co_return Done{};
        }
    }
    auto params = id_params(*project);
    auto removed = co_await client.call<Project>("remove_project", std::move(params));
    if (!removed) {
        co_return Err(AnyError(std::move(removed).error()));
    }
    // The printed record is the one the removal answered with, since the project could no longer
    // be looked up afterwards.
    if (json) {
        auto out = project_json(*removed);
        if (!out) {
            co_return Err(std::move(out).error());
        }
        print_json(*out);
    } else {
        output::print(fmt::format("{} Removed project {}\n", ok(), bold(project->name)));
    }
    co_return Done{};
}

std::optional<std::string> branch_text(const json::Value& answer) {
    if (!answer.is_object()) {
        return std::nullopt;
    }
    // A branch name wins over the commit. Without one, a short commit such as "abc1234" is shown
    // as "abc1234 (detached)", and an answer with neither gives no branch line.
    if (const auto it = answer.find("branch"); it != answer.end() && it->is_string()) {
        return it->get<std::string>();
    }
    if (const auto it = answer.find("commit_short"); it != answer.end() && it->is_string()) {
        return it->get<std::string>() + " (detached)";
    }
    return std::nullopt;
}

// A Worker's project type and compatibility date, when its Wrangler
// configuration is found and reads.
std::optional<std::pair<std::string, std::string>> worker_facts(const Project& project) {
    // The configuration file is read by this process straight from the project's directory. A file
    // that is missing or does not parse costs just the two Worker lines of the view.
    if (project.framework_id != "cloudflare-worker") {
        return std::nullopt;
    }
    const auto file = wrangler::find_config_file(project.path);
    if (!file) {
        return std::nullopt;
    }
    auto config = wrangler::parse_wrangler_config(*file);
    if (!config) {
        return std::nullopt;
    }
    return std::make_pair(std::string(wrangler::to_string(config->project_type())), config->compatibility_date);
}

// The project, the settings and the running state are required, and a failure of any of them ends
// the command. The address, the framework's name, the stacks and the branch are extras: when one
// cannot be had, the rest is still shown.
rt::Awaitable<Done> info(Client& client, const std::string& selector, bool json) {
    auto project = co_await resolve_project(client, selector, false);
    if (!project) {
        co_return Err(std::move(project).error());
    }
    auto settings = co_await get_settings(client);
    if (!settings) {
        co_return Err(std::move(settings).error());
    }
    auto id = id_params(*project);
    auto running = co_await client.call<bool>("is_project_running", std::move(id));
    if (!running) {
        co_return Err(AnyError(std::move(running).error()));
    }
    InfoFacts facts;
    facts.project = *project;
    facts.tld = settings->tld;
    // A failed request leaves the address empty and goes on, unlike in `open`, where the address
    // is the whole point.
    if (auto view = co_await get_project(client, project->id.to_string()); view) {
        facts.url = display_url_of(*view);
    }

    // Framework names: a later duplicate id wins; malformed entries are skipped.
    auto frameworks = co_await client.call_value("list_frameworks", json::Value::object());
    std::map<std::string, std::string> framework_names;
    if (frameworks && frameworks->is_array()) {
        for (const auto& entry : *frameworks) {
            if (!entry.is_object()) {
                continue;
            }
            const auto fid = entry.find("id");
            const auto fname = entry.find("display_name");
            if (fid != entry.end() && fid->is_string() && fname != entry.end() && fname->is_string()) {
                framework_names[fid->get<std::string>()] = fname->get<std::string>();
            }
        }
    }
    // Without a name for it, the framework's id is shown in place of the name, so the field is
    // filled even when the framework request failed.
    const auto named = framework_names.find(project->framework_id);
    facts.framework_name = named != framework_names.end() ? named->second : project->framework_id;

    if (auto index = co_await stack::stack_membership_index(client); index) {
        if (const auto it = index->find(units::UnitId(project->id)); it != index->end()) {
            facts.stacks = it->second;
        }
    }
    auto branch_params = id_params(*project);
    auto branch = co_await client.call_value("git_branch", std::move(branch_params));

    if (json) {
        auto record = project_json(*project);
        if (!record) {
            co_return Err(std::move(record).error());
        }
        // Keys in sorted order, as one object assembled key by key.
        auto out = json::OrderedValue::object();
        // The document carries the daemon's branch answer as it came, while the text view shortens
        // it through `branch_text`. A failed request or a null answer leaves the key out.
        if (branch && !branch->is_null()) {
            out["branch"] = json::write<json::OrderedValue>(*branch);
        }
        // The ordered object keeps the order of insertion, so the sorting rests on these
        // statements: a new key has to be added at its alphabetical place, not at the end.
        out["framework_name"] = facts.framework_name;
        auto stacks = json::OrderedValue::array();
        for (const auto& name : facts.stacks) {
            stacks.push_back(name);
        }
        out["member_of_stacks"] = std::move(stacks);
        out["project"] = std::move(*record);
        out["running"] = *running;
        if (facts.url) {
            out["url"] = *facts.url;
        }
        print_json(out);
        co_return Done{};
    }
    if (branch) {
        facts.branch = branch_text(*branch);
    }
    // Read for the text view alone; the JSON document has returned above without the Worker facts.
    facts.worker = worker_facts(*project);
    output::print(render_info(facts));
    co_return Done{};
}

rt::Awaitable<Done> scan(Client& client, const std::filesystem::path& directory, bool json) {
    // The daemon takes absolute paths only: its own directory is not the user's.
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(directory, ec);
    // Normalizing works on the text alone: "../apps" typed in /home/u/web becomes /home/u/apps,
    // with no link followed. If no absolute path can be made, the directory is sent as typed.
    auto params = json::Value::object({{"dir", lossy_path(ec ? directory : absolute.lexically_normal())}});
    auto found = co_await client.call<std::vector<std::string>>("scan_directory", std::move(params));
    if (!found) {
        co_return Err(AnyError(std::move(found).error()));
    }
    // Precedes the test for an empty result, so a scan that finds nothing prints an empty array
    // here.
    if (json) {
        print_json(json::write<json::OrderedValue>(*found));
        co_return Done{};
    }
    if (found->empty()) {
        output::print("No supported projects found.\n");
        co_return Done{};
    }
    std::string text = fmt::format("Found {} project(s):\n", found->size());
    for (const auto& path : *found) {
        text += "  " + path + "\n";
    }
    output::print(text);
    co_return Done{};
}

// The project record after a change, or null (JSON output of set and refresh).
rt::Awaitable<Done> print_record_after(Client& client, const Project& project) {
    // The requests before this one return no record, so it is read again to show what the daemon
    // now holds. If that fails, null is printed and the command still succeeds, because the change
    // itself went through.
    const auto record = co_await fetch_project_record(client, project.id.to_string());
    auto out = project_json_or_null(record);
    if (!out) {
        co_return Err(std::move(out).error());
    }
    print_json(*out);
    co_return Done{};
}

rt::Awaitable<Done> set(Client& client, const cli::ProjectCommand::Set& args, bool json) {
    auto project = co_await resolve_project(client, args.project, false);
    if (!project) {
        co_return Err(std::move(project).error());
    }
    // The change is made on a copy, which serves to check the value and to produce its JSON form.
    // An invalid key or value ends the command before an update is sent.
    auto changed = project->settings;
    if (auto applied = apply_project_setting(changed, args.key, args.value); !applied) {
        co_return Err(std::move(applied).error());
    }
    // Only the member this command sets goes to the daemon, which applies it
    // to the project's current settings: a change made meanwhile by another
    // client or by hand to another member stays.
    auto params = json::Value::object(
        {{"id", project->id.to_string()},
         {"changes", app::member_changes(json::write<json::Value>(changed), {project_setting_member(args.key)})}});
    // Under --json the whole record is read back afterwards; the text form just confirms the key.
    auto updated = co_await client.call_void("update_project_settings", std::move(params));
    if (!updated) {
        co_return Err(AnyError(std::move(updated).error()));
    }
    if (json) {
        co_return co_await print_record_after(client, *project);
    }
    output::print(fmt::format("{} Project setting {} updated\n", ok(), args.key));
    co_return Done{};
}

rt::Awaitable<Done> refresh(Client& client, const std::string& selector, bool json) {
    auto project = co_await resolve_project(client, selector, false);
    if (!project) {
        co_return Err(std::move(project).error());
    }
    auto params = id_params(*project);
    auto refreshed = co_await client.call_void("refresh_project", std::move(params));
    if (!refreshed) {
        co_return Err(AnyError(std::move(refreshed).error()));
    }
    if (json) {
        co_return co_await print_record_after(client, *project);
    }
    // The name comes from the record fetched before the refresh.
    output::print(fmt::format("{} Refreshed config for {}\n", ok(), bold(project->name)));
    co_return Done{};
}

AnyError not_running(const std::string& name) {
    return AnyError::message(
        fmt::format("Project \"{0}\" is not running. Start it first with: tolvex start {0}", terminal::field(name)));
}

void print_url_json(const std::string& url) {
    auto out = json::OrderedValue::object();
    out["url"] = url;
    print_json(out);
}

rt::Awaitable<Done> open(Client& client, const cli::ProjectCommand::Open& args, bool json) {
    auto project = co_await resolve_project(client, args.project, false);
    if (!project) {
        co_return Err(std::move(project).error());
    }
    // Needed for the preferred browser, but fetched first, so a failure here ends the command
    // whichever address was asked for.
    auto settings = co_await get_settings(client);
    if (!settings) {
        co_return Err(std::move(settings).error());
    }
    const auto& name = project->name;
    std::string url;
    if (args.localhost) {
        auto running = co_await running_projects(client);
        if (!running) {
            co_return Err(std::move(running).error());
        }
        // The daemon lists running projects only, so a project that is not in the list is reported
        // as not running.
        const auto entry = std::find_if(running->begin(), running->end(),
                                        [&](const app::RunningProjectInfo& r) { return r.project_id == project->id; });
        if (entry == running->end()) {
            co_return Err(not_running(name));
        }
        // A running project may not have a known port yet. This is an error of its own, since
        // telling the user to start the project would be wrong advice.
        if (!entry->port) {
            co_return Err(AnyError::message(fmt::format(
                "Port for \"{}\" is not yet verified. The dev server may still be starting.", name)));
        }
        url = fmt::format("{}://localhost:{}", entry->upstream_https ? "https" : "http", *entry->port);
    } else {
        auto view = co_await get_project(client, project->id.to_string());
        if (!view) {
            co_return Err(std::move(view).error());
        }
        auto display = display_url_of(*view);
        if (!display && *view && (*view)->is_object()) {
            // The daemon gives no address only for a project that is not
            // running where nothing serves its name (no system install).
            co_return Err(not_running(name));
        }
        // Reached when the project lookup was null or no object, so nothing can be said about
        // whether the project runs.
        if (!display) {
            co_return Err(
                AnyError::message(fmt::format("Could not resolve a URL for project \"{}\".", terminal::field(name))));
        }
        url = std::move(*display);
    }
    // Under --json the address is the result and no browser is started, which lets scripts use
    // this command as a lookup.
    if (json) {
        print_url_json(url);
        co_return Done{};
    }
    // A browser named on the command line goes before the one in the settings; with neither,
    // `open_url` falls back to the desktop's opener.
    co_return co_await open_url(url, args.browser ? args.browser : settings->preferred_browser);
}

rt::Awaitable<Done> open_repo(Client& client, const cli::ProjectCommand::OpenRepo& args, bool json) {
    auto project = co_await resolve_project(client, args.project, false);
    if (!project) {
        co_return Err(std::move(project).error());
    }
    // The remote comes from the stored project record. Refreshing is suggested because a remote
    // added later may not be in that record yet.
    if (!project->git) {
        co_return Err(AnyError::message(fmt::format(
            "Project \"{0}\" has no git remote configured. Try `tolvex project refresh {0}`.", project->name)));
    }
    const auto url = project->git->remote_url;
    if (json) {
        print_url_json(url);
        co_return Done{};
    }
    co_return co_await open_url(url, args.browser);
}

// Used for the settings that can be unset: an empty result clears the member it is assigned to.
std::optional<std::string> optional_text(std::string_view value) {
    return util::none_or_some(value);
}

} // namespace

// Changes one member of `settings` in place. Each branch parses its value before it assigns, so on
// an error the record is left as it was. The matching JSON member is named separately by
// `project_setting_member`.
Result<void, AnyError> apply_project_setting(projects::ProjectSettings& settings, std::string_view key,
                                             std::string_view value) {
    // Exactly one of the two pointers must be given: the first for a setting that can also be
    // unset, the second for a plain flag. With both null the plain one would be dereferenced.
    const auto boolean = [&](std::optional<bool>* optional_field, bool* field) -> Result<void, AnyError> {
        auto parsed = util::parse_bool(value);
        if (!parsed) {
            return Err(AnyError::message(parsed.error().display()));
        }
        if (optional_field != nullptr) {
            *optional_field = *parsed;
        } else {
            *field = *parsed;
        }
        return {};
    };
    if (key == "node-version") {
        settings.node_version = optional_text(value);
    } else if (key == "subdomain") {
        settings.custom_subdomain = optional_text(value);
    } else if (key == "environment") {
        settings.selected_environment = optional_text(value);
    } else if (key == "dev-command") {
        settings.custom_dev_command = optional_text(value);
    } else if (key == "auto-start") {
        return boolean(nullptr, &settings.auto_start);
    } else if (key == "serve-proxy-route") {
        // This member is an optional flag, so true and false are both stored explicitly and stay
        // distinct from a project that never set it.
        return boolean(&settings.serve_proxy_route, nullptr);
    } else if (key == "package-manager") {
        const auto name = optional_text(value);
        // Clearing the choice is handled before parsing, since the word for it is not the name of
        // a package manager and would be refused below.
        if (!name) {
            settings.package_manager.reset();
            return {};
        }
        auto pm = frameworks::parse_package_manager(*name);
        if (!pm) {
            return Err(AnyError::message(
                fmt::format("Invalid package manager: \"{}\". Valid values: npm, yarn, pnpm, bun", value)));
        }
        settings.package_manager = *pm;
    } else if (key == "address-mode") {
        const auto mode = projects::parse_address_mode_word(value);
        if (!mode) {
            return Err(AnyError::message(
                fmt::format("Invalid address-mode: \"{}\". Valid values: proxy, localhost, localhost-tls", value)));
        }
        // Storing no mode keeps one form for the default, so a project set back to proxy looks the
        // same as one that was never changed.
        if (*mode == projects::AddressMode::Proxy) {
            // Proxy is what an unset mode means.
            settings.address_mode.reset();
        } else {
            settings.address_mode = *mode;
        }
    } else if (key == "localhost-port") {
        if (!optional_text(value)) {
            settings.localhost_port.reset();
            return {};
        }
        // Parsed at 32 bits and then checked against the range, because the cast below would wrap
        // silently: 70000 would become port 4464.
        const auto port = parse_u32(value);
        if (!port || *port > 65535) {
            return Err(AnyError::message(
                fmt::format("Invalid localhost-port: \"{}\" (expected a port number or \"none\")", value)));
        }
        settings.localhost_port = static_cast<std::uint16_t>(*port);
    } else {
        return Err(AnyError::message(fmt::format("Unknown project setting: \"{}\". Valid keys: {}", key, kSettingKeys)));
    }
    return {};
}

// Builds the whole text from the facts given, without requests or file access. Facts that may be
// absent lose their line, while the settings further down show a placeholder instead, so a reader
// can tell a default from a chosen value.
std::string render_info(const InfoFacts& facts) {
    const auto& p = facts.project;
    const auto& s = p.settings;
    std::string out = fmt::format("Project: {}\n", bold(p.name));
    // Each value is one field: a path, a branch or a remote may hold a line break.
    const auto row = [&out](std::string_view label, std::string_view value) {
        // Labels are padded to 24 characters, so values line up in one column: "ID:" is followed
        // by 21 spaces of padding and one separating space.
        out += fmt::format("  {:<24} {}\n", label, terminal::field(value));
    };
    row("ID:", p.id.to_string());
    row("Path:", lossy_path(p.path));
    row("Framework:", fmt::format("{} ({})", facts.framework_name, p.framework_id));
    // A custom subdomain replaces the project's own: with subdomain "shop", custom "store" and tld
    // "test" the line shows store.test, and without the custom one shop.test.
    row("Subdomain:", fmt::format("{}.{}", s.custom_subdomain ? *s.custom_subdomain : p.subdomain, facts.tld));
    if (facts.url) {
        row("URL:", *facts.url);
    }
    if (p.git) {
        row("Repository:", fmt::format("{} ({})", p.git->remote_url, p.git->host_name));
    }
    if (facts.branch) {
        row("Branch:", *facts.branch);
    }
    if (facts.worker) {
        row("Worker type:", facts.worker->first);
        row("Compatibility:", facts.worker->second);
    }
    if (!facts.stacks.empty()) {
        std::string joined;
        for (const auto& name : facts.stacks) {
            // The separator goes before each name but the first, so "api" and "web" give "api,
            // web" with nothing trailing.
            joined += (joined.empty() ? "" : ", ") + name;
        }
        row("Member of stacks:", joined);
    }
    out += "\nSettings:\n";
    // The placeholders are for display. The record keeps the difference between an unset value and
    // one that happens to read the same.
    row("Node version:", s.node_version.value_or("(default)"));
    row("Custom subdomain:", s.custom_subdomain.value_or("(none)"));
    row("Environment:", s.selected_environment.value_or("(default)"));
    row("Auto-start:", s.auto_start ? "yes" : "no");
    row("Package manager:",
        s.package_manager ? std::string(frameworks::package_manager_name(*s.package_manager)) : "(auto-detect)");
    return out;
}

rt::Awaitable<Result<void, AnyError>> execute(tolvex::daemon::DaemonClient& client, cli::ProjectCommand command,
                                              bool json) {
    using P = cli::ProjectCommand;
    // Refers into `command`, which this coroutine owns, so the argument records passed on by
    // reference last until the awaited subcommand is done.
    auto& value = command.value;
    if (const auto* list_args = std::get_if<P::List>(&value)) {
        co_return co_await list(client, list_args->ungrouped, json);
    }
    if (const auto* add_args = std::get_if<P::Add>(&value)) {
        co_return co_await add(client, add_args->path, json);
    }
    if (const auto* remove_args = std::get_if<P::Remove>(&value)) {
        co_return co_await remove(client, *remove_args, json);
    }
    if (const auto* info_args = std::get_if<P::Info>(&value)) {
        co_return co_await info(client, info_args->project, json);
    }
    if (const auto* scan_args = std::get_if<P::Scan>(&value)) {
        co_return co_await scan(client, scan_args->directory, json);
    }
    if (const auto* set_args = std::get_if<P::Set>(&value)) {
        co_return co_await set(client, *set_args, json);
    }
    if (const auto* refresh_args = std::get_if<P::Refresh>(&value)) {
        co_return co_await refresh(client, refresh_args->project, json);
    }
    if (const auto* open_args = std::get_if<P::Open>(&value)) {
        co_return co_await open(client, *open_args, json);
    }
    // `std::get` throws when the variant holds anything else, so a new subcommand has to be
    // matched above this line.
    co_return co_await open_repo(client, std::get<P::OpenRepo>(value), json);
}

} // namespace tolvex::commands::project
