#pragma once

// The DNS resolver's process: dnsmasq, answering every name under the
// development TLD with 127.0.0.1 on a loopback port.
//
// DnsManager owns the configuration (DnsConfig), the generated
// `<data>/dnsmasq/dnsmasq.conf`, the program's path, the child process and
// the diagnostics record. There is one per daemon, shared behind an
// asynchronous mutex (SharedDnsManager); every operation is called with
// that mutex held and locks nothing of its own.
//
// dnsmasq runs in the foreground with its log on standard error
// ("--log-facility=-", so its "started" line reaches the ready pattern) and
// an empty "--pid-file" (so a dnsmasq started by root writes no pid file
// into /run).

#include "core/base/error.hpp"
#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/logs/types.hpp"
#include "core/process/process.hpp"
#include "core/process/types.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/mutex.hpp"
#include "core/units/controller.hpp"
#include "core/units/id.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::environment {
class EnvironmentStore;
} // namespace tolvex::environment

namespace tolvex::process_ledger {
class ProcessLedger;
} // namespace tolvex::process_ledger

namespace tolvex::dns {

// The DNS unit's fixed id (also the dnsmasq child's unit id).
inline constexpr units::UnitId kDnsUnitId{Uuid::from_u64_pair(0, 1)};

struct DnsConfig {
    std::string tld = "test";
    std::string listen_addr = "127.0.0.1";
    std::uint16_t port = 5354;
    // The system install's resolver: dnsmasq binds exactly this address and
    // port (never the wildcard), and a start never moves it to another port.
    bool fixed_address = false;
    // What dnsmasq answers for kTokenName under the TLD, so that a check can
    // tell this data directory's dnsmasq from anything else answering there;
    // none when empty.
    std::string token;

    // The settings' TLD with the default address and port (an unprivileged
    // port, the first of those tried).
    static DnsConfig from_settings(std::string tld);
    // The settings' TLD on helper_protocol::kResolverAddress port 53: what the
    // system install's copy of dnsmasq, which may bind port 53, serves.
    static DnsConfig system_resolver(std::string tld);

    friend bool operator==(const DnsConfig&, const DnsConfig&) = default;
};

// The name below the TLD whose TXT record holds the token (an underscore
// label, which no project's host name has).
inline constexpr std::string_view kTokenName = "_tolvex-resolver";
// The file of the data directory's dnsmasq directory that keeps the token.
inline constexpr std::string_view kTokenFile = "resolver-token";

// The token kept in `dns_dir`: 32 lower-case hexadecimal digits, none when
// the file is missing or holds anything else. Read without following a link.
std::optional<std::string> read_resolver_token(const std::filesystem::path& dns_dir);
// The token kept in `dns_dir`, made (random, 0600) when there is none yet;
// none when it can be neither read nor made.
std::optional<std::string> ensure_resolver_token(const std::filesystem::path& dns_dir);

class DnsError {
public:
    enum class Kind { DnsmasqNotFound, ConfigValidation, ResolverWriteError, ProcessError, IoError };

    static DnsError dnsmasq_not_found() { return DnsError(Kind::DnsmasqNotFound); }
    static DnsError config_validation(std::string message);
    static DnsError resolver_write_error(std::string message);
    static DnsError process_error(process::ProcessError source);
    static DnsError io_error(IoError source);

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    const process::ProcessError* process_source() const noexcept { return process_ ? &*process_ : nullptr; }
    const IoError* io_source() const noexcept { return io_ ? &*io_ : nullptr; }

    // "dnsmasq binary not found on PATH", "dnsmasq config validation
    // failed: {}", "failed to write resolver file: {}", "process error: {}",
    // "IO error: {}".
    std::string display() const;
    // "DnsmasqNotFound", "ConfigValidation { message: \"...\" }", ...
    std::string debug() const;

private:
    explicit DnsError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string message_;
    std::optional<process::ProcessError> process_;
    std::optional<IoError> io_;
};

// {"listen_addr","port","config_preview","binary_path","pid"}; pid null
// without a child.
struct DnsDiagnostics {
    std::string listen_addr;
    std::uint16_t port = 0;
    std::string config_preview;
    std::string binary_path;
    std::optional<std::uint32_t> pid;

    friend bool operator==(const DnsDiagnostics&, const DnsDiagnostics&) = default;
};
json::OrderedValue to_json_value(const DnsDiagnostics& diagnostics);

// The exit and the recent output of the child.
struct DnsExitOutput {
    std::optional<process::CapturedExit> exit;
    std::string stderr_tail;
    std::string merged_tail;
};

class DnsManager {
public:
    // `environment` gives the child's environment at each run; `dns_dir` is
    // `<data>/dnsmasq`.
    DnsManager(DnsConfig config, std::filesystem::path dns_dir, std::filesystem::path binary,
               std::shared_ptr<environment::EnvironmentStore> environment, process::LogSender log_tx);
    virtual ~DnsManager();
    DnsManager(const DnsManager&) = delete;
    DnsManager& operator=(const DnsManager&) = delete;

    DnsConfig& config() { return config_; }
    const DnsConfig& config() const { return config_; }
    std::filesystem::path binary_path() const { return binary_; }
    std::filesystem::path config_path() const { return dns_dir_ / "dnsmasq.conf"; }
    // The login-shell environment as it is now, as the child's.
    std::map<std::string, std::string> child_environment() const;
    void set_process_ledger(std::shared_ptr<process_ledger::ProcessLedger> ledger);
    // Where dnsmasq's ended runs finish storing their output.
    void set_run_drains(std::shared_ptr<process::RunDrains> drains);
    Result<void, DnsError> write_config_to_disk() const;
    DnsDiagnostics diagnostics() const;

    // Stops a child still held (outcome ignored), rewrites the
    // configuration and spawns dnsmasq; the child is held from then on.
    rt::Awaitable<Result<void, DnsError>> start();
    // Stops the child when one is held; a failed stop keeps it.
    rt::Awaitable<Result<void, DnsError>> stop();
    // None without a child.
    std::optional<DnsExitOutput> exit_info_and_output() const;

    // The child, when one is held.
    const process::ManagedProcess* child() const { return child_ ? &*child_ : nullptr; }
    // The child's state; none without a child.
    virtual std::optional<process::ProcessState> process_state() const;

private:
    DnsConfig config_;
    std::filesystem::path dns_dir_;
    std::filesystem::path binary_;
    std::shared_ptr<environment::EnvironmentStore> environment_;
    std::optional<process::ManagedProcess> child_;
    process::LogSender log_tx_;
    std::shared_ptr<process_ledger::ProcessLedger> ledger_;
    std::shared_ptr<process::RunDrains> drains_;
};

// The text of dnsmasq.conf for `config`.
std::string render_dnsmasq_conf(const DnsConfig& config);
// Writes it to `path`, creating missing parent directories, with the token
// kept in that directory (made there when there is none yet); IoError.
Result<void, DnsError> write_dnsmasq_conf(const DnsManager& manager, const std::filesystem::path& path);
// `binary --test --conf-file=<path>` with exactly `env`: ConfigValidation
// with its whole standard error when it fails, IoError when it cannot run.
rt::Awaitable<Result<void, DnsError>> validate_dnsmasq_config(std::filesystem::path binary,
                                                             std::filesystem::path config_path,
                                                             std::map<std::string, std::string> env);

// The manager and the mutex every user takes before touching it.
struct SharedDnsManager {
    rt::Mutex mutex;
    std::unique_ptr<DnsManager> manager;
};

// What the application object needs of the DNS unit's controller.
class DnsController {
public:
    virtual ~DnsController() = default;
    // Removes the resolver drop-in and stops dnsmasq; the failure otherwise.
    virtual rt::Awaitable<units::ControllerResult> stop_dns() const = 0;
    // The top-level domain the resolver answers for from its next start on.
    virtual void set_tld(std::string tld) const = 0;
};

} // namespace tolvex::dns
