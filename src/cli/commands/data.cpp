/*
 * Shows and edits the local data behind a Worker project's bindings: databases, key-value entries,
 * objects, durable storage, workflows and secrets. The project list is fetched from the daemon
 * once; after that, each command resolves its project, parses that project's wrangler config,
 * looks up the named binding and calls LocalBindings on the project's path. Results leave either
 * as pretty JSON or as tables and text. Secret values come in through a reader that turns terminal
 * echo off and restores it even when a signal interrupts the wait.
 */
#include "cli/commands/data.hpp"

#include "cli/commands/util.hpp"
#include "cli/error.hpp"
#include "cli/render/style.hpp"
#include "cli/resolve.hpp"
#include "cli/sink.hpp"
#include "core/base/fd.hpp"
#include "core/base/json.hpp"
#include "core/base/terminal_text.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/bindings/local.hpp"
#include "core/bindings/summary.hpp"
#include "core/certs/base64.hpp"
#include "core/daemon/client.hpp"
#include "core/persistence/atomic.hpp"
#include "core/projects/registry.hpp"
#include "core/wrangler/config.hpp"

#include <fmt/format.h>

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>

namespace tolvex::commands::data {

namespace {

namespace fs = std::filesystem;
using bindings::LocalBindings;

using output::print;

// Goes through the order-keeping JSON value, so fields appear in the order they were written.
template <class T>
void print_json(const T& value) {
    print(json::to_pretty(json::write<json::OrderedValue>(value)) + "\n");
}

// Changes the error type of a bindings call to the one the commands return, so that TRY can pass
// it straight up.
template <class T>
Result<T, AnyError> local(Result<T, bindings::BindingsError> result) {
    if (!result) {
        return Err(AnyError(std::move(result).error()));
    }
    // A void result holds nothing to move out, so dereferencing it would not compile.
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// A D1 row value or a Durable Object storage value in a table cell.
std::string cell(const json::Value& value) {
    // Dimmed so that a real null can be told from a string that spells NULL.
    if (value.is_null()) {
        return render::dim("NULL");
    }
    // Strings are shown without JSON quotes; other values keep their JSON form, so a list prints
    // as [1,2].
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return json::to_compact(value);
}

// Header and cells are all strings by now; callers format numbers and sizes first.
void print_table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
    print(render::render_table(header, rows) + "\n");
}

// The binding of `name` in `list`, compared on the `binding` field.
template <class Binding>
Result<const Binding*, AnyError> find_binding(const std::vector<Binding>& list, const std::string& name,
                                              std::string_view kind) {
    // Exact, case-sensitive match; the first of several equal names wins. The pointer leads into
    // the caller's list, so it is valid just as long as that list is alive and unchanged.
    for (const auto& entry : list) {
        if (entry.binding == name) {
            return &entry;
        }
    }
    return Err(AnyError::message(fmt::format("No {} binding named \"{}\"", kind, name)));
}

// What a command works on. The project is borrowed from the caller's list and must not outlive it;
// the parsed config is owned here.
struct Target {
    const projects::Project* project = nullptr;
    wrangler::WranglerConfig config;
};

// Resolves the selector first, then requires a readable Worker config, so a wrong project name is
// reported before any config problem. The strict flag goes to the resolver; deleting a secret is
// the one command here that sets it.
Result<Target, AnyError> target(std::span<const projects::Project> projects, const std::string& selector,
                                bool strict) {
    auto project = TRY(resolve::resolve_one_with(selector, projects, strict));
    auto config = TRY(require_cloudflare_config(*project));
    return Target{project, std::move(config)};
}

// The lambda is compiled once for each subcommand type. The branches have to be if constexpr,
// because fields such as args.table exist in some of those types and not in others. The other
// commands below follow the same pattern.
Result<void, AnyError> cmd_d1(std::span<const projects::Project> projects, const cli::D1Command& command,
                              bool json) {
    using D = cli::D1Command;
    return std::visit(
        [&](const auto& args) -> Result<void, AnyError> {
            using Args = std::decay_t<decltype(args)>;
            auto found = TRY(target(projects, args.project, false));
            // Points into found.config, so found has to stay in scope for as long as the binding
            // is used.
            const auto* binding = TRY(find_binding(found.config.d1_databases, args.binding, "D1"));
            const auto& path = found.project->path;
            if constexpr (std::is_same_v<Args, D::Tables>) {
                auto tables = TRY(local(LocalBindings::d1_list_tables(path, *binding)));
                // JSON returns the typed result before any table formatting, so placeholders and
                // styling do not reach it.
                if (json) {
                    print_json(tables);
                    return {};
                }
                std::vector<std::vector<std::string>> rows;
                for (const auto& table : tables) {
                    rows.push_back({table.name, std::to_string(table.row_count)});
                }
                print_table({"TABLE", "ROWS"}, rows);
            } else if constexpr (std::is_same_v<Args, D::Schema>) {
                auto columns = TRY(local(LocalBindings::d1_table_schema(path, *binding, args.table)));
                if (json) {
                    print_json(columns);
                    return {};
                }
                std::vector<std::vector<std::string>> rows;
                for (const auto& column : columns) {
                    // The NULLABLE column is the reverse of the stored flag: not_null set prints
                    // "no". A column declared without a type, or without a default, shows (none).
                    rows.push_back({column.name, column.data_type.empty() ? "(none)" : column.data_type,
                                    column.not_null ? "no" : "yes",
                                    column.default_value ? json::to_compact(json::Value(*column.default_value))
                                                         : "(none)",
                                    column.primary_key ? "PK" : ""});
                }
                print_table({"COLUMN", "TYPE", "NULLABLE", "DEFAULT", "PK"}, rows);
            } else {
                auto result =
                    TRY(local(LocalBindings::d1_query_table(path, *binding, args.table, args.offset, args.limit)));
                if (json) {
                    print_json(result);
                    return {};
                }
                std::vector<std::string> header;
                // Headings come from the result's column list and cells from each row's own
                // columns. Cells are placed by position, not by name, so the two must be in the
                // same order.
                for (const auto& column : result.columns) {
                    header.push_back(column.name);
                }
                std::vector<std::vector<std::string>> rows;
                for (const auto& row : result.rows) {
                    auto& cells = rows.emplace_back();
                    for (const auto& [name, value] : row.columns) {
                        cells.push_back(cell(value));
                    }
                }
                print_table(header, rows);
                // The first number counts the rows on this page, the second the total reported
                // with them: 10 rows out of 25 print as (10 of 25 total rows).
                print(fmt::format("  ({} of {} total rows)\n", result.rows.size(), result.total_count));
            }
            return {};
        },
        command.value);
}

// Two subcommands: listing a page of keys, and fetching one entry by key.
Result<void, AnyError> cmd_kv(std::span<const projects::Project> projects, const cli::KvCommand& command,
                              bool json) {
    using K = cli::KvCommand;
    return std::visit(
        [&](const auto& args) -> Result<void, AnyError> {
            using Args = std::decay_t<decltype(args)>;
            auto found = TRY(target(projects, args.project, false));
            const auto* binding = TRY(find_binding(found.config.kv_namespaces, args.binding, "KV"));
            const auto& path = found.project->path;
            if constexpr (std::is_same_v<Args, K::Keys>) {
                auto listed =
                    TRY(local(LocalBindings::kv_list_keys(path, *binding, args.prefix, args.offset, args.limit)));
                if (json) {
                    print_json(listed);
                    return {};
                }
                // The whole listing is collected and printed in a single call, with its count as
                // the last line.
                std::string out;
                for (const auto& key : listed.keys) {
                    out += "  " + key.key + "\n";
                }
                out += fmt::format("  ({} of {} total keys)\n", listed.keys.size(), listed.total_count);
                print(out);
            } else {
                auto entry = TRY(local(LocalBindings::kv_get_entry(path, *binding, args.key)));
                // JSON is chosen before the value is examined. Without it, valid UTF-8 is written
                // as it is with a line feed added, and other bytes are replaced by their count so
                // that they do not reach the terminal.
                if (json) {
                    print_json(entry);
                } else if (is_valid_utf8(entry.value)) {
                    (void)output::write_payload(stdout, entry.value + "\n");
                } else {
                    print(fmt::format("[binary data: {} bytes]\n", entry.value.size()));
                }
            }
            return {};
        },
        command.value);
}

// The object's bytes replace the file whole (through a temporary file
// beside it, renamed over it), so that a write that fails half-way leaves
// the user's file as it was; a symbolic link stays and its file is replaced.
Result<void, AnyError> write_output(const fs::path& output, std::string_view bytes) {
    // Errors are passed on to the caller, which reports success after this returns and not before.
    if (auto written = persistence::atomic_write_following_symlinks(output, bytes); !written) {
        return Err(AnyError(std::move(written).error()));
    }
    return {};
}

// Lists objects, or fetches one object to a file, as JSON or as raw bytes.
Result<void, AnyError> cmd_r2(std::span<const projects::Project> projects, const cli::R2Command& command,
                              bool json) {
    using R = cli::R2Command;
    return std::visit(
        [&](const auto& args) -> Result<void, AnyError> {
            using Args = std::decay_t<decltype(args)>;
            auto found = TRY(target(projects, args.project, false));
            const auto* binding = TRY(find_binding(found.config.r2_buckets, args.binding, "R2"));
            const auto& path = found.project->path;
            if constexpr (std::is_same_v<Args, R::Objects>) {
                auto listed =
                    TRY(local(LocalBindings::r2_list_objects(path, *binding, args.prefix, args.offset, args.limit)));
                if (json) {
                    print_json(listed);
                    return {};
                }
                std::vector<std::vector<std::string>> rows;
                for (const auto& object : listed.objects) {
                    // The size is rounded for reading here; the JSON form above carries the
                    // listing as it was returned.
                    rows.push_back({object.key, format_size(object.size)});
                }
                print_table({"KEY", "SIZE"}, rows);
                print(fmt::format("  ({} of {} total objects)\n", listed.objects.size(), listed.total_count));
            } else {
                auto bytes = TRY(local(LocalBindings::r2_get_object_data(path, *binding, args.key)));
                // An output path comes first, even with JSON: the bytes go to the file and the
                // document just describes it. Without a path, JSON carries the content itself, and
                // plain mode writes the bytes with no line feed added, so redirected output equals
                // the object.
                if (args.output) {
                    TRY(write_output(*args.output, bytes));
                    if (json) {
                        auto document = json::OrderedValue::object();
                        document["key"] = args.key;
                        document["path"] = args.output->string();
                        document["size"] = bytes.size();
                        print(json::to_pretty(document) + "\n");
                    } else {
                        print(fmt::format("{} Saved {} bytes to {}\n", render::green("ok"), bytes.size(),
                                          args.output->string()));
                    }
                } else if (json) {
                    auto document = json::OrderedValue::object();
                    // JSON strings cannot carry arbitrary bytes, hence base64. The size counts the
                    // bytes before encoding: a 3-byte object has 4 characters of data and size 3.
                    document["data_base64"] = certs::base64_encode(bytes);
                    document["key"] = args.key;
                    document["size"] = bytes.size();
                    print(json::to_pretty(document) + "\n");
                } else {
                    (void)output::write_payload(stdout, bytes);
                }
            }
            return {};
        },
        command.value);
}

// Unlike the other binding kinds, this section of the config is optional, so its absence is
// checked and reported separately from an unknown name.
Result<void, AnyError> cmd_do(std::span<const projects::Project> projects, const cli::DoCommand& command, bool json) {
    using D = cli::DoCommand;
    return std::visit(
        [&](const auto& args) -> Result<void, AnyError> {
            using Args = std::decay_t<decltype(args)>;
            auto found = TRY(target(projects, args.project, false));
            if (!found.config.durable_objects) {
                return Err(AnyError::message("No Durable Object bindings in this project"));
            }
            // Searched by hand because these entries keep their binding name in the field name,
            // while find_binding compares a field called binding.
            const wrangler::DurableObjectBinding* binding = nullptr;
            for (const auto& entry : found.config.durable_objects->bindings) {
                if (entry.name == args.binding) {
                    binding = &entry;
                    break;
                }
            }
            if (binding == nullptr) {
                return Err(AnyError::message(fmt::format("No DO binding named \"{}\"", args.binding)));
            }
            const auto& path = found.project->path;
            // Both lookups below need the config's worker name in addition to the binding.
            const auto& worker = found.config.name;
            if constexpr (std::is_same_v<Args, D::Instances>) {
                auto instances = TRY(local(LocalBindings::do_list_instances(path, *binding, worker)));
                if (json) {
                    print_json(instances);
                } else if (instances.empty()) {
                    print(render::dim("No Durable Object instances found.") + "\n");
                } else {
                    // The columns depend on the instances, so header and rows are built together.
                    auto [header, rows] = do_instances_table(instances);
                    print_table(header, rows);
                }
            } else {
                auto listed = TRY(local(
                    LocalBindings::do_list_storage(path, *binding, worker, args.instance_id, args.offset, args.limit)));
                if (json) {
                    print_json(listed);
                } else if (listed.entries.empty()) {
                    print(render::dim("No storage entries found.") + "\n");
                } else {
                    std::vector<std::vector<std::string>> rows;
                    for (const auto& entry : listed.entries) {
                        // Stored values share the formatting of database cells: strings bare, null
                        // dimmed, the rest as compact JSON.
                        rows.push_back({entry.key, cell(entry.value)});
                    }
                    print_table({"KEY", "VALUE"}, rows);
                    print(fmt::format("  ({} of {} total entries)\n", listed.entries.size(), listed.total_count));
                }
            }
            return {};
        },
        command.value);
}

// Lists a workflow's instances, or shows one instance with its parameters and steps.
Result<void, AnyError> cmd_workflow(std::span<const projects::Project> projects, const cli::WorkflowCommand& command,
                                    bool json) {
    using W = cli::WorkflowCommand;
    return std::visit(
        [&](const auto& args) -> Result<void, AnyError> {
            using Args = std::decay_t<decltype(args)>;
            auto found = TRY(target(projects, args.project, false));
            const auto* binding = TRY(find_binding(found.config.workflows, args.binding, "Workflow"));
            const auto& path = found.project->path;
            if constexpr (std::is_same_v<Args, W::Instances>) {
                auto listed = TRY(local(LocalBindings::workflow_list_instances(path, *binding)));
                if (json) {
                    print_json(listed);
                } else if (listed.instances.empty()) {
                    print(render::dim("No workflow instances found.") + "\n");
                } else {
                    std::vector<std::vector<std::string>> rows;
                    for (const auto& instance : listed.instances) {
                        // The status is an enumerated value turned into text; step count and
                        // database size are formatted here because the table takes strings.
                        rows.push_back({instance.instance_id, std::string(bindings::variant_name(instance.status)),
                                        std::to_string(instance.step_count), format_size(instance.db_size_bytes)});
                    }
                    print_table({"INSTANCE ID", "STATUS", "STEPS", "SIZE"}, rows);
                }
            } else {
                auto detail = TRY(local(LocalBindings::workflow_instance_detail(path, *binding, args.instance_id)));
                if (json) {
                    print_json(detail);
                    return {};
                }
                std::string out = fmt::format("Instance: {}\nStatus:   {}\n", detail.instance_id,
                                              bindings::variant_name(detail.status));
                // An instance without parameters gets no Params line, instead of one that says
                // null.
                if (!detail.params.is_null()) {
                    out += fmt::format("Params:   {}\n", json::to_compact(detail.params));
                }
                // The extra line feed leaves a blank line between the summary and the steps.
                print(out + "\n");
                if (detail.steps.empty()) {
                    print(render::dim("No steps recorded.") + "\n");
                } else {
                    std::vector<std::vector<std::string>> rows;
                    for (const auto& step : detail.steps) {
                        rows.push_back({step.step_name, std::string(bindings::variant_name(step.step_type)),
                                        std::string(bindings::variant_name(step.status))});
                    }
                    print_table({"STEP", "TYPE", "STATUS"}, rows);
                }
            }
            return {};
        },
        command.value);
}

// Echo off on the terminal of standard input for as long as it lives, and
// the user's modes given back on every way out: the normal end, and the
// signals that stop or end the program while it waits for the line (the
// terminal's interrupt, quit and suspend keys, a hang-up, a termination).
// A signal puts the modes back, then takes its default action; after a
// suspension echo goes off again.
class HiddenEcho {
public:
    // When the modes cannot be read, as with a pipe, nothing is changed and hiding_ stays false,
    // which also turns the destructor into a no-op. Otherwise the order matters: saved modes, then
    // the active pointer, then the handlers, and echo off last. A signal at any point after the
    // handlers are in then finds what it needs to restore the terminal.
    HiddenEcho() {
        if (::tcgetattr(STDIN_FILENO, &saved_) != 0) {
            return;
        }
        hidden_ = saved_;
        // Just the echo bit is cleared, so the terminal's other modes, line editing included, stay
        // as the user had them.
        hidden_.c_lflag &= static_cast<tcflag_t>(~ECHO);
        active_ = this;
        struct sigaction action {};
        action.sa_handler = &HiddenEcho::on_signal;
        sigemptyset(&action.sa_mask);
        // Blocks all five signals while the handler runs, so that one cannot interrupt the
        // restoring started by another.
        for (int sig : kSignals) {
            sigaddset(&action.sa_mask, sig);
        }
        // Lets a blocked read of the line resume after the handler returns, which happens when a
        // suspended program is continued.
        action.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            ::sigaction(kSignals[i], &action, &previous_[i]);
        }
        // Switching echo discards what was typed before it.
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden_);
        hiding_ = true;
    }
    // Undoes the constructor in reverse. The modes go back while the handlers are still installed;
    // the other way round, a signal in between could end the program with echo still off. Flushing
    // also drops typed input that has not been read yet.
    ~HiddenEcho() {
        if (!hiding_) {
            return;
        }
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            ::sigaction(kSignals[i], &previous_[i], nullptr);
        }
        active_ = nullptr;
    }
    // A copy would restore the terminal a second time, and active_ can point at just one object.
    HiddenEcho(const HiddenEcho&) = delete;
    HiddenEcho& operator=(const HiddenEcho&) = delete;

    // Whether echo was switched off (standard input is a terminal).
    bool hiding() const { return hiding_; }

private:
    // The position in this array is also the index into previous_, which ties each signal to its
    // earlier action.
    static constexpr std::array<int, 5> kSignals{SIGINT, SIGQUIT, SIGTSTP, SIGHUP, SIGTERM};

    // Only async-signal-safe calls.
    static void on_signal(int sig) {
        // The handler may interrupt code that is about to look at errno, such as the read loop
        // below, so the value is put back before returning.
        const int saved_errno = errno;
        HiddenEcho* self = active_;
        if (self != nullptr) {
            ::tcsetattr(STDIN_FILENO, TCSANOW, &self->saved_);
        }
        // The default action has to be in place before the signal is raised again; otherwise this
        // handler would simply run once more.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(sig, &fallback, nullptr);
        // The signal is blocked while its handler runs, so raise merely leaves it pending.
        // Unblocking it is what lets the default action happen, inside the pthread_sigmask call.
        sigset_t just_this;
        sigemptyset(&just_this);
        sigaddset(&just_this, sig);
        // The default action: the program ends here, or stops until it is
        // continued.
        ::raise(sig);
        ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
        // Of the five, just SIGTSTP has a default action that lets the program go on later.
        // Execution picks up here after the continue: the handler is installed again first, then
        // echo goes off, the same order as in the constructor.
        if (sig == SIGTSTP && self != nullptr) {
            struct sigaction again {};
            again.sa_handler = &HiddenEcho::on_signal;
            sigemptyset(&again.sa_mask);
            for (int s : kSignals) {
                sigaddset(&again.sa_mask, s);
            }
            again.sa_flags = SA_RESTART;
            ::sigaction(sig, &again, nullptr);
            ::tcsetattr(STDIN_FILENO, TCSANOW, &self->hidden_);
        }
        errno = saved_errno;
    }

    // A signal handler receives no object, so it finds the instance through this pointer. That
    // allows for one live instance at a time.
    static inline HiddenEcho* volatile active_ = nullptr;
    termios saved_{};
    termios hidden_{};
    // The actions that were in force before the constructor, given back by the destructor.
    std::array<struct sigaction, kSignals.size()> previous_{};
    bool hiding_ = false;
};

// One line typed on the terminal of standard input with echo off (the
// value is a secret), without its line break; none at end of input. Echo
// goes off before the prompt is written: switching it discards what was
// typed before, and a value typed as soon as the prompt shows must be
// neither lost nor echoed.
Result<std::optional<std::string>, AnyError> read_hidden_line() {
    std::string line;
    bool ended = false;
    int read_error = 0;
    {
        // The inner scope ends the hiding before any result is built, so the caller gets the
        // terminal back in its usual modes on success and on error alike.
        HiddenEcho echo_off;
        (void)output::eprint("Enter secret value: ");
        // Cleared so that a value found after the loop comes from reading and not from an earlier
        // call.
        errno = 0;
        // The character is kept as an int so that EOF stays distinct from every byte value.
        for (int c = std::getchar(); c != '\n'; c = std::getchar()) {
            if (c == EOF) {
                ended = true;
                break;
            }
            line.push_back(static_cast<char>(c));
        }
        // Taken at once, because the prompt's line break and the terminal calls in the destructor
        // may change errno. Zero stands for no error, including a normal end of input.
        read_error = std::ferror(stdin) != 0 ? errno : 0;
        if (echo_off.hiding()) {
            // The line break typed was not echoed either.
            (void)output::eprint("\n");
        }
    }
    if (read_error != 0) {
        return Err(AnyError::message(IoError::from_errno(read_error).display()));
    }
    // End of input counts as no line just when nothing was typed. Text followed by end of input is
    // returned as a line, and an empty line ended by a line break is an empty string, not a
    // missing one.
    if (ended && line.empty()) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(line));
}

// The secret's value: a line typed on a terminal, else all of standard
// input; trailing line feeds removed (a carriage return stays).
Result<std::string, AnyError> read_secret_value() {
    std::string value;
    // The prompt and hidden echo are used for a terminal; piped input is read to its end, so a
    // secret may span several lines.
    if (::isatty(STDIN_FILENO) == 1) {
        auto line = TRY(read_hidden_line());
        value = line.value_or("");
    } else {
        auto all = read_all(STDIN_FILENO);
        if (!all) {
            return Err(AnyError::message(all.error().display()));
        }
        value = std::move(*all);
    }
    // Removes every trailing line feed, not just one: "key\r\n\n" becomes "key\r". Line feeds
    // inside the value are kept.
    while (!value.empty() && value.back() == '\n') {
        value.pop_back();
    }
    return value;
}

// Lists, reads, creates and deletes secrets in the store that the named binding refers to.
Result<void, AnyError> cmd_secrets(std::span<const projects::Project> projects, const cli::SecretsCommand& command,
                                   bool json) {
    using S = cli::SecretsCommand;
    return std::visit(
        [&](const auto& args) -> Result<void, AnyError> {
            using Args = std::decay_t<decltype(args)>;
            constexpr bool is_delete = std::is_same_v<Args, S::Delete>;
            // Deletion cannot be undone, so it alone resolves the project selector strictly.
            auto found = TRY(target(projects, args.project, is_delete));
            const auto* binding =
                TRY(find_binding(found.config.secrets_store_secrets, args.binding, "secrets store"));
            const auto& path = found.project->path;
            // The binding serves to find the store. The calls below work on that store by the name
            // given, which need not be the secret the binding itself refers to.
            const auto& store = binding->store_id;
            if constexpr (std::is_same_v<Args, S::List>) {
                auto listed = TRY(local(LocalBindings::secrets_store_list(path, store, args.offset, args.limit)));
                if (json) {
                    print_json(listed);
                } else if (listed.secrets.empty()) {
                    print(render::dim("No secrets found.") + "\n");
                } else {
                    std::vector<std::vector<std::string>> rows;
                    for (const auto& secret : listed.secrets) {
                        // The listing shows names and ids and leaves the values out.
                        rows.push_back({secret.name, secret.secret_id});
                    }
                    print_table({"NAME", "SECRET ID"}, rows);
                    print(fmt::format("  ({} of {} total secrets)\n", listed.secrets.size(), listed.total_count));
                }
            } else if constexpr (std::is_same_v<Args, S::Get>) {
                auto entry = TRY(local(LocalBindings::secrets_store_get(path, store, args.name)));
                if (json) {
                    print_json(entry);
                } else {
                    (void)output::write_payload(stdout, entry.value + "\n");
                }
            } else if constexpr (std::is_same_v<Args, S::Create>) {
                // Read after project and binding have been found, so a mistyped name fails before
                // the user is asked for the secret.
                auto value = TRY(read_secret_value());
                auto created = TRY(local(LocalBindings::secrets_store_create(path, store, args.name, value)));
                if (json) {
                    print_json(created);
                } else {
                    print(fmt::format("{} Created secret \"{}\"\n", render::green("ok"), render::bold(args.name)));
                }
            } else {
                // When no question may be asked, the deletion goes ahead directly. A declined
                // question leaves the secret in place and still counts as success.
                const bool ask = util::may_ask(json, args.yes);
                if (ask && !util::confirm(fmt::format("Delete secret \"{}\" from {} in {}? It cannot be recovered.",
                                                      args.name, args.binding, found.project->name),
                                          false)) {
                    print(fmt::format("{} Kept \"{}\".\n", render::dim("•"), render::bold(args.name)));
                    return {};
                }
                // The confirmation below is printed after this succeeds; a failure returns from
                // here.
                TRY(local(LocalBindings::secrets_store_delete(path, store, args.name)));
                if (json) {
                    auto document = json::OrderedValue::object();
                    document["deleted"] = args.name;
                    print(json::to_pretty(document) + "\n");
                } else {
                    print(fmt::format("{} Deleted secret \"{}\"\n", render::green("ok"), render::bold(args.name)));
                }
            }
            return {};
        },
        command.value);
}

// The wording shared by every kind of binding in the summary.
std::string_view data_state(bool has_local_data) {
    return has_local_data ? "local data" : "no data";
}

// Summarises all the bindings of a project, so no binding name is looked up.
Result<void, AnyError> cmd_bindings(std::span<const projects::Project> projects,
                                    const cli::DataCommand::Bindings& command, bool json) {
    auto found = TRY(target(projects, command.project, false));
    const auto summary = bindings::binding_summary(found.project->path, found.config);
    if (json) {
        print_json(summary);
        return {};
    }
    // A binding's names are the project's config's words: each one field.
    std::string out;
    // Each kind has its own loop, which groups the output by kind in a fixed order, whatever the
    // order in the config file.
    for (const auto& d1 : summary.d1) {
        out += fmt::format("  D1:  {} ({}) -- {}\n", terminal::field(d1.binding_name),
                           terminal::field(d1.database_name), data_state(d1.has_local_data));
    }
    for (const auto& kv : summary.kv) {
        out += fmt::format("  KV:  {} -- {}\n", terminal::field(kv.binding_name), data_state(kv.has_local_data));
    }
    for (const auto& r2 : summary.r2) {
        out += fmt::format("  R2:  {} ({}) -- {}\n", terminal::field(r2.binding_name), terminal::field(r2.bucket_name),
                           data_state(r2.has_local_data));
    }
    for (const auto& object : summary.durable_objects) {
        out += fmt::format("  DO:  {} ({}) -- {}\n", terminal::field(object.binding_name),
                           terminal::field(object.class_name), data_state(object.has_local_data));
    }
    for (const auto& secret : summary.secrets) {
        // A secret has three names to show: binding API_KEY for secret main in store s1 prints as
        // API_KEY -> s1/main, followed by its data state.
        out += fmt::format("  Secrets: {} -> {}/{} -- {}\n", terminal::field(secret.binding_name),
                           terminal::field(secret.store_id), terminal::field(secret.secret_name),
                           data_state(secret.has_local_data));
    }
    for (const auto& workflow : summary.workflows) {
        out += fmt::format("  Workflow: {} ({}) -- {}\n", terminal::field(workflow.binding_name),
                           terminal::field(workflow.workflow_name), data_state(workflow.has_local_data));
    }
    // Empty text means that none of the loops had an entry, so a notice is printed instead of
    // nothing.
    print(out.empty() ? render::dim("No bindings configured.") + "\n" : out);
    return {};
}

} // namespace

// Units step by 1024 and stop at MB: 1023 gives "1023 B", 1536 gives "1.5 KB", and 3 GiB gives
// "3072.0 MB". Rounding happens after the unit is chosen, so 1048575, one byte short of a
// megabyte, prints as "1024.0 KB".
std::string format_size(std::uint64_t bytes) {
    if (bytes < 1024) {
        return fmt::format("{} B", bytes);
    }
    if (bytes < 1024 * 1024) {
        return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
    }
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// The NAME column appears if at least one instance has a name. With one instance named "room" and
// one unnamed, both rows have three cells and the second starts with a dash; with no names at all,
// rows have two.
std::pair<std::vector<std::string>, std::vector<std::vector<std::string>>> do_instances_table(
    std::span<const bindings::DoInstance> instances) {
    const bool named = std::any_of(instances.begin(), instances.end(), [](const auto& i) { return i.name.has_value(); });
    std::vector<std::string> header = named ? std::vector<std::string>{"NAME", "INSTANCE ID", "SIZE"}
                                            : std::vector<std::string>{"INSTANCE ID", "SIZE"};
    std::vector<std::vector<std::string>> rows;
    for (const auto& instance : instances) {
        auto& row = rows.emplace_back();
        if (named) {
            // Each row needs a cell here whenever the header has the column, or its id would slide
            // under NAME.
            row.push_back(instance.name ? std::string(trim(*instance.name)) : render::dim("—"));
        }
        row.push_back(instance.id);
        row.push_back(format_size(instance.size_bytes));
    }
    return {std::move(header), std::move(rows)};
}

// Checks in order that the project is a Worker, that a config file exists and that it parses, so
// the error names the first thing that is missing.
Result<wrangler::WranglerConfig, AnyError> require_cloudflare_config(const projects::Project& project) {
    // Names are passed through terminal::field because they come from project data and are printed
    // inside a message.
    if (project.framework_id != "cloudflare-worker") {
        return Err(error::laid_out(
            fmt::format("The `data` commands are only supported for Cloudflare Worker projects.\nProject \"{}\" uses "
                        "framework \"{}\".",
                        terminal::field(project.name), terminal::field(project.framework_id))));
    }
    const auto file = wrangler::find_config_file(project.path);
    if (!file) {
        return Err(AnyError::message(fmt::format("No wrangler.toml or wrangler.json found in {}", project.path.string())));
    }
    auto config = wrangler::parse_wrangler_config(*file);
    if (!config) {
        return Err(AnyError::message(config.error().display()));
    }
    return std::move(*config);
}

// Picks the handler by the type the command holds. The chain and the final std::get must cover
// every alternative between them: a type added without a branch here would reach that std::get and
// throw std::bad_variant_access.
Result<void, AnyError> run(std::span<const projects::Project> projects, const cli::DataCommand& command, bool json) {
    using D = cli::DataCommand;
    if (const auto* d1 = std::get_if<cli::D1Command>(&command.value)) {
        return cmd_d1(projects, *d1, json);
    }
    if (const auto* kv = std::get_if<cli::KvCommand>(&command.value)) {
        return cmd_kv(projects, *kv, json);
    }
    if (const auto* r2 = std::get_if<cli::R2Command>(&command.value)) {
        return cmd_r2(projects, *r2, json);
    }
    if (const auto* summary = std::get_if<D::Bindings>(&command.value)) {
        return cmd_bindings(projects, *summary, json);
    }
    if (const auto* objects = std::get_if<cli::DoCommand>(&command.value)) {
        return cmd_do(projects, *objects, json);
    }
    if (const auto* secrets = std::get_if<cli::SecretsCommand>(&command.value)) {
        return cmd_secrets(projects, *secrets, json);
    }
    return cmd_workflow(projects, std::get<cli::WorkflowCommand>(command.value), json);
}

// The command is taken by value so that it lives in the coroutine frame during the wait for the
// daemon. The client is a reference, so the caller must keep it alive until this completes.
rt::Awaitable<Result<void, AnyError>> execute(::tolvex::daemon::DaemonClient& client, cli::DataCommand command,
                                              bool json) {
    auto projects = co_await client.call_collection<projects::Project>("list_projects", json::Value::object());
    if (!projects) {
        co_return Err(AnyError(std::move(projects).error()));
    }
    // The handlers borrow from the project list through a span. That works because run finishes
    // before this frame, which owns the list, goes away; it also means that a prompt for a secret
    // blocks the calling thread.
    co_return run(*projects, command, json);
}

} // namespace tolvex::commands::data
