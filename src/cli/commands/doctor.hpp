#pragma once

// The verdicts of `tolvex doctor`: one Check per probe of the machine (the
// daemon, the privileged helper, the resolver file and the local DNS
// server, the reverse proxy's admin API, Node.js, the command shims, shell
// completion, the login agent and the login-shell environment the daemon
// captured), and the report they make as text or JSON.
//
// The checks only read: they run external programs (`which`, `dig`,
// `curl`, `systemctl`) and read files, and none of them fails: a probe that
// cannot be made gives its documented fallback verdict.

#include "cli/commands/login_agent.hpp"
#include "core/app/data_dir.hpp"
#include "core/base/error.hpp"
#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/environment/diagnostics.hpp"
#include "core/helper_bridge/bootstrap.hpp"
#include "core/runtime/executor.hpp"
#include "core/shims/shims.hpp"
#include "core/units/lifecycle.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::commands::doctor {

enum class CheckName : std::uint8_t {
    Daemon,
    SystemHelper,
    DnsResolver,
    Dnsmasq,
    Caddy,
    Node,
    Shims,
    Completions,
    LoginAgent,
    ToolchainEnv,
    BrowserTrust,
    Documents,
};
// "daemon", "system_helper", ..., "toolchain_env".
std::string_view json_name(CheckName name) noexcept;

// A warning counts as passing.
enum class CheckStatus : std::uint8_t { Pass, Warn, Fail };

struct Check {
    CheckName name = CheckName::Daemon;
    CheckStatus status = CheckStatus::Pass;
    std::string message;

    bool passed() const noexcept { return status != CheckStatus::Fail; }
    friend bool operator==(const Check&, const Check&) = default;
};

// "Tolvex Doctor", the checks with their coloured labels, and the summary.
std::string render_report(const std::vector<Check>& checks);
// {"checks": [...], "passed": N, "total": N}, pretty, with a final line break.
std::string render_report_json(const std::vector<Check>& checks);

// ---- the daemon ----

// What reaching a running daemon found.
struct DaemonProbe {
    enum class Kind : std::uint8_t { Connected, NotRunning, Skewed };
    Kind kind = Kind::NotRunning;
    // Skewed: the daemon's protocol version, absent when it predates the
    // version handshake; and this program's.
    std::optional<std::uint32_t> daemon;
    std::uint32_t client = 0;
};
Check daemon_check(const DaemonProbe& probe);

// ---- the privileged helper ----

// What the daemon said about the System helper unit: its lifecycle, the
// text of the error met while asking, or nothing because no daemon runs.
struct HelperStateRead {
    struct ReadFailed {
        std::string error;
    };
    struct DaemonDown {};
    std::variant<units::Lifecycle, ReadFailed, DaemonDown> value;
};
// The readiness of the lifecycle on this machine (`environment`'s probes),
// or, with no daemon, what the probes alone can tell. A helper that is not
// ready fails the check, except without the system install (no application
// root), where it is a warning naming the install.
Check system_helper_check(const HelperStateRead& state, const helper_bridge::HelperEnvironment& environment);

// ---- DNS ----

// The file that sends the TLD's queries to the local DNS server.
std::filesystem::path resolver_file(std::string_view tld);
// The file exists (following links).
bool resolver_file_present(const std::filesystem::path& resolver_file);

// The name under the TLD that the resolver checks look up: "test.{tld}".
std::string probe_name(std::string_view tld);

// What the system resolver makes of the TLD, with the system install.
struct ResolverFacts {
    // The drop-in that sends the TLD to the local DNS server is there.
    bool file_present = false;
    // systemd-resolved, which reads the drop-in, answers on its socket.
    bool resolved_running = false;
    // The probe name resolves, through the system resolver, to a loopback
    // address (this one).
    std::optional<std::string> loopback_address;
};
// Pass only when the probe name resolves to the loopback address; otherwise
// a failure that says what is missing, in this order: the drop-in ("Missing
// {file}. Run: tolvex infra start"), systemd-resolved, or, with both there,
// the answer itself.
Check dns_resolver_check(std::string_view tld, const std::filesystem::path& resolver_file, const ResolverFacts& facts);

// systemd-resolved accepts a connection on its varlink socket
// /run/systemd/resolve/io.systemd.Resolve.
bool systemd_resolved_running();
// The first loopback address (127.0.0.0/8 or ::1) `getaddrinfo` gives for
// `name` through the system resolver; none when it gives none.
std::optional<std::string> system_loopback_address(const std::string& name);

struct QueryEndpoint {
    std::string host = "127.0.0.1";
    std::uint16_t port = 5354;
    friend bool operator==(const QueryEndpoint&, const QueryEndpoint&) = default;
};

// Where the local DNS server is asked, from the resolver file: its
// "nameserver {host}" and "port {n}" lines, or a "DNS={host}:{port}" line;
// a later line overrides an earlier one, an unusable value changes nothing,
// and an unreadable file keeps the defaults.
QueryEndpoint resolver_query_endpoint(const std::filesystem::path& resolver_file);

// `which {program}` exits 0.
bool which(const std::string& program);

// `dig` answered the query for "test.{tld}" at the endpoint with at least one byte.
bool dig_answers(std::string_view tld, const QueryEndpoint& endpoint);

// Who answers at the endpoint: this data directory's dnsmasq (its TXT record
// of dns::kTokenName holds the data directory's token), something else, or
// nothing.
enum class ResolverAnswer { None, Ours, Other };
// Asks the endpoint for the token's record first, then (when that is not
// this data directory's token) whether it answers at all. No token (none
// kept in `dns_dir`) makes any answer another's.
ResolverAnswer resolver_answer(std::string_view tld, const QueryEndpoint& endpoint,
                               const std::filesystem::path& dns_dir);
// The verdict on the local DNS server.
Check dnsmasq_check(bool dig_found, ResolverAnswer answer, const QueryEndpoint& endpoint);

// ---- the reverse proxy ----

// `curl -s -o /dev/null -w %{http_code} --max-time 2 {extra...}` exited 0
// and reported a 2xx status.
bool curl_admin_ok(const std::vector<std::string>& extra);
// The admin API of this Tolvex's Caddy answers on the data directory's
// caddy/admin.sock. A Caddy answering on 127.0.0.1:2019 is another
// program's (this one's listens only on its socket).
bool caddy_admin_responds(const app::AppDataDir& data_dir);
// A program other than this data directory's Caddy on a web port (80, then
// 443) or on Caddy's usual admin port (2019).
struct ForeignProxyHolder {
    std::uint16_t port = 0;
    // The holder in a few words ("the system's Caddy service (caddy.service, PID 41)").
    std::string holder;
    // The command that frees the port, when there is one for that holder.
    std::optional<std::string> command;
    // What to do instead, when no command of this user's frees it (another
    // member's Tolvex holds it).
    std::optional<std::string> advice;
    friend bool operator==(const ForeignProxyHolder&, const ForeignProxyHolder&) = default;
};
std::optional<ForeignProxyHolder> foreign_proxy_holder(const std::filesystem::path& data_dir);
// Passes only when this Tolvex's Caddy answers; otherwise names the other
// program on the ports, when there is one.
Check caddy_check(bool responds, const std::optional<ForeignProxyHolder>& other = std::nullopt);

// ---- without the system install ----

// The helper, the resolver, dnsmasq and Caddy come with the system install:
// on a machine without it, their check is a warning that says so and names
// `sudo ./scripts/install-system` (the helper's check does the same with the
// helper's own message).
Check not_installed_check(CheckName name, std::string_view tld);

// ---- Node.js, shims, completion ----

// The first `node` on this process's PATH outside the data directory's
// shim directories.
std::optional<std::filesystem::path> system_node(const std::filesystem::path& data_dir);
// The installed runtimes' versions ("v22.1.0"), in the manager's order.
std::vector<std::string> installed_node_versions(const app::AppDataDir& data_dir);
Check node_check(const std::vector<std::string>& versions, const std::optional<std::filesystem::path>& system_node);

// `missing_program`: the program the shims run when none of its places
// holds one (the data directory's copy, the last place looked at).
Check shim_check(const ::tolvex::shims::ShimStatus& status,
                 const std::optional<std::filesystem::path>& missing_program = std::nullopt);
// The data directory's copy when neither it nor the machine-wide program is
// there to be run.
std::optional<std::filesystem::path> shim_program_missing(const std::filesystem::path& data_dir);

enum class CompletionState : std::uint8_t { NotSetUp, SetUp, MissingCompinit, ProfileUnreadable };
CompletionState completion_state(const std::optional<std::string>& profile_text, bool zsh);
Check completion_check(CompletionState state, std::string_view profile);

// ---- the browsers' certificate databases ----

// One line per NSS database of the user's (cli::nss::user_databases):
// passes where it holds the local root `der` as trusted, warns with
// `tolvex trust` where it does not; where certutil is missing, or fails on a
// database, a warning says so.
std::vector<Check> browser_trust_checks(const std::filesystem::path& home, std::string_view der);

// ---- the login agent and the daemon's environment ----

// The program the login agent starts.
inline constexpr std::string_view kLoginAgentProgram = "/usr/local/lib/tolvex/bin/tolvex";
// Enabled: passes while the program it starts is there. Installed but not
// enabled: a warning with the command that enables it. No agent to enable
// (no unit, no user manager): a note that passes.
Check login_agent_check(login_agent::State state, bool program_present);
// The same for this machine.
Check login_agent_check();

Check shell_environment_check(const std::optional<environment::EnvironmentDiagnostics>& diagnostics,
                              bool daemon_connected);

// ---- the command ----

// What `execute` probes besides the programs it runs; tests replace them.
// The system install is `helper.tolvex_app_present` (the application root).
struct Machine {
    helper_bridge::HelperEnvironment helper = helper_bridge::HelperEnvironment::real();
    // The resolver file of a TLD.
    std::filesystem::path (*resolver_file)(std::string_view tld) = &doctor::resolver_file;
    bool (*resolved_running)() = &doctor::systemd_resolved_running;
    std::optional<std::string> (*loopback_address)(const std::string& name) = &doctor::system_loopback_address;
};

// `tolvex doctor`: reads the settings of `data_dir`, reaches a daemon only
// when one already runs (a 5 s version probe; it never starts one), runs
// the checks in order (one line per browser certificate database once the
// proxy has made its root; without the system install the resolver, dnsmasq
// and Caddy are not asked but named as not installed, and shims not
// installed yet are a warning) and prints the report as text or, with `json`,
// as one pretty JSON document. With `strict` and a failed check it returns
// SilentExit after printing; otherwise success whatever the verdicts.
rt::Awaitable<Result<void, AnyError>> execute(std::filesystem::path data_dir, bool json, bool strict,
                                              std::FILE* out, Machine machine);
// The same on the real machine.
inline rt::Awaitable<Result<void, AnyError>> execute(std::filesystem::path data_dir, bool json, bool strict,
                                                     std::FILE* out = stdout) {
    Machine machine;
    return execute(std::move(data_dir), json, strict, out, std::move(machine));
}

} // namespace tolvex::commands::doctor
