#include "core/dns/manager.hpp"

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/base/uuid.hpp"
#include "core/environment/compose.hpp"
#include "core/environment/store.hpp"
#include "core/helper_protocol/tld_policy.hpp"
#include "core/process/child.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>

namespace tolvex::dns {

namespace fs = std::filesystem;

DnsConfig DnsConfig::from_settings(std::string tld) {
    DnsConfig c;
    c.tld = std::move(tld);
    return c;
}

DnsConfig DnsConfig::system_resolver(std::string tld) {
    DnsConfig c;
    c.tld = std::move(tld);
    c.listen_addr = std::string(helper_protocol::kResolverAddress);
    c.port = helper_protocol::kResolverPort;
    c.fixed_address = true;
    return c;
}

namespace {

constexpr std::size_t kTokenLength = 32;

bool is_token(std::string_view text) {
    return text.size() == kTokenLength &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

std::optional<std::string> read_resolver_token(const fs::path& dns_dir) {
    const int fd = ::open((dns_dir / kTokenFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    char buf[kTokenLength + 2] = {};
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n < 0) {
        return std::nullopt;
    }
    std::string text(buf, static_cast<std::size_t>(n));
    if (text.ends_with('\n')) {
        text.pop_back();
    }
    return is_token(text) ? std::optional<std::string>(std::move(text)) : std::nullopt;
}

std::optional<std::string> ensure_resolver_token(const fs::path& dns_dir) {
    if (auto kept = read_resolver_token(dns_dir)) {
        return kept;
    }
    std::error_code ec;
    fs::create_directories(dns_dir, ec);
    // Written beside its place and renamed over whatever stood there, so that
    // a reader sees a whole token or none.
    const std::string token = Uuid::new_v4().simple();
    const fs::path next = dns_dir / (std::string(kTokenFile) + ".new");
    (void)::unlink(next.c_str());
    const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return std::nullopt;
    }
    const std::string line = token + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!written || ::rename(next.c_str(), (dns_dir / kTokenFile).c_str()) != 0) {
        (void)::unlink(next.c_str());
        return std::nullopt;
    }
    return token;
}

DnsError DnsError::config_validation(std::string message) {
    DnsError e(Kind::ConfigValidation);
    e.message_ = std::move(message);
    return e;
}
DnsError DnsError::resolver_write_error(std::string message) {
    DnsError e(Kind::ResolverWriteError);
    e.message_ = std::move(message);
    return e;
}
DnsError DnsError::process_error(process::ProcessError source) {
    DnsError e(Kind::ProcessError);
    e.process_.emplace(std::move(source));
    return e;
}
DnsError DnsError::io_error(IoError source) {
    DnsError e(Kind::IoError);
    e.io_.emplace(std::move(source));
    return e;
}

std::string DnsError::display() const {
    switch (kind_) {
    case Kind::DnsmasqNotFound: return "dnsmasq binary not found on PATH";
    case Kind::ConfigValidation: return "dnsmasq config validation failed: " + message_;
    case Kind::ResolverWriteError: return "failed to write resolver file: " + message_;
    case Kind::ProcessError: return "process error: " + process_->display();
    case Kind::IoError: return "IO error: " + io_->display();
    }
    return {};
}

std::string DnsError::debug() const {
    switch (kind_) {
    case Kind::DnsmasqNotFound: return "DnsmasqNotFound";
    case Kind::ConfigValidation: return "ConfigValidation { message: " + debug_quote(message_) + " }";
    case Kind::ResolverWriteError: return "ResolverWriteError { message: " + debug_quote(message_) + " }";
    case Kind::ProcessError: return "ProcessError { source: " + process_->debug() + " }";
    case Kind::IoError: return "IoError { source: " + debug_quote(io_->display()) + " }";
    }
    return {};
}

json::OrderedValue to_json_value(const DnsDiagnostics& d) {
    json::OrderedValue out = json::OrderedValue::object();
    out["listen_addr"] = d.listen_addr;
    out["port"] = d.port;
    out["config_preview"] = d.config_preview;
    out["binary_path"] = d.binary_path;
    out["pid"] = d.pid ? json::OrderedValue(*d.pid) : json::OrderedValue();
    return out;
}

std::string render_dnsmasq_conf(const DnsConfig& c) {
    std::string text = "# Tolvex \u2014 auto-generated dnsmasq config\n"
                       "# Do not edit; managed by Tolvex.\n"
                       "\n"
                       "listen-address=" +
                       c.listen_addr + "\nport=" + std::to_string(c.port) + "\naddress=/." + c.tld +
                       "/127.0.0.1\nno-resolv\nno-hosts\n";
    if (c.fixed_address) {
        // That address alone: the wildcard would take port 53 of every other
        // address, systemd-resolved's included.
        text += "bind-interfaces\n";
    }
    if (!c.token.empty()) {
        text += "txt-record=" + std::string(kTokenName) + "." + c.tld + "," + c.token + "\n";
    }
    return text;
}

Result<void, DnsError> write_dnsmasq_conf(const DnsManager& manager, const fs::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            return Err(DnsError::io_error(IoError::from_errno(ec.value())));
        }
    }
    // The token is made with the first configuration and kept beside it.
    DnsConfig config = manager.config();
    if (config.token.empty()) {
        config.token = ensure_resolver_token(path.parent_path()).value_or("");
    }
    const std::string text = render_dnsmasq_conf(config);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        return Err(DnsError::io_error(IoError::last_os_error()));
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
        return Err(DnsError::io_error(IoError::last_os_error()));
    }
    return {};
}

rt::Awaitable<Result<void, DnsError>> validate_dnsmasq_config(fs::path binary, fs::path config_path,
                                                             std::map<std::string, std::string> env) {
    process::ChildCommand command;
    command.program = binary.string();
    command.args = {"--test", "--conf-file=" + lossy_path(config_path)};
    command.env = std::move(env);
    process::RunLimits limits;
    limits.collect_stderr = true;
    // A configuration test that never ends is a test that could not run.
    limits.time_limit = std::chrono::milliseconds(30'000);
    auto ran = co_await process::run_to_completion(std::move(command), limits);
    if (!ran) {
        co_return Err(DnsError::io_error(std::move(ran).error()));
    }
    if (ran->status.code != 0) {
        co_return Err(DnsError::config_validation(lossy_utf8(ran->stderr_text)));
    }
    co_return Result<void, DnsError>{};
}

DnsManager::DnsManager(DnsConfig config, fs::path dns_dir, fs::path binary,
                       std::shared_ptr<environment::EnvironmentStore> environment, process::LogSender log_tx)
    : config_(std::move(config)), dns_dir_(std::move(dns_dir)), binary_(std::move(binary)),
      environment_(std::move(environment)), log_tx_(std::move(log_tx)) {}

DnsManager::~DnsManager() = default;

std::map<std::string, std::string> DnsManager::child_environment() const {
    return environment::ChildEnv::from_resolved(*environment_->resolved()).vars();
}

void DnsManager::set_process_ledger(std::shared_ptr<process_ledger::ProcessLedger> ledger) {
    ledger_ = std::move(ledger);
}

void DnsManager::set_run_drains(std::shared_ptr<process::RunDrains> drains) { drains_ = std::move(drains); }

Result<void, DnsError> DnsManager::write_config_to_disk() const { return write_dnsmasq_conf(*this, config_path()); }

DnsDiagnostics DnsManager::diagnostics() const {
    DnsDiagnostics d;
    d.listen_addr = config_.listen_addr;
    d.port = config_.port;
    DnsConfig shown = config_;
    if (shown.token.empty()) {
        shown.token = read_resolver_token(dns_dir_).value_or("");
    }
    d.config_preview = render_dnsmasq_conf(shown);
    d.binary_path = lossy_path(binary_);
    d.pid = child_ ? child_->pid() : std::nullopt;
    return d;
}

rt::Awaitable<Result<void, DnsError>> DnsManager::start() {
    if (child_) {
        (void)co_await stop();
    }
    if (auto written = write_config_to_disk(); !written) {
        co_return Err(std::move(written).error());
    }
    process::ProcessConfig config(process::ResolvedProgram(binary_), child_environment());
    config.args = {"--keep-in-foreground", "--log-facility=-", "--pid-file", "--conf-file=" + lossy_path(config_path())};
    config.cwd = dns_dir_;
    config.ready_pattern = "started";
    config.ready_timeout = std::chrono::seconds(10);
    config.stop_grace = std::chrono::seconds(2);
    config.port = config_.port;
    std::optional<process::ManagedProcess> proc;
    process::ManagedProcess plain =
        process::ManagedProcess(std::move(config), kDnsUnitId, "dnsmasq", log_tx_, logs::LogOrigin::Dns)
            .with_drains(drains_);
    if (ledger_) {
        proc.emplace(std::move(plain).with_ledger(ledger_));
    } else {
        proc.emplace(std::move(plain));
    }
    auto started = co_await proc->start();
    if (!started) {
        co_return Err(DnsError::process_error(std::move(started).error()));
    }
    child_.reset();
    child_.emplace(std::move(*proc));
    co_return Result<void, DnsError>{};
}

rt::Awaitable<Result<void, DnsError>> DnsManager::stop() {
    if (!child_) {
        co_return Result<void, DnsError>{};
    }
    auto stopped = co_await child_->stop();
    if (!stopped && stopped.error().kind() != process::ProcessError::Kind::NotRunning) {
        co_return Err(DnsError::process_error(std::move(stopped).error()));
    }
    child_.reset();
    co_return Result<void, DnsError>{};
}

std::optional<DnsExitOutput> DnsManager::exit_info_and_output() const {
    if (!child_) {
        return std::nullopt;
    }
    return DnsExitOutput{child_->exit_info(), child_->stderr_tail(), child_->output_tail()};
}

std::optional<process::ProcessState> DnsManager::process_state() const {
    if (!child_) {
        return std::nullopt;
    }
    return child_->state();
}

} // namespace tolvex::dns
