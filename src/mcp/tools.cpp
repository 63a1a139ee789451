// The tool catalogue: every tool's name, description, parameter record with
// its input schema, and the daemon request it makes.

#include "mcp/server.hpp"

#include "core/base/utf8.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/settings_request.hpp"

#include <fmt/format.h>

#include <memory>

namespace tolvex::mcp {

namespace {

// --- parameter records ------------------------------------------------------
// A member a record does not know, a required member missing or one of the
// wrong type refuses the call with the reader's message: an assistant that
// guessed a name must not take the answer for what it asked.

struct ProjectIdParams {
    std::string id;
};
struct ProjectForPathParams {
    std::string path;
};
struct ScanParams {
    std::string dir;
};
struct AddProjectParams {
    std::string path;
};
struct ProjectSettingsParams {
    std::string id;
    // Kept as raw JSON because the record reader does not look inside it. settings_by_member goes
    // through its keys later, just before the request is made.
    json::Value settings;
};
struct StartProjectParams {
    std::string id;
    // The false here, the `defaulted` entry in the record and the "default" in the schema describe
    // one rule and have to change together. Both start_project and restart_project decode into
    // this struct.
    bool host = false;
};
struct ServiceNameParams {
    std::string name;
};
struct ServiceConfigParams {
    std::string name;
    json::Value config;
};
struct StackIdParams {
    std::string stack_id;
};
struct NodeInstallParams {
    std::string version;
};
struct ReportProblemParams {
    std::string message;
    // False unless the caller says otherwise, so diagnostics are requested only by an explicit
    // true. The schema text advertises the same default to the assistant.
    bool include_diagnostics = false;
    // An absent unit stays nullopt and is sent to the daemon as an explicit JSON null by
    // optional_text, not dropped from the request.
    std::optional<std::string> unit;
    std::optional<std::string> contact_email;
};
struct LogsParams {
    std::optional<std::string> unit;
    std::optional<std::string> search;
    // The unsigned 32-bit type sets the range that the schema publishes as minimum 0 and maximum
    // 4294967295. Widening the type means changing the schema as well.
    std::optional<std::uint32_t> limit;
};

// A required member that accepts any JSON value, null included.
template <class T>
typename json::Record<T>::FieldReader any_value(json::Value T::*member) {
    // The reader copies the value and cannot fail, so with Presence::Required the one mistake it
    // leaves to report is absence. A wrong shape, such as a string where an object is wanted,
    // passes decoding and is left to later steps.
    return [member](T& out, const json::Value& v) -> Result<void, json::DecodeError> {
        out.*member = v;
        return {};
    };
}

// Declared without a general body, so using `with<T>` for a struct that has no specialization
// fails at build time instead of decoding nothing. The specializations below need not spell out T,
// because it is deduced from the returned Record<T>.
template <class T>
const json::Record<T>& record_of();

template <>
const json::Record<ProjectIdParams>& record_of() {
    // A function-local static is built once, on the first call, and lives until the program ends.
    // That is what makes returning a reference valid, and the language makes the first
    // initialization thread-safe. The other specializations rely on the same pattern.
    static const auto r = json::Record<ProjectIdParams>("ProjectIdParams").required("id", &ProjectIdParams::id);
    return r;
}
template <>
const json::Record<ProjectForPathParams>& record_of() {
    static const auto r =
        json::Record<ProjectForPathParams>("ProjectForPathParams").required("path", &ProjectForPathParams::path);
    return r;
}
template <>
const json::Record<ScanParams>& record_of() {
    static const auto r = json::Record<ScanParams>("ScanParams").required("dir", &ScanParams::dir);
    return r;
}
template <>
const json::Record<AddProjectParams>& record_of() {
    static const auto r = json::Record<AddProjectParams>("AddProjectParams").required("path", &AddProjectParams::path);
    return r;
}
template <>
const json::Record<ProjectSettingsParams>& record_of() {
    // `settings` goes through the general `field` call with any_value, since its content is not
    // tied to one C++ type. Presence::Required still makes leaving it out an error.
    static const auto r = json::Record<ProjectSettingsParams>("ProjectSettingsParams")
                              .required("id", &ProjectSettingsParams::id)
                              .field("settings", json::Presence::Required,
                                     any_value<ProjectSettingsParams>(&ProjectSettingsParams::settings));
    return r;
}
template <>
const json::Record<StartProjectParams>& record_of() {
    // Only `id` must be given. A member marked here as required needs `true` in the matching
    // schema_of entry, otherwise assistants are told one rule and held to another.
    static const auto r = json::Record<StartProjectParams>("StartProjectParams")
                              .required("id", &StartProjectParams::id)
                              .defaulted("host", &StartProjectParams::host);
    return r;
}
template <>
const json::Record<ServiceNameParams>& record_of() {
    static const auto r =
        json::Record<ServiceNameParams>("ServiceNameParams").required("name", &ServiceNameParams::name);
    return r;
}
template <>
const json::Record<ServiceConfigParams>& record_of() {
    static const auto r =
        json::Record<ServiceConfigParams>("ServiceConfigParams")
            .required("name", &ServiceConfigParams::name)
            .field("config", json::Presence::Required, any_value<ServiceConfigParams>(&ServiceConfigParams::config));
    return r;
}
template <>
const json::Record<StackIdParams>& record_of() {
    static const auto r = json::Record<StackIdParams>("StackIdParams").required("stack_id", &StackIdParams::stack_id);
    return r;
}
template <>
const json::Record<NodeInstallParams>& record_of() {
    static const auto r =
        json::Record<NodeInstallParams>("NodeInstallParams").required("version", &NodeInstallParams::version);
    return r;
}
template <>
const json::Record<ReportProblemParams>& record_of() {
    // Three kinds of presence meet here: `message` must be given, `include_diagnostics` falls back
    // to a value, and the last two may stay unset, which is why those are std::optional in the
    // struct.
    static const auto r = json::Record<ReportProblemParams>("ReportProblemParams")
                              .required("message", &ReportProblemParams::message)
                              .defaulted("include_diagnostics", &ReportProblemParams::include_diagnostics)
                              .optional("unit", &ReportProblemParams::unit)
                              .optional("contact_email", &ReportProblemParams::contact_email);
    return r;
}
template <>
const json::Record<LogsParams>& record_of() {
    // No member is required, so a `logs` call with no arguments at all decodes to three unset
    // values and is valid.
    static const auto r = json::Record<LogsParams>("LogsParams")
                              .optional("unit", &LogsParams::unit)
                              .optional("search", &LogsParams::search)
                              .optional("limit", &LogsParams::limit);
    return r;
}

// --- input schemas ----------------------------------------------------------

struct Property {
    // A borrowed pointer, used as a JSON key by object_schema. The entries below pass string
    // literals, which outlive any schema built from them.
    const char* name;
    json::Value schema;
    // Decides whether the name is listed in the schema's "required" array. It does not enforce
    // anything by itself: the refusal of a missing member comes from the record reader.
    bool required;
};

json::Value typed(const char* type, const char* description) {
    json::Value s = json::Value::object();
    s["type"] = type;
    s["description"] = description;
    return s;
}
// Gives "type" as a pair, for example ["string", "null"], with null as the default, so the schema
// admits both leaving the member out and sending null. It goes with the std::optional fields of
// the records.
json::Value nullable(const char* type, const char* description) {
    json::Value s = json::Value::object();
    s["type"] = json::Value::array({type, "null"});
    s["description"] = description;
    s["default"] = nullptr;
    return s;
}
// There is no "type" key, which in JSON Schema means any value is accepted. This is the
// counterpart of any_value on the decoding side.
json::Value any_json(const char* description) {
    json::Value s = json::Value::object();
    s["description"] = description;
    return s;
}
// Takes the schema by value so that it can wrap a call to `typed` directly and hand back the
// extended copy. The default is information for the caller; the value really used comes from the
// record struct.
json::Value with_default(json::Value s, json::Value value) {
    s["default"] = std::move(value);
    return s;
}

// Takes the list by value because the schemas are moved out of it below.
json::Value object_schema(std::vector<Property> properties) {
    json::Value schema = json::Value::object();
    schema["type"] = "object";
    schema["properties"] = json::Value::object();
    json::Value required = json::Value::array();
    for (auto& p : properties) {
        // Only p.schema is moved from. p.name is a plain pointer and p.required a bool, so both
        // can still be read on the following lines.
        schema["properties"][p.name] = std::move(p.schema);
        if (p.required) {
            required.push_back(p.name);
        }
    }
    // The key is left out when nothing is required. StartProjectParams yields "required": ["id"],
    // while LogsParams, with three optional members, yields no "required" key.
    if (!required.empty()) {
        schema["required"] = std::move(required);
    }
    return schema;
}

// The long form adds a pointer to project_list and is used where the id is the only argument.
// Tools that take further arguments use the short form below.
constexpr const char* kProjectIdText =
    "The project's id, name, subdomain, or an unambiguous id prefix.\nUse project_list to discover them.";
constexpr const char* kProjectIdShort = "The project's id, name, subdomain, or an unambiguous id prefix.";
// The \x escapes spell a dash in UTF-8 bytes. A hex escape swallows all hex digits that follow it,
// so the character straight after one must not be 0-9 or a-f; here it is a space. Split the
// literal in two if an edit would put such a character there.
constexpr const char* kServiceNameText =
    "The service spec \xE2\x80\x94 `name` or `name@version` (e.g. \"postgres\" or\n\"postgres@17.2.0\"). Use "
    "service_catalog for valid names.";

// Unlike record_of, the specializations must name T explicitly, since the return type json::Value
// gives the compiler nothing to deduce it from. Each schema has to list the same member names as
// the record of the same struct: unknown_member checks against the schema, the reader against the
// record.
template <class T>
json::Value schema_of();

template <>
json::Value schema_of<ProjectIdParams>() {
    return object_schema({{"id", typed("string", kProjectIdText), true}});
}
template <>
json::Value schema_of<ProjectForPathParams>() {
    return object_schema(
        {{"path", typed("string", "An absolute filesystem path (typically your current working directory)."), true}});
}
template <>
json::Value schema_of<ScanParams>() {
    return object_schema(
        {{"dir", typed("string", "Absolute path to a directory to scan for JavaScript/TypeScript projects."), true}});
}
template <>
json::Value schema_of<AddProjectParams>() {
    return object_schema({{"path", typed("string", "Absolute path to the project directory to register."), true}});
}
template <>
json::Value schema_of<ProjectSettingsParams>() {
    // `settings` carries no type in the schema, only a description with an example, so the text is
    // the assistant's sole guide to the expected object.
    return object_schema(
        {{"id", typed("string", kProjectIdShort), true},
         {"settings",
          any_json("The settings patch \xE2\x80\x94 a JSON object of the fields to change (e.g.\n{\"subdomain\": "
                   "\"api\", \"auto_start\": true}). Only included fields change."),
          true}});
}
template <>
json::Value schema_of<StartProjectParams>() {
    // `host` is both optional and given a default of false, matching the struct's initializer and
    // the record.
    return object_schema(
        {{"id", typed("string", kProjectIdShort), true},
         {"host",
          with_default(typed("boolean", "Bind to the local network (0.0.0.0) so other devices can reach it."), false),
          false}});
}
template <>
json::Value schema_of<ServiceNameParams>() {
    return object_schema({{"name", typed("string", kServiceNameText), true}});
}
template <>
json::Value schema_of<ServiceConfigParams>() {
    return object_schema(
        {{"name",
          typed("string", "The service to reconfigure \xE2\x80\x94 `name` or `name@version` (from\nservices_list). "
                          "The daemon addresses services by name, not a UUID."),
          true},
         {"config",
          any_json("The new config object: `{\"ports\": {\"<role>\": <port>, \xE2\x80\xA6}, \"auto_start\": <bool>}`."),
          true}});
}
template <>
json::Value schema_of<StackIdParams>() {
    return object_schema(
        {{"stack_id", typed("string", "The stack's id (UUID). Use stack_list to discover valid ids."), true}});
}
template <>
json::Value schema_of<NodeInstallParams>() {
    return object_schema(
        {{"version", typed("string", "The Node.js version to install (e.g. \"22.11.0\" or \"lts\")."), true}});
}
template <>
json::Value schema_of<ReportProblemParams>() {
    // The description states the consent rule for `include_diagnostics` in the schema itself, so
    // the assistant sees it next to the argument as well as in the tool's own description. The
    // code does not check for consent; it relies on the false default and on this wording.
    return object_schema(
        {{"message", typed("string", "A clear description of the problem: what you expected vs. what happened."),
          true},
         {"include_diagnostics",
          with_default(typed("boolean",
                             "Include a diagnostics bundle (daemon.log, unit registry, recent failure\nsnapshots, "
                             "crash reports). DEFAULTS TO FALSE. Only set true after showing\nthe user what will be "
                             "sent and getting an explicit yes."),
                       false),
          false},
         {"unit",
          nullable("string",
                   "Optional unit id (UUID, from list_units/project_state) to attach that\nunit's failure snapshot."),
          false},
         {"contact_email", nullable("string", "Optional contact email for follow-up."), false}});
}
template <>
json::Value schema_of<LogsParams>() {
    // Built ahead of the list because `nullable` sets no bounds; they are added by hand and the
    // finished value is then moved into its property.
    json::Value limit = nullable("integer", "Maximum number of log entries to return (most recent first).");
    limit["minimum"] = 0;
    // 2^32 - 1, the largest value std::uint32_t can hold, and so the largest that
    // LogsParams::limit can take.
    limit["maximum"] = 4294967295U;
    return object_schema(
        {{"unit",
          nullable("string",
                   "Restrict to one unit \xE2\x80\x94 a project, service, stack or infrastructure unit.\nTakes a "
                   "name, a project's subdomain, `kind:<name>`, a uuid or an\nunambiguous id prefix; use `status` to "
                   "discover them. A stack means the\nlogs of everything it starts. Omit for every unit."),
          false},
         {"search", nullable("string", "Case-insensitive substring to filter log lines by. Optional."), false},
         {"limit", std::move(limit), false}});
}

// "properties" is present though empty because unknown_member looks it up without testing for it.
// With it empty, any argument name is unknown.
json::Value empty_schema() {
    json::Value schema = json::Value::object();
    schema["type"] = "object";
    schema["properties"] = json::Value::object();
    return schema;
}

// The schema of a record, made once and shared by every tool of the record.
template <class T>
const json::Value& cached_schema() {
    // There is one static per T, so start_project and restart_project read the same object. The
    // reference stays valid until the program ends, which the coroutine in `with` depends on when
    // it asks again at call time.
    static const json::Value schema = schema_of<T>();
    return schema;
}

// --- tool builders ----------------------------------------------------------


// The refusal of the first argument `schema` does not list, named with the
// ones it does ("unknown field `x`, expected one of `a`, `b`", the strict
// reader's words).
std::optional<McpError> unknown_member(const json::Value& arguments, const json::Value& schema) {
    // Null stands for a call without arguments and has no names to check. For tools built by
    // `with`, any other non-object is left for the record reader to judge.
    if (!arguments.is_object()) {
        return std::nullopt;
    }
    // Relies on the schema being an object that holds "properties", which both object_schema and
    // empty_schema guarantee.
    const json::Value& properties = schema["properties"];
    // The first unknown name ends the search, so a call with several wrong names is told of one at
    // a time, together with the full list of valid ones.
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (properties.contains(it.key())) {
            continue;
        }
        std::vector<std::string> names;
        for (auto p = properties.begin(); p != properties.end(); ++p) {
            names.push_back("`" + p.key() + "`");
        }
        std::string message = "unknown field `" + it.key() + "`, ";
        if (names.empty()) {
            message += "there are no fields";
        } else {
            // The wording follows the number of names. One gives "unknown field `x`, expected
            // `id`"; two are joined by " or " after "expected "; three or more, as for `logs`,
            // become "expected one of " with commas between them.
            message += names.size() > 2 ? "expected one of " : "expected ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                message += (i == 0 ? "" : names.size() == 2 ? " or " : ", ") + names[i];
            }
        }
        return McpError::invalid_params(std::move(message));
    }
    return std::nullopt;
}

// A tool without parameters; any argument given is refused by name.
Tool plain(const char* name, const char* description, std::string method) {
    // The empty schema given to the assistant and the one checked at call time come from the same
    // function, so they cannot drift apart.
    return Tool{name, description, empty_schema(),
                [method = std::move(method)](const TolvexMcp& server,
                                             json::Value arguments) -> rt::Awaitable<ToolOutcome> {
                    if (auto refused = unknown_member(arguments, empty_schema())) {
                        co_return Err(std::move(*refused));
                    }
                    // The daemon is sent an empty object, whatever form the empty arguments had.
                    co_return co_await server.call_rpc(method, json::Value::object());
                }};
}

// A tool of record T whose body gets the decoded record.
template <class T, class F>
Tool with(const char* name, const char* description, F body) {
    // The Tool gets its own copy of the schema, while the check at call time reads the cached one.
    // `body` may be a coroutine or an ordinary function that returns the awaitable; both are
    // awaited in the same way.
    return Tool{name, description, cached_schema<T>(),
                [body = std::move(body)](const TolvexMcp& server,
                                         json::Value arguments) -> rt::Awaitable<ToolOutcome> {
                    // Runs before decoding so that a misspelt name is reported as such. With
                    // {"projct": "api"} given to a tool that needs `id`, the answer names `projct`
                    // and offers `id`, rather than just saying that `id` is missing.
                    if (auto refused = unknown_member(arguments, cached_schema<T>())) {
                        co_return Err(std::move(*refused));
                    }
                    // Null arguments are read as an empty object. A record with required members
                    // then refuses them as missing, and one without, such as LogsParams, accepts
                    // them.
                    auto decoded = record_of<T>().read(arguments.is_null() ? json::Value::object() : arguments);
                    if (!decoded) {
                        // A decoding failure is the caller's mistake, so it is reported as invalid
                        // parameters, and the daemon is not contacted.
                        co_return Err(McpError::invalid_params(decoded.error().display()));
                    }
                    co_return co_await body(server, std::move(*decoded));
                }};
}

// A project tool: the id argument resolved, then `method` with params.id.
Tool project_tool(const char* name, const char* description, std::string method) {
    // For tools that need nothing beyond the project. The params start out empty because the id
    // travels as a separate argument, to be resolved by call_rpc_for_project. Tools with extra
    // params or a streaming call are written out in the router instead.
    return with<ProjectIdParams>(name, description,
                                 [method = std::move(method)](const TolvexMcp& s, ProjectIdParams p) {
                                     return s.call_rpc_for_project(method, json::Value::object(), std::move(p.id));
                                 });
}

// Starts a request with a single key. Callers that need more, such as service_config_update and
// report_problem, add them to the returned object.
json::Value params_with(const char* key, json::Value value) {
    json::Value params = json::Value::object();
    params[key] = std::move(value);
    return params;
}

Tool service_tool(const char* name, const char* description, std::string method, bool streaming = false) {
    return with<ServiceNameParams>(
        name, description, [method = std::move(method), streaming](const TolvexMcp& s, ServiceNameParams p) {
            auto params = params_with("name", std::move(p.name));
            return streaming ? s.call_streaming_rpc(method, std::move(params)) : s.call_rpc(method, std::move(params));
        });
}

// The argument is called stack_id towards the assistant but is sent as `unit_id`, because these
// daemon methods act on units. stack_info, in contrast, sends it as `stack_id`.
Tool stack_unit_tool(const char* name, const char* description, std::string method) {
    return with<StackIdParams>(name, description, [method = std::move(method)](const TolvexMcp& s, StackIdParams p) {
        // The stack's own unit is driven; the daemon counts shared members.
        return s.call_rpc(method, params_with("unit_id", std::move(p.stack_id)));
    });
}

// The settings as the daemon names them: a setting given by its short name
// (the one the tool's description and the command line use, "subdomain") is
// sent as its member ("custom_subdomain"); a name and its member together
// are refused, and anything else is the daemon's to judge.
Result<json::Value, McpError> settings_by_member(json::Value settings) {
    // A value that is not an object has no names to translate and is passed on unchanged, leaving
    // the daemon to refuse or accept it.
    if (!settings.is_object()) {
        return settings;
    }
    json::Value out = json::Value::object();
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        // Empty when the key is not a known short name; such a key is kept as it is.
        const auto member = projects::settings_member_for_alias(it.key());
        // The test looks in the input, not in the output built so far, so the answer does not
        // depend on which of the two keys comes first. {"subdomain": "a", "custom_subdomain": "b"}
        // is refused; without this check one value would silently overwrite the other.
        if (member && settings.contains(std::string(*member))) {
            return Err(McpError::invalid_params(fmt::format(
                "invalid settings: `{}` and `{}` name the same setting; give one of them", it.key(), *member)));
        }
        // {"subdomain": "api"} becomes {"custom_subdomain": "api"}. Moving the value out leaves
        // the key in `settings`, so the `contains` test still works for the keys that follow.
        out[member ? std::string(*member) : it.key()] = std::move(it.value());
    }
    return out;
}

// The daemon's refusal of a directory asked to be registered (missing,
// already registered, no framework recognises it) is an ordinary answer
// about the argument, not a fault of the server.
ToolOutcome directory_refusal_as_invalid(ToolOutcome outcome) {
    // The text in front of the daemon's own message. It must match exactly, trailing space
    // included, since the remainder after it is what is_directory_refusal gets to see.
    constexpr std::string_view kProjectError = "project error: ";
    // Only an internal error is a candidate. Successes and errors with another code are returned
    // untouched.
    if (!outcome && outcome.error().code == kInternalError) {
        const std::string_view message = outcome.error().message;
        // The prefix is tested first, which also guarantees that the message is long enough for
        // the substr that follows.
        if (message.starts_with(kProjectError) &&
            projects::is_directory_refusal(message.substr(kProjectError.size()))) {
            // Only the code changes. The message keeps its prefix, and the string_view into it
            // stays valid.
            outcome.error().code = kInvalidParams;
        }
    }
    return outcome;
}

// Writes an unset value as null, so the key is present in the request either way.
json::Value optional_text(std::optional<std::string> text) {
    return text ? json::Value(std::move(*text)) : json::Value(nullptr);
}

} // namespace

// Builds a fresh list on each call. The first string of an entry is the name assistants use, and
// the daemon's method is a separate string that often differs: infra_status asks for
// infrastructure_state and stack_start for drive_unit_to_running. Renaming one does not call for
// renaming the other. The descriptions are sent to assistants as instructions, so their wording
// affects how tools are used.
std::vector<Tool> TolvexMcp::tool_router() {
    std::vector<Tool> tools;
    // Written out by hand because it calls the server's own project_list rather than passing a
    // method name to call_rpc, which is all that `plain` can do. It repeats the argument check for
    // that reason.
    tools.push_back(Tool{"project_list",
                         "List all Tolvex-managed projects with their status, dev URL, port, framework, and attached "
                         "services. Start here to discover project ids.",
                         empty_schema(),
                         [](const TolvexMcp& server, json::Value arguments) -> rt::Awaitable<ToolOutcome> {
                             if (auto refused = unknown_member(arguments, empty_schema())) {
                                 co_return Err(std::move(*refused));
                             }
                             co_return co_await server.project_list();
                         }});
    tools.push_back(with<ProjectIdParams>("project_info",
                                          "Get detailed info for one project: dev URL (https://<name>.test), port, "
                                          "framework, attached services, and settings. Pass the project id or name.",
                                          [](const TolvexMcp& s, ProjectIdParams p) {
                                              return s.project_info(std::move(p.id));
                                          }));
    tools.push_back(with<ProjectForPathParams>(
        "project_for_path",
        "Map a working directory to its registered Tolvex project. Agents know their cwd but not the corresponding "
        "project \xE2\x80\x94 call this first, then chain other project tools off the returned id. Returns null if "
        "the path isn't under any registered project.",
        [](const TolvexMcp& s, ProjectForPathParams p) { return s.project_for_path(std::move(p.path)); }));
    tools.push_back(with<ScanParams>("project_scan",
                                     "Discover JavaScript/TypeScript projects in a directory (does not register "
                                     "them). Returns candidate project paths. Pass an absolute directory path.",
                                     [](const TolvexMcp& s, ScanParams p) {
                                         // The directory is converted by client_path and
                                         // lossy_path before it is sent, not forwarded as typed.
                                         // project_add uses client_real_path in the same place.
                                         return s.call_rpc("scan_directory",
                                                           params_with("dir", lossy_path(client_path(p.dir))));
                                     }));
    tools.push_back(with<AddProjectParams>("project_add",
                                           "Register a project with Tolvex by its directory path. After adding, use "
                                           "start_project to run it. Pass an absolute path.",
                                           [](const TolvexMcp& s, AddProjectParams p) -> rt::Awaitable<ToolOutcome> {
                                               // The answer has to be awaited here, not just
                                               // returned, because its error code may need
                                               // changing. That is why this body is a coroutine and
                                               // spells out its return type.
                                               auto added = co_await s.call_rpc(
                                                   "add_project", params_with("path", lossy_path(client_real_path(p.path))));
                                               co_return directory_refusal_as_invalid(std::move(added));
                                           }));
    // Goes through call_rpc_for_project_with, the one use of it in this list, for its final
    // `true`, which demands an exact match. With project_tool the id would be resolved by the
    // ordinary rule.
    tools.push_back(with<ProjectIdParams>(
        "project_remove",
        "Unregister a project from Tolvex (does not delete files). Pass its id, or its full name \xE2\x80\x94 this "
        "one will not complete a partial name.",
        [](const TolvexMcp& s, ProjectIdParams p) {
            // Removing must not act on a partly typed name.
            return s.call_rpc_for_project_with("remove_project", json::Value::object(), std::move(p.id), true);
        }));
    tools.push_back(with<ProjectSettingsParams>(
        "project_settings_update",
        "Update a project's settings (subdomain, auto_start, dev command override, node version, etc.). Pass the "
        "project id and a settings object with only the fields to change.",
        [](const TolvexMcp& s, ProjectSettingsParams p) -> rt::Awaitable<ToolOutcome> {
            // The names are translated first, so a clash between a short name and its member is
            // answered without any request to the daemon. Moving p.settings leaves p.id intact for
            // the call below.
            auto changes = settings_by_member(std::move(p.settings));
            if (!changes) {
                co_return Err(std::move(changes).error());
            }
            // Only the fields given change, applied by the daemon to the
            // project's current settings.
            co_return co_await s.call_rpc_for_project("update_project_settings",
                                                      params_with("changes", std::move(*changes)), std::move(p.id));
        }));
    tools.push_back(with<StartProjectParams>(
        "start_project",
        "Start a project's dev server. Requires infrastructure to be up (run `up` first if the dev URL shows a "
        "localhost fallback). Pass the project id or name; set host=true to expose on the local network.",
        [](const TolvexMcp& s, StartProjectParams p) {
            // `host` is sent even when the caller left it out, and is then false.
            return s.call_streaming_rpc_for_project("start_project", params_with("host", p.host), std::move(p.id));
        }));
    tools.push_back(with<ProjectIdParams>("stop_project",
                                          "Stop a running project's dev server. Pass the project id or name.",
                                          [](const TolvexMcp& s, ProjectIdParams p) {
                                              return s.stop_project(std::move(p.id));
                                          }));
    tools.push_back(with<StartProjectParams>(
        "restart_project", "Restart a project's dev server (stop then start). Pass the id or name.",
        [](const TolvexMcp& s, StartProjectParams p) {
            // A restart does not remember how the project was started: leaving out `host` sends
            // false, so a project started with host=true needs it given again to keep that
            // setting.
            return s.call_streaming_rpc_for_project("restart_project", params_with("host", p.host), std::move(p.id));
        }));
    tools.push_back(plain("up",
                          "Bring the whole environment up: start infrastructure (DNS + reverse proxy) then auto-start "
                          "the projects marked for autostart. Run this once at the start of a session. Returns "
                          "per-unit and per-project results.",
                          "up"));
    tools.push_back(plain(
        "down", "Take the whole environment down: stop running projects, then infrastructure. Best-effort.", "down"));
    tools.push_back(plain("infra_status", "Report infrastructure health: DNS (dnsmasq) and reverse proxy (Caddy).",
                          "infrastructure_state"));
    tools.push_back(plain("service_catalog",
                          "List services Tolvex can install (postgres, mariadb, valkey, mailpit, opensearch, "
                          "meilisearch, minio, typesense, \xE2\x80\xA6). Use the returned names with service_install.",
                          "service_catalog"));
    tools.push_back(plain("services_list",
                          "List installed services with status, version, ports, and connection string.",
                          "list_services"));
    tools.push_back(service_tool("service_info",
                                 "Get detail for one service: connection string, env vars, web UI URL, version. Pass "
                                 "name or name@version.",
                                 "service_info"));
    // The trailing `true` selects the streaming call, as the other install tool, node_install,
    // does by calling call_streaming_rpc itself.
    tools.push_back(service_tool("service_install",
                                 "Install a service by name (or name@version). Use service_catalog for valid names.",
                                 "install_service", true));
    tools.push_back(service_tool("service_uninstall",
                                 "Uninstall a service by name (or name@version), from services_list.",
                                 "uninstall_service"));
    tools.push_back(
        service_tool("service_start", "Start an installed service by name (or name@version).", "start_service"));
    tools.push_back(service_tool("service_stop", "Stop a running service by name (or name@version).", "stop_service"));
    tools.push_back(
        service_tool("service_restart", "Restart a service by name (or name@version).", "restart_service"));
    tools.push_back(with<ServiceConfigParams>(
        "service_config_update",
        "Update a service's config. Pass the service name (or name@version) and a config object: {\"ports\": "
        "{\"<role>\": <port>}, \"auto_start\": <bool>}.",
        [](const TolvexMcp& s, ServiceConfigParams p) {
            // `config` is added as received. Its shape is described to the assistant in the text
            // above but not verified here, so a malformed object reaches the daemon.
            auto params = params_with("name", std::move(p.name));
            params["config"] = std::move(p.config);
            return s.call_rpc("update_service_config", std::move(params));
        }));
    tools.push_back(plain("stack_list",
                          "List all stacks (runnable compositions of projects and services) with their aggregate "
                          "status, member count, and origin (manual vs Cloudflare-derived, which is read from "
                          "wrangler config).",
                          "list_stacks"));
    tools.push_back(with<StackIdParams>(
        "stack_info",
        "Get one stack's detail: its members (each with lifecycle), the wiring edges between them, the aggregate "
        "status, the origin, and whether a Cloudflare-derived stack has diverged from its wrangler config. Pass the "
        "stack id from stack_list.",
        [](const TolvexMcp& s, StackIdParams p) {
            return s.call_rpc("get_stack_info", params_with("stack_id", std::move(p.stack_id)));
        }));
    tools.push_back(stack_unit_tool("stack_start",
                                    "Start a stack: bring up its members in dependency order (ref-counted, so a member "
                                    "shared with another running stack isn't double-started). Pass the stack id.",
                                    "drive_unit_to_running"));
    tools.push_back(stack_unit_tool("stack_stop",
                                    "Stop a stack: release its members' claim on this stack. A member still needed by "
                                    "another running stack stays up. Pass the stack id.",
                                    "stop_unit"));
    tools.push_back(with<ProjectIdParams>(
        "share_start",
        "Start a public cloudflared tunnel for a project so it's reachable from the internet. Pass the project id.",
        [](const TolvexMcp& s, ProjectIdParams p) {
            // Uses the streaming call, which project_tool does not offer; share_stop and
            // share_status need only the ordinary one.
            return s.call_streaming_rpc_for_project("start_share", json::Value::object(), std::move(p.id));
        }));
    tools.push_back(project_tool("share_stop", "Stop a project's public tunnel. Pass the project id.", "stop_share"));
    tools.push_back(project_tool("share_status", "Report the tunnel-sharing status for a project. Pass the project id.",
                                 "share_status"));
    tools.push_back(with<LogsParams>(
        "logs",
        "Query recent logs, optionally scoped to one unit \xE2\x80\x94 a project, service, stack or infrastructure "
        "unit, by name or id \xE2\x80\x94 and/or filtered by a case-insensitive search substring, capped to `limit` "
        "of the most recent entries (chronological). A stack means the logs of everything it starts. The "
        "highest-leverage tool for debugging a failing dev server.",
        [](const TolvexMcp& s, LogsParams p) {
            // Unset filters are handed over as empty optionals, so this tool does not choose a
            // limit or a unit of its own.
            return s.logs(std::move(p.unit), std::move(p.search), p.limit);
        }));
    tools.push_back(plain("node_list", "List installed Node.js versions Tolvex manages.", "list_installed_nodes"));
    tools.push_back(with<NodeInstallParams>(
        "node_install", "Install a Node.js version (e.g. \"22.11.0\" or \"lts\").", [](const TolvexMcp& s, NodeInstallParams p) {
            return s.call_streaming_rpc("install_node", params_with("version", std::move(p.version)));
        }));
    tools.push_back(
        plain("frameworks_list", "List the frameworks Tolvex supports and their detection rules.", "list_frameworks"));
    tools.push_back(project_tool("effective_dev_command",
                                 "Show the exact dev command Tolvex will run for a project (after framework detection "
                                 "+ any override). Pass the project id.",
                                 "effective_dev_command"));
    tools.push_back(
        project_tool("git_branch", "Report the current git branch for a project. Pass the project id.", "git_branch"));
    tools.push_back(plain("settings_show", "Read Tolvex's app-wide settings.", "get_settings"));
    tools.push_back(with<ReportProblemParams>(
        "report_problem",
        "Report a problem with Tolvex to the maintainers. CONSENT-FIRST: before calling with include_diagnostics=true "
        "you MUST show the user (1) the exact message you will send and (2) what the diagnostics bundle contains "
        "\xE2\x80\x94 daemon.log, unit registry, recent failure snapshots, and crash reports; secrets are redacted, "
        "but file paths and project names are included \xE2\x80\x94 and get an explicit yes. include_diagnostics "
        "defaults to false (message only). Returns a reference id.",
        [](const TolvexMcp& s, ReportProblemParams p) {
            auto params = params_with("message", std::move(p.message));
            // Sent explicitly even when false, so the daemon is told the choice and need not
            // assume a default.
            params["include_diagnostics"] = p.include_diagnostics;
            params["unit"] = optional_text(std::move(p.unit));
            params["contact_email"] = optional_text(std::move(p.contact_email));
            return s.call_rpc("submit_bug_report", std::move(params));
        }));
    return tools;
}

} // namespace tolvex::mcp
