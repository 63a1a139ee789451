/*
 * Turns a command line into a typed Cli value, or into an Exit that says what to print and with
 * which status to end. parse_args hands the arguments to grammar::parse; command_of then picks the
 * command by subcommand name and, where a command has subcommands of its own, calls an _of
 * function that does the same one level down. The Readers of one call share a single error string.
 * Conversion does not stop at an error: placeholders are returned, the first message is kept, and
 * parse_args checks it at the end and drops the built value if it is set.
 */
#include "cli/cli.hpp"

#include "cli/help.hpp"

#include <charconv>

namespace tolvex::cli {

// The special members are defaulted here and not in the class, so the code that copies, moves and
// destroys the variant is generated in this file alone.
Command::Command() = default;
// The constraint admits only the types listed in Command::Variant. Since the body is visible only
// in this file, other files depend on the explicit instantiations below.
template <class C>
Command::Command(C c)
    requires(tolvex::detail::is_variant_alternative<C, Variant>)
    : value(std::move(c)) {}
Command::Command(const Command&) = default;
Command::Command(Command&&) noexcept = default;
Command& Command::operator=(const Command&) = default;
Command& Command::operator=(Command&&) noexcept = default;
Command::~Command() = default;
// Two commands are equal when they hold the same alternative and its contents compare equal, so
// every alternative needs an operator== of its own.
bool operator==(const Command& a, const Command& b) { return a.value == b.value; }

// One line per alternative of Command::Variant; a command missing here fails
// to link wherever it is built.
template Command::Command(Command::Up);
template Command::Command(Command::Down);
template Command::Command(Command::Trust);
template Command::Command(Command::Status);
template Command::Command(Command::Start);
template Command::Command(Command::Stop);
template Command::Command(Command::Restart);
template Command::Command(Command::Share);
template Command::Command(Command::Project);
template Command::Command(Command::Stack);
template Command::Command(Command::Node);
template Command::Command(Command::Logs);
template Command::Command(Command::Settings);
template Command::Command(Command::Infra);
template Command::Command(Command::Data);
template Command::Command(Command::Exec);
template Command::Command(Command::Npm);
template Command::Command(Command::Npx);
template Command::Command(Command::Pm);
template Command::Command(Command::InstallShims);
template Command::Command(Command::UninstallShims);
template Command::Command(Command::Uninstall);
template Command::Command(Command::Install);
template Command::Command(Command::Update);
template Command::Command(Command::SwapUpdate);
template Command::Command(Command::FinishUninstall);
template Command::Command(Command::VerifyRelease);
template Command::Command(Command::Completions);
template Command::Command(Command::Doctor);
template Command::Command(Command::Report);
template Command::Command(Command::Service);
template Command::Command(Command::Daemon);
template Command::Command(Command::Debug);
template Command::Command(Command::Mcp);

std::string_view helper_handoff_debug(HelperHandoff value) noexcept {
    switch (value) {
    case HelperHandoff::Confirmed:
        return "Confirmed";
    case HelperHandoff::Failed:
        return "Failed";
    case HelperHandoff::Absent:
        return "Absent";
    }
    // Reached only by a value outside the enumerators. The switch has no default, which lets a
    // compiler warn when a new enumerator is not handled.
    return "Absent";
}

// These spellings are also what parse_shell accepts, so changing one changes the input that is
// understood.
std::string_view shell_name(Shell shell) noexcept {
    switch (shell) {
    case Shell::Bash:
        return "bash";
    case Shell::Elvish:
        return "elvish";
    case Shell::Fish:
        return "fish";
    case Shell::Powershell:
        return "powershell";
    case Shell::Zsh:
        return "zsh";
    }
    return "bash";
}

// Searches by comparing with shell_name, so the two directions cannot drift apart. "fish" is
// compared with "bash" and "elvish", then matches the third entry; "Fish" matches nothing, because
// case counts. A new Shell has to be added to this list as well as to the switch above.
std::optional<Shell> parse_shell(std::string_view name) noexcept {
    for (Shell s : {Shell::Bash, Shell::Elvish, Shell::Fish, Shell::Powershell, Shell::Zsh}) {
        if (shell_name(s) == name) {
            return s;
        }
    }
    return std::nullopt;
}

namespace {

using grammar::Matches;

// Reads one level's values by id. The parser has enforced the grammar, so a
// missing value means the tree and these types disagree: the first such
// disagreement is kept as the conversion's error.
class Reader {
public:
    // Keeps references to both arguments, so the Matches and the error must outlive the Reader.
    // Nested levels pass error() on, which is how a failure deep in the tree reaches parse_args.
    Reader(const Matches& m, std::optional<std::string>& error) : m_(m), error_(error) {}

    bool flag(std::string_view id) const { return m_.flag(id); }

    std::optional<std::string> opt(std::string_view id) const { return m_.value(id); }

    // For values that must be there. A missing one records an error and yields an empty string, so
    // the caller can go on building its command without a check; that command is discarded later.
    std::string text(std::string_view id) const {
        auto v = m_.value(id);
        if (!v) {
            fail("the following required argument was not provided: " + std::string(id));
            return {};
        }
        return *v;
    }

    std::vector<std::string> list(std::string_view id) const { return m_.values(id); }

    std::optional<std::filesystem::path> opt_path(std::string_view id) const {
        auto v = m_.value(id);
        return v ? std::optional<std::filesystem::path>(*v) : std::nullopt;
    }

    // Absent and malformed both give nullopt, but only malformed text records an error. An empty
    // value, trailing characters as in "12a", and a number too large for 64 bits all count as
    // malformed.
    std::optional<std::uint64_t> opt_u64(std::string_view id) const {
        auto v = m_.value(id);
        if (!v) {
            return std::nullopt;
        }
        std::string_view digits = *v;
        // std::from_chars does not accept a plus sign, so one is removed first: "+5" becomes "5"
        // and reads as 5, while "++5" still begins with a plus and fails.
        if (!digits.empty() && digits.front() == '+') {
            digits.remove_prefix(1);
        }
        std::uint64_t out = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        // from_chars stops quietly at the first character that is not a digit, so the end pointer
        // must be checked too: "12a" gives 12 without an error code, but ends one character early.
        if (ec != std::errc() || end != digits.data() + digits.size()) {
            fail("the following required argument was not provided: " + std::string(id));
            return std::nullopt;
        }
        return out;
    }

    // Like opt_u64, but absence is an error as well. After a malformed value fail() runs twice,
    // and the second call changes nothing because the first message is kept.
    std::uint64_t u64(std::string_view id) const {
        auto v = opt_u64(id);
        if (!v) {
            fail("the following required argument was not provided: " + std::string(id));
            return 0;
        }
        return *v;
    }

    std::optional<std::uint32_t> opt_u32(std::string_view id) const {
        auto v = opt_u64(id);
        return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
    }

    // The matched subcommand, or nothing (after recording the error) when
    // there is none.
    const Matches* sub() const {
        if (!m_.subcommand) {
            fail("a subcommand is required but one was not provided");
            return nullptr;
        }
        return m_.subcommand.get();
    }

    // Reached when the grammar accepted a subcommand name that the conversion code has no branch
    // for.
    void unrecognized(const Matches& sub) const { fail("the subcommand '" + sub.name + "' wasn't recognized"); }

    // Const although it writes: the error is held by reference and belongs to parse_args. Later
    // messages are usually consequences of the first, so only the first is stored.
    void fail(std::string message) const {
        if (!error_) {
            error_ = std::move(message);
        }
    }

    std::optional<std::string>& error() const { return error_; }

private:
    // Neither is owned. The Matches live in the parse outcome and the error is a local of
    // parse_args, and both stay alive for the whole conversion.
    const Matches& m_;
    std::optional<std::string>& error_;
};

// Ends an _of function whose name matched no branch: it records the error and returns something of
// the right type. The fallback's content does not reach the caller of parse_args, since the
// recorded error replaces the result. Callers pass one where they name the placeholder themselves.
template <class T>
T fail_default(const Reader& r, const Matches& sub, T fallback = T{}) {
    r.unrecognized(sub);
    return fallback;
}

// The pattern the other _of functions follow: parent.sub() gives the matched leaf or records an
// error, a new Reader reads that leaf's values into the same error, and the name selects the type
// to build. The braces evaluate their items from left to right, so when several values are missing
// the message names the first one in the list.
ProjectCommand project_of(const Reader& parent) {
    const Matches* m = parent.sub();
    if (m == nullptr) {
        return {ProjectCommand::List{}};
    }
    Reader r(*m, parent.error());
    using P = ProjectCommand;
    const auto& n = m->name;
    if (n == "list") return {P::List{r.flag("ungrouped")}};
    if (n == "add") return {P::Add{r.text("path")}};
    if (n == "remove") return {P::Remove{r.text("project"), r.flag("yes")}};
    if (n == "info") return {P::Info{r.text("project")}};
    if (n == "scan") return {P::Scan{r.text("directory")}};
    if (n == "set") return {P::Set{r.text("project"), r.text("key"), r.text("value")}};
    if (n == "refresh") return {P::Refresh{r.text("project")}};
    if (n == "open") return {P::Open{r.text("project"), r.flag("localhost"), r.opt("browser")}};
    if (n == "open-repo") return {P::OpenRepo{r.text("project"), r.opt("browser")}};
    return fail_default<P>(parent, *m, {P::List{}});
}

StackCommand stack_of(const Reader& parent) {
    const Matches* m = parent.sub();
    if (m == nullptr) {
        return {};
    }
    Reader r(*m, parent.error());
    using S = StackCommand;
    const auto& n = m->name;
    if (n == "list") return {S::List{}};
    if (n == "status") return {S::Status{r.text("stack")}};
    if (n == "create") return {S::Create{r.text("name"), r.list("member")}};
    if (n == "add") {
        auto members = r.list("members");
        // list() does not report an empty result, so the rule that at least one member is needed
        // is checked here. With both the members and the stack missing, the message is about the
        // members, as this runs before text("stack"). In contrast, "create" accepts an empty
        // member list.
        if (members.empty()) {
            r.fail("the following required argument was not provided: members");
        }
        return {S::Add{r.text("stack"), std::move(members)}};
    }
    if (n == "rm") return {S::Rm{r.text("stack"), r.text("member")}};
    if (n == "start") return {S::Start{r.text("stack")}};
    if (n == "stop") return {S::Stop{r.text("stack")}};
    if (n == "restart") return {S::Restart{r.text("stack")}};
    if (n == "resync") return {S::Resync{r.text("stack")}};
    if (n == "eject") return {S::Eject{r.text("stack")}};
    if (n == "delete") return {S::Delete{r.text("stack"), r.flag("yes")}};
    if (n == "rename") return {S::Rename{r.text("stack"), r.text("name")}};
    return fail_default<S>(parent, *m);
}

NodeCommand node_of(const Reader& parent) {
    const Matches* m = parent.sub();
    if (m == nullptr) {
        return {};
    }
    Reader r(*m, parent.error());
    using N = NodeCommand;
    const auto& n = m->name;
    if (n == "list") return {N::List{}};
    if (n == "available") return {N::Available{r.flag("lts")}};
    if (n == "install") return {N::Install{r.text("version")}};
    if (n == "remove") return {N::Remove{r.text("version")}};
    return fail_default<N>(parent, *m);
}

// Takes the Matches beside the Reader because a subcommand is optional here, and Reader::sub()
// would record its absence as an error.
LogsArgs logs_of(const Reader& r, const Matches& m) {
    LogsArgs a{r.opt("selector"), r.flag("follow"), r.opt_u64("tail"), r.opt("search"), r.opt("level"),
               r.opt("since"), r.opt("until"), r.opt("context"), r.opt("snapshot"), std::nullopt};
    if (m.subcommand) {
        Reader sub(*m.subcommand, r.error());
        if (m.subcommand->name == "snapshots") {
            // The selector is read from the snapshots level, separately from the one already read
            // for the logs level; both are kept in the result.
            a.command = LogsCommand{LogsCommand::Snapshots{sub.opt("selector")}};
        } else {
            r.unrecognized(*m.subcommand);
        }
    }
    return a;
}

// Looks at matches.subcommand directly, since Reader::sub() would turn the bare form into an
// error.
SettingsCommand settings_of(const Reader& parent, const Matches& matches) {
    // Bare, it shows the settings.
    if (!matches.subcommand) {
        return {SettingsCommand::Show{}};
    }
    const Matches* m = matches.subcommand.get();
    Reader r(*m, parent.error());
    if (m->name == "show") return {SettingsCommand::Show{}};
    if (m->name == "set") return {SettingsCommand::Set{r.text("key"), r.text("value")}};
    return fail_default<SettingsCommand>(parent, *m);
}

// The leaves carry no values, so no Reader is made for this level.
InfraCommand infra_of(const Reader& parent) {
    const Matches* m = parent.sub();
    if (m == nullptr) {
        return {};
    }
    if (m->name == "start") return InfraCommand::Start;
    if (m->name == "retry") return InfraCommand::Retry;
    if (m->name == "stop") return InfraCommand::Stop;
    if (m->name == "status") return InfraCommand::Status;
    return fail_default<InfraCommand>(parent, *m);
}

// Except for "bindings", data commands are two levels deep: n is the group, such as "kv", and l
// the action in it, such as "keys". The group's name is compared only after a leaf has been found,
// so a group without an action is reported as a missing subcommand.
DataCommand data_of(const Reader& parent) {
    const Matches* m = parent.sub();
    if (m == nullptr) {
        return {};
    }
    const auto& n = m->name;
    // Handled before group.sub() is called, because "bindings" has no level below it and would
    // otherwise fail for want of a subcommand.
    if (n == "bindings") {
        Reader r(*m, parent.error());
        return {DataCommand::Bindings{r.text("project")}};
    }
    Reader group(*m, parent.error());
    const Matches* leaf = group.sub();
    if (leaf == nullptr) {
        return {};
    }
    Reader r(*leaf, parent.error());
    const auto& l = leaf->name;
    // Each branch returns only when it knows the action. An unknown action falls out of the whole
    // chain to the last return: with n "kv" and l "tables", neither kv line matches and the error
    // names "tables".
    if (n == "d1") {
        if (l == "tables") return {D1Command{D1Command::Tables{r.text("project"), r.text("binding")}}};
        if (l == "schema") return {D1Command{D1Command::Schema{r.text("project"), r.text("binding"), r.text("table")}}};
        // limit and offset are read with u64, so both must have a value in the Matches by now; an
        // absent one fails the command and is not replaced by a default here.
        if (l == "query")
            return {D1Command{D1Command::Query{r.text("project"), r.text("binding"), r.text("table"), r.u64("limit"),
                                               r.u64("offset")}}};
    } else if (n == "kv") {
        if (l == "keys")
            return {KvCommand{KvCommand::Keys{r.text("project"), r.text("binding"), r.opt("prefix"), r.u64("limit"),
                                              r.u64("offset")}}};
        if (l == "get") return {KvCommand{KvCommand::Get{r.text("project"), r.text("binding"), r.text("key")}}};
    } else if (n == "r2") {
        if (l == "objects")
            return {R2Command{R2Command::Objects{r.text("project"), r.text("binding"), r.opt("prefix"),
                                                 r.u64("limit"), r.u64("offset")}}};
        // The output path is optional and stays empty when it was not given.
        if (l == "get")
            return {R2Command{
                R2Command::Get{r.text("project"), r.text("binding"), r.text("key"), r.opt_path("output")}}};
    } else if (n == "do") {
        if (l == "instances") return {DoCommand{DoCommand::Instances{r.text("project"), r.text("binding")}}};
        if (l == "storage")
            return {DoCommand{DoCommand::Storage{r.text("project"), r.text("binding"), r.text("instance_id"),
                                                 r.u64("limit"), r.u64("offset")}}};
    } else if (n == "secrets") {
        using S = SecretsCommand;
        if (l == "list") return {S{S::List{r.text("project"), r.text("binding"), r.u64("limit"), r.u64("offset")}}};
        if (l == "get") return {S{S::Get{r.text("project"), r.text("binding"), r.text("name")}}};
        // Carries only the place and the name of the secret; its value is not read from the
        // command line here.
        if (l == "create") return {S{S::Create{r.text("project"), r.text("binding"), r.text("name")}}};
        if (l == "delete") return {S{S::Delete{r.text("project"), r.text("binding"), r.text("name"), r.flag("yes")}}};
    } else if (n == "workflow") {
        using W = WorkflowCommand;
        if (l == "instances") return {W{W::Instances{r.text("project"), r.text("binding")}}};
        if (l == "detail") return {W{W::Detail{r.text("project"), r.text("binding"), r.text("instance_id")}}};
    } else {
        // The group itself is unknown, so the error names it and not the leaf.
        return fail_default<DataCommand>(parent, *m);
    }
    return fail_default<DataCommand>(group, *leaf);
}

// A missing subcommand is an error here, unlike in settings_of: parent.sub() has recorded it, and
// the App value returned then is only a placeholder.
InstallCommand install_of(const Reader& parent) {
    const Matches* m = parent.sub();
    if (m == nullptr) {
        return {InstallCommand::App{}};
    }
    Reader r(*m, parent.error());
    if (m->name == "app") {
        return {InstallCommand::App{r.flag("force"), r.flag("relaunch"), r.flag("no_cli"), r.opt_path("cli_dir"),
                                    r.flag("require_cli")}};
    }
    return fail_default<InstallCommand>(parent, *m, {InstallCommand::App{}});
}

ServiceCommand service_of(const Reader& parent) {
    const Matches* m = parent.sub();
    if (m == nullptr) {
        return {};
    }
    Reader r(*m, parent.error());
    using S = ServiceCommand;
    const auto& n = m->name;
    if (n == "list") return {S::List{}};
    if (n == "catalog") return {S::Catalog{}};
    if (n == "install") return {S::Install{r.text("spec"), r.opt("version")}};
    if (n == "uninstall") return {S::Uninstall{r.text("spec"), r.flag("delete_data"), r.flag("yes")}};
    if (n == "start") return {S::Start{r.text("spec")}};
    if (n == "stop") return {S::Stop{r.text("spec")}};
    if (n == "restart") return {S::Restart{r.text("spec")}};
    if (n == "info") return {S::Info{r.text("spec")}};
    if (n == "set") return {S::Set{r.text("spec"), r.text("key"), r.text("value")}};
    return fail_default<S>(parent, *m);
}

// Run is the placeholder for both failure paths. A bare "daemon" does not start one, because
// parent.sub() has already recorded the error.
DaemonCommand daemon_of(const Reader& parent) {
    const Matches* m = parent.sub();
    if (m == nullptr) {
        return {DaemonCommand::Run{}};
    }
    Reader r(*m, parent.error());
    using D = DaemonCommand;
    if (m->name == "run") return {D::Run{r.flag("at_login")}};
    if (m->name == "start") return {D::Start{}};
    if (m->name == "stop") return {D::Stop{}};
    if (m->name == "status") return {D::Status{}};
    return fail_default<D>(parent, *m, {D::Run{}});
}

DebugCommand debug_of(const Reader& parent) {
    const Matches* m = parent.sub();
    if (m == nullptr) {
        return {};
    }
    if (m->name == "metrics") return DebugCommand::Metrics;
    if (m->name == "surface-manifest") return DebugCommand::SurfaceManifest;
    return fail_default<DebugCommand>(parent, *m);
}

// nullopt has two meanings that the shared error tells apart: without a subcommand no error is
// recorded and the bare command is valid, while an unknown name records one.
std::optional<McpCommand> mcp_of(const Reader& parent, const Matches& m) {
    if (!m.subcommand) {
        return std::nullopt;
    }
    Reader r(*m.subcommand, parent.error());
    using M = McpCommand;
    const auto& n = m.subcommand->name;
    if (n == "serve") return M{M::Serve{}};
    if (n == "install") return M{M::Install{r.opt("client"), r.flag("project")}};
    if (n == "uninstall") return M{M::Uninstall{r.opt("client"), r.flag("project")}};
    if (n == "status") return M{M::Status{}};
    parent.unrecognized(*m.subcommand);
    return std::nullopt;
}

// Exact, lower-case words only. If the value is absent, text() has already recorded the error and
// returned an empty string, which matches no word; the fail() below then has no effect and Absent
// serves as the placeholder.
HelperHandoff handoff_of(const Reader& r) {
    auto v = r.text("helper_handoff");
    if (v == "confirmed") return HelperHandoff::Confirmed;
    if (v == "failed") return HelperHandoff::Failed;
    if (v == "absent") return HelperHandoff::Absent;
    r.fail("the following required argument was not provided: helper_handoff");
    return HelperHandoff::Absent;
}

// The top of the conversion. Names are compared as the grammar spells them, with hyphens, while
// value ids use underscores: "install-shims" reads "patch_profile". A new command needs a branch
// here, an alternative in Command::Variant and an instantiation line at the top of the file.
Command command_of(const Reader& root) {
    const Matches* m = root.sub();
    if (m == nullptr) {
        return {};
    }
    Reader r(*m, root.error());
    using C = Command;
    const auto& n = m->name;
    if (n == "up") return {C::Up{}};
    if (n == "down") return {C::Down{}};
    if (n == "trust") return {C::Trust{}};
    // The unit may be left out here, whereas start, stop and restart require one through text().
    if (n == "status") return {C::Status{r.opt("unit")}};
    if (n == "start") return {C::Start{r.text("unit"), r.flag("host"), r.flag("no_wait")}};
    if (n == "stop") return {C::Stop{r.text("unit"), r.flag("yes")}};
    if (n == "restart") return {C::Restart{r.text("unit"), r.flag("host"), r.flag("no_wait")}};
    if (n == "share") return {C::Share{r.text("project"), r.flag("stop")}};
    if (n == "project") return {C::Project{project_of(r)}};
    if (n == "stack") return {C::Stack{stack_of(r)}};
    if (n == "node") return {C::Node{node_of(r)}};
    // logs, settings and mcp are also given the Matches, because they may be used without a
    // subcommand and have to look for one without recording an error.
    if (n == "logs") return {C::Logs{logs_of(r, *m)}};
    if (n == "settings") return {C::Settings{settings_of(r, *m)}};
    if (n == "infra") return {C::Infra{infra_of(r)}};
    if (n == "data") return {C::Data{data_of(r)}};
    // The program and its arguments are separate values, and only the program is required; args
    // may be empty.
    if (n == "exec") return {C::Exec{ExecArgs{r.opt("node_version"), r.text("command"), r.list("args")}}};
    if (n == "npm") return {C::Npm{RunArgs{r.opt("node_version"), r.list("args")}}};
    if (n == "npx") return {C::Npx{RunArgs{r.opt("node_version"), r.list("args")}}};
    if (n == "pm") return {C::Pm{PmArgs{r.flag("about"), r.opt("node_version"), r.list("args")}}};
    if (n == "install-shims") return {C::InstallShims{InstallShimsArgs{r.flag("patch_profile")}}};
    if (n == "uninstall-shims") return {C::UninstallShims{}};
    if (n == "uninstall")
        return {C::Uninstall{UninstallArgs{r.flag("force"), r.flag("keep_data"), r.flag("machine_wide")}}};
    if (n == "install") return {C::Install{install_of(r)}};
    if (n == "update") return {C::Update{UpdateArgs{r.flag("check")}}};
    // The leading underscore is part of the name to match, though the type's name lacks it.
    if (n == "_swap-update")
        return {C::SwapUpdate{SwapUpdateArgs{r.opt_u32("await_pid"), r.opt("live_path"), r.opt("from_version"),
                                             r.opt("to_version"), r.opt("daemon_pid_dir"), r.flag("relaunch")}}};
    if (n == "_finish-uninstall")
        return {C::FinishUninstall{FinishUninstallArgs{r.opt_u32("await_pid"), r.flag("keep_data"), handoff_of(r)}}};
    if (n == "_verify-release")
        return {C::VerifyRelease{
            VerifyReleaseArgs{r.text("manifest"), r.text("signature"), r.text("artifact"), r.text("file")}}};
    if (n == "completions") {
        // The shell is optional, and nullopt stands for none chosen. parse_shell records no error
        // of its own, so a name it does not know also ends as nullopt.
        auto shell = r.opt("shell");
        return {C::Completions{CompletionsArgs{shell ? parse_shell(*shell) : std::nullopt, r.flag("patch_profile"),
                                               r.flag("remove")}}};
    }
    if (n == "doctor") return {C::Doctor{r.flag("strict")}};
    if (n == "report")
        return {C::Report{ReportArgs{r.opt("message"), r.opt("email"), r.flag("include_logs"), r.flag("no_logs"),
                                     r.opt("unit"), r.flag("yes"), r.flag("dry_run"), r.opt_path("save")}}};
    if (n == "service") return {C::Service{service_of(r)}};
    if (n == "daemon") return {C::Daemon{daemon_of(r)}};
    if (n == "debug") return {C::Debug{debug_of(r)}};
    if (n == "mcp") return {C::Mcp{mcp_of(r, *m)}};
    return fail_default<C>(root, *m);
}

} // namespace

// The variant holds an Exit when parsing ended the run itself or when the conversion recorded an
// error, and a Cli otherwise.
std::variant<Cli, grammar::Exit> parse_args(const grammar::Command& definition, const std::vector<std::string>& args) {
    auto outcome = grammar::parse(definition, args);
    if (auto* exit = std::get_if<grammar::Exit>(&outcome)) {
        return std::move(*exit);
    }
    // A reference into outcome. The Readers point further into it, so outcome must not be moved or
    // reassigned before command_of has returned.
    auto& line = std::get<grammar::ParsedLine>(outcome);
    std::optional<std::string> error;
    Reader root(line.root, error);
    Cli cli;
    cli.command = command_of(root);
    cli.json = line.globals.contains("json");
    // The last value wins when the option was repeated: collected values a and b give b. Without a
    // value, data_dir keeps what Cli starts with.
    if (auto it = line.globals.find("data_dir"); it != line.globals.end() && !it->second.values.empty()) {
        cli.data_dir = std::filesystem::path(it->second.values.back());
    }
    // Checked only after the conversion is complete, since any level may have set it. The partly
    // filled cli is dropped, and the message is rendered as a usage error for stderr with exit
    // status 2. With an empty args the program name is worked out from an empty string, because
    // front() on an empty vector is undefined.
    if (error) {
        grammar::UsageError usage{std::move(*error), {}, {&definition}};
        return grammar::Exit{2, grammar::Exit::Stream::Stderr,
                             grammar::render_usage_error(usage, grammar::bin_name(definition, args.empty() ? "" : args.front()))};
    }
    return cli;
}

} // namespace tolvex::cli
