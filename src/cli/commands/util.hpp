#pragma once

// Prompts and value helpers shared by the command bodies: a yes/no question
// or a line of text read from the terminal, and the text values of
// `set`-style commands turned into booleans or optional strings.
// All synchronous.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/lifecycle.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::daemon {
class DaemonClient;
} // namespace tolvex::daemon

namespace tolvex::commands::util {

// The error of parse_bool:
// "Invalid boolean value: \"{}\". Use true/false, yes/no, or 1/0."
struct InvalidBool {
    std::string value;
    std::string display() const;
};

// "1", "on", "yes", "true" -> true; "0", "no", "off", "false" -> false, after
// full Unicode lower-casing and without trimming; anything else fails with
// the value as written.
Result<bool, InvalidBool> parse_bool(std::string_view value);

// None for the empty value and for "none" in any ASCII letter case; otherwise
// a copy of the value, untrimmed.
std::optional<std::string> none_or_some(std::string_view value);

// The tolvex program that the shims and the AI clients' entries start: the
// machine-wide one (`machine_wide`: the link /usr/local/bin/tolvex or the
// copy it points at) when the system install put it there, else the data
// directory's copy of the running program, made or refreshed here in the
// data directory the judgement takes (app::AppDataDir::create: its refusal
// is the failure, and nothing is written). Fails, naming the system
// install, when neither can be had.
Result<std::filesystem::path, AnyError> program_for_clients(const std::filesystem::path& data_dir,
                                                            const std::filesystem::path& machine_wide);

// Writes `prompt` to `out` without a line break, flushes, and reads one line
// from `in`. The line as read, terminator included; none when the flush or
// the read fails or the input is at its end. Never fails.
std::optional<std::string> prompt_line(std::string_view prompt, std::FILE* in = stdin,
                                       std::FILE* out = stdout);

// Whether a command may ask before it acts: only when standard input and
// standard output are both terminals (someone is there to read the question
// and answer it), and never under --json (`json`) or --yes (`yes`), whose
// users asked for no conversation.
bool may_ask(bool json, bool yes);

// What to do about a fetch that failed, said by its cause (the daemon's
// message of it): a host that answered with an HTTP status was reached, so
// the network is not at fault. `asked` is what the user asked for, `kind`
// what it is ("version", "service"), `again` the command that tries once
// more.
std::string fetch_advice(std::string_view message, std::string_view kind, std::string_view asked,
                         std::string_view again);

// Asks "{question} [Y/n] " (default yes) or "{question} [y/N] " (default no).
// An empty answer gives the default, "y" or "yes" (trimmed, any case) yes,
// anything else no; no answer at all (end of input, an error) is always no,
// so a destructive action is never taken when standard input is closed.
bool confirm(std::string_view question, bool default_yes, std::FILE* in = stdin, std::FILE* out = stdout);

// Whether the first certificate of the PEM file at `path` is one of the
// trusted roots of the system's default certificate store (as OpenSSL finds
// it, so SSL_CERT_FILE and SSL_CERT_DIR apply). An unreadable file or one
// without a certificate counts as not trusted.
bool is_root_ca_trusted(const std::filesystem::path& path);

// The reminder shown when HTTPS is on and the local root is not trusted yet
// (two lines, no line break at the end).
std::string_view https_trust_hint();

// The lifecycle of the privileged helper's bootstrap unit as `list_units`
// shows it; a daemon that lists no such unit has not started it (a default
// pending state).
rt::Awaitable<Result<units::Lifecycle, AnyError>> read_helper_lifecycle(::tolvex::daemon::DaemonClient& client);

} // namespace tolvex::commands::util
