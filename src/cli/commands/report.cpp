/*
 * Turns a problem description into a report bundle, then sends it, saves it or only shows where it
 * was written. execute drives the rest in a fixed order: settle the message, decide on
 * diagnostics, resolve the unit, prepare the bundle, and then either stop locally or ask for an
 * email and consent before submitting. The other functions share no global state; they take the
 * parsed arguments, the prepared report and two flags, interactive and json, which decide whether
 * a prompt may appear and which output form is used. Failures already shown to the user come back
 * as SilentExit, the others as errors with a message.
 */
#include "cli/commands/report.hpp"

#include "cli/commands/util.hpp"
#include "cli/error.hpp"
#include "cli/render/style.hpp"
#include "cli/sink.hpp"
#include "core/base/fd.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/reports/bundle.hpp"
#include "core/reports/reports.hpp"
#include "core/reports/submit.hpp"
#include "core/units/registry/persistence.hpp"
#include "core/units/selector.hpp"

#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so the editor runs
// with the same environment as this process.
extern char** environ;

namespace tolvex::commands::report {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDescriptionRequired =
    "a problem description is required — pass -m \"…\" (or run in a terminal to use $EDITOR)";
constexpr std::string_view kNoMessage = "no message given — pass -m \"a description of the problem\"";
// edit_message drops lines that start with '#', so a template saved unchanged yields an empty
// message, which execute refuses.
constexpr std::string_view kTemplate =
    "\n# Describe the problem above: what did you expect, and what happened instead?\n"
    "# Lines starting with '#' are ignored.\n";

// The write result is dropped on purpose: a closed or full output stream does not change what the
// command returns.
void print(std::FILE* to, std::string_view text) { (void)output::write(to, text); }

std::string path_text(const fs::path& path) { return lossy_path(path); }

// The editor setting: EDITOR, else VISUAL (each only when it is valid
// text), else "vi".
std::string editor_setting() {
    // A variable that is set but empty still wins here, so with EDITOR="" VISUAL is not tried and
    // edit_message reports the empty setting.
    for (const char* name : {"EDITOR", "VISUAL"}) {
        if (const char* v = std::getenv(name); v && is_valid_utf8(v)) {
            return v;
        }
    }
    return "vi";
}

// Deletes the message file whatever happens to the edit.
struct RemoveOnExit {
    fs::path path;
    // The error_code overload keeps the destructor from throwing, and a file that is already gone
    // is not an error.
    ~RemoveOnExit() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// Writes the template to a temporary file, runs the editor on it, waits, then reads the file back
// and strips the comment lines. The result is trimmed and may be empty; the caller checks for
// that.
Result<std::string, AnyError> edit_message() {
    const std::string setting = editor_setting();
    // The setting is split on whitespace and no shell is involved, so "code --wait" runs code with
    // the arguments --wait and the file path.
    const auto words = split_white_space(setting);
    if (words.empty()) {
        return Err(AnyError::message("$EDITOR is empty"));
    }
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) {
        dir = "/tmp";
    }
    std::string pattern = (dir / "tolvex-report-XXXXXX.md").string();
    // The 3 is the length of the ".md" suffix that follows the XXXXXX, and must change with it.
    // The call rewrites pattern in place, so from here on it holds the real file name.
    const int fd = ::mkostemps(pattern.data(), 3, O_CLOEXEC);
    if (fd < 0) {
        const auto err = IoError::last_os_error();
        return Err(AnyError::message(fmt::format("failed to create {}: {}", pattern, err.display())));
    }
    // Built only once the file exists, so every later return, including the error ones, removes
    // it.
    RemoveOnExit cleanup{pattern};
    {
        UniqueFd owned(fd);
        if (auto written = write_all(owned.get(), kTemplate); !written) {
            return Err(AnyError::message(fmt::format("failed to write {}: {}", pattern, written.error().display())));
        }
        // Closing explicitly lets a late write error be reported, and it happens before the editor
        // opens the file.
        if (auto closed = owned.close(); !closed) {
            return Err(AnyError::message(fmt::format("failed to write {}: {}", pattern, closed.error().display())));
        }
    }
    std::vector<std::string> argv_store;
    for (auto w : words) {
        argv_store.emplace_back(w);
    }
    argv_store.push_back(pattern);
    // The pointers refer into argv_store, so they are taken only after its last push_back; growing
    // the vector later could move the strings and leave them dangling.
    std::vector<char*> argv;
    for (auto& a : argv_store) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns the error number instead of setting errno, which is why rc goes into
    // from_errno.
    if (const int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0) {
        return Err(AnyError::message(fmt::format("failed to launch editor {}", debug_quote(setting)),
                                     AnyError(IoError::from_errno(rc))));
    }
    int status = 0;
    // A signal can interrupt the wait while the editor is still running, so EINTR means wait
    // again.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return Err(AnyError::message("editor exited without saving"));
        }
    }
    // A non-zero exit or death by a signal abandons the report, even if the file was changed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return Err(AnyError::message("editor exited without saving"));
    }
    // Read again by path, since an editor may save by replacing the file rather than writing into
    // it.
    auto text = read_whole_file(pattern);
    if (!text) {
        return Err(AnyError(std::move(text).error()));
    }
    std::string kept;
    bool first = true;
    const std::string written = lossy_utf8(*text);
    for (auto line : split(written, '\n')) {
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        // Only lead loses its indentation, for the '#' test; the kept line retains it. "Crash\n  #
        // note\nagain" becomes "Crash\nagain".
        std::string_view lead = line;
        while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t')) {
            lead.remove_prefix(1);
        }
        if (lead.starts_with('#')) {
            continue;
        }
        // A flag is used rather than kept.empty() because a blank first line leaves kept empty,
        // yet still counts as a line.
        if (!first) {
            kept += '\n';
        }
        kept += line;
        first = false;
    }
    return std::string(trim(kept));
}

std::string outcome_json(const json::Value& value) { return json::to_compact(value) + "\n"; }

} // namespace

// A message given as an argument is returned as it is, even when blank; execute does the emptiness
// check for both sources.
Result<std::string, AnyError> resolve_message(const cli::ReportArgs& args, bool interactive) {
    if (args.message) {
        return *args.message;
    }
    if (!interactive) {
        return Err(AnyError::message(std::string(kNoMessage)));
    }
    return edit_message();
}

std::optional<Uuid> resolve_unit(const fs::path& data_dir, std::string_view selector_text) {
    auto selector = units::UnitSelector::parse(trim(selector_text));
    if (!selector) {
        return std::nullopt;
    }
    // A selector that is already a UUID is returned without reading the registry, so it need not
    // belong to a known unit.
    if (auto uuid = selector->as_uuid()) {
        return uuid;
    }
    const auto snapshot = units::read_registry_snapshot(data_dir / "units" / "registry.json");
    // These pointers are borrowed from snapshot, which must outlive the resolution below.
    std::vector<const units::Unit*> all;
    for (const auto& [id, unit] : snapshot.units) {
        all.push_back(&unit);
    }
    const auto resolution = units::resolve_with(*selector, all, false);
    if (const auto* match = resolution.match()) {
        return match->item->id.uuid();
    }
    return std::nullopt;
}

// An email argument settles the matter even when blank: it then means no email, and no prompt
// follows.
std::optional<std::string> resolve_email(const cli::ReportArgs& args, bool interactive) {
    if (args.email) {
        const auto t = trim(*args.email);
        return t.empty() ? std::nullopt : std::optional<std::string>(std::string(t));
    }
    if (!interactive) {
        return std::nullopt;
    }
    const auto line = util::prompt_line("Email for follow-up (optional, Enter to skip): ");
    if (!line) {
        return std::nullopt;
    }
    const auto t = trim(*line);
    return t.empty() ? std::nullopt : std::optional<std::string>(std::string(t));
}

std::string render_manifest(const reports::PreparedReport& prepared) {
    // Without diagnostics the text is empty, so the caller can print it unconditionally.
    if (!prepared.manifest.included_diagnostics) {
        return {};
    }
    std::string out = "  Diagnostics included:\n";
    for (const auto& item : prepared.manifest.items) {
        out += fmt::format("    {:<8} {} ({})\n", reports::category_word(item.category), item.label,
                           reports::bundle::format_size(item.bytes));
    }
    for (const auto& note : prepared.manifest.notes) {
        out += fmt::format("    · {}\n", note);
    }
    out += "  Secrets are redacted. File paths and project names are included.\n";
    return out;
}

std::string endpoint() { return reports::endpoint(); }

std::string cancelled_json() { return R"({"status":"cancelled"})"; }

// Only Sent gives success. The other outcomes print their own explanation and return SilentExit.
// JSON goes to stdout in every case, while the plain failure text goes to stderr.
Result<void, AnyError> render_outcome(const reports::SubmitOutcome& outcome, const reports::PreparedReport& prepared,
                                      bool json) {
    const bool included = prepared.manifest.included_diagnostics;
    if (const auto* sent = std::get_if<reports::Sent>(&outcome)) {
        if (json) {
            json::Value v = json::Value::object();
            v["bundle_bytes"] = prepared.manifest.bundle_bytes;
            v["included_logs"] = included;
            v["reference"] = sent->reference;
            v["status"] = "sent";
            print(stdout, outcome_json(v));
        } else {
            print(stdout, fmt::format("{} Sent — reference {}\n", render::green("✓"), sent->reference));
            print(stdout, "  Keep this reference if you'd like to follow up.\n");
        }
        return {};
    }
    if (const auto* rejected = std::get_if<reports::Rejected>(&outcome)) {
        if (json) {
            json::Value v = json::Value::object();
            v["http_status"] = rejected->status;
            v["message"] = rejected->message;
            v["status"] = "rejected";
            print(stdout, outcome_json(v));
        } else {
            print(stderr, fmt::format("{} The server rejected the report: {}\n", render::yellow("⚠"), rejected->message));
        }
        return Err(AnyError(error::SilentExit{}));
    }
    // std::get throws if the variant holds anything else, so a new outcome type needs its own
    // branch above this line.
    const auto& failed = std::get<reports::NetworkFailure>(outcome);
    if (json) {
        json::Value v = json::Value::object();
        v["included_logs"] = included;
        v["message"] = failed.message;
        v["saved"] = failed.bundle_path ? json::Value(path_text(*failed.bundle_path)) : json::Value(nullptr);
        v["status"] = "network_failure";
        print(stdout, outcome_json(v));
    } else {
        std::string text = render::yellow("⚠") + " Couldn't reach the server — your report was not sent.\n";
        if (failed.bundle_path) {
            text += fmt::format("  Your report is saved at: {}\n", path_text(*failed.bundle_path));
            text += fmt::format("  Email it to {}, or retry when you're back online.\n", reports::kSupportEmail);
        } else {
            text += fmt::format("  Retry when you're back online, or email {}.\n", reports::kSupportEmail);
        }
        print(stderr, text);
    }
    return Err(AnyError(error::SilentExit{}));
}

// Ends a dry run or a save. With a save path the bundle is moved there; otherwise the path where
// it was prepared is reported. A report without a bundle is still a success, with "saved" as null.
Result<void, AnyError> finish_without_sending(const cli::ReportArgs& args, const reports::PreparedReport& prepared,
                                              bool json) {
    std::optional<fs::path> written;
    if (args.save) {
        if (prepared.bundle_path) {
            const fs::path& target = *args.save;
            std::error_code ec;
            if (target.has_parent_path()) {
                fs::create_directories(target.parent_path(), ec);
            }
            // This call overwrites ec, so a failure to create the parent directory shows up only
            // through the rename and copy that follow.
            fs::rename(*prepared.bundle_path, target, ec);
            if (ec) {
                std::error_code copy_ec;
                // rename cannot cross file systems, so any rename failure falls back to a copy,
                // and only the copy's error is reported.
                fs::copy_file(*prepared.bundle_path, target, fs::copy_options::overwrite_existing, copy_ec);
                if (copy_ec) {
                    return Err(AnyError::message(fmt::format("failed to write bundle to {}", path_text(target)),
                                                 AnyError(IoError::from_errno(copy_ec.value()))));
                }
            }
            written = target;
        }
    } else {
        written = prepared.bundle_path;
    }
    if (json) {
        json::Value v = json::Value::object();
        v["bundle_bytes"] = prepared.manifest.bundle_bytes;
        v["included_logs"] = prepared.manifest.included_diagnostics;
        v["saved"] = written ? json::Value(path_text(*written)) : json::Value(nullptr);
        v["status"] = "not_sent";
        print(stdout, outcome_json(v));
    } else if (!written) {
        print(stdout, "Nothing written (message-only; no diagnostics to bundle).\n");
    } else {
        print(stdout, fmt::format("Wrote bundle → {} (not sent)\n", path_text(*written)));
    }
    return {};
}

rt::Awaitable<Result<void, AnyError>> execute(cli::ReportArgs args, fs::path data_dir, bool json) {
    // Prompts need a terminal on both ends and no JSON, so piping either stream or asking for JSON
    // turns all of them off.
    const bool interactive = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1 && !json;

    auto message = resolve_message(args, interactive);
    if (!message) {
        co_return Err(std::move(message).error());
    }
    if (trim(*message).empty()) {
        co_return Err(AnyError::message(std::string(kDescriptionRequired)));
    }

    // The first match wins: a save or an explicit request includes diagnostics even alongside
    // no_logs, then no_logs excludes them, then the user is asked. With no terminal and no flag
    // they stay out.
    bool include = false;
    if (args.save || args.include_logs) {
        include = true;
    } else if (args.no_logs) {
        include = false;
    } else if (interactive) {
        include = util::confirm("Include diagnostics (logs, unit state, crash reports)?", true);
    }

    std::optional<Uuid> unit;
    if (args.unit) {
        unit = resolve_unit(data_dir, *args.unit);
        // An unmatched selector is only a note; the report goes on without a unit.
        if (!unit) {
            print(stderr, fmt::format("note: no unit matched {}; sending without a unit snapshot\n", *args.unit));
        }
    }

    // Bundle assembly and the upload block; they run here, off the
    // command's own thread.
    rt::BlockingPool pool(2);
    reports::ReportOptions options;
    options.include_diagnostics = include;
    options.unit = unit;
    auto prepared = co_await reports::prepare(pool, data_dir, std::move(options));
    if (!prepared) {
        co_return Err(AnyError::message("failed to assemble the report bundle", AnyError(std::move(prepared).error())));
    }
    // Shown before the consent prompt so the user knows what would be sent, and withheld in JSON
    // mode to keep stdout to a single document.
    if (include && !json) {
        print(stdout, render_manifest(*prepared));
    }

    // Comes before the email and consent prompts, which only matter when something is sent.
    if (args.dry_run || args.save) {
        co_return finish_without_sending(args, *prepared, json);
    }

    auto email = resolve_email(args, interactive);
    // Evaluated left to right, so the question appears only in a terminal without the yes flag; a
    // non-interactive run sends without asking.
    const bool confirmed = !interactive || args.yes || util::confirm("Send this report?", true);
    if (!confirmed) {
        if (json) {
            print(stdout, cancelled_json() + "\n");
        } else {
            print(stdout, "Cancelled — nothing was sent.\n");
        }
        co_return Result<void, AnyError>{};
    }
    // message and email are moved from here and must not be read afterwards.
    reports::ReportFields fields{std::move(*message), std::move(email)};
    auto outcome = co_await reports::submit::submit(pool, *prepared, fields, endpoint());
    // An error here is separate from a rejection or network failure, which arrive as values inside
    // outcome and go to render_outcome.
    if (!outcome) {
        co_return Err(AnyError::message("failed to submit the report", AnyError(std::move(outcome).error())));
    }
    co_return render_outcome(*outcome, *prepared, json);
}

} // namespace tolvex::commands::report
