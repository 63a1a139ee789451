#include "cli/commands/uninstall/uninstall.hpp"

#include "cli/commands/login_agent.hpp"
#include "cli/commands/mcp.hpp"
#include "cli/commands/uninstall/discovery.hpp"
#include "cli/commands/uninstall/helper.hpp"
#include "cli/commands/uninstall/machine_files.hpp"
#include "cli/commands/uninstall/members.hpp"
#include "cli/commands/uninstall/own_files.hpp"
#include "cli/commands/uninstall/removal.hpp"
#include "cli/error.hpp"
#include "cli/render/style.hpp"
#include "cli/sink.hpp"
#include "core/platform/instructions.hpp"
#include "core/app/data_dir.hpp"
#include "core/app/infra.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "cli/nss.hpp"
#include "core/certs/rebuild_lock.hpp"
#include "core/helper_protocol/wire.hpp"
#include "core/process/child.hpp"
#include "core/shims/profile.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace tolvex::commands::uninstall {

namespace fs = std::filesystem;
using namespace inventory;

std::string_view reason_name(IncompleteReason reason) {
    switch (reason) {
    case IncompleteReason::Other:
        return "other";
    case IncompleteReason::HelperRegistered:
        return "helper_registered";
    case IncompleteReason::RootUnavailable:
        break;
    }
    return "root_unavailable";
}

namespace {

enum class Streams { Quiet, AllNull, Terminal };

// Runs argv (looked up on PATH, no shell, this process's environment) and
// waits; true when it started and exited with status 0. It stays in this
// process's group, so that a `sudo` asking for a password on the terminal
// is not stopped as a background job.
bool run_program(const std::vector<std::string>& args, Streams streams) {
    if (args.empty()) {
        return false;
    }
    process::ChildCommand command;
    command.program = args.front();
    command.args.assign(args.begin() + 1, args.end());
    command.env = process::inherited_environment();
    command.stdout_mode = process::ChildOutput::Null;
    command.stderr_mode = process::ChildOutput::Null;
    command.new_process_group = false;
    switch (streams) {
    case Streams::Quiet: command.fd_map = {{STDIN_FILENO, STDIN_FILENO}}; break;
    case Streams::AllNull: break;
    case Streams::Terminal:
        command.fd_map = {{STDIN_FILENO, STDIN_FILENO}, {STDOUT_FILENO, STDOUT_FILENO}, {STDERR_FILENO, STDERR_FILENO}};
        break;
    }
    const auto ran = process::run_to_completion_blocking(std::move(command));
    return ran && ran->status.code == 0;
}

std::string error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// The data directory is removed only when it looks like one: never "/", the
// home directory or one of its ancestors, and only when it holds what only a
// Tolvex data directory holds. A linked data directory loses the link only.
std::string refusal_text(const fs::path& dir) {
    return fmt::format("refusing to remove {}: it does not look like a Tolvex data directory", lossy_path(dir));
}

// "/", the home directory or one of its ancestors: as named (a link kept as
// the link) or with its last link followed too.
bool is_home_or_above(const ResolvedPath& dir, const Places& places) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(dir.path(), ec);
    const fs::path home = ResolvedPath::resolve(places.home).path();
    const fs::path home_canonical = fs::weakly_canonical(places.home, ec);
    for (const fs::path& candidate : {dir.path(), canonical}) {
        if (candidate.empty()) {
            continue;
        }
        if (candidate == candidate.root_path()) {
            return true;
        }
        for (const fs::path& h : {home, home_canonical}) {
            if (!h.empty() && starts_with_components(h, candidate)) {
                return true;
            }
        }
    }
    return false;
}

bool data_dir_verified(const RemovalContext& context) {
    if (!context.data_dir_verified) {
        return looks_like_data_dir(context.data_dir, context.places);
    }
    return *context.data_dir_verified && !is_home_or_above(context.data_dir, context.places);
}

// The data directory itself: a link goes as a link; a directory only when
// it looks like a data directory.
std::optional<Outcome> refuse_data_dir(const RemovalContext& context) {
    const Outcome refusal = Outcome::problem(refusal_text(context.data_dir), IncompleteReason::Other);
    if (is_home_or_above(context.data_dir, context.places)) {
        return refusal;
    }
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(context.data_dir.path(), ec))) {
        return std::nullopt;
    }
    return data_dir_verified(context) ? std::nullopt : std::optional<Outcome>(refusal);
}

// Something inside the data directory (the shims, the program's copy) is
// touched only when the directory looks like a data directory: a mistyped
// data directory must not lose its own bin/.
std::optional<Outcome> refuse_inside_data_dir(const fs::path& path, const RemovalContext& context) {
    if (path == context.data_dir.path() || !starts_with_components(path, context.data_dir) ||
        data_dir_verified(context)) {
        return std::nullopt;
    }
    return Outcome::problem(fmt::format("refusing to remove {}: {} does not look like a Tolvex data directory",
                                        lossy_path(path), lossy_path(context.data_dir)),
                            IncompleteReason::Other);
}

// Removes the user's own entry at `path` (a whole tree for a directory):
// as the user alone, through the one door that follows no link and judges
// the directory it lies in. Nothing of the user's is ever handed to root.
Outcome remove_own(const fs::path& path) {
    const own_files::Removal removed = own_files::remove(path);
    switch (removed.kind) {
    case own_files::Removal::Kind::Removed:
        return Outcome::done();
    case own_files::Removal::Kind::NotFound:
        return Outcome::kept("not found");
    case own_files::Removal::Kind::Refused:
    case own_files::Removal::Kind::Failed:
        break;
    }
    return Outcome::problem(removed.why, IncompleteReason::Other);
}

// Removes what of the data directory (or of one entry in it) is Tolvex's
// by what it holds; a directory of Tolvex's that holds the user's files too
// stays with them, and so does the data directory itself, listing them (the
// user's own files are never Tolvex's to delete).
Outcome remove_tolvex_contents(const fs::path& path, const app::DataDirContents& found) {
    for (const fs::path& entry : found.tolvex) {
        std::error_code probe;
        const fs::file_type type = fs::symlink_status(entry, probe).type();
        if (probe || type == fs::file_type::not_found) {
            continue;
        }
        if (Outcome removed = remove_own(entry); removed.is_problem()) {
            return removed;
        }
    }
    if (found.other.empty()) {
        if (Outcome removed = remove_own(path); removed.is_problem()) {
            return removed;
        }
        return Outcome::done();
    }
    if (found.tolvex.empty()) {
        return Outcome::kept("not Tolvex's, so it stays: " + found.listed(10));
    }
    return Outcome::kept(fmt::format("Tolvex's files removed; {} stays with what Tolvex did not put there: {}",
                                     lossy_path(path), found.listed(10)));
}

// A data directory named through a link loses the link only: the directory
// it points to stays, with whatever it holds, and is named.
Outcome remove_linked_data_dir(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(link, ec);
    if (Outcome removed = remove_own(link); removed.kind != Outcome::Kind::Done) {
        return removed;
    }
    return Outcome::kept(fmt::format("removed the link {}; the directory it points to, {}, stays with everything in it",
                                     lossy_path(link), ec ? std::string("(unknown)") : lossy_path(target)));
}

// A path of the user's own.
Outcome remove_path(const fs::path& path, RemovalContext& context) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || status.type() == fs::file_type::not_found) {
        return Outcome::kept("not found");
    }
    const app::DataDirCandidate layout = app::DataDirCandidate::at(context.data_dir.path());
    if (path == context.data_dir.path()) {
        if (auto refused = refuse_data_dir(context)) {
            return *refused;
        }
        if (status.type() == fs::file_type::directory) {
            return remove_tolvex_contents(path, layout.contents());
        }
        if (status.type() == fs::file_type::symlink) {
            return remove_linked_data_dir(path);
        }
        return remove_own(path);
    }
    if (auto refused = refuse_inside_data_dir(path, context)) {
        return *refused;
    }
    if (starts_with_components(path, context.data_dir)) {
        return remove_tolvex_contents(path, layout.contents_of(path.lexically_relative(context.data_dir.path())));
    }
    return remove_own(path);
}

// The system tree is root's, not the user's: it is removed outright (the
// system install puts it back), never moved into the user's trash, where a
// copy of it would stay in the home (a home on a file system of its own
// cannot take it by a rename). Only a tree the user may remove goes without
// administrator access.
Outcome trash_bundle(const fs::path& path, RemovalContext& context) {
    return machine_files::remove(path, context, {"couldn't remove it ({}), and it is root-owned"});
}

Outcome remove_group(const std::string& name, RemovalContext& context) {
    // Only the real machine has the group: a test's machine root does not.
    if (context.places.root != "/" || ::getgrnam(name.c_str()) == nullptr) {
        return Outcome::kept("not found");
    }
    if (!context.sudo->available()) {
        return context.sudo->unavailable("the group stays");
    }
    if (context.run({"sudo", "groupdel", name})) {
        return Outcome::done();
    }
    return Outcome::problem("could not remove the group (even with sudo)", IncompleteReason::Other);
}

Outcome remove_cli_symlink(const fs::path& path, RemovalContext& context) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found) {
        return Outcome::kept("not found");
    }
    if (ec) {
        return Outcome::problem("could not stat: " + error_text(ec), IncompleteReason::Other);
    }
    if (!fs::is_symlink(status)) {
        return Outcome::kept("present but not a symlink");
    }
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) {
        return Outcome::problem("could not read symlink: " + error_text(ec), IncompleteReason::Other);
    }
    if (!dest_is_tolvex_owned(target, context.data_dir, context.places)) {
        return Outcome::kept("not a Tolvex symlink");
    }
    return machine_files::remove(path, context, {"the symlink stays", "could not remove symlink (even with sudo)"});
}

// The drop-ins in `dir` whose first line carries the helper's header.
std::vector<fs::path> tolvex_resolver_files(const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path());
        std::string first;
        if (in && std::getline(in, first) && first.starts_with(helper_protocol::kDropInMarker)) {
            found.push_back(it->path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

Outcome remove_resolver_files(RemovalContext& context) {
    std::vector<fs::path> files = tolvex_resolver_files(context.places.system(kResolverDir));
    if (context.own_only) {
        std::erase_if(files, [](const fs::path& file) {
            std::ifstream in(file);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return helper_protocol::recorded_owner(text) != ::getuid();
        });
    }
    if (files.empty()) {
        return Outcome::kept("none found");
    }
    if (auto refused = machine_files::way_not_private(files.front())) {
        return Outcome::problem(std::move(*refused), IncompleteReason::Other);
    }
    if (!context.sudo->available()) {
        return context.sudo->unavailable("the /etc/resolver entries stay");
    }
    const bool all = machine_files::remove_files_as_root(files, context.run) == files.size();
    return all ? Outcome::done() : Outcome::problem("some resolver files could not be removed", IncompleteReason::Other);
}

// The local roots `tolvex trust` put into the system's certificate store.
Outcome remove_trusted_roots(RemovalContext& context) {
    const fs::path dir = context.places.system(kCaStoreDir);
    std::vector<fs::path> roots;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = lossy_path(it->path().filename());
        const bool own = name.ends_with(fmt::format("-uid{}.crt", ::getuid()));
        if (name.starts_with("tolvex-local-ca-") && name.ends_with(".crt") && (own || !context.own_only)) {
            roots.push_back(it->path());
        }
    }
    // Without a file in the store nothing here needs root.
    if (roots.empty()) {
        return Outcome::kept("certificate was not present or trusted");
    }
    if (auto refused = machine_files::way_not_private(roots.front())) {
        return Outcome::problem(std::move(*refused), IncompleteReason::Other);
    }
    if (!context.sudo->available()) {
        return context.sudo->unavailable(std::string(platform::instructions().uninstall_trust_stays));
    }
    const std::size_t removed = machine_files::remove_files_as_root(roots, context.run);
    if (removed == 0) {
        return Outcome::problem(fmt::format("could not remove {} from the system store (even with sudo)",
                                            lossy_path(roots.front())),
                                IncompleteReason::Other);
    }
    std::vector<std::string> rebuild{"sudo"};
    std::ranges::move(certs::locked_ca_rebuild(), std::back_inserter(rebuild));
    context.run(rebuild);
    // The store's directory of ours goes too once it is empty.
    machine_files::remove_empty_dir_as_root(dir, context.run);
    return Outcome::done();
}

// The local roots `tolvex trust` added to the user's NSS databases; nothing
// else in them changes, and a database that is not there is not made.
Outcome remove_browser_trust(const Places& places) {
    bool removed = false;
    std::vector<std::string> failures;
    for (const cli::nss::Database& db : cli::nss::user_databases(places.home, places.config_home())) {
        auto taken = cli::nss::remove_ours(db);
        if (!taken && taken.error().certutil_missing) {
            return Outcome::problem(taken.error().display() + ", so the browsers' databases could not be cleared",
                                    IncompleteReason::Other);
        }
        if (!taken) {
            failures.push_back(lossy_path(db.dir) + ": " + taken.error().display());
        } else {
            removed = removed || !taken->empty();
        }
    }
    if (!failures.empty()) {
        return Outcome::problem(fmt::format("{}", fmt::join(failures, "; ")), IncompleteReason::Other);
    }
    return removed ? Outcome::done() : Outcome::kept("not in any browser's database");
}

// The user's login agent: disabled, as the user (its unit file goes with
// the system install).
Outcome disable_login_agent(RemovalContext& context) {
    if (login_agent::state() != login_agent::State::Enabled) {
        return Outcome::kept("not enabled");
    }
    if (context.run({"systemctl", "--user", "disable", std::string(login_agent::kUnit)})) {
        return Outcome::done();
    }
    return Outcome::problem(fmt::format("could not disable it: systemctl --user disable {}", login_agent::kUnit),
                            IncompleteReason::Other);
}

Outcome remove_preferences(const Places& places) { return remove_own(places.config_home() / "tolvex"); }

Outcome remove_profile_blocks() {
    auto changed = tolvex::shims::unpatch_all_shell_profiles();
    if (!changed) {
        return Outcome::problem(changed.error().display(), IncompleteReason::Other);
    }
    return changed->empty() ? Outcome::kept("no shell profile entries found") : Outcome::done();
}

} // namespace

bool run_quiet(const std::vector<std::string>& argv) { return run_program(argv, Streams::Quiet); }

bool looks_like_data_dir(const ResolvedPath& data_dir, const Places& places) {
    return !is_home_or_above(data_dir, places) && app::DataDirCandidate::at(data_dir.path()).is_data_dir();
}

std::optional<std::string> refuse_home_data_dir(const ResolvedPath& data_dir, const Places& places) {
    if (is_home_or_above(data_dir, places)) {
        return refusal_text(data_dir);
    }
    return std::nullopt;
}

bool prime_sudo() {
    if (run_program({"sudo", "-n", "true"}, Streams::AllNull)) {
        return true;
    }
    return run_program({"sudo", "-v"}, Streams::Terminal);
}

Sudo Sudo::never() {
    Sudo sudo([] { return false; }, std::nullopt);
    sudo.available_ = false;
    return sudo;
}

bool Sudo::available() {
    if (!available_) {
        available_ = probe_();
    }
    return *available_;
}

Outcome Sudo::unavailable(std::string_view stays) const {
    if (rerun_command_) {
        return Outcome::problem(fmt::format("{} — re-run `{}` from a terminal", stays, *rerun_command_),
                                IncompleteReason::RootUnavailable);
    }
    return Outcome::kept(fmt::format("needs root — {}; a later run from a terminal finishes it", stays));
}

Outcome remove_artifact(const Artifact& artifact, RemovalContext& context) {
    struct Visitor {
        const Artifact& artifact;
        RemovalContext& context;
        Outcome operator()(const PathTarget& t) const {
            if (!artifact.privileged) {
                return remove_path(t.path, context);
            }
            Outcome removed = machine_files::remove(t.path, context);
            if (removed == Outcome::kept("not found") && std::ranges::find(context.removed_earlier, t.path) !=
                                                              context.removed_earlier.end()) {
                return Outcome::done();
            }
            return removed;
        }
        Outcome operator()(const TrashBundle& t) const { return trash_bundle(t.path, context); }
        Outcome operator()(const CliSymlink& t) const {
            return remove_cli_symlink(t.path, context);
        }
        Outcome operator()(const ResolverFiles&) const { return remove_resolver_files(context); }
        Outcome operator()(const AppDefaults&) const { return remove_preferences(context.places); }
        Outcome operator()(const KeychainTrust&) const { return remove_trusted_roots(context); }
        Outcome operator()(const BrowserTrust&) const { return remove_browser_trust(context.places); }
        Outcome operator()(const LoginAgent&) const { return disable_login_agent(context); }
        Outcome operator()(const ShellProfileBlock&) const { return remove_profile_blocks(); }
        Outcome operator()(const SystemGroup& t) const { return remove_group(t.name, context); }
    };
    return std::visit(Visitor{artifact, context}, artifact.target);
}

std::string step_line(std::string_view label, const Outcome& outcome) {
    switch (outcome.kind) {
    case Outcome::Kind::Done:
        return fmt::format("  {} {}\n", render::green("✓"), label);
    case Outcome::Kind::Kept:
        return fmt::format("  {} {}  {}\n", render::dim("-"), render::dim(label),
                           render::dim("(" + outcome.reason + ")"));
    case Outcome::Kind::Problem:
        break;
    }
    if (outcome.because == IncompleteReason::RootUnavailable) {
        return fmt::format("  {} {} {}\n", render::red("✗"), label, render::red("(" + outcome.reason + ")"));
    }
    return fmt::format("  {} {} {}\n", render::yellow("⚠"), label, render::yellow("(" + outcome.reason + ")"));
}

void print_step(std::string_view label, const Outcome& outcome, std::FILE* out) {
    output::write(out, step_line(label, outcome));
}

std::string summary_json(bool kept_data, std::optional<IncompleteReason> worst, bool helper_cleared,
                         const std::vector<fs::path>& bundles_left) {
    json::Value bundles = json::Value::array();
    for (const fs::path& bundle : bundles_left) {
        bundles.push_back(lossy_path(bundle));
    }
    json::Value object = json::Value::object();
    object["app_bundles_left"] = std::move(bundles);
    object["helper_cleared"] = helper_cleared;
    object["incomplete_because"] = worst ? json::Value(std::string(reason_name(*worst))) : json::Value(nullptr);
    object["kept_data"] = kept_data;
    object["removed"] = bundles_left.empty() && helper_cleared;
    object["warnings"] = worst.has_value();
    return json::to_pretty(object);
}

namespace {

// Whether an argument names `dir` or a path below it, on its own or as the
// value of an "--option=value" argument (dnsmasq's "--conf-file=…").
bool names_dir(const std::vector<std::string>& argv, const std::string& dir) {
    std::vector<std::string> values;
    for (const std::string& arg : argv) {
        values.push_back(arg);
        if (const auto eq = arg.find('='); arg.starts_with("-") && eq != std::string::npos) {
            values.push_back(arg.substr(eq + 1));
        }
    }
    return app::argv_names_dir(values, dir);
}

} // namespace

std::vector<std::string> kept_elsewhere(const Places& places, const std::vector<std::string>& mcp_lines,
                                        const QuietRunner& run) {
    std::vector<std::string> lines = mcp_lines;
    std::error_code ec;
    if (fs::exists(places.system(kCaddyServiceDisabledMarker), ec) &&
        !run({"systemctl", "is-enabled", "--quiet", "caddy.service"})) {
        lines.emplace_back("Debian's caddy.service stays disabled, as the system install left it. To start it "
                           "again: sudo systemctl enable --now caddy.service");
    }
    return lines;
}

Outcome kill_orphaned_processes(const ResolvedPath& data_dir) {
    bool killed = false;
    const std::string dir = lossy_path(data_dir.path());
    if (dir.empty() || dir == "/") {
        return Outcome::kept("no orphaned processes found");
    }
    for (const app::OwnProcess& process : app::own_user_processes()) {
        const std::string program = lossy_path(fs::path(process.argv.front()).filename());
        if ((program != "caddy" && program != "dnsmasq") || !names_dir(process.argv, dir)) {
            continue;
        }
        // Signalled only while it is still the process that was read.
        if (app::still_running_as(process.pid, process.start_ticks) && ::kill(process.pid, SIGKILL) == 0) {
            killed = true;
        }
    }
    return killed ? Outcome::done() : Outcome::kept("no orphaned processes found");
}

namespace {

// The helper started by hand that serves this machine's helper socket: the
// process of root's listening on it, by the kernel's record of the
// listener. Only root can bind a socket in root's run/tolvex, so no other
// user's process can be taken for it, whatever it calls itself; a
// container's helper listens on a socket of its own. systemd's socket unit
// is listened on by its manager (pid 1), which is never the helper to stop.
// None when nothing listens or the socket refuses this user.
std::vector<int> hand_started_helpers(const fs::path& socket) {
    const auto listener = helper_protocol::socket_listener(socket);
    if (!listener || listener->uid != 0 || listener->pid <= 1) {
        return {};
    }
    return {static_cast<int>(listener->pid)};
}

} // namespace

rt::Awaitable<Result<void, AnyError>> execute(bool force, bool keep_data, bool machine_wide, fs::path data_dir, bool json,
                                              fs::path root) {
    const char* home_env = std::getenv("HOME");
    if (home_env == nullptr || *home_env == '\0') {
        co_return Err(AnyError::message("HOME is not set — refusing to run a destructive uninstall."));
    }
    const fs::path home(home_env);
    const Places places = Places::from_env(std::move(root), home);
    // Resolved once, as the kernel resolves it: every check, the daemon's
    // stop, each removal and every message below use this one path.
    const ResolvedPath resolved = ResolvedPath::resolve(data_dir);
    data_dir = resolved.path();
    // Every item of the data directory would be taken from the home
    // directory (or the whole machine): nothing is touched.
    if (auto refused = refuse_home_data_dir(resolved, places)) {
        co_return Err(AnyError::message(std::move(*refused)));
    }
    // The machine-wide install is every member's: while others use it, it
    // goes only when asked for by name. Only the real machine has the group.
    const members::OtherMembers others = places.root == "/"
                                             ? members::other_members(std::string(kHelperGroup), ::getuid())
                                             : members::OtherMembers{};
    const bool keep_machine_part = !others.empty() && !machine_wide;
    std::string machine_part_line;
    if (keep_machine_part) {
        machine_part_line = fmt::format("The machine-wide install (the helper, /opt/tolvex, /usr/local/lib/tolvex "
                                        "and the group {}) stays: other members use it: {}.",
                                        kHelperGroup, members::describe(others));
    } else if (!others.empty()) {
        machine_part_line = fmt::format("The machine-wide install goes too, while other members use it: {}.",
                                        members::describe(others));
    }
    std::FILE* out = stdout;
    if (!force) {
        std::string prompt;
        if (keep_data) {
            prompt = fmt::format("{} This will remove Tolvex, keeping your data.\n  Kept: {}\n  {}\n",
                               render::bold(render::yellow("Warning:")), render::bold(lossy_path(data_dir)),
                               render::dim("Tolvex's shims and binaries inside it are removed either way."));
        } else {
            prompt = fmt::format("{} This will permanently remove Tolvex and all its data.\n  Data directory: {}\n  {}\n",
                               render::bold(render::yellow("Warning:")), render::bold(lossy_path(data_dir)),
                               render::dim("Pass --keep-data to keep your projects and settings."));
        }
        if (!machine_part_line.empty()) {
            prompt += "  " + render::bold(machine_part_line) + "\n";
        }
        prompt += fmt::format("\nType '{}' to confirm: ", render::bold("uninstall"));
        output::write(out, prompt);
        if (std::fflush(out) != 0) {
            co_return Err(AnyError::message(IoError::last_os_error().display()));
        }
        std::string line;
        if (!std::getline(std::cin, line) || tolvex::trim(line) != "uninstall") {
            co_return Err(AnyError::message("Aborted."));
        }
        output::write(out, "\n");
    }
    output::write(out, "Uninstalling Tolvex...\n\n");
    if (!others.empty() && !keep_machine_part) {
        output::write(out, fmt::format("{} {}\n\n", render::bold(render::yellow("Warning:")), machine_part_line));
    }

    // The step of a platform whose application unregisters the helper; on
    // one without it there is no row to show.
    if (!platform::instructions().uninstall_locate_step.empty()) {
        output::write(out, step_line(std::string(platform::instructions().uninstall_locate_step),
                                     Outcome::kept(std::string(platform::instructions().uninstall_locate_outcome))));
    }

    helper::HelperProber probe = helper::HelperProber::system();
    const bool job_seen = probe.job_present();
    const bool process_seen = probe.process_running();
    Sudo sudo = Sudo::for_command();

    removal::HelperClearance clearance{std::nullopt, job_seen, process_seen, removal::ClearanceRoute::Absent, false};
    std::vector<fs::path> removed_earlier;
    // The helper serves the other members: left alone while they keep it.
    if (!keep_machine_part && (job_seen || process_seen)) {
        helper::HelperProber fresh = helper::HelperProber::system();
        std::vector<fs::path> units;
        for (const std::string_view unit : {helper::kHelperSocket, helper::kHelperService}) {
            std::error_code ec;
            if (const fs::path file = places.system(kHelperUnitDir) / unit; fs::exists(fs::symlink_status(file, ec))) {
                units.push_back(file);
            }
        }
        switch (helper::launchctl_teardown(fresh, sudo, places, run_quiet)) {
        case helper::TeardownResult::TornDown:
            // Its unit files went with it: their steps below say so.
            for (const fs::path& file : units) {
                std::error_code ec;
                if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) {
                    removed_earlier.push_back(file);
                }
            }
            clearance.route = removal::ClearanceRoute::LaunchctlTeardown;
            clearance.succeeded = true;
            clearance.outcome = Outcome::done();
            break;
        case helper::TeardownResult::NoAccess:
            clearance.route = removal::ClearanceRoute::LaunchctlTeardown;
            clearance.outcome = Outcome::problem("could not escalate to sudo to stop the helper",
                                                 IncompleteReason::RootUnavailable);
            break;
        case helper::TeardownResult::NoJob:
            // Only a helper process was seen (or the unit went away since):
            // the probes settle what is left.
            break;
        }
    }

    // Where systemd does not run, the helper was started by hand from the
    // application tree and outlives any teardown of its units: that one is
    // stopped here (any other helper is left for the probes to settle).
    if (!keep_machine_part && process_seen &&
        !(clearance.route == removal::ClearanceRoute::LaunchctlTeardown && !clearance.succeeded)) {
        const std::vector<int> pids = hand_started_helpers(places.system(helper_protocol::kDefaultSocketPath));
        if (!pids.empty()) {
            bool stopped = false;
            if (sudo.available()) {
                std::vector<std::string> kill{"sudo", "kill"};
                for (const int pid : pids) {
                    kill.push_back(std::to_string(pid));
                }
                stopped = run_quiet(kill);
            }
            if (clearance.route == removal::ClearanceRoute::Absent) {
                clearance.route = removal::ClearanceRoute::LaunchctlTeardown;
                clearance.succeeded = stopped;
                if (stopped) {
                    clearance.outcome = Outcome::done();
                } else if (!sudo.available()) {
                    clearance.outcome = Outcome::problem("could not escalate to sudo to stop the helper",
                                                         IncompleteReason::RootUnavailable);
                } else {
                    clearance.outcome =
                        Outcome::problem("could not stop the helper", IncompleteReason::HelperRegistered);
                }
            }
        }
    }

    // What stays outside Tolvex's own files, read before the system tree
    // (which records what the system install disabled) goes.
    // The AI clients' entries would start a program that is about to go:
    // Tolvex's own entries go with it, the rest of their files stays.
    const std::vector<std::string> left_elsewhere =
        kept_elsewhere(places, ::tolvex::commands::mcp::remove_user_entries());

    removal::RemovalInput input{clearance,
                                resolved,
                                places,
                                &sudo,
                                run_quiet,
                                keep_data ? RemovalMode::KeepData : RemovalMode::Everything,
                                false,
                                std::nullopt,
                                std::move(removed_earlier)};
    if (keep_machine_part) {
        input.kept_for =
            fmt::format("kept — {} {} it too", members::names(others), others.names.size() == 1 ? "uses" : "use");
    }
    removal::RemovalDeps deps;
    const removal::RemovalReport report = co_await removal::run_removal(std::move(input), std::move(deps), out);

    std::string closing = "\n";
    if (keep_machine_part) {
        if (report.worst) {
            closing += "Your Tolvex has been removed, but some steps had warnings. Review the output above.\n";
        } else {
            closing += report.kept_data ? "Your Tolvex has been removed. Your data is still there.\n"
                                        : "Your Tolvex has been removed.\n";
        }
        closing += machine_part_line + "\nTo remove it as well, for every member: tolvex uninstall --machine-wide\n";
        if (const struct passwd* me = ::getpwuid(::getuid())) {
            closing += fmt::format("You are still a member of the group {}. To leave it: sudo gpasswd -d {} {}\n",
                                   kHelperGroup, me->pw_name, kHelperGroup);
        }
    } else {
        for (const std::string& line :
             helper::summary_message(report.helper_state,
                                     report.kept_data ? RemovalMode::KeepData : RemovalMode::Everything, report.worst,
                                     std::nullopt, report.app_bundles_left)) {
            closing += line + "\n";
        }
    }
    for (const std::string& line : left_elsewhere) {
        closing += line + "\n";
    }
    output::write(out, closing);
    if (json) {
        output::write(out, summary_json(report.kept_data, report.worst, helper::resolve(report.helper_state).cleared,
                                        report.app_bundles_left) +
                               "\n");
    }
    if (report.worst == IncompleteReason::RootUnavailable) {
        co_return Err(AnyError(error::SilentExit{}));
    }
    co_return Result<void, AnyError>{};
}

} // namespace tolvex::commands::uninstall
