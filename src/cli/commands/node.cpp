/*
 * Carries out the subcommands for the Node.js runtimes the daemon keeps: a request goes out, and
 * the answer is printed as a table or a line of text, or as a JSON document. The dispatcher at the
 * end picks the coroutine for the parsed command and waits for it, so the references handed down
 * stay valid throughout. Failed requests are passed up as errors, except that an install first
 * turns the daemon's known failures into advice the user can act on. The release list is handled
 * as loose JSON, so an entry with missing members still gives a table row.
 */
#include "cli/commands/node.hpp"
#include "cli/commands/util.hpp"

#include "cli/error.hpp"
#include "cli/progress.hpp"
#include "cli/render/failure.hpp"
#include "cli/render/style.hpp"
#include "cli/sink.hpp"
#include "core/base/json.hpp"
#include "core/base/terminal_text.hpp"
#include "core/daemon/client.hpp"
#include "core/node/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace tolvex::commands::node {

namespace {

using ::tolvex::node::InstalledNode;

using output::print;

// A value that is no object, a missing member and a member of another type all give an empty
// string, which shows as an empty table cell.
std::string string_member(const json::Value& entry, const char* key) {
    if (!entry.is_object()) {
        return {};
    }
    const auto found = entry.find(key);
    return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The test runs only on a member that exists, so it need not deal with a missing one. It is a
// plain function pointer, so the lambdas passed in cannot capture anything.
bool member_is(const json::Value& entry, const char* key, bool (*test)(const json::Value&)) {
    if (!entry.is_object()) {
        return false;
    }
    const auto found = entry.find(key);
    return found != entry.end() && test(*found);
}

rt::Awaitable<Result<void, AnyError>> list(::tolvex::daemon::DaemonClient& client, bool json) {
    auto installed = co_await client.call<std::vector<InstalledNode>>("list_installed_nodes", json::Value());
    if (!installed) {
        co_return Err(AnyError(std::move(installed).error()));
    }
    // This comes before the test for an empty list, so a script gets an empty array and not the
    // sentence meant for people.
    if (json) {
        print(json::to_pretty(json::write<json::OrderedValue>(*installed)) + "\n");
        co_return Result<void, AnyError>{};
    }
    if (installed->empty()) {
        print(render::dim("No Node.js versions installed.") + "\n");
        co_return Result<void, AnyError>{};
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& runtime : *installed) {
        rows.push_back({runtime.version.to_string(), runtime.path.string()});
    }
    print(render::render_table({"VERSION", "PATH"}, rows) + "\n");
    co_return Result<void, AnyError>{};
}

rt::Awaitable<Result<void, AnyError>> available(::tolvex::daemon::DaemonClient& client, bool lts, bool json) {
    // The daemon does the LTS filtering behind a method of its own; no release is dropped here for
    // not being one.
    auto releases = co_await client.call<std::vector<json::Value>>(
        lts ? "list_available_lts_nodes" : "list_available_nodes", json::Value());
    if (!releases) {
        co_return Err(AnyError(std::move(releases).error()));
    }
    if (json) {
        // The document is cut to the same length as the table. Of 25 releases it holds the first
        // 20, and nothing in it tells that there were more.
        auto shown = json::Value::array();
        for (std::size_t i = 0; i < releases->size() && i < kAvailableShown; ++i) {
            shown.push_back((*releases)[i]);
        }
        print(json::to_pretty(shown) + "\n");
    } else {
        print(render_available(*releases));
    }
    co_return Result<void, AnyError>{};
}

rt::Awaitable<Result<void, AnyError>> install(::tolvex::daemon::DaemonClient& client, const std::string& version,
                                              bool json) {
    // The progress callback holds a reference to this slot, so the slot has to outlive the request
    // below.
    progress::BarSlot slot;
    auto on_progress = [&slot, json](const ::tolvex::daemon::RpcNotification& notification) {
        // Under --json nothing but the document is written.
        if (!json) {
            progress::handle(slot, notification, progress::kNodeInstall);
        }
    };
    // What was there before tells an install from a runtime already in place.
    auto before = co_await client.call<std::vector<InstalledNode>>("list_installed_nodes", json::Value());
    auto params = json::Value::object({{"version", version}});
    auto installed = co_await client.call_with_progress<InstalledNode>("install_node", std::move(params),
                                                                       std::move(on_progress));
    // Ends the bar before anything else is printed, on success and on failure alike, so that the
    // next message does not run into it.
    slot.finish();
    if (!installed) {
        // The daemon's failure as the user can act on it, not its protocol
        // code: the unit's failure with its remediations, or a fetch that
        // could not reach the release index with what to check.
        if (const auto* rpc = installed.error().get_if<::tolvex::daemon::ClientError::Rpc>()) {
            // The full report goes to standard error here, so the error passed up is a silent one;
            // otherwise the failure would be shown twice.
            if (rpc->envelope) {
                output::write(stderr, render::failure::render_unit_failure(*rpc->envelope));
                co_return Err(AnyError(error::SilentExit{}));
            }
            // The daemon marks a failed download by this start of its message, so the text must
            // match it exactly for the advice to appear. Other messages fall through to the
            // general error below.
            if (rpc->message.starts_with("download failed: ")) {
                co_return Err(error::laid_out(
                    fmt::format("{}\n  {}", terminal::within_line(rpc->message),
                                util::fetch_advice(rpc->message, "version", version, "tolvex node install " + version))));
            }
        }
        co_return Err(AnyError(std::move(installed).error()));
    }
    if (json) {
        print(json::to_pretty(json::write<json::OrderedValue>(*installed)) + "\n");
    } else {
        // The comparison uses the version the daemon answered with, not the text the user typed,
        // which need not be a full version. If the earlier listing failed, nothing is known to
        // have been there and the message says installed.
        const bool was_there = before && std::ranges::any_of(*before, [&](const InstalledNode& runtime) {
                                   return runtime.version == installed->version;
                               });
        print(was_there ? fmt::format("{} Node.js {} is already installed\n", render::green("ok"),
                                      render::bold(installed->version.to_string()))
                        : fmt::format("{} Installed Node.js {}\n", render::green("ok"),
                                      render::bold(installed->version.to_string())));
    }
    co_return Result<void, AnyError>{};
}

rt::Awaitable<Result<void, AnyError>> remove(::tolvex::daemon::DaemonClient& client, const std::string& version,
                                             bool json) {
    auto params = json::Value::object({{"version", version}});
    // The answer is taken as plain JSON because it need not be a string; when it is not, the
    // version as typed stands in for it in the output.
    auto removed = co_await client.call_value("remove_node", std::move(params));
    if (!removed) {
        co_return Err(AnyError(std::move(removed).error()));
    }
    // The runtime the version named (a major version names the newest
    // installed one).
    const std::string gone = removed->is_string() ? removed->get<std::string>() : version;
    if (json) {
        // Written by the JSON layer: a version typed with a quote or a
        // backslash still gives a valid document.
        auto document = json::OrderedValue::object();
        document["removed"] = gone;
        print(json::to_pretty(document) + "\n");
    } else {
        print(fmt::format("{} Removed Node.js {}\n", render::green("ok"), render::bold(gone)));
    }
    co_return Result<void, AnyError>{};
}

} // namespace

std::string render_available(const std::vector<json::Value>& releases) {
    std::vector<std::vector<std::string>> rows;
    for (std::size_t i = 0; i < releases.size() && i < kAvailableShown; ++i) {
        const auto& entry = releases[i];
        // The release index gives either a code name or false here. A string or true therefore
        // counts as LTS, and false or a missing member leaves the cell blank.
        const bool lts = member_is(entry, "lts", [](const json::Value& v) { return v.is_string() || v == true; });
        const bool security = member_is(entry, "security", [](const json::Value& v) { return v == true; });
        // Each row must have the five cells of the header below, so absent facts are filled with
        // empty strings instead of being left out.
        rows.push_back({string_member(entry, "version"), string_member(entry, "date"), string_member(entry, "npm"),
                        lts ? "LTS" : "", security ? "yes" : ""});
    }
    std::string out = render::render_table({"VERSION", "DATE", "NPM", "LTS", "SECURITY"}, rows) + "\n";
    // With 25 releases the line reads "showing 20 of 25"; with exactly 20 nothing was cut and no
    // line is added.
    if (releases.size() > kAvailableShown) {
        out += fmt::format("  {} (showing {} of {})\n", render::dim("..."), kAvailableShown, releases.size());
    }
    return out;
}

// The command is taken by value, so it lives in this coroutine's frame while the subcommands use
// references into it.
rt::Awaitable<Result<void, AnyError>> execute(::tolvex::daemon::DaemonClient& client, cli::NodeCommand command,
                                              bool json) {
    using N = cli::NodeCommand;
    if (const auto* available_args = std::get_if<N::Available>(&command.value)) {
        co_return co_await available(client, available_args->lts, json);
    }
    if (const auto* install_args = std::get_if<N::Install>(&command.value)) {
        co_return co_await install(client, install_args->version, json);
    }
    if (const auto* remove_args = std::get_if<N::Remove>(&command.value)) {
        co_return co_await remove(client, remove_args->version, json);
    }
    // Whatever is not matched above is listed, so a new subcommand needs its own branch before
    // this line.
    co_return co_await list(client, json);
}

} // namespace tolvex::commands::node
