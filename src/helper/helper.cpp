#include "helper/helper.hpp"

#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/persistence/atomic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::helper {

using helper_protocol::LogReply;
using helper_protocol::Method;
using helper_protocol::StatusReply;

std::string status_reply_bytes(StatusReply reply) {
    if (reply.error) {
        const std::string& text = *reply.error;
        reply.error = has_control(text) ? escape_controls(text, kMaxReplyTextBytes) : shorten(text, kMaxReplyTextBytes);
    }
    return encode_status_reply(reply);
}

static void restart_resolver_service(const HelperConfig& config);

ResolverRestarts::ResolverRestarts(std::function<void()> restart, Clock clock, std::chrono::milliseconds interval)
    : restart_(std::move(restart)), clock_(std::move(clock)), interval_(interval), worker_([this] { wait_and_run(); }) {}

ResolverRestarts::~ResolverRestarts() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
    std::unique_lock lock(mutex_);
    if (owed_) {
        run_locked(lock);
    }
}

void ResolverRestarts::changed() {
    std::unique_lock lock(mutex_);
    if (!last_ || clock_() - *last_ >= interval_) {
        run_locked(lock);
        return;
    }
    owed_ = true;
    wake_.notify_all();
}

void ResolverRestarts::run_due() {
    std::unique_lock lock(mutex_);
    if (owed_ && clock_() - *last_ >= interval_) {
        run_locked(lock);
    }
}

void ResolverRestarts::run_locked(std::unique_lock<std::mutex>& lock) {
    (void)lock;
    owed_ = false;
    restart_();
    // Counted from its end: a slow restart is not followed by another at once.
    last_ = clock_();
}

void ResolverRestarts::wait_and_run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!owed_) {
            wake_.wait(lock);
            continue;
        }
        const auto left = *last_ + interval_ - clock_();
        if (left > std::chrono::steady_clock::duration::zero()) {
            wake_.wait_for(lock, left);
            continue;
        }
        run_locked(lock);
    }
}

HelperImpl::HelperImpl(HelperConfig config, HelperLog& log)
    : config_(std::move(config)), log_(log), policy_(config_.paths), people_(config_.paths),
      resolver_restarts_([this] { restart_resolver_service(config_); }) {}

Result<MachineTurn, StatusReply> HelperImpl::take_turn(std::timed_mutex& mutex, const std::filesystem::path* lock_file,
                                                       std::chrono::milliseconds wait, std::string_view thing,
                                                       std::string_view what) {
    auto turn = MachineTurn::take(mutex, lock_file, wait);
    if (!turn) {
        const std::string text = fmt::format("could not have the turn to change {}{}: {}; nothing was changed", thing,
                                             lock_file != nullptr ? " (lock " + lock_file->string() + ")" : "",
                                             turn.error().display());
        log_.error(fmt::format("{}: {}", what, text));
        return Err(StatusReply::failure(text, turn.error().raw_os_error()));
    }
    return std::move(*turn);
}

Response HelperImpl::handle(const helper_protocol::Request& r, const Caller& caller) {
    const HelperLog::CallerScope scope(caller.person(), helper_protocol::method_name(r.method));
    Response out;
    if (auto refused = policy_.refusal(r, caller)) {
        // Every reply shape is answered with a status refusal: the request
        // never reaches its operation.
        log_.log(LogLevel::Notice, fmt::format("refused {}: {}", helper_protocol::method_name(r.method), *refused));
        out.bytes = status_reply_bytes(StatusReply::failure(std::move(*refused)));
        return out;
    }
    switch (r.method) {
    case Method::InstallResolver:
        out.bytes = status_reply_bytes(install_resolver(r.tld, r.listen_address, r.port, caller));
        break;
    case Method::RemoveResolver: out.bytes = status_reply_bytes(remove_resolver(r.tld, caller)); break;
    case Method::RemoveTrustedCACertificate:
        out.bytes = status_reply_bytes(remove_trusted_ca_certificate(r.cert_path, caller));
        break;
    case Method::ReconcileSystemCACertificate:
        out.bytes = status_reply_bytes(reconcile_system_ca_certificate(r.cert_path, caller));
        break;
    case Method::ReconcileInstalledCLI: out.bytes = status_reply_bytes(reconcile_installed_cli()); break;
    case Method::RemoveInstalledCLI: out.bytes = status_reply_bytes(remove_installed_cli()); break;
    case Method::OpenListeningSocket:
        out.bytes = status_reply_bytes(open_listening_socket(r.family, r.socket_port, out.fd));
        break;
    case Method::HelperVersion: out.bytes = helper_protocol::encode_version_reply(helper_version()); break;
    case Method::ChownTolvexDataDir:
        out.bytes = status_reply_bytes(chown_tolvex_data_dir(r.path, r.to_uid, caller));
        break;
    case Method::FetchHelperLogs: out.bytes = encode_log_reply(fetch_helper_logs(r.since_iso, caller)); break;
    case Method::Ping: out.bytes = helper_protocol::encode_ping_reply(true); break;
    }
    return out;
}

Response HelperImpl::refuse(const Caller& caller) {
    const HelperLog::CallerScope scope(caller.person(), "requests from outside the group");
    const std::string text = caller.person().refusal();
    log_.log(LogLevel::Notice, "refused a request: " + text);
    Response out;
    out.bytes = status_reply_bytes(StatusReply::failure(text));
    return out;
}

std::optional<std::string> HelperImpl::connecting_user_home(const Caller& caller) const {
    if (!caller.uid()) {
        return std::nullopt;
    }
    auto entry = passwd_entry(config_.paths, *caller.uid());
    if (!entry) {
        return std::nullopt;
    }
    return entry->home;
}

// ---------------------------------------------------------------------------
// Resolver drop-ins

namespace {

constexpr std::string_view kResolverDir = "/etc/systemd/resolved.conf.d";
} // namespace

std::string resolver_file_content(std::string_view tld, std::string_view address, bool is_v6, std::int64_t port,
                                  std::uint32_t owner) {
    // An IPv6 server with a port is written in brackets, the one form the
    // resolver reads unambiguously.
    const std::string server =
        is_v6 ? fmt::format("[{}]:{}", address, port) : fmt::format("{}:{}", address, port);
    return fmt::format("{} .{} domains\n{}\n[Resolve]\nDNS={}\nDomains=~{}\n", helper_protocol::kDropInMarker, tld,
                       drop_in_owner_line(owner), server, tld);
}

namespace {

std::optional<std::filesystem::path> resolver_file_path(const SystemPaths& paths, const std::string& tld) {
    if (!is_valid_dns_label(tld)) {
        return std::nullopt;
    }
    const std::string standardized = standardize_path(std::string(kResolverDir) + "/tolvex-" + tld + ".conf");
    // The label rule already keeps the name to one component; this stays as
    // a second guard.
    if (std::filesystem::path(standardized).parent_path() != kResolverDir) {
        return std::nullopt;
    }
    return paths.at(standardized);
}

// What the drop-in at `path` holds now: nothing when there is no file, the
// text of a small regular file, or a text that is no drop-in at all
// (something else stands there), read without following a link.
std::optional<std::string> current_drop_in(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        return std::string();
    }
    struct stat st {};
    constexpr std::size_t kCap = 64 * 1024;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kCap) {
        return std::string();
    }
    auto text = read_all(fd.get());
    return text ? std::move(*text) : std::string();
}

} // namespace

static void restart_resolver_service(const HelperConfig& config) {
    // The resolver rereads its drop-ins only on a restart; a host without it
    // (or without systemd) is no failure of the file operation.
    const auto systemctl = config.paths.at("/usr/bin/systemctl");
    (void)run_tool(systemctl.string(), {"try-restart", "systemd-resolved.service"},
                   std::min(config.tool_timeout, std::chrono::milliseconds(5000)));
}

Result<MachineTurn, StatusReply> HelperImpl::take_resolver_turn(std::string_view what) {
    return take_turn(resolver_turn_, nullptr, config_.tool_timeout, "the resolver's drop-ins", what);
}

StatusReply HelperImpl::install_resolver(const std::string& tld, const std::string& listen_address,
                                         std::int64_t port, const Caller& caller) {
    log_.info(fmt::format("installResolver: tld={}, address={}, port={}", tld, listen_address, port));
    const auto path = resolver_file_path(config_.paths, tld);
    if (!path) {
        return StatusReply::failure("Refusing to write resolver file: " + escape_controls(tld) +
                                    " is not a valid single DNS label");
    }
    // The address and port land in a root-owned file that configures the
    // system's resolver: only a numeric address and a real port may.
    const auto address = parse_numeric_address(listen_address);
    if (!address) {
        return StatusReply::failure("Refusing to write resolver file: " + escape_controls(listen_address) +
                                    " is not a numeric IP address");
    }
    if (port < 1 || port > 65535) {
        return StatusReply::failure(fmt::format("Refusing to write resolver file: port {} is out of range", port));
    }
    // Whose drop-in it is holds until the file is written.
    auto turn = take_resolver_turn("installResolver");
    if (!turn) {
        return turn.error();
    }
    const auto existing = current_drop_in(*path);
    if (auto refused = policy_.drop_in_refusal(tld, existing, caller)) {
        return StatusReply::failure("Refusing to write resolver file: " + *refused);
    }
    const std::string content =
        resolver_file_content(tld, listen_address, address->is_v6, port, caller.uid().value_or(0));
    if (existing == content) {
        // Nothing changes: the system resolver is not restarted for it.
        return StatusReply::success();
    }
    auto written = persistence::atomic_write_to_target(*path, content);
    if (!written) {
        return StatusReply::failure("Failed to write resolver file: " + written.error().display(),
                                    written.error().raw_os_error());
    }
    HelperLog::note_change();
    resolver_restarts_.changed();
    return StatusReply::success();
}

StatusReply HelperImpl::remove_resolver(const std::string& tld, const Caller& caller) {
    log_.info("removeResolver: tld=" + tld);
    const auto path = resolver_file_path(config_.paths, tld);
    if (!path) {
        return StatusReply::failure("Refusing to remove resolver file: " + escape_controls(tld) +
                                    " is not a valid single DNS label");
    }
    // Whose drop-in it is holds until the file is gone.
    auto turn = take_resolver_turn("removeResolver");
    if (!turn) {
        return turn.error();
    }
    if (auto refused = policy_.drop_in_refusal(tld, current_drop_in(*path), caller)) {
        return StatusReply::failure("Refusing to remove resolver file: " + *refused);
    }
    if (::unlink(path->c_str()) != 0) {
        const int e = errno;
        if (e == ENOENT) {
            return StatusReply::success();
        }
        return StatusReply::failure("Failed to remove resolver file: " + IoError::from_errno(e).display(), e);
    }
    HelperLog::note_change();
    resolver_restarts_.changed();
    return StatusReply::success();
}

// ---------------------------------------------------------------------------
// Listening sockets

namespace {

std::string socket_error_text(std::string_view step, int e) {
    return fmt::format("{}: {} (errno {})", step, os_error_message(e), e);
}

} // namespace

// A port's socket takes the clients of both address families: one IPv6
// socket that IPv4 clients reach too (IPV6_V6ONLY off, whatever the
// machine's default), whichever family was asked for. The member holding
// the front on a port so holds all of it, and no other member can be handed
// the other family's half of the port (a v6-only [::]:443 beside another
// member's 0.0.0.0:443) to serve every IPv6 client. A socket for IPv4 alone
// is made only where the machine has no IPv6 at all.
StatusReply HelperImpl::open_listening_socket(std::int64_t family, std::uint16_t port, UniqueFd& out) {
    log_.info(fmt::format("openListeningSocket: family={}, port={}", family, port));
    if (family != helper_protocol::kFamilyIPv4 && family != helper_protocol::kFamilyIPv6) {
        return StatusReply::failure(fmt::format("unsupported address family: {}", family));
    }
    UniqueFd sock(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const bool v6 = sock.valid();
    if (!v6 && errno == EAFNOSUPPORT && family == helper_protocol::kFamilyIPv4) {
        sock = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }
    if (!sock) {
        const int e = errno;
        return StatusReply::failure(socket_error_text("socket()", e), e);
    }
    const int one = 1;
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        const int e = errno;
        return StatusReply::failure(socket_error_text("setsockopt(SO_REUSEADDR)", e), e);
    }
    int rc = 0;
    if (v6) {
        const int zero = 0;
        if (::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero)) != 0) {
            const int e = errno;
            return StatusReply::failure(socket_error_text("setsockopt(IPV6_V6ONLY)", e), e);
        }
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port);
        addr.sin6_addr = in6addr_any;
        rc = ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        rc = ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    }
    if (rc != 0) {
        const int e = errno;
        return StatusReply::failure(socket_error_text(fmt::format("bind(port={})", port), e), e);
    }
    if (::listen(sock.get(), 128) != 0) {
        const int e = errno;
        return StatusReply::failure(socket_error_text("listen()", e), e);
    }
    // A privileged port handed to a user is recorded like a change.
    HelperLog::note_change();
    out = std::move(sock);
    return StatusReply::success();
}

// ---------------------------------------------------------------------------
// Version, log export

std::string HelperImpl::helper_version() {
    const std::string version = config_.version.empty() ? "unknown" : config_.version;
    log_.info("helperVersion: " + version);
    return version;
}

LogReply HelperImpl::fetch_helper_logs(const std::string& since_iso, const Caller& caller) {
    auto logs = log_.export_since(since_iso, CallerPolicy::log_reader(caller));
    if (!logs) {
        return LogReply{std::nullopt, "failed to read helper logs: " + logs.error().display(), 0};
    }
    return LogReply{std::move(*logs), std::nullopt, 0};
}

} // namespace tolvex::helper
