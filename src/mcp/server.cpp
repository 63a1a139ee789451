/*
 * Answers an assistant's MCP tool calls by passing them to the Tolvex daemon and turning its
 * replies into tool results or MCP errors. A call connects, resolves the given selector to an id
 * on that same client, sends the RPC, then pretty-prints the JSON value or maps the client error
 * to a code and advice. Resolution has to come before the call, because the daemon is addressed by
 * id while the assistant may have given a name. Free functions do the work that needs no
 * connection: matching paths, joining projects with unit state, filtering log entries. The object
 * holds only the data directory, the client options and the tool table, so no connection outlives
 * the call that opened it.
 */
#include "mcp/server.hpp"

#include "core/platform/instructions.hpp"
#include "core/daemon/listing.hpp"
#include "core/projects/registry.hpp"
#include "core/release/failure_mapping.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <variant>

namespace tolvex::mcp {

namespace {

// get_info sends this text to the client on initialization. The escaped bytes are a UTF-8 em dash;
// a hex escape swallows any hex digits that follow it, so the space after the last one has to
// stay.
constexpr std::string_view kInstructions =
    "Tolvex manages your local JS/TS dev environment (dev servers, DNS, HTTPS reverse proxy, services like "
    "Postgres). Use these tools to see what's running, where it's reachable, what's in the logs, and to "
    "control project + service lifecycle. Start with project_for_path (map your cwd to a project) or "
    "project_list. If a project's URL shows a localhost fallback, infrastructure isn't up \xE2\x80\x94 call `up`.";

// The fallback of get_info, used when the client names no revision or one that is not in kKnown.
constexpr std::string_view kLatestRevision = "2025-11-25";

// The MCP code of a daemon's RPC error: its "invalid params" and "not found"
// codes tell the assistant to fix its arguments, and a project that is
// already running or not running is an ordinary answer about the project
// named, not a fault of the server.
std::int32_t mcp_code_of_rpc(std::int32_t code) {
    // A code not listed here becomes kInternalError: -32050 gives kInvalidParams, while -32603
    // gives kInternalError. Any new daemon code that means "change the arguments" has to join this
    // list.
    return code == -32602 || code == -32050 || code == -32051 || code == -32052 ? kInvalidParams : kInternalError;
}

// The MCP code of a unit failure: a value the user set that can never work
// (a malformed subdomain, one another project has) is the assistant's to
// fix, as a refused argument is; every other failure keeps its RPC code's.
std::int32_t mcp_code_of_failure(std::int32_t code, const units::FailureKind& kind) {
    // The kind is tested first because it outranks the code: a taken subdomain reported under a
    // code that mcp_code_of_rpc would call internal still comes out as kInvalidParams.
    if (kind.is<units::FailureKind::ConfigInvalid>() || kind.is<units::FailureKind::SubdomainTaken>()) {
        return kInvalidParams;
    }
    return mcp_code_of_rpc(code);
}

// A fetch that failed (a share's tunnel program, a Node.js runtime, a
// service's catalog or archive), answered without a failure record: the
// daemon's words, then what the assistant can do about it by the cause.
std::string with_fetch_advice(std::string message) {
    using release::failure_mapping::FetchCause;
    // The advice is appended as a sentence of its own, so the daemon's words must end in a full
    // stop; one that is already there is not doubled.
    if (!message.ends_with('.')) {
        message += '.';
    }
    // There is no default branch: NotReached leaves the switch and takes the network advice below,
    // which also serves as the return for any value without a case.
    switch (release::failure_mapping::fetch_cause(message)) {
    case FetchCause::NoSuchFile:
        return message + " The host has no such file: check the name or version asked for.";
    case FetchCause::HostFailed:
        return message + " The host failed to answer: make the same call again later.";
    case FetchCause::NotReached:
        break;
    }
    return message + " This machine could not reach the host: check its network connection, then make the same "
                     "call again.";
}

// `error` with the project's id replaced by the selector the assistant gave:
// the daemon names a project by its id, the assistant knows it by `selector`.
McpError named_as_given(McpError error, const std::string& id, const std::string& selector) {
    // An empty id must not reach the loop, since find matches an empty string at every position
    // and a nonempty selector would be inserted without end. When the selector is the id itself,
    // there is nothing to replace.
    if (id.empty() || id == selector) {
        return error;
    }
    // The search resumes after the inserted text because the selector may itself contain the id.
    // With id "ab" and selector "x-ab", "ab gone" becomes "x-ab gone" and the next search starts
    // at 4; resuming at 0 would find the same "ab" again and never finish.
    for (auto at = error.message.find(id); at != std::string::npos; at = error.message.find(id, at + selector.size())) {
        error.message.replace(at, id.size(), selector);
    }
    return error;
}

// One row of the "candidates" list in an ambiguity error. The kind is added only for unit lookups,
// where rows of several kinds can stand side by side; detail is written as null when absent, so
// the key is present in every row.
json::Value candidate_row(const units::Candidate& c, bool with_kind) {
    json::Value row = json::Value::object();
    row["id"] = c.id.to_string();
    row["name"] = c.name;
    if (with_kind) {
        row["kind"] = std::string(units::kind_word_text(c.kind));
    }
    row["detail"] = c.detail ? json::Value(*c.detail) : json::Value(nullptr);
    return row;
}

// The not-found and ambiguity errors of one resolution, `noun` being
// "project" or "unit".
template <class R>
Result<std::string, McpError> outcome_of(const R& resolution, std::string_view selector, std::string_view noun,
                                         bool with_kind) {
    // A single match ends the resolution: the result is the text of the item's addressable id,
    // which the callers put into the RPC's "id" parameter.
    if (const auto* match = resolution.match()) {
        return addressable_id(*match->item).to_string();
    }
    if (const auto* missing = resolution.not_found()) {
        // A near miss is only offered in the message and never used in place of the selector, so
        // the assistant has to repeat the call with the name it means.
        if (missing->suggestion) {
            return Err(McpError::invalid_params(
                fmt::format("no {} matches \"{}\"; did you mean {}?", noun, selector, *missing->suggestion)));
        }
        return Err(McpError::invalid_params(fmt::format("no {} matches \"{}\"", noun, selector)));
    }
    // With a match and a miss ruled out, the resolution is taken to be ambiguous and the pointer
    // is dereferenced untested. A further kind of outcome would need its own branch above this
    // line.
    const auto& candidates = resolution.ambiguous()->candidates;
    json::Value rows = json::Value::array();
    for (const auto& c : candidates) {
        rows.push_back(candidate_row(c, with_kind));
    }
    // Selector "api" with three candidates and noun "unit" reads: "api" matches 3 units; pass one
    // of their ids. Those ids travel in the error's data, not in the message.
    McpError error = McpError::invalid_params(
        fmt::format("\"{}\" matches {} {}s; pass one of their ids.", selector, candidates.size(), noun));
    error.data = json::Value::object();
    (*error.data)["candidates"] = std::move(rows);
    return Err(std::move(error));
}

// Shared by both fast paths below. nullopt means the selector is not a UUID, so the caller has to
// fetch a list and resolve against it.
std::optional<std::string> uuid_text_of(const units::UnitSelector& selector) {
    if (auto id = selector.as_uuid()) {
        return id->to_string();
    }
    return std::nullopt;
}

} // namespace

// Wraps a successful result as a content list with one text item. isError is fixed to false
// because a failure is carried as the McpError side of ToolOutcome and does not come through here.
json::Value to_wire(const ToolResult& result) {
    json::Value item = json::Value::object();
    item["type"] = "text";
    item["text"] = result.text;
    json::Value out = json::Value::object();
    out["content"] = json::Value::array({std::move(item)});
    out["isError"] = false;
    return out;
}

// The success end of the tool calls here. A JSON null is an ordinary value for it:
// project_for_path passes one when no project contains the path.
ToolOutcome json_result(const json::Value& value) {
    // to_pretty never throws: invalid UTF-8 is replaced, not refused.
    return ToolResult{json::to_pretty(value)};
}

// Turns a client failure into what the assistant reads. Failures to connect, to agree on a
// protocol or to decode a reply get fixed texts and the internal code; an error the daemon itself
// returned keeps its own words and has its code mapped.
McpError map_client_error(const daemon::ClientError& error) {
    using E = daemon::ClientError;
    return std::visit(
        [](const auto& v) -> McpError {
            using V = std::decay_t<decltype(v)>;
            // The chain has to be if constexpr, since the alternatives have different members and
            // v.client, for one, compiles only for ProtocolSkew. The final else takes whatever is
            // left and reads code, message and envelope, so a new alternative without those
            // members stops the build until it gets a branch.
            if constexpr (std::is_same_v<V, E::ConnectionFailed>) {
                return McpError::internal("Couldn't reach the Tolvex daemon. Is Tolvex installed? Try `tolvex up`.");
            } else if constexpr (std::is_same_v<V, E::Disconnected>) {
                return McpError::internal("Lost the connection to the Tolvex daemon (it may have restarted). Retry; "
                                          "if it persists, run `tolvex up`.");
            } else if constexpr (std::is_same_v<V, E::ProtocolSkew>) {
                return McpError::internal(fmt::format(
                    "Tolvex's MCP client (protocol v{}) and the running daemon (protocol v{}) are out of sync. {}",
                    v.client, v.daemon, platform::instructions().restart_out_of_sync_daemon));
            } else if constexpr (std::is_same_v<V, E::Io>) {
                return McpError::internal("Couldn't communicate with the Tolvex daemon (I/O error). Retry, or "
                                          "restart it with `tolvex down` then `tolvex up`.");
            } else if constexpr (std::is_same_v<V, E::Json> || std::is_same_v<V, E::UnexpectedResponse>) {
                return McpError::internal(
                    "The Tolvex daemon sent a response this client couldn't parse \xE2\x80\x94 the client and "
                    "daemon may be out of sync. Update Tolvex, then retry.");
            } else {
                // An envelope wins over the plain message: its user_message and remediations make
                // up the whole text, and v.message is not used.
                if (v.envelope) {
                    const std::int32_t code = mcp_code_of_failure(v.code, v.envelope->failure.kind);
                    std::string text = v.envelope->failure.user_message;
                    const auto& remediations = v.envelope->failure.remediations;
                    if (!remediations.empty()) {
                        text += "\n\nTry one of these:";
                        // Numbering starts at 1 for the reader, so two remediations appear as "1."
                        // and "2." on indented lines after the heading.
                        for (std::size_t i = 0; i < remediations.size(); ++i) {
                            text += fmt::format("\n  {}. {}", i + 1, remediations[i].label());
                        }
                    }
                    return McpError{code, std::move(text), {}};
                }
                const std::int32_t code = mcp_code_of_rpc(v.code);
                // Tested before the fetch check, so a reply with this code always gets the
                // discovery hint and never the advice about hosts and networks.
                if (v.code == -32050) {
                    return McpError{code,
                                    fmt::format("{}. Use the matching discovery tool to find valid values (e.g. "
                                                "project_list, services_list, service_catalog, node_list, "
                                                "frameworks_list).",
                                                v.message),
                                    {}};
                }
                // Only the text gains advice; the code stays the one mapped from the daemon's.
                if (release::failure_mapping::is_fetch_failure(v.code, v.message)) {
                    return McpError{code, with_fetch_advice(v.message), {}};
                }
                return McpError{code, v.message, {}};
            }
        },
        error.value());
}

// Lets a UUID skip the project list when the selector has no kind or the kind is Project. A UUID
// under another kind goes through full resolution instead. The project's existence is not checked
// here, so an unknown id shows up as the daemon's error on the call that follows.
std::optional<std::string> project_uuid_fast_path(const units::UnitSelector& selector) {
    if (selector.kind && *selector.kind != units::KindWord::Project) {
        return std::nullopt;
    }
    return uuid_text_of(selector);
}

// Stricter than the project version: any stated kind rules the shortcut out, because a bare UUID
// cannot show that the unit is of that kind and only the unit list can.
std::optional<std::string> unit_uuid_fast_path(const units::UnitSelector& selector) {
    if (selector.kind) {
        return std::nullopt;
    }
    return uuid_text_of(selector);
}

TolvexMcp::TolvexMcp(std::filesystem::path data_dir, daemon::ClientOptions options)
    : TolvexMcp(std::move(data_dir), std::move(options), tool_router()) {}

// Takes the tool table from the caller; the constructor above delegates here with the one from
// tool_router().
TolvexMcp::TolvexMcp(std::filesystem::path data_dir, daemon::ClientOptions options, std::vector<Tool> tools)
    : data_dir_(std::move(data_dir)), options_(std::move(options)), tools_(std::move(tools)) {
    // Gives the table an order that does not depend on how the router lists its tools. get_tool
    // searches linearly and does not rely on it.
    std::sort(tools_.begin(), tools_.end(), [](const Tool& a, const Tool& b) { return a.name < b.name; });
}

// Builds a fresh table from tool_router() instead of reading tools_, so tools handed to the second
// constructor do not appear here. The fresh table is also why names and descriptions can be moved
// out.
std::vector<std::pair<std::string, std::string>> TolvexMcp::registered_tools() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& tool : tool_router()) {
        out.emplace_back(std::move(tool.name), std::move(tool.description));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// The name must match exactly, case included. The pointer refers into tools_ and is valid only as
// long as this object and that vector stay as they are; null means there is no such tool.
const Tool* TolvexMcp::get_tool(std::string_view name) const {
    auto it = std::find_if(tools_.begin(), tools_.end(), [name](const Tool& t) { return t.name == name; });
    return it == tools_.end() ? nullptr : &*it;
}

json::Value TolvexMcp::get_info(const std::optional<std::string>& requested) {
    static constexpr std::string_view kKnown[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
    std::string revision(kLatestRevision);
    // A known revision is echoed so that an older client keeps the one it speaks. An unknown one
    // is answered with the latest instead of an error, leaving the client to decide whether to go
    // on.
    if (requested && std::find(std::begin(kKnown), std::end(kKnown), *requested) != std::end(kKnown)) {
        revision = *requested;
    }
    json::Value info = json::Value::object();
    info["protocolVersion"] = revision;
    info["capabilities"] = json::Value::object();
    // In MCP the presence of this key announces that the server has tools; the empty object claims
    // no optional tool features.
    info["capabilities"]["tools"] = json::Value::object();
    info["serverInfo"] = json::Value::object();
    info["serverInfo"]["name"] = "tolvex";
    info["serverInfo"]["version"] = TOLVEX_VERSION;
    info["instructions"] = std::string(kInstructions);
    return info;
}

rt::Awaitable<Result<daemon::DaemonClient, daemon::ClientError>> TolvexMcp::connect() const {
    // A daemon of another protocol is reported, never restarted: the
    // assistant cannot tell what else is using it.
    co_return co_await daemon::DaemonClient::connect_or_start_no_restart(data_dir_, options_);
}

// For callers that need the raw value before it becomes text, such as project_for_path. The
// parameters are taken by value because a coroutine suspends while it waits, and a reference to a
// caller's temporary could dangle by the time it resumes.
rt::Awaitable<Result<json::Value, McpError>> TolvexMcp::call_rpc_value(std::string method,
                                                                       json::Value params) const {
    auto client = co_await connect();
    if (!client) {
        co_return Err(map_client_error(client.error()));
    }
    auto value = co_await client->call_value(std::move(method), std::move(params));
    if (!value) {
        co_return Err(map_client_error(value.error()));
    }
    co_return std::move(*value);
}

rt::Awaitable<ToolOutcome> TolvexMcp::call_rpc(std::string method, json::Value params) const {
    CO_TRY_ASSIGN(auto value, co_await call_rpc_value(std::move(method), std::move(params)));
    co_return json_result(value);
}

rt::Awaitable<ToolOutcome> TolvexMcp::call_streaming_rpc(std::string method, json::Value params) const {
    auto client = co_await connect();
    if (!client) {
        co_return Err(map_client_error(client.error()));
    }
    // Progress is for terminals; the assistant waits for the outcome.
    auto value = co_await client->call_with_progress_value(std::move(method), std::move(params),
                                                           [](const daemon::RpcNotification&) {});
    if (!value) {
        co_return Err(map_client_error(value.error()));
    }
    co_return json_result(*value);
}

// The client is held by reference, so the caller must keep it alive until this finishes; callers
// do so by awaiting at once with the client in their own frame. The selector stays unparsed
// alongside the parsed form because the error texts quote it as given.
rt::Awaitable<Result<std::string, McpError>> TolvexMcp::resolve_project_id_with(daemon::DaemonClient& client,
                                                                               std::string selector,
                                                                               bool exact_only) {
    auto parsed = units::UnitSelector::parse(selector);
    if (!parsed) {
        co_return Err(McpError::invalid_params("invalid project selector: " + parsed.error().display()));
    }
    // A UUID saves the round trip for the whole project list.
    if (auto id = project_uuid_fast_path(*parsed)) {
        co_return std::move(*id);
    }
    auto projects = co_await client.call_collection<projects::Project>("list_projects", json::Value::object());
    if (!projects) {
        co_return Err(map_client_error(projects.error()));
    }
    co_return outcome_of(units::resolve_with(*parsed, *projects, exact_only), selector, "project", false);
}

// Works as project resolution does but over list_units, which mixes kinds; the candidate rows
// therefore carry the kind, to tell apart units that share a name.
rt::Awaitable<Result<std::string, McpError>> TolvexMcp::resolve_unit_id(daemon::DaemonClient& client,
                                                                       std::string selector) {
    auto parsed = units::UnitSelector::parse(selector);
    if (!parsed) {
        co_return Err(McpError::invalid_params("invalid unit selector: " + parsed.error().display()));
    }
    if (auto id = unit_uuid_fast_path(*parsed)) {
        co_return std::move(*id);
    }
    auto units_list = co_await client.call_collection<daemon::ListedUnit>("list_units", json::Value::object());
    if (!units_list) {
        co_return Err(map_client_error(units_list.error()));
    }
    co_return outcome_of(units::resolve(*parsed, *units_list), selector, "unit", true);
}

// Common path of the project wrappers below. params should be a JSON object, as the resolved id is
// written into it and replaces any "id" already there. Resolution and the call itself share one
// connection.
rt::Awaitable<ToolOutcome> TolvexMcp::call_for_project(std::string method, json::Value params,
                                                       std::string selector, bool exact_only,
                                                       bool streaming) const {
    auto client = co_await connect();
    if (!client) {
        co_return Err(map_client_error(client.error()));
    }
    // Kept because selector is moved into the resolution, while a later error still has to quote
    // it.
    const std::string given = selector;
    CO_TRY_ASSIGN(auto id, co_await resolve_project_id_with(*client, std::move(selector), exact_only));
    // Copied, not moved: named_as_given needs the id again if the call fails.
    params["id"] = id;
    // Two statements: g++ 12 miscompiles co_await inside a conditional
    // expression.
    Result<json::Value, daemon::ClientError> value = json::Value(nullptr);
    // The null only gives value something to hold until one of the two branches assigns the reply.
    if (streaming) {
        value = co_await client->call_with_progress_value(std::move(method), std::move(params),
                                                          [](const daemon::RpcNotification&) {});
    } else {
        value = co_await client->call_value(std::move(method), std::move(params));
    }
    if (!value) {
        // Only errors of the call itself are renamed; those from the resolution have already
        // returned and quote the selector themselves.
        co_return Err(named_as_given(map_client_error(value.error()), id, given));
    }
    co_return json_result(*value);
}

// The one wrapper that lets its caller choose exact_only. The two below fix it to false and differ
// from each other only in streaming.
rt::Awaitable<ToolOutcome> TolvexMcp::call_rpc_for_project_with(std::string method, json::Value params,
                                                                std::string selector, bool exact_only) const {
    co_return co_await call_for_project(std::move(method), std::move(params), std::move(selector), exact_only,
                                        false);
}

rt::Awaitable<ToolOutcome> TolvexMcp::call_rpc_for_project(std::string method, json::Value params,
                                                           std::string selector) const {
    co_return co_await call_for_project(std::move(method), std::move(params), std::move(selector), false, false);
}

rt::Awaitable<ToolOutcome> TolvexMcp::call_streaming_rpc_for_project(std::string method, json::Value params,
                                                                     std::string selector) const {
    co_return co_await call_for_project(std::move(method), std::move(params), std::move(selector), false, true);
}

// Finds the innermost project whose root is the path itself or one of its ancestors; null if there
// is none or if projects is not an array. The comparison is purely lexical, so the caller must
// pass an absolute, normalized path.
json::Value project_containing(const json::Value& projects, const std::filesystem::path& path) {
    if (!projects.is_array()) {
        return nullptr;
    }
    const json::Value* best = nullptr;
    std::size_t best_depth = 0;
    for (const auto& project : projects) {
        const auto member = project.is_object() ? project.find("path") : project.end();
        // The object test comes first so that member is used only where find was really called. A
        // record without a string path is skipped and does not fail the lookup.
        if (!project.is_object() || member == project.end() || !member->is_string()) {
            continue;
        }
        const std::filesystem::path root(member->get<std::string>());
        // Component by component: /p/app-2 is not inside /p/app.
        auto r = root.begin();
        auto p = path.begin();
        // The body is empty because the walk itself is the work: both iterators advance until a
        // component differs or one path runs out.
        for (; r != root.end() && p != path.end() && *r == *p; ++r, ++p) {
        }
        // Root components left over mean that the path diverged or ended above the root, so it is
        // not inside this project.
        if (r != root.end()) {
            continue;
        }
        const auto depth = static_cast<std::size_t>(std::distance(root.begin(), root.end()));
        // Deeper roots win: for /p/app/web/src, /p/app counts 3 components with the leading slash
        // and /p/app/web counts 4, so the nested project is chosen. Between equal depths the
        // earlier record stays.
        if (best == nullptr || depth > best_depth) {
            best = &project;
            best_depth = depth;
        }
    }
    return best != nullptr ? *best : json::Value(nullptr);
}

// Makes a path absolute and folds "." and ".." by text alone, without following links:
// /p/app/../web becomes /p/web. A relative path is taken from this process's working directory. If
// that fails, the text is used as it came.
std::filesystem::path client_path(const std::string& text) {
    // No text names no directory, not this one.
    if (text.empty()) {
        return {};
    }
    std::error_code ec;
    auto absolute = std::filesystem::absolute(std::filesystem::path(text), ec);
    return ec ? std::filesystem::path(text) : absolute.lexically_normal();
}

std::filesystem::path client_real_path(const std::string& text) {
    auto absolute = client_path(text);
    if (absolute.empty()) {
        return absolute;
    }
    std::error_code ec;
    // The weak form accepts a path whose last parts do not exist yet: links are resolved in the
    // part that exists and the rest is normalized. On an error the unresolved absolute path still
    // serves for matching.
    auto real = std::filesystem::weakly_canonical(absolute, ec);
    return ec ? absolute : real;
}

// The containing project is worked out here from the full list. Finding none is an answer, null,
// and not an error.
rt::Awaitable<ToolOutcome> TolvexMcp::project_for_path(std::string path) const {
    CO_TRY_ASSIGN(auto projects, co_await call_rpc_value("list_projects", json::Value::object()));
    // Projects are registered under their real path; one registered under a
    // path through a link is still found by that path.
    json::Value found = project_containing(projects, client_real_path(path));
    if (found.is_null()) {
        found = project_containing(projects, client_path(path));
    }
    co_return json_result(found);
}

// Joins each project record with its row in the unit list by id and writes "status" and "port"
// into it. Both keys are set on every object, so a reader need not test for them; entries that are
// not objects pass unchanged.
json::Value projects_with_state(json::Value projects, std::span<const daemon::ListedUnit> units) {
    if (!projects.is_array()) {
        return projects;
    }
    for (auto& project : projects) {
        if (!project.is_object()) {
            continue;
        }
        const auto id = project.find("id");
        const daemon::ListedUnit* row = nullptr;
        for (const auto& listed : units) {
            // Ids are compared as text, so the record's id has to be spelled the way to_string()
            // writes a UUID.
            if (id != project.end() && id->is_string() && listed.unit.id.uuid().to_string() == id->get<std::string>()) {
                row = &listed;
                break;
            }
        }
        // Stays null when no row matched or the row holds the details of something other than a
        // project; the port is then null as well.
        const auto* details = row != nullptr ? row->details.get_if<daemon::ProjectDetails>() : nullptr;
        // "unknown" means that the unit list had no row for this project, which is different from
        // a project listed as stopped.
        project["status"] = row != nullptr ? std::string(daemon::lifecycle_word(row->unit.lifecycle)) : "unknown";
        project["port"] = details != nullptr && details->allocated_port ? json::Value(*details->allocated_port)
                                                                        : json::Value(nullptr);
    }
    return projects;
}

namespace {

// The project records on `client` (all, or the one of `id`) with their
// state, read in one round after whatever the caller did.
rt::Awaitable<Result<json::Value, McpError>> records_with_state(daemon::DaemonClient& client,
                                                               std::optional<std::string> id) {
    Result<json::Value, daemon::ClientError> listed = json::Value(nullptr);
    if (id) {
        json::Value params = json::Value::object();
        params["id"] = *id;
        listed = co_await client.call_value("get_project", std::move(params));
    } else {
        listed = co_await client.call_value("list_projects", json::Value::object());
    }
    if (!listed) {
        co_return Err(map_client_error(listed.error()));
    }
    // Read after the records on the same client. If it fails the whole call fails, and no records
    // go out without their state.
    auto units = co_await client.call_collection<daemon::ListedUnit>("list_units", json::Value::object());
    if (!units) {
        co_return Err(map_client_error(units.error()));
    }
    if (!id) {
        co_return projects_with_state(std::move(*listed), *units);
    }
    // projects_with_state works on an array, so the single record is wrapped in one and taken out
    // again; index 0 exists because it was just pushed.
    json::Value one = json::Value::array();
    one.push_back(std::move(*listed));
    one = projects_with_state(std::move(one), *units);
    json::Value record = std::move(one[0]);
    co_return record;
}

} // namespace

rt::Awaitable<ToolOutcome> TolvexMcp::project_list() const {
    auto client = co_await connect();
    if (!client) {
        co_return Err(map_client_error(client.error()));
    }
    CO_TRY_ASSIGN(auto records, co_await records_with_state(*client, std::nullopt));
    co_return json_result(records);
}

// The selector is copied before it is moved, so that an error from reading the record names the
// project as the assistant did and not by its id.
rt::Awaitable<ToolOutcome> TolvexMcp::project_info(std::string selector) const {
    auto client = co_await connect();
    if (!client) {
        co_return Err(map_client_error(client.error()));
    }
    const std::string given = selector;
    CO_TRY_ASSIGN(auto id, co_await resolve_project_id_with(*client, std::move(selector), false));
    auto record = co_await records_with_state(*client, id);
    if (!record) {
        co_return Err(named_as_given(std::move(record).error(), id, given));
    }
    co_return json_result(*record);
}

rt::Awaitable<ToolOutcome> TolvexMcp::stop_project(std::string selector) const {
    auto client = co_await connect();
    if (!client) {
        co_return Err(map_client_error(client.error()));
    }
    const std::string given = selector;
    CO_TRY_ASSIGN(auto id, co_await resolve_project_id_with(*client, std::move(selector), false));
    json::Value params = json::Value::object();
    params["id"] = id;
    auto stopped = co_await client->call_value("stop_project", std::move(params));
    if (!stopped) {
        co_return Err(named_as_given(map_client_error(stopped.error()), id, given));
    }
    // Read only once the stop has succeeded, so the answer carries the status and port seen after
    // it.
    auto record = co_await records_with_state(*client, id);
    if (!record) {
        co_return Err(named_as_given(std::move(record).error(), id, given));
    }
    co_return json_result(*record);
}

// One half of a pair with filter_log_entries; both must get the same search and limit. A limit of
// 50 alone gives max_entries 50, while the same limit with a search gives an empty object and is
// applied after the filtering.
json::Value logs_filters(const std::optional<std::string>& search, std::optional<std::uint32_t> limit) {
    json::Value filters = json::Value::object();
    // With a search the daemon's default window is filtered here, and only
    // then trimmed: asking for `limit` entries first would lose matches.
    if (limit && !search) {
        filters["max_entries"] = *limit;
    }
    return filters;
}

// Applies the search first and the limit second, so the limit counts matches and not the entries
// scanned. A reply that is not an array is returned untouched.
json::Value filter_log_entries(json::Value entries, const std::optional<std::string>& search,
                               std::optional<std::uint32_t> limit) {
    if (!entries.is_array()) {
        return entries;
    }
    if (search) {
        const std::string needle = units::unicode_lowercase(*search);
        json::Value kept = json::Value::array();
        for (auto& entry : entries) {
            const auto message = entry.is_object() ? entry.find("message") : entry.end();
            // With a search set, an entry without a text message has nothing to match and is
            // dropped; without a search such entries are kept.
            if (!entry.is_object() || message == entry.end() || !message->is_string()) {
                continue;
            }
            // Both sides go through the same lowercasing, which makes the substring match ignore
            // case beyond ASCII too.
            if (units::unicode_lowercase(message->get<std::string>()).find(needle) != std::string::npos) {
                kept.push_back(std::move(entry));
            }
        }
        entries = std::move(kept);
    }
    // Trims from the front and keeps the tail: 120 entries with a limit of 50 lose the first 70.
    // The size test comes first because the subtraction is unsigned and would wrap if there were
    // fewer entries than the limit; a limit of 0 leaves an empty array.
    if (limit && entries.size() > *limit) {
        const auto drop = static_cast<std::ptrdiff_t>(entries.size() - *limit);
        entries.erase(entries.begin(), entries.begin() + drop);
    }
    return entries;
}

rt::Awaitable<ToolOutcome> TolvexMcp::logs(std::optional<std::string> unit, std::optional<std::string> search,
                                           std::optional<std::uint32_t> limit) const {
    auto client = co_await connect();
    if (!client) {
        co_return Err(map_client_error(client.error()));
    }
    json::Value params = json::Value::object();
    params["filters"] = logs_filters(search, limit);
    std::string method = "query_all_logs";
    // Without a unit the query covers all logs and needs no id. With one, the selector is resolved
    // first, and both the method and the "id" parameter change together.
    if (unit) {
        CO_TRY_ASSIGN(auto id, co_await resolve_unit_id(*client, std::move(*unit)));
        params["id"] = std::move(id);
        method = "query_unit_logs";
    }
    auto value = co_await client->call_value(std::move(method), std::move(params));
    if (!value) {
        co_return Err(map_client_error(value.error()));
    }
    // The same search and limit that shaped the request are applied again here; after a plain
    // limit this trims only if the reply holds more entries than were asked for.
    co_return json_result(filter_log_entries(std::move(*value), search, limit));
}

} // namespace tolvex::mcp
