/*
 * Diagnoses a Tolvex installation and reports each finding as a pass, a warning or a failure, in
 * text or JSON. execute collects facts from the daemon, the system, the data directory and the
 * shell, hands them to the verdict functions, and renders the resulting checks in the order they
 * were added. The daemon connection comes first because the helper and toolchain checks read their
 * state through it. Whether the system install is present then decides if the resolver, DNS server
 * and proxy are probed at all or just reported as not installed. Probes turn their own errors into
 * an absent or false fact, so one failing tool still leaves a complete report.
 */
#include "cli/commands/doctor.hpp"

#include "core/daemon/data_dir_layout.hpp"
#include "core/platform/instructions.hpp"
#include "core/cli_location/cli_location.hpp"

#include "cli/commands/daemon.hpp"
#include "cli/commands/update.hpp"
#include "cli/commands/util.hpp"
#include "cli/error.hpp"
#include "cli/render/style.hpp"
#include "cli/sink.hpp"
#include "core/app/data_dir.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "cli/nss.hpp"
#include "core/certs/roots.hpp"
#include "core/daemon/client.hpp"
#include "core/daemon/lifecycle.hpp"
#include "core/dns/manager.hpp"
#include "core/helper_bridge/bridge.hpp"
#include "core/helper_bridge/group_standing.hpp"
#include "core/node/manager.hpp"
#include "core/path_env/path_env.hpp"
#include "core/process/child.hpp"
#include "core/proxy/port_holder.hpp"
#include "core/settings/settings.hpp"
#include "core/shims/profile.hpp"
#include "core/shims/recognition.hpp"
#include "core/units/remediation.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tolvex::commands::doctor {

namespace fs = std::filesystem;

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// CheckStatus grows. The empty view after it is reached just for a value outside the listed cases.
std::string_view status_json(CheckStatus status) {
    switch (status) {
    case CheckStatus::Pass: return "pass";
    case CheckStatus::Warn: return "warn";
    case CheckStatus::Fail: return "fail";
    }
    return {};
}

// The terminal counterpart of status_json. Failure is in capitals as well as in red, so it still
// stands out where color is not shown.
std::string label(CheckStatus status) {
    switch (status) {
    case CheckStatus::Pass: return render::green("pass");
    case CheckStatus::Warn: return render::yellow("warn");
    case CheckStatus::Fail: return render::red("FAIL");
    }
    return {};
}

Check verdict(CheckName name, CheckStatus status, std::string message) { return {name, status, std::move(message)}; }

// Runs `program args...` to its end with this process's environment; the
// run, or none when it could not be started.
std::optional<process::CompletedRun> run(std::string program, std::vector<std::string> args, bool capture) {
    process::ChildCommand command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.env = process::inherited_environment();
    // Callers that need nothing but the exit code pass capture as false, and the program's output
    // is thrown away. Standard error is dropped in both modes, so a tool's complaints cannot mix
    // with the report.
    if (!capture) {
        command.stdout_mode = process::ChildOutput::Null;
    }
    command.stderr_mode = process::ChildOutput::Null;
    auto ran = process::run_to_completion_blocking(std::move(command));
    if (!ran) {
        return std::nullopt;
    }
    return std::move(*ran);
}

// A program that could not be started counts the same as one that exited with an error, so callers
// need no separate test for a missing tool.
bool exited_zero(const std::optional<process::CompletedRun>& ran) { return ran && ran->status.code == 0; }

// Accepts 0 through 65535. The text is parsed as 32 bits first so that the range test comes before
// the narrowing cast: 65536 is rejected here, where a bare cast would turn it into 0.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    const auto value = parse_u32(text);
    if (!value || *value > 0xFFFF) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*value);
}

// Absent means the file could not be opened or read. An empty file gives an empty string instead:
// inserting no characters sets the fail bit on `s`, and the test below looks at `in`.
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream s;
    s << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return s.str();
}

// "{message without its final periods}. {label}: {command}" with the first
// instruction that suggests a command; the message alone without one.
std::string failure_sentence(const units::UnitFailure& failure) {
    // Remediations that are not instructions, and instructions without a command, are passed over,
    // so the sentence ends in something the user can paste. The order of the list decides which
    // command is shown.
    for (const auto& remediation : failure.remediations) {
        const auto* instruction = remediation.get_if<units::Remediation::Instruction>();
        if (instruction != nullptr && instruction->suggested_command) {
            std::string_view message = failure.user_message;
            // The format adds its own period after the message, so the existing ones go first:
            // "Port is taken.." with the label "Run" and the command "x" becomes "Port is taken.
            // Run: x". The loop also ends on a message made of periods alone, since an empty view
            // ends with nothing.
            while (message.ends_with('.')) {
                message.remove_suffix(1);
            }
            return fmt::format("{}. {}: {}", message, instruction->label, *instruction->suggested_command);
        }
    }
    return failure.user_message;
}

} // namespace

// These strings identify the checks in the JSON report, so renaming one changes what a script
// reading that report has to look for. An enumerator without a case would appear there with an
// empty name.
std::string_view json_name(CheckName name) noexcept {
    switch (name) {
    case CheckName::Daemon: return "daemon";
    case CheckName::SystemHelper: return "system_helper";
    case CheckName::DnsResolver: return "dns_resolver";
    case CheckName::Dnsmasq: return "dnsmasq";
    case CheckName::Caddy: return "caddy";
    case CheckName::Node: return "node";
    case CheckName::Shims: return "shims";
    case CheckName::Completions: return "completions";
    case CheckName::LoginAgent: return "login_agent";
    case CheckName::ToolchainEnv: return "toolchain_env";
    case CheckName::BrowserTrust: return "browser_trust";
    case CheckName::Documents: return "documents";
    }
    return {};
}

// Takes the checks in the order given and tallies them in the same pass. Passes and warnings are
// counted separately, the first through passed() and the second from the status, and the closing
// line is chosen from both counts.
std::string render_report(const std::vector<Check>& checks) {
    std::string out = "Tolvex Doctor\n\n";
    std::size_t passed = 0;
    std::size_t warnings = 0;
    for (const auto& check : checks) {
        out += fmt::format("  {} {}\n", label(check.status), check.message);
        passed += check.passed() ? 1 : 0;
        warnings += check.status == CheckStatus::Warn ? 1 : 0;
    }
    out += "\n";
    // The "All" line needs a full pass count and no warnings. One warning is enough to select the
    // second form, even when the two numbers in it are equal.
    if (passed == checks.size() && warnings == 0) {
        out += fmt::format("All {} checks passed.\n", checks.size());
    } else if (warnings > 0) {
        out += fmt::format("{}/{} checks passed ({} warning(s)).\n", passed, checks.size(), warnings);
    } else {
        out += fmt::format("{}/{} checks passed.\n", passed, checks.size());
    }
    return out;
}

// Carries the same checks as render_report, without color. "passed" is a boolean inside a check
// but a count at the top level, next to "total"; "status" is what tells a warning apart from a
// plain pass.
std::string render_report_json(const std::vector<Check>& checks) {
    json::OrderedValue list = json::OrderedValue::array();
    std::size_t passed = 0;
    for (const auto& check : checks) {
        json::OrderedValue item = json::OrderedValue::object();
        item["message"] = check.message;
        item["name"] = std::string(json_name(check.name));
        item["passed"] = check.passed();
        item["status"] = std::string(status_json(check.status));
        list.push_back(std::move(item));
        passed += check.passed() ? 1 : 0;
    }
    json::OrderedValue object = json::OrderedValue::object();
    object["checks"] = std::move(list);
    object["passed"] = passed;
    object["total"] = checks.size();
    return json::to_pretty(object) + "\n";
}

// Connected is the one passing kind. A skewed daemon is running but speaks another protocol
// version, so it leaves the switch for the longer message below, which names both sides.
Check daemon_check(const DaemonProbe& probe) {
    switch (probe.kind) {
    case DaemonProbe::Kind::Connected:
        return verdict(CheckName::Daemon, CheckStatus::Pass, "Daemon is running");
    case DaemonProbe::Kind::NotRunning:
        return verdict(CheckName::Daemon, CheckStatus::Fail, "Daemon is not running. Start with: tolvex up");
    case DaemonProbe::Kind::Skewed:
        break;
    }
    // A build that installs no releases mends the skew by restarting the
    // daemon with this build's program, not with `tolvex update`.
    return verdict(CheckName::Daemon, CheckStatus::Fail,
                   fmt::format("Daemon {}, this CLI speaks {} — one of them is out of date. {}",
                               ::tolvex::daemon::describe_daemon_protocol(probe.daemon), probe.client,
                               update::installs_from_releases()
                                   ? "Restart Tolvex, or run: tolvex update"
                                   : "Restart the daemon with this build's program: tolvex daemon stop && tolvex up"));
}

// Judges the helper by the best evidence at hand. A lifecycle reported by the daemon is decisive
// and can pass or fail; a failed read, or no daemon to ask, leaves the state unknown, and those
// paths give warnings only.
Check system_helper_check(const HelperStateRead& state, const helper_bridge::HelperEnvironment& environment) {
    if (const auto* lifecycle = std::get_if<units::Lifecycle>(&state.value)) {
        auto failure = helper_bridge::helper_readiness_with_environment(*lifecycle, environment);
        if (!failure) {
            return verdict(CheckName::SystemHelper, CheckStatus::Pass, "System helper is installed and responding");
        }
        failure = helper_bridge::for_this_session(std::move(*failure));
        // Without the system install nothing is broken: the helper is not
        // there yet, and projects serve on their own ports meanwhile.
        const CheckStatus status = environment.tolvex_app_present() ? CheckStatus::Fail : CheckStatus::Warn;
        return verdict(CheckName::SystemHelper, status, failure_sentence(*failure));
    }
    // The daemon answered the connection but not this question. That says nothing about the helper
    // itself, so the error is passed on as a warning.
    if (const auto* failed = std::get_if<HelperStateRead::ReadFailed>(&state.value)) {
        return verdict(CheckName::SystemHelper, CheckStatus::Warn,
                       fmt::format("Could not read the system helper's state from the daemon: {}", failed->error));
    }
    // With the daemon down, the process list and the installed app are the remaining clues. A
    // running process is tested first because it makes advice to start or install the helper
    // pointless.
    if (environment.helper_process_present()) {
        return verdict(CheckName::SystemHelper, CheckStatus::Warn,
                       "A system helper process is running, but the daemon is down so its version could not be "
                       "checked");
    }
    if (environment.tolvex_app_present()) {
        return verdict(CheckName::SystemHelper, CheckStatus::Warn,
                       fmt::format("No system helper process is running, and the daemon is down so its "
                                   "registration could not be checked. Start it: {}",
                                   helper_bridge::start_helper_command(environment)));
    }
    return verdict(CheckName::SystemHelper, CheckStatus::Warn,
                   fmt::format("No system helper process is running, and {} is not installed. From the Tolvex "
                               "source tree, run: {}",
                               ::tolvex::shims::kAppBundle, helper_bridge::kInstallSystemCommand));
}

fs::path resolver_file(std::string_view tld) { return helper_bridge::resolver_drop_in_path(tld); }

// Follows symbolic links, so a dangling link counts as missing. The error_code overload keeps a
// failed lookup from throwing, and such a failure, for example a directory that may not be
// searched, also counts as not present.
bool resolver_file_present(const fs::path& file) {
    std::error_code ec;
    return fs::status(file, ec).type() != fs::file_type::not_found && !ec;
}

// The lookup in execute and the texts of dns_resolver_check both take the name from here, so the
// report shows exactly what was tried. dig_answers spells out the same form itself; keep the two
// alike.
std::string probe_name(std::string_view tld) { return fmt::format("test.{}", tld); }

// The resolver's verdicts name the TLD, and the name looked up as one a
// user would not type.
Check dns_resolver_check(std::string_view tld, const fs::path& file, const ResolverFacts& facts) {
    const std::string shown = lossy_path(file);
    const std::string name = probe_name(tld);
    // A working lookup settles the check, whatever mechanism produced it. It has to be tested
    // first: execute leaves the other two facts unfilled when an address was found, so the tests
    // below would judge values nobody gathered.
    if (facts.loopback_address) {
        return verdict(CheckName::DnsResolver, CheckStatus::Pass,
                       fmt::format("Names under .{} resolve to {} through the system resolver (the name tried: {})",
                                   tld, *facts.loopback_address, name));
    }
    // From here the causes run from the most basic upward: no file, then nobody to read the file,
    // then a file and a reader that still give no loopback address. Each message assumes the
    // earlier causes are ruled out.
    if (!facts.file_present) {
        return verdict(CheckName::DnsResolver, CheckStatus::Fail,
                       fmt::format("Missing {}. Run: tolvex infra start", shown));
    }
    if (!facts.resolved_running) {
        return verdict(CheckName::DnsResolver, CheckStatus::Fail,
                       fmt::format("systemd-resolved is not running, so nothing reads {} and names under .{} do not "
                                   "resolve outside Tolvex's own checks (browsers and curl fail; the name tried: {}). "
                                   "Install and start it: sudo apt install systemd-resolved",
                                   shown, tld, name));
    }
    return verdict(CheckName::DnsResolver, CheckStatus::Fail,
                   fmt::format("Names under .{} do not resolve to 127.0.0.1 through the system resolver (the name "
                               "tried: {}), though {} is in place and systemd-resolved runs. Check that "
                               "/etc/resolv.conf uses its stub (nameserver 127.0.0.53) and that the DNS resolver "
                               "runs: tolvex up",
                               tld, name, shown));
}

// Connecting is the whole test: nothing is sent, and the socket is closed at once. A socket file
// left behind by a stopped service refuses the connection, so this tells more than checking that
// the path exists.
bool systemd_resolved_running() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    static constexpr std::string_view kSocket = "/run/systemd/resolve/io.systemd.Resolve";
    // The path is copied without a terminator, which the zeroed `addr` supplies. It takes 39 bytes
    // of the 108 that Linux gives sun_path; a longer path would need a length check before the
    // copy.
    std::memcpy(addr.sun_path, kSocket.data(), kSocket.size());
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
}

// Asks the C library, and so follows the name lookup that ordinary programs on this machine get,
// rather than querying Tolvex's DNS server directly. Returns the first loopback address as text; a
// name that resolves solely to other addresses gives none, like one that does not resolve.
std::optional<std::string> system_loopback_address(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing each address again for datagram and
    // raw sockets.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) {
        return std::nullopt;
    }
    std::optional<std::string> loopback;
    for (const addrinfo* a = found; a != nullptr && !loopback; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            if ((ntohl(in->sin_addr.s_addr) >> 24) == 127 &&
                ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
                loopback = text;
            }
        } else if (a->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) &&
                ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr) {
                loopback = text;
            }
        }
    }
    ::freeaddrinfo(found);
    return loopback;
}

// Finds where the resolver sends Tolvex's names, so that the dig probes ask that same server. It
// understands two file forms, separate "nameserver" and "port" lines or one "DNS=" line, and
// starts from QueryEndpoint's defaults: whatever the file lacks keeps its default, and an
// unreadable file leaves them all.
QueryEndpoint resolver_query_endpoint(const fs::path& resolver_file) {
    QueryEndpoint endpoint;
    const auto text = read_text(resolver_file);
    if (!text) {
        return endpoint;
    }
    for (const std::string_view raw : split_lines(*text)) {
        const std::string_view line = trim(raw);
        if (line.starts_with("nameserver ")) {
            const std::string_view host = trim(line.substr(11));
            if (!host.empty()) {
                endpoint.host = std::string(host);
            }
        } else if (line.starts_with("port ")) {
            // A port that does not parse or is above 65535 leaves the previous value in place.
            // When a setting is repeated, the last valid line wins.
            if (auto port = parse_port(trim(line.substr(5)))) {
                endpoint.port = *port;
            }
        } else if (line.starts_with("DNS=")) {
            // The resolved drop-in form: "DNS=127.0.0.1:5354".
            const std::string_view value = trim(line.substr(4));
            const auto colon = value.rfind(':');
            if (colon == std::string_view::npos) {
                if (!value.empty()) {
                    endpoint.host = std::string(value);
                }
                continue;
            }
            if (colon > 0) {
                endpoint.host = std::string(value.substr(0, colon));
            }
            if (auto port = parse_port(value.substr(colon + 1))) {
                endpoint.port = *port;
            }
        }
    }
    return endpoint;
}

// Looks the program up on this process's PATH, which run passes on through the inherited
// environment. If `which` itself is missing, the answer is false, as for a program that was not
// found.
bool which(const std::string& program) { return exited_zero(run("which", {program}, false)); }

bool dig_answers(std::string_view tld, const QueryEndpoint& endpoint) {
    auto ran = run("dig",
                   {fmt::format("test.{}", tld), "@" + endpoint.host, "-p", std::to_string(endpoint.port), "+short",
                    "+time=2", "+tries=1"},
                   true);
    // The exit code alone is not enough: dig also exits with zero when the server replies that the
    // name does not exist. With +short such a reply prints nothing, so some output is required
    // too.
    return exited_zero(ran) && !ran->stdout_text.empty();
}

// Tells Tolvex's own DNS server from any other by a token kept in `dns_dir`, which the server has
// to return as a TXT record. If there is no token to read, or the reply differs, a plain lookup
// decides between a foreign server and silence. Each query is limited to one try of two seconds,
// so a dead port costs about four seconds at worst.
ResolverAnswer resolver_answer(std::string_view tld, const QueryEndpoint& endpoint, const fs::path& dns_dir) {
    if (const auto token = dns::read_resolver_token(dns_dir)) {
        auto ran = run("dig",
                       {"TXT", fmt::format("{}.{}", dns::kTokenName, tld), "@" + endpoint.host, "-p",
                        std::to_string(endpoint.port), "+short", "+time=2", "+tries=1"},
                       true);
        // dig prints a TXT value inside double quotes, so the token is quoted before comparing:
        // for the token abc the output has to be "abc" with its quotes. The match is on the whole
        // trimmed output, so an additional record in the reply makes it fail.
        if (exited_zero(ran) && trim(ran->stdout_text) == "\"" + *token + "\"") {
            return ResolverAnswer::Ours;
        }
    }
    return dig_answers(tld, endpoint) ? ResolverAnswer::Other : ResolverAnswer::None;
}

Check dnsmasq_check(bool dig_found, ResolverAnswer answer, const QueryEndpoint& endpoint) {
    // Has to come before the answer is looked at: execute passes None when dig is missing, and
    // that would otherwise be reported as a server that does not respond.
    if (!dig_found) {
        return verdict(CheckName::Dnsmasq, CheckStatus::Fail,
                       fmt::format("Cannot check: `dig` not found. Install with: {}",
                                   platform::instructions().dig_install));
    }
    switch (answer) {
    case ResolverAnswer::Ours: return verdict(CheckName::Dnsmasq, CheckStatus::Pass, "dnsmasq is responding");
    case ResolverAnswer::Other:
        return verdict(CheckName::Dnsmasq, CheckStatus::Fail,
                       fmt::format("Something other than this Tolvex's dnsmasq answers on {} port {}, where the "
                                   "resolver sends the names: another user's or another service's DNS server",
                                   endpoint.host, endpoint.port));
    case ResolverAnswer::None: break;
    }
    return verdict(CheckName::Dnsmasq, CheckStatus::Fail, "dnsmasq is not responding on 127.0.0.1");
}

// Succeeds on any 2xx status. The body goes to /dev/null and -w prints just the status code, so
// standard output holds nothing else to parse. `extra` carries the target, and the request is
// given two seconds in all.
bool curl_admin_ok(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto ran = run("curl", std::move(args), true);
    return exited_zero(ran) && trim(ran->stdout_text).starts_with("2");
}

// The request travels over the socket in this data directory, so a Caddy that listens elsewhere
// cannot answer in its place. With --unix-socket, curl uses the host in the URL for the request
// itself and not to choose where to connect.
bool caddy_admin_responds(const app::AppDataDir& data_dir) {
    const std::string socket = lossy_path(data_dir.caddy_dir() / "admin.sock");
    return curl_admin_ok({"--unix-socket", socket, "http://localhost/config/"});
}

// Looks for a process that keeps Tolvex's Caddy from a port it needs. The ports are tried in the
// order 80, 443, 2019 and the first one held by somebody else is returned, so later conflicts show
// up once that one is cleared. A free port and one held by Tolvex's own Caddy are both skipped.
std::optional<ForeignProxyHolder> foreign_proxy_holder(const fs::path& data_dir) {
    using K = proxy::PortHolderProcess::Kind;
    constexpr std::uint16_t kCaddyAdminPort = 2019;
    for (const std::uint16_t port : {std::uint16_t{80}, std::uint16_t{443}, kCaddyAdminPort}) {
        const auto holder = proxy::find_tcp_port_holder(port, data_dir);
        if (!holder || holder->kind == K::OwnCaddy) {
            continue;
        }
        ForeignProxyHolder out{port, proxy::describe_port_holder(*holder), std::nullopt, std::nullopt};
        // For these two kinds of holder the remediations of proxy_port_taken are consulted; for
        // the others the port and the description are all that is returned, and caddy_check then
        // prints no next step.
        if (holder->kind == K::SystemCaddy || holder->kind == K::OtherTolvex) {
            const auto failure = proxy::proxy_port_taken("http", port, holder, proxy::systemd_runs());
            for (const auto& remediation : failure.remediations) {
                if (const auto* step = std::get_if<units::Remediation::Instruction>(&remediation.variant())) {
                    // The first instruction alone is used. Its explanation is taken just when it
                    // has no command, so at most one of the two fields is set, which is the order
                    // in which caddy_check tests them.
                    out.command = step->suggested_command;
                    if (!out.command) {
                        out.advice = step->explanation;
                    }
                    break;
                }
            }
        }
        return out;
    }
    return std::nullopt;
}

// The holder matters only when Caddy does not respond, and execute skips the port search
// otherwise. The command or advice is appended after a period, so the message up to that point
// must not end in one.
Check caddy_check(bool responds, const std::optional<ForeignProxyHolder>& other) {
    if (responds) {
        return verdict(CheckName::Caddy, CheckStatus::Pass, "Caddy proxy is responding");
    }
    if (!other) {
        return verdict(CheckName::Caddy, CheckStatus::Fail, "Caddy proxy is not responding");
    }
    std::string message =
        fmt::format("Caddy proxy is not responding; port {} is held by {}", other->port, other->holder);
    if (other->command) {
        message += ". Run: " + *other->command;
    } else if (other->advice) {
        message += ". " + *other->advice;
    }
    return verdict(CheckName::Caddy, CheckStatus::Fail, std::move(message));
}

// Rewrites the message of a check that did not pass and leaves its status alone. The usual advice,
// such as starting the infrastructure, would not help while the helper refuses the daemon, so the
// cause and `fix` replace it. Checks other than the three named here keep their text.
static void blocked_by_refused_daemon(Check& check, std::string_view tld, std::string_view fix) {
    if (check.passed()) {
        return;
    }
    std::string what;
    switch (check.name) {
    case CheckName::DnsResolver:
        what = fmt::format("Names under .{} don't resolve: the system helper refuses Tolvex's daemon, which sets up "
                           "the resolver",
                           tld);
        break;
    case CheckName::Dnsmasq: what = "dnsmasq isn't running: the system helper refuses Tolvex's daemon, which starts it"; break;
    case CheckName::Caddy:
        what = "Caddy proxy isn't running: the system helper refuses Tolvex's daemon, which starts it";
        break;
    default: return;
    }
    check.message = fmt::format("{}. {}", what, fix);
}

// Stands in for the resolver, dnsmasq and Caddy checks when the system install is absent. It is a
// warning because projects still answer on their localhost ports, and the check keeps its own name
// so that the JSON report has the same entries either way.
Check not_installed_check(CheckName name, std::string_view tld) {
    std::string what;
    switch (name) {
    case CheckName::DnsResolver:
        what = fmt::format("Names under .{} resolve through Tolvex's DNS resolver, which comes with the system install",
                           tld);
        break;
    case CheckName::Dnsmasq: what = "dnsmasq answers for Tolvex once the system install is made"; break;
    case CheckName::Caddy:
        what = fmt::format("Caddy serves projects at their .{} names once the system install is made", tld);
        break;
    default: what = "This comes with the system install"; break;
    }
    return verdict(name, CheckStatus::Warn,
                   fmt::format("{}; until then projects answer on their own localhost ports. From the Tolvex source "
                               "tree, run: {}",
                               what, helper_bridge::kInstallSystemCommand));
}

// Finds the node that PATH would give without Tolvex. Both shim directories are taken out of the
// list first; otherwise Tolvex's own node shim could be found and reported as a system Node. The
// process's PATH itself is not changed, and an unset PATH is treated as empty.
std::optional<fs::path> system_node(const fs::path& data_dir) {
    const char* path = std::getenv("PATH");
    std::optional<fs::path> home;
    if (const char* h = std::getenv("HOME")) {
        home = fs::path(h);
    }
    auto list = path_env::PathList::parse_with_home(std::string_view(path != nullptr ? path : ""), std::move(home));
    list.remove_dir(::tolvex::shims::exec_shim_dir(data_dir));
    list.remove_dir(::tolvex::shims::alias_shim_dir(data_dir));
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) {
        cwd = ".";
    }
    auto found = path_env::resolve_program("node", list, cwd);
    if (found.empty()) {
        return std::nullopt;
    }
    return found.front();
}

// Each failure on the way, from a missing directory to a listing error, gives an empty list.
// node_check therefore cannot tell an unreadable runtime directory from one without versions, and
// goes on to the system Node in both cases.
std::vector<std::string> installed_node_versions(const app::AppDataDir& data_dir) {
    const fs::path dir = data_dir.node_runtime_dir();
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        return {};
    }
    auto manager = node::NodeManager::create(dir);
    if (!manager) {
        return {};
    }
    auto installed = manager->list_installed();
    if (!installed) {
        return {};
    }
    std::vector<std::string> versions;
    for (const auto& runtime : *installed) {
        versions.push_back(runtime.version.to_string());
    }
    return versions;
}

// Managed versions take precedence, so a system Node is mentioned just when there are none. Either
// one is enough to pass.
Check node_check(const std::vector<std::string>& versions, const std::optional<fs::path>& system) {
    if (!versions.empty()) {
        return verdict(CheckName::Node, CheckStatus::Pass,
                       fmt::format("{} version(s) installed ({})", versions.size(), fmt::join(versions, ", ")));
    }
    if (system) {
        return verdict(CheckName::Node, CheckStatus::Pass,
                       fmt::format("Using your system Node ({}). Tolvex manages no versions — install one with: "
                                   "tolvex node install lts",
                                   lossy_path(*system)));
    }
    return verdict(CheckName::Node, CheckStatus::Fail, "No Node.js on this machine. Run: tolvex node install lts");
}

// The tests run from the state of the shims themselves to that of the shell, and the first match
// is the one reported. Legacy shims come first because they still work, which the later tests
// would report as a failure. A message about PATH is reached only once the shims exist and their
// program is there.
Check shim_check(const ::tolvex::shims::ShimStatus& status, const std::optional<fs::path>& missing_program) {
    if (status.legacy_shims_present) {
        return verdict(CheckName::Shims, CheckStatus::Warn,
                       fmt::format("Shims are still in the old location ({}). They work; Tolvex moves them on its "
                                   "next start, or run: tolvex install-shims --patch-profile",
                                   lossy_path(status.alias_dir)));
    }
    if (!status.shims_installed) {
        return verdict(CheckName::Shims, CheckStatus::Fail,
                       "Shims not installed. Run: tolvex install-shims --patch-profile");
    }
    if (missing_program) {
        return verdict(CheckName::Shims, CheckStatus::Fail,
                       fmt::format("Shims installed, but the tolvex program they run is missing ({}). Run: tolvex "
                                   "install-shims",
                                   lossy_path(*missing_program)));
    }
    // At least one profile lacks the block here. If this shell has the directories on PATH anyway,
    // the shims work now and other shells are the concern, hence a warning; if not, they do not
    // work here either and the check fails.
    if (!status.profiles_without_block.empty()) {
        // Named even while this shell has them: another kind of shell (an
        // editor's `bash -lc`, a zsh) reads those files and not this one's.
        const std::string lacking = ::tolvex::shims::profile_list(status.profiles_without_block, std::nullopt);
        if (status.path_configured) {
            return verdict(CheckName::Shims, CheckStatus::Warn,
                           fmt::format("Shims installed and in PATH, but {} {} not put them on PATH for other shells. "
                                       "Run: tolvex install-shims --patch-profile",
                                       lacking, status.profiles_without_block.size() == 1 ? "does" : "do"));
        }
        return verdict(CheckName::Shims, CheckStatus::Fail,
                       fmt::format("Shims installed but not in PATH ({} {} not put them there). Run: tolvex "
                                   "install-shims --patch-profile",
                                   lacking, status.profiles_without_block.size() == 1 ? "does" : "do"));
    }
    if (status.path_configured) {
        return verdict(CheckName::Shims, CheckStatus::Pass, "Shims installed and in PATH");
    }
    if (status.profiles_with_block.empty()) {
        return verdict(CheckName::Shims, CheckStatus::Fail,
                       "Shims installed but not in PATH. Run: tolvex install-shims --patch-profile");
    }
    // What is left is a block in the profiles and none lacking it, but a PATH without the
    // directories. A new shell is expected to cure that with no change to any file, so this is a
    // warning.
    return verdict(CheckName::Shims, CheckStatus::Warn,
                   fmt::format("Shims installed and {} put them on PATH, but this shell's PATH lacks {}: it started "
                               "before that, or reads none of those files. Open a new terminal, or run: exec $SHELL",
                               ::tolvex::shims::profile_list(status.profiles_with_block, std::nullopt),
                               ::tolvex::shims::profile_list(status.missing_from_path, std::nullopt)));
}

// One executable candidate is enough, and the result is then empty. When none is, the last
// candidate is returned as the path to show the user, which requires the list to hold at least one
// entry.
std::optional<fs::path> shim_program_missing(const fs::path& data_dir) {
    const auto candidates = cli_location::installed_cli_candidates_at(data_dir, true);
    for (const fs::path& candidate : candidates) {
        if (::access(candidate.c_str(), X_OK) == 0) {
            return std::nullopt;
        }
    }
    return candidates.back();
}

// Judges by plain text search and does not run or parse the profile, so a match inside a comment
// counts too. compinit is asked for in zsh alone, whose completion functions are not available
// until it has run; other shells are set up as soon as "COMPLETE=" appears.
CompletionState completion_state(const std::optional<std::string>& text, bool zsh) {
    if (!text) {
        return CompletionState::ProfileUnreadable;
    }
    if (text->find("COMPLETE=") == std::string::npos) {
        return CompletionState::NotSetUp;
    }
    if (zsh && text->find("compinit") == std::string::npos) {
        return CompletionState::MissingCompinit;
    }
    return CompletionState::SetUp;
}

// No state here is a failure: completion is a convenience, so everything short of SetUp is a
// warning. `profile` is used in the compinit message alone and may be empty for the other states.
Check completion_check(CompletionState state, std::string_view profile) {
    switch (state) {
    case CompletionState::NotSetUp:
        return verdict(CheckName::Completions, CheckStatus::Warn,
                       "Shell completion is not set up. Run: tolvex completions --patch-profile");
    case CompletionState::SetUp:
        return verdict(CheckName::Completions, CheckStatus::Pass, "Shell completion is set up");
    case CompletionState::MissingCompinit: {
        const std::string gap(18, ' ');
        return verdict(CheckName::Completions, CheckStatus::Warn,
                       fmt::format("Shell completion is configured, but {} never runs `compinit`, so", profile) + gap +
                           "nothing registers it. Add this above the Tolvex block:" + gap +
                           "autoload -Uz compinit && compinit");
    }
    case CompletionState::ProfileUnreadable:
        break;
    }
    return verdict(CheckName::Completions, CheckStatus::Warn, "Could not read your shell profile to check completion");
}

// Gives one check for each certificate database found under `home`, and an empty list when there
// is none, so a user without such databases sees no line about browsers. `der` is the root
// certificate that each database is searched for.
std::vector<Check> browser_trust_checks(const fs::path& home, std::string_view der) {
    std::vector<Check> checks;
    for (const cli::nss::Database& db : cli::nss::user_databases(home, cli::nss::config_home(home))) {
        const std::string dir = lossy_path(db.dir);
        auto held = cli::nss::holds_trusted(db, der);
        // Returning here also drops the checks gathered so far, so the missing tool is reported
        // once and not again for each database.
        if (!held && held.error().certutil_missing) {
            // Without certutil no database can be read: one line says so.
            return {verdict(CheckName::BrowserTrust, CheckStatus::Warn,
                            fmt::format("Can't check whether browsers trust Tolvex's root CA: {}",
                                        held.error().display()))};
        }
        // Three outcomes remain: the database could not be read, it holds the root as trusted, or
        // it does not. The first must be tested before *held is used, since an error carries no
        // value.
        if (!held) {
            checks.push_back(verdict(CheckName::BrowserTrust, CheckStatus::Warn,
                                     fmt::format("{}: can't read the certificate database ({}): {}", db.reader, dir,
                                                 held.error().display())));
        } else if (*held) {
            checks.push_back(verdict(CheckName::BrowserTrust, CheckStatus::Pass,
                                     fmt::format("{}: Tolvex's root CA is trusted ({})", db.reader, dir)));
        } else {
            checks.push_back(verdict(CheckName::BrowserTrust, CheckStatus::Warn,
                                     fmt::format("{}: Tolvex's root CA isn't trusted yet ({}). Run: tolvex trust",
                                                 db.reader, dir)));
        }
    }
    return checks;
}

// The program file matters only for an agent that is registered, so the two other states are
// settled first. With the agent disabled or unavailable, a missing file goes unmentioned.
Check login_agent_check(login_agent::State state, bool program_present) {
    if (state == login_agent::State::Disabled) {
        return verdict(CheckName::LoginAgent, CheckStatus::Warn,
                       std::string(platform::instructions().login_agent_not_registered));
    }
    if (state == login_agent::State::Unavailable) {
        // Nothing to enable here: not a fault.
        return verdict(CheckName::LoginAgent, CheckStatus::Pass,
                       std::string(platform::instructions().login_agent_unavailable));
    }
    if (!program_present) {
        return verdict(CheckName::LoginAgent, CheckStatus::Warn,
                       fmt::format("registered at login but {} is missing — reinstall Tolvex to restore it",
                                   kLoginAgentProgram));
    }
    return verdict(CheckName::LoginAgent, CheckStatus::Pass, "Tolvex's services start at login");
}

// Gathers the real facts for the overload above, which takes them as arguments and touches nothing
// itself. An error while looking for the file counts as a missing file.
Check login_agent_check() {
    std::error_code ec;
    const bool present = fs::exists(fs::path(kLoginAgentProgram), ec);
    return login_agent_check(login_agent::state(), present);
}

// Absent diagnostics have two meanings, which `daemon_connected` separates: a connected daemon
// that gave no report is taken to be out of date, and without a connection there was nobody to
// ask. Neither is a failure, nor is any other outcome here.
Check shell_environment_check(const std::optional<environment::EnvironmentDiagnostics>& diagnostics,
                              bool daemon_connected) {
    if (!diagnostics) {
        return daemon_connected
                   ? verdict(CheckName::ToolchainEnv, CheckStatus::Warn,
                             update::installs_from_releases()
                                 ? "The daemon did not report its environment. Update it with: tolvex update"
                                 : "The daemon did not report its environment: it is older than this program. "
                                   "Restart it: tolvex daemon stop && tolvex up")
                   : verdict(CheckName::ToolchainEnv, CheckStatus::Warn,
                             "Can't check the toolchain environment without a running daemon");
    }
    // A degraded read is tested before a stale one because it affects the PATH that projects run
    // with. The reason falls back to the summary when the daemon gave none.
    if (diagnostics->degraded) {
        return verdict(CheckName::ToolchainEnv, CheckStatus::Warn,
                       fmt::format("Tolvex could not read your login shell — {}. Your projects run against {} PATH "
                                   "entries",
                                   diagnostics->degraded_reason.value_or(diagnostics->summary),
                                   diagnostics->daemon_path.size()));
    }
    if (diagnostics->stale) {
        return verdict(CheckName::ToolchainEnv, CheckStatus::Warn,
                       fmt::format("Tolvex {}. It will read your shell again on the next start", diagnostics->summary));
    }
    // The plural follows the count: 1 gives "variable", while 0 and 2 give "variables".
    return verdict(CheckName::ToolchainEnv, CheckStatus::Pass,
                   fmt::format("Tolvex {}, and it sees {} more environment variable{} than it was started with",
                               diagnostics->summary, diagnostics->only_in_shell.size(),
                               diagnostics->only_in_shell.size() == 1 ? "" : "s"));
}

namespace {

// The daemon's environment report over `client`'s connection; absent on any
// failure, silently.
rt::Awaitable<std::optional<environment::EnvironmentDiagnostics>> environment_diagnostics(
    ::tolvex::daemon::DaemonClient& client) {
    auto reported =
        co_await client.call<environment::EnvironmentDiagnostics>("environment_diagnostics", json::Value::object());
    // The caller knows the daemon is connected, so an absent report ends up as the message about
    // an out-of-date daemon in shell_environment_check.
    if (!reported) {
        co_return std::nullopt;
    }
    co_return std::move(*reported);
}

// No profile, an unreadable one and one that is not valid UTF-8 all come out as absent, which
// completion_state turns into ProfileUnreadable.
std::optional<std::string> profile_text(const std::optional<fs::path>& profile) {
    if (!profile) {
        return std::nullopt;
    }
    auto text = read_text(*profile);
    if (!text || !is_valid_utf8(*text)) {
        return std::nullopt;
    }
    return text;
}

} // namespace

// Runs the whole diagnosis and writes the report to `out`. `machine` supplies the helper
// environment, the resolver file's path, the loopback lookup and the systemd-resolved test, while
// the dig, curl, port and shell probes act directly on the host. A failed check by itself does not
// make the command fail; that takes `strict`.
rt::Awaitable<Result<void, AnyError>> execute(fs::path data_dir, bool json, bool strict, std::FILE* out,
                                              Machine machine) {
    // A directory Tolvex must not take is said so, and nothing of it is
    // read: a load would set its config.json aside.
    auto judged = app::AppDataDir::open(data_dir);
    if (!judged) {
        co_return Err(AnyError::message(judged.error().message()));
    }
    const app::AppDataDir& layout = *judged;
    const ::tolvex::settings::AppSettings settings = ::tolvex::settings::AppSettings::load(layout.config_path());

    auto existing = co_await ::tolvex::daemon::DaemonClient::connect_existing(
        data_dir / ::tolvex::daemon::kSocketFileName, std::chrono::seconds(5));
    // Points into `existing`, which therefore has to stay alive and unchanged until the
    // environment report is read near the end. A null pointer means that no usable connection
    // exists, and later steps test it for that.
    auto* client = std::get_if<::tolvex::daemon::DaemonClient>(&existing);

    // Starts with this program's own protocol version. If the result is neither a client nor a
    // skewed daemon, `kind` keeps the default of DaemonProbe.
    DaemonProbe probe;
    probe.client = ::tolvex::daemon::PROTOCOL_VERSION;
    if (client != nullptr) {
        probe.kind = DaemonProbe::Kind::Connected;
    } else if (const auto* skewed = std::get_if<::tolvex::daemon::ExistingSkewed>(&existing)) {
        probe.kind = DaemonProbe::Kind::Skewed;
        probe.daemon = skewed->daemon;
        probe.client = skewed->client;
    }

    // Stays DaemonDown unless there is a connection, and that includes a skewed daemon: it runs,
    // but it is not asked for the helper's state.
    HelperStateRead helper{HelperStateRead::DaemonDown{}};
    if (client != nullptr) {
        auto lifecycle = co_await util::read_helper_lifecycle(*client);
        if (lifecycle) {
            helper.value = std::move(*lifecycle);
        } else {
            helper.value = HelperStateRead::ReadFailed{lifecycle.error().display()};
        }
    }

    std::vector<Check> checks;
    checks.push_back(daemon_check(probe));
    checks.push_back(system_helper_check(helper, machine.helper));
    // A daemon the helper refuses sets up none of what the next checks look
    // for: their one fix is the refusal's.
    std::string refused_fix;
    // Set only for a failed lifecycle. An empty string means there is no refusal to explain, and
    // the three checks below then keep their own messages.
    if (const auto* lifecycle = std::get_if<units::Lifecycle>(&helper.value)) {
        if (const auto* failed = lifecycle->get_if<units::Lifecycle::Failed>()) {
            refused_fix = helper_bridge::refusal_fix(helper_bridge::for_this_session(failed->failure));
        }
    }
    const fs::path resolver = machine.resolver_file(settings.tld);
    if (machine.helper.tolvex_app_present()) {
        ResolverFacts facts;
        facts.loopback_address = machine.loopback_address(probe_name(settings.tld));
        // The file and the service are looked at only to explain a failed lookup.
        // dns_resolver_check relies on this by returning early when an address is present.
        if (!facts.loopback_address) {
            facts.file_present = resolver_file_present(resolver);
            facts.resolved_running = machine.resolved_running();
        }
        checks.push_back(dns_resolver_check(settings.tld, resolver, facts));
        const bool dig_found = which("dig");
        // Read from the file even when the lookup succeeded, because dnsmasq_check tests the
        // server itself and has to ask it at the address the resolver uses.
        const QueryEndpoint endpoint = resolver_query_endpoint(resolver);
        checks.push_back(dnsmasq_check(dig_found,
                                       dig_found ? resolver_answer(settings.tld, endpoint, layout.dnsmasq_dir())
                                                 : ResolverAnswer::None,
                                       endpoint));
        const bool caddy_responds = caddy_admin_responds(layout);
        checks.push_back(
            caddy_check(caddy_responds, caddy_responds ? std::nullopt : foreign_proxy_holder(data_dir)));
        if (!refused_fix.empty()) {
            // The last three entries are the resolver, dnsmasq and Caddy checks, in the order just
            // pushed. The offset of 3 depends on that: a check added between them would push one
            // of the three out of the range.
            for (auto it = checks.end() - 3; it != checks.end(); ++it) {
                blocked_by_refused_daemon(*it, settings.tld, refused_fix);
            }
        }
    } else {
        // Without the system install there is no resolver, DNS server or
        // proxy of Tolvex's to ask: each check names the install instead.
        checks.push_back(not_installed_check(CheckName::DnsResolver, settings.tld));
        checks.push_back(not_installed_check(CheckName::Dnsmasq, settings.tld));
        checks.push_back(not_installed_check(CheckName::Caddy, settings.tld));
    }
    // Once the proxy has made its root, each browser database says whether
    // it trusts it.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        if (const auto der = certs::own_ca_der(data_dir)) {
            for (Check& check : browser_trust_checks(home, *der)) {
                checks.push_back(std::move(check));
            }
        }
    }
    checks.push_back(node_check(installed_node_versions(layout), system_node(data_dir)));
    const ::tolvex::shims::ShimStatus shims =
        ::tolvex::shims::shim_status(data_dir, ::tolvex::shims::ambient_shell_facts());
    checks.push_back(shim_check(shims, shim_program_missing(data_dir)));
    // Reaches the shim check through back(), so it has to stay directly after the push. Only the
    // status is lowered from failure to warning; the message with its install command remains.
    if (!machine.helper.tolvex_app_present() && !shims.legacy_shims_present && !shims.shims_installed) {
        // The shims are optional, and before the system install they would
        // run the data directory's copy of tolvex: not having them yet breaks
        // nothing.
        checks.back().status = CheckStatus::Warn;
    }

    // An unset SHELL is read as empty, which means not zsh. Any path that contains "zsh", such as
    // /usr/bin/zsh, selects the stricter test for compinit.
    const char* shell = std::getenv("SHELL");
    const bool zsh = std::string_view(shell != nullptr ? shell : "").find("zsh") != std::string_view::npos;
    std::optional<fs::path> profile;
    // When no profile is detected, `profile` stays empty and the check says the profile could not
    // be read, rather than that completion is not set up.
    if (auto detected = ::tolvex::shims::detect_shell_profile()) {
        profile = std::move(*detected);
    }
    checks.push_back(completion_check(completion_state(profile_text(profile), zsh),
                                      profile ? lossy_path(*profile) : std::string()));
    checks.push_back(login_agent_check());

    // Asked over the connection opened at the start. Without a client no call is made, and the
    // null test on the next push tells the check why the report is missing.
    std::optional<environment::EnvironmentDiagnostics> diagnostics;
    if (client != nullptr) {
        diagnostics = co_await environment_diagnostics(*client);
    }
    checks.push_back(shell_environment_check(diagnostics, client != nullptr));

    // Only a directory where something was set aside has this check.
    if (const auto aside = ::tolvex::daemon::set_aside_documents(data_dir); !aside.empty()) {
        std::string notice = ::tolvex::daemon::set_aside_notice(aside);
        // Drops the notice's last character, since render_report ends each message with a newline
        // of its own. pop_back needs a string that is not empty.
        notice.pop_back();
        checks.push_back(verdict(CheckName::Documents, CheckStatus::Warn,
                                 fmt::format("{} of Tolvex's files set aside:\n{}", aside.size(), notice)));
    }

    // The report is written before `strict` is considered, so a strict run that ends in an error
    // has still printed everything. SilentExit carries no text of its own, and without `strict`
    // the result is success even with failed checks.
    output::write(out, json ? render_report_json(checks) : render_report(checks));
    const bool any_failed = std::ranges::any_of(checks, [](const Check& c) { return !c.passed(); });
    if (strict && any_failed) {
        co_return Err(AnyError(error::SilentExit{}));
    }
    co_return Result<void, AnyError>{};
}

} // namespace tolvex::commands::doctor
