/*
 * Answers the bridge's operations inside the test process. Each operation first passes through
 * enter(), which records the call as text and returns the error configured for it, if there is
 * one. Otherwise the operation reports success, with a canned value or a small local effect such
 * as binding a loopback socket or writing a resolver file. The configuration and the records share
 * one mutex, so a test can change or read them while coroutines run on other threads.
 */
#include "support/fake_helper_bridge.hpp"

#include "core/helper_protocol/wire.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace tolvex::test {

using helper_bridge::BridgeResult;
using helper_bridge::HelperBridgeError;

// Applies to the methods without an error of their own and lasts until it is replaced or
// accept_all() clears it.
void FakeHelperBridge::refuse(HelperBridgeError error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

// `method` has to be the exact name an operation passes to enter(), such as "ping"; other text
// matches nothing. A second refusal of the same method replaces the first.
void FakeHelperBridge::refuse_method(std::string method, HelperBridgeError error) {
    std::lock_guard lock(mutex_);
    method_errors_.insert_or_assign(std::move(method), std::move(error));
}

// Clears both kinds of refusal but keeps the recorded calls.
void FakeHelperBridge::accept_all() {
    std::lock_guard lock(mutex_);
    error_.reset();
    method_errors_.clear();
}

void FakeHelperBridge::set_version(std::string version) {
    std::lock_guard lock(mutex_);
    version_ = std::move(version);
}

void FakeHelperBridge::set_logs(std::string logs) {
    std::lock_guard lock(mutex_);
    logs_ = std::move(logs);
}

// The call is recorded before the errors are looked at, so refused calls show up in calls() too.
// An error set for the method wins over the general one: after refuse(A) and refuse_method("ping",
// B), ping() fails with B and version() with A.
std::optional<HelperBridgeError> FakeHelperBridge::enter(const std::string& method, std::string call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    if (auto it = method_errors_.find(method); it != method_errors_.end()) {
        return it->second;
    }
    return error_;
}

rt::Awaitable<BridgeResult<void>> FakeHelperBridge::ping() const {
    if (auto e = enter("ping", "ping()")) {
        // `e` is a copy made by enter(), so moving out of it leaves the configured error in place
        // for later calls.
        co_return Err(std::move(*e));
    }
    co_return BridgeResult<void>{};
}

rt::Awaitable<BridgeResult<std::string>> FakeHelperBridge::version() const {
    if (auto e = enter("version", "version()")) {
        co_return Err(std::move(*e));
    }
    // enter() has already released the mutex, so it can be taken again here. Nothing is awaited
    // while it is held, so the thread that locked it also unlocks it.
    std::lock_guard lock(mutex_);
    co_return version_;
}

// Gives an IPv4 loopback socket whatever `family` says, and the recorded call names just the port.
// Port 0 lets the system choose a free one, while the record still says 0.
rt::Awaitable<BridgeResult<UniqueFd>> FakeHelperBridge::open_listening_socket(helper_bridge::AddressFamily family,
                                                                             std::uint16_t port) const {
    if (auto e = enter("open_listening_socket", "open_listening_socket(" + std::to_string(port) + ")")) {
        co_return Err(std::move(*e));
    }
    (void)family;
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Lets a test bind a port again while old connections on it are still in TIME_WAIT; a port
    // with another active listener is still refused.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 16) != 0) {
        // Kept before the message is built, since the string work could change errno.
        const int err = errno;
        co_return Err(HelperBridgeError::port_in_use(port, "bind(port=" + std::to_string(port) +
                                                               "): " + std::strerror(err)));
    }
    co_return std::move(fd);
}

rt::Awaitable<BridgeResult<void>> FakeHelperBridge::install_resolver(std::string tld, std::string listen_addr,
                                                                    std::uint16_t port) const {
    if (auto e = enter("install_resolver",
                       "install_resolver(" + tld + ", " + listen_addr + ", " + std::to_string(port) + ")")) {
        co_return Err(std::move(*e));
    }
    if (resolver_dir_) {
        std::ofstream(*resolver_dir_ / ("tolvex-" + tld + ".conf"))
            << "# Tolvex \u2014 auto-generated resolver for ." << tld << " domains\n"
            << helper_protocol::drop_in_owner_line(static_cast<std::uint32_t>(::geteuid())) << "\n[Resolve]\nDNS="
            << listen_addr << ":" << port << "\nDomains=~" << tld << "\n";
    }
    co_return BridgeResult<void>{};
}

rt::Awaitable<BridgeResult<void>> FakeHelperBridge::remove_resolver(std::string tld) const {
    if (auto e = enter("remove_resolver", "remove_resolver(" + tld + ")")) {
        co_return Err(std::move(*e));
    }
    if (resolver_dir_) {
        // With the error_code overload a file that does not exist raises no exception, so a
        // resolver can be removed twice. The name has to be built just as in install_resolver().
        std::error_code ec;
        std::filesystem::remove(*resolver_dir_ / ("tolvex-" + tld + ".conf"), ec);
    }
    co_return BridgeResult<void>{};
}

rt::Awaitable<BridgeResult<void>> FakeHelperBridge::chown_tolvex_data_dir(std::filesystem::path dir, uid_t uid) const {
    // Nothing on disk changes owner. The error is held back until the attempt is stored, so
    // chowns() lists refused attempts as well. The call text leaves out the uid, which a test
    // finds in chowns(). enter() has to come first because `dir` is moved from afterwards.
    auto e = enter("chown_tolvex_data_dir", "chown_tolvex_data_dir(" + dir.string() + ")");
    {
        std::lock_guard lock(mutex_);
        chowns_.emplace_back(std::move(dir), uid);
    }
    if (e) {
        co_return Err(std::move(*e));
    }
    co_return BridgeResult<void>{};
}

// Just the path is recorded; the certificate file is not opened, so it need not exist.
rt::Awaitable<BridgeResult<void>> FakeHelperBridge::remove_trusted_ca_certificate(std::filesystem::path cert) const {
    if (auto e = enter("remove_trusted_ca_certificate", "remove_trusted_ca_certificate(" + cert.string() + ")")) {
        co_return Err(std::move(*e));
    }
    co_return BridgeResult<void>{};
}

rt::Awaitable<BridgeResult<void>> FakeHelperBridge::reconcile_system_ca_certificate(std::filesystem::path cert) const {
    if (auto e = enter("reconcile_system_ca_certificate", "reconcile_system_ca_certificate(" + cert.string() + ")")) {
        co_return Err(std::move(*e));
    }
    co_return BridgeResult<void>{};
}

rt::Awaitable<BridgeResult<void>> FakeHelperBridge::reconcile_installed_cli() const {
    if (auto e = enter("reconcile_installed_cli", "reconcile_installed_cli()")) {
        co_return Err(std::move(*e));
    }
    co_return BridgeResult<void>{};
}

rt::Awaitable<BridgeResult<void>> FakeHelperBridge::remove_installed_cli() const {
    if (auto e = enter("remove_installed_cli", "remove_installed_cli()")) {
        co_return Err(std::move(*e));
    }
    co_return BridgeResult<void>{};
}

// `since_iso` appears in the recorded call but does not filter: the whole text from set_logs()
// comes back.
rt::Awaitable<BridgeResult<std::string>> FakeHelperBridge::fetch_helper_logs(std::string since_iso) const {
    if (auto e = enter("fetch_helper_logs", "fetch_helper_logs(" + since_iso + ")")) {
        co_return Err(std::move(*e));
    }
    std::lock_guard lock(mutex_);
    co_return logs_;
}

std::vector<std::pair<std::filesystem::path, uid_t>> FakeHelperBridge::chowns() const {
    std::lock_guard lock(mutex_);
    return chowns_;
}

// Returns a copy in the order the calls entered, so later calls do not change what the test holds.
std::vector<std::string> FakeHelperBridge::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

} // namespace tolvex::test
