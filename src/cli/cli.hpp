#pragma once

// The parsed command line of `tolvex`: one plain value per command, with its
// typed arguments, that the command router dispatches on. Building the
// grammar lives in tree.hpp; parse_args turns an argument vector into a Cli
// or into the text and status with which the process ends (help, version, a
// usage error).

#include "cli/grammar.hpp"
#include "core/base/variant_alternative.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvex::cli {

// --- data -----------------------------------------------------------------

struct D1Command {
    struct Tables {
        std::string project;
        std::string binding;
        friend bool operator==(const Tables&, const Tables&) = default;
    };
    struct Schema {
        std::string project;
        std::string binding;
        std::string table;
        friend bool operator==(const Schema&, const Schema&) = default;
    };
    struct Query {
        std::string project;
        std::string binding;
        std::string table;
        std::uint64_t limit = 50;
        std::uint64_t offset = 0;
        friend bool operator==(const Query&, const Query&) = default;
    };
    std::variant<Tables, Schema, Query> value;
    friend bool operator==(const D1Command&, const D1Command&) = default;
};

struct KvCommand {
    struct Keys {
        std::string project;
        std::string binding;
        std::optional<std::string> prefix;
        std::uint64_t limit = 50;
        std::uint64_t offset = 0;
        friend bool operator==(const Keys&, const Keys&) = default;
    };
    struct Get {
        std::string project;
        std::string binding;
        std::string key;
        friend bool operator==(const Get&, const Get&) = default;
    };
    std::variant<Keys, Get> value;
    friend bool operator==(const KvCommand&, const KvCommand&) = default;
};

struct R2Command {
    struct Objects {
        std::string project;
        std::string binding;
        std::optional<std::string> prefix;
        std::uint64_t limit = 50;
        std::uint64_t offset = 0;
        friend bool operator==(const Objects&, const Objects&) = default;
    };
    struct Get {
        std::string project;
        std::string binding;
        std::string key;
        std::optional<std::filesystem::path> output;
        friend bool operator==(const Get&, const Get&) = default;
    };
    std::variant<Objects, Get> value;
    friend bool operator==(const R2Command&, const R2Command&) = default;
};

struct DoCommand {
    struct Instances {
        std::string project;
        std::string binding;
        friend bool operator==(const Instances&, const Instances&) = default;
    };
    struct Storage {
        std::string project;
        std::string binding;
        std::string instance_id;
        std::uint64_t limit = 50;
        std::uint64_t offset = 0;
        friend bool operator==(const Storage&, const Storage&) = default;
    };
    std::variant<Instances, Storage> value;
    friend bool operator==(const DoCommand&, const DoCommand&) = default;
};

struct SecretsCommand {
    struct List {
        std::string project;
        std::string binding;
        std::uint64_t limit = 50;
        std::uint64_t offset = 0;
        friend bool operator==(const List&, const List&) = default;
    };
    struct Get {
        std::string project;
        std::string binding;
        std::string name;
        friend bool operator==(const Get&, const Get&) = default;
    };
    struct Create {
        std::string project;
        std::string binding;
        std::string name;
        friend bool operator==(const Create&, const Create&) = default;
    };
    struct Delete {
        std::string project;
        std::string binding;
        std::string name;
        bool yes = false;
        friend bool operator==(const Delete&, const Delete&) = default;
    };
    std::variant<List, Get, Create, Delete> value;
    friend bool operator==(const SecretsCommand&, const SecretsCommand&) = default;
};

struct WorkflowCommand {
    struct Instances {
        std::string project;
        std::string binding;
        friend bool operator==(const Instances&, const Instances&) = default;
    };
    struct Detail {
        std::string project;
        std::string binding;
        std::string instance_id;
        friend bool operator==(const Detail&, const Detail&) = default;
    };
    std::variant<Instances, Detail> value;
    friend bool operator==(const WorkflowCommand&, const WorkflowCommand&) = default;
};

struct DataCommand {
    struct Bindings {
        std::string project;
        friend bool operator==(const Bindings&, const Bindings&) = default;
    };
    std::variant<Bindings, D1Command, KvCommand, R2Command, DoCommand, SecretsCommand, WorkflowCommand> value;
    friend bool operator==(const DataCommand&, const DataCommand&) = default;
};

// --- project and stack ----------------------------------------------------

struct ProjectCommand {
    struct List {
        bool ungrouped = false;
        friend bool operator==(const List&, const List&) = default;
    };
    struct Add {
        std::filesystem::path path;
        friend bool operator==(const Add&, const Add&) = default;
    };
    struct Remove {
        std::string project;
        bool yes = false;
        friend bool operator==(const Remove&, const Remove&) = default;
    };
    struct Info {
        std::string project;
        friend bool operator==(const Info&, const Info&) = default;
    };
    struct Scan {
        std::filesystem::path directory;
        friend bool operator==(const Scan&, const Scan&) = default;
    };
    struct Set {
        std::string project;
        std::string key;
        std::string value;
        friend bool operator==(const Set&, const Set&) = default;
    };
    struct Refresh {
        std::string project;
        friend bool operator==(const Refresh&, const Refresh&) = default;
    };
    struct Open {
        std::string project;
        bool localhost = false;
        std::optional<std::string> browser;
        friend bool operator==(const Open&, const Open&) = default;
    };
    struct OpenRepo {
        std::string project;
        std::optional<std::string> browser;
        friend bool operator==(const OpenRepo&, const OpenRepo&) = default;
    };
    std::variant<List, Add, Remove, Info, Scan, Set, Refresh, Open, OpenRepo> value;
    friend bool operator==(const ProjectCommand&, const ProjectCommand&) = default;
};

struct StackCommand {
    struct List {
        friend bool operator==(const List&, const List&) = default;
    };
    // The variants that take the stack selector alone.
    struct Status {
        std::string stack;
        friend bool operator==(const Status&, const Status&) = default;
    };
    struct Create {
        std::string name;
        std::vector<std::string> member;
        friend bool operator==(const Create&, const Create&) = default;
    };
    struct Add {
        std::string stack;
        std::vector<std::string> members;
        friend bool operator==(const Add&, const Add&) = default;
    };
    struct Rm {
        std::string stack;
        std::string member;
        friend bool operator==(const Rm&, const Rm&) = default;
    };
    struct Start {
        std::string stack;
        friend bool operator==(const Start&, const Start&) = default;
    };
    struct Stop {
        std::string stack;
        friend bool operator==(const Stop&, const Stop&) = default;
    };
    struct Restart {
        std::string stack;
        friend bool operator==(const Restart&, const Restart&) = default;
    };
    struct Resync {
        std::string stack;
        friend bool operator==(const Resync&, const Resync&) = default;
    };
    struct Eject {
        std::string stack;
        friend bool operator==(const Eject&, const Eject&) = default;
    };
    struct Delete {
        std::string stack;
        bool yes = false;
        friend bool operator==(const Delete&, const Delete&) = default;
    };
    struct Rename {
        std::string stack;
        std::string name;
        friend bool operator==(const Rename&, const Rename&) = default;
    };
    std::variant<List, Status, Create, Add, Rm, Start, Stop, Restart, Resync, Eject, Delete, Rename> value;
    friend bool operator==(const StackCommand&, const StackCommand&) = default;
};

// --- node, logs, settings, infra ------------------------------------------

struct NodeCommand {
    struct List {
        friend bool operator==(const List&, const List&) = default;
    };
    struct Available {
        bool lts = false;
        friend bool operator==(const Available&, const Available&) = default;
    };
    struct Install {
        std::string version;
        friend bool operator==(const Install&, const Install&) = default;
    };
    struct Remove {
        std::string version;
        friend bool operator==(const Remove&, const Remove&) = default;
    };
    std::variant<List, Available, Install, Remove> value;
    friend bool operator==(const NodeCommand&, const NodeCommand&) = default;
};

struct LogsCommand {
    struct Snapshots {
        std::optional<std::string> selector;
        friend bool operator==(const Snapshots&, const Snapshots&) = default;
    };
    std::variant<Snapshots> value;
    friend bool operator==(const LogsCommand&, const LogsCommand&) = default;
};

struct LogsArgs {
    std::optional<std::string> selector;
    bool follow = false;
    std::optional<std::uint64_t> tail;
    std::optional<std::string> search;
    std::optional<std::string> level;
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<std::string> context;
    std::optional<std::string> snapshot;
    std::optional<LogsCommand> command;
    friend bool operator==(const LogsArgs&, const LogsArgs&) = default;
};

struct SettingsCommand {
    struct Show {
        friend bool operator==(const Show&, const Show&) = default;
    };
    struct Set {
        std::string key;
        std::string value;
        friend bool operator==(const Set&, const Set&) = default;
    };
    std::variant<Show, Set> value;
    friend bool operator==(const SettingsCommand&, const SettingsCommand&) = default;
};

enum class InfraCommand { Start, Retry, Stop, Status };

// --- tools and shims ------------------------------------------------------

// Forwarded arguments are OS strings: the bytes as the system passed them.
struct ExecArgs {
    std::optional<std::string> node_version;
    std::string command;
    std::vector<std::string> args;
    friend bool operator==(const ExecArgs&, const ExecArgs&) = default;
};

struct RunArgs {
    std::optional<std::string> node_version;
    std::vector<std::string> args;
    friend bool operator==(const RunArgs&, const RunArgs&) = default;
};

struct PmArgs {
    bool about = false;
    std::optional<std::string> node_version;
    std::vector<std::string> args;
    friend bool operator==(const PmArgs&, const PmArgs&) = default;
};

struct InstallShimsArgs {
    bool patch_profile = false;
    friend bool operator==(const InstallShimsArgs&, const InstallShimsArgs&) = default;
};

// --- installation, update, removal ----------------------------------------

struct UninstallArgs {
    bool force = false;
    bool keep_data = false;
    // Also the machine-wide install, while other members of the group use it.
    bool machine_wide = false;
    friend bool operator==(const UninstallArgs&, const UninstallArgs&) = default;
};

struct InstallCommand {
    struct App {
        bool force = false;
        bool relaunch = false;
        bool no_cli = false;
        std::optional<std::filesystem::path> cli_dir;
        bool require_cli = false;
        friend bool operator==(const App&, const App&) = default;
    };
    std::variant<App> value;
    friend bool operator==(const InstallCommand&, const InstallCommand&) = default;
};

struct UpdateArgs {
    bool check = false;
    friend bool operator==(const UpdateArgs&, const UpdateArgs&) = default;
};

struct SwapUpdateArgs {
    std::optional<std::uint32_t> await_pid;
    std::optional<std::string> live_path;
    std::optional<std::string> from_version;
    std::optional<std::string> to_version;
    std::optional<std::string> daemon_pid_dir;
    bool relaunch = false;
    friend bool operator==(const SwapUpdateArgs&, const SwapUpdateArgs&) = default;
};

// What the desktop application observed when it unregistered the helper.
enum class HelperHandoff { Confirmed, Failed, Absent };
// "Confirmed", "Failed", "Absent".
std::string_view helper_handoff_debug(HelperHandoff value) noexcept;

struct FinishUninstallArgs {
    std::optional<std::uint32_t> await_pid;
    bool keep_data = false;
    HelperHandoff helper_handoff = HelperHandoff::Absent;
    friend bool operator==(const FinishUninstallArgs&, const FinishUninstallArgs&) = default;
};

struct VerifyReleaseArgs {
    std::string manifest;
    std::string signature;
    std::string artifact;
    std::string file;
    friend bool operator==(const VerifyReleaseArgs&, const VerifyReleaseArgs&) = default;
};

// --- maintenance ------------------------------------------------------------

enum class Shell { Bash, Elvish, Fish, Powershell, Zsh };
// "bash", "elvish", "fish", "powershell", "zsh".
std::string_view shell_name(Shell shell) noexcept;
std::optional<Shell> parse_shell(std::string_view name) noexcept;

struct CompletionsArgs {
    std::optional<Shell> shell;
    bool patch_profile = false;
    bool remove = false;
    friend bool operator==(const CompletionsArgs&, const CompletionsArgs&) = default;
};

struct ReportArgs {
    std::optional<std::string> message;
    std::optional<std::string> email;
    bool include_logs = false;
    bool no_logs = false;
    std::optional<std::string> unit;
    bool yes = false;
    bool dry_run = false;
    std::optional<std::filesystem::path> save;
    friend bool operator==(const ReportArgs&, const ReportArgs&) = default;
};

struct ServiceCommand {
    struct List {
        friend bool operator==(const List&, const List&) = default;
    };
    struct Catalog {
        friend bool operator==(const Catalog&, const Catalog&) = default;
    };
    struct Install {
        std::string spec;
        std::optional<std::string> version;
        friend bool operator==(const Install&, const Install&) = default;
    };
    struct Uninstall {
        std::string spec;
        bool delete_data = false;
        bool yes = false;
        friend bool operator==(const Uninstall&, const Uninstall&) = default;
    };
    struct Start {
        std::string spec;
        friend bool operator==(const Start&, const Start&) = default;
    };
    struct Stop {
        std::string spec;
        friend bool operator==(const Stop&, const Stop&) = default;
    };
    struct Restart {
        std::string spec;
        friend bool operator==(const Restart&, const Restart&) = default;
    };
    struct Info {
        std::string spec;
        friend bool operator==(const Info&, const Info&) = default;
    };
    struct Set {
        std::string spec;
        std::string key;
        std::string value;
        friend bool operator==(const Set&, const Set&) = default;
    };
    std::variant<List, Catalog, Install, Uninstall, Start, Stop, Restart, Info, Set> value;
    friend bool operator==(const ServiceCommand&, const ServiceCommand&) = default;
};

struct DaemonCommand {
    struct Run {
        bool at_login = false;
        friend bool operator==(const Run&, const Run&) = default;
    };
    struct Start {
        friend bool operator==(const Start&, const Start&) = default;
    };
    struct Stop {
        friend bool operator==(const Stop&, const Stop&) = default;
    };
    struct Status {
        friend bool operator==(const Status&, const Status&) = default;
    };
    std::variant<Run, Start, Stop, Status> value;
    friend bool operator==(const DaemonCommand&, const DaemonCommand&) = default;
};

enum class DebugCommand { Metrics, SurfaceManifest };

struct McpCommand {
    struct Serve {
        friend bool operator==(const Serve&, const Serve&) = default;
    };
    struct Install {
        std::optional<std::string> client;
        bool project = false;
        friend bool operator==(const Install&, const Install&) = default;
    };
    struct Uninstall {
        std::optional<std::string> client;
        bool project = false;
        friend bool operator==(const Uninstall&, const Uninstall&) = default;
    };
    struct Status {
        friend bool operator==(const Status&, const Status&) = default;
    };
    std::variant<Serve, Install, Uninstall, Status> value;
    friend bool operator==(const McpCommand&, const McpCommand&) = default;
};

// --- the top level ----------------------------------------------------------

struct Command {
#define TOLVEX_CLI_EMPTY(Name)                                                                           \
    struct Name {                                                                                        \
        friend bool operator==(const Name&, const Name&) = default;                                      \
    }
#define TOLVEX_CLI_HOLDING(Name, Type, field)                                                            \
    struct Name {                                                                                        \
        Type field;                                                                                      \
        friend bool operator==(const Name&, const Name&) = default;                                      \
    }
    TOLVEX_CLI_EMPTY(Up);
    TOLVEX_CLI_EMPTY(Down);
    TOLVEX_CLI_EMPTY(Trust);
    struct Status {
        std::optional<std::string> unit;
        friend bool operator==(const Status&, const Status&) = default;
    };
    struct Start {
        std::string unit;
        bool host = false;
        bool no_wait = false;
        friend bool operator==(const Start&, const Start&) = default;
    };
    struct Stop {
        std::string unit;
        bool yes = false;
        friend bool operator==(const Stop&, const Stop&) = default;
    };
    struct Restart {
        std::string unit;
        bool host = false;
        bool no_wait = false;
        friend bool operator==(const Restart&, const Restart&) = default;
    };
    struct Share {
        std::string project;
        bool stop = false;
        friend bool operator==(const Share&, const Share&) = default;
    };
    TOLVEX_CLI_HOLDING(Project, ProjectCommand, command);
    TOLVEX_CLI_HOLDING(Stack, StackCommand, command);
    TOLVEX_CLI_HOLDING(Node, NodeCommand, command);
    TOLVEX_CLI_HOLDING(Logs, LogsArgs, args);
    TOLVEX_CLI_HOLDING(Settings, SettingsCommand, command);
    TOLVEX_CLI_HOLDING(Infra, InfraCommand, command);
    TOLVEX_CLI_HOLDING(Data, DataCommand, command);
    TOLVEX_CLI_HOLDING(Exec, ExecArgs, args);
    TOLVEX_CLI_HOLDING(Npm, RunArgs, args);
    TOLVEX_CLI_HOLDING(Npx, RunArgs, args);
    TOLVEX_CLI_HOLDING(Pm, PmArgs, args);
    TOLVEX_CLI_HOLDING(InstallShims, InstallShimsArgs, args);
    TOLVEX_CLI_EMPTY(UninstallShims);
    TOLVEX_CLI_HOLDING(Uninstall, UninstallArgs, args);
    TOLVEX_CLI_HOLDING(Install, InstallCommand, command);
    TOLVEX_CLI_HOLDING(Update, UpdateArgs, args);
    TOLVEX_CLI_HOLDING(SwapUpdate, SwapUpdateArgs, args);
    TOLVEX_CLI_HOLDING(FinishUninstall, FinishUninstallArgs, args);
    TOLVEX_CLI_HOLDING(VerifyRelease, VerifyReleaseArgs, args);
    TOLVEX_CLI_HOLDING(Completions, CompletionsArgs, args);
    struct Doctor {
        bool strict = false;
        friend bool operator==(const Doctor&, const Doctor&) = default;
    };
    TOLVEX_CLI_HOLDING(Report, ReportArgs, args);
    TOLVEX_CLI_HOLDING(Service, ServiceCommand, command);
    TOLVEX_CLI_HOLDING(Daemon, DaemonCommand, command);
    TOLVEX_CLI_HOLDING(Debug, DebugCommand, command);
    struct Mcp {
        std::optional<McpCommand> command;
        friend bool operator==(const Mcp&, const Mcp&) = default;
    };
#undef TOLVEX_CLI_EMPTY
#undef TOLVEX_CLI_HOLDING

    using Variant =
        std::variant<Up, Down, Trust, Status, Start, Stop, Restart, Share, Project, Stack, Node, Logs, Settings, Infra,
                 Data, Exec, Npm, Npx, Pm, InstallShims, UninstallShims, Uninstall, Install, Update, SwapUpdate,
                 FinishUninstall, VerifyRelease, Completions, Doctor, Report, Service, Daemon, Debug, Mcp>;

    // The constructors, copies, moves, destruction and comparison of this
    // 34-way variant are compiled once, in cli.cpp (the converting
    // constructor for every command): inline, every file that built or
    // compared a command compiled them again.
    Command();
    template <class C>
    Command(C c) // NOLINT(google-explicit-constructor): each command is a Command
        requires(tolvex::detail::is_variant_alternative<C, Variant>);
    Command(const Command&);
    Command(Command&&) noexcept;
    Command& operator=(const Command&);
    Command& operator=(Command&&) noexcept;
    ~Command();
    friend bool operator==(const Command&, const Command&);

    Variant value;
};

struct Cli {
    Command command;
    bool json = false;
    std::optional<std::filesystem::path> data_dir;
    friend bool operator==(const Cli&, const Cli&) = default;
};

// Parses `args` (first element the program path, tool arguments already
// pre-processed) with `definition` (tree.hpp) and converts the match into a
// Cli; help, version and usage errors come back as the Exit to perform.
std::variant<Cli, grammar::Exit> parse_args(const grammar::Command& definition, const std::vector<std::string>& args);

} // namespace tolvex::cli
