/*
 * Carries each bridge call to the helper's socket and back through two layers. The lower one is a
 * set of C-style functions that make one blocking exchange, return a numeric code (0 for success)
 * and hand out texts the caller must free. The upper one, MachServiceHelperBridge, checks its
 * arguments, runs such a function on the blocking pool and turns the code into a HelperBridgeError
 * through err_from_code(). Both share the transport settings, which sit behind a mutex and are
 * copied out for use.
 */
#include "core/helper_bridge/native.hpp"

#include "core/base/utf8.hpp"
#include "core/runtime/blocking.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

namespace tolvex::helper_bridge::native {

namespace hp = helper_protocol;

namespace {

std::mutex& settings_mutex() {
    static std::mutex m;
    return m;
}
// The environment is read once, on first use; an empty variable counts as unset. The reference is
// not locked by itself, so callers hold settings_mutex() while they use it.
TransportSettings& settings_cell() {
    static TransportSettings s = [] {
        TransportSettings t;
        if (const char* env = std::getenv("TOLVEX_HELPER_SOCKET"); env != nullptr && *env != '\0') {
            t.socket_path = env;
        }
        return t;
    }();
    return s;
}

// strndup() allocates with malloc, which is why tolvex_helper_free_string() releases the text with
// free(). It also stops at the first NUL. A caller that passes a null out gets no text.
void store(char** out, std::string_view text) {
    if (out != nullptr) {
        *out = ::strndup(text.data(), text.size());
    }
}

std::string in_text(const char* text) { return text == nullptr ? std::string() : lossy_utf8(text); }

// One outcome of a call: a code with its message, or success with the
// reply's value.
struct Outcome {
    // Starts out as a failure, so an outcome that nobody filled in does not read as success.
    std::int32_t code = 1;
    std::string message = "no reply";
    std::string text;
    UniqueFd fd;
};

// Every transport error gets code 1, which err_from_code() reports as Unavailable; the ping
// function sorts its errors itself.
Outcome transport_failure(const hp::CallError& error) {
    Outcome o;
    o.code = 1;
    o.message = error.display();
    return o;
}

Result<hp::Packet, hp::CallError> exchange(const hp::Request& request, std::chrono::milliseconds timeout) {
    // Works on a copy, so the settings mutex is not held while the call blocks, and a
    // configure_transport() in the meantime affects later calls only.
    const TransportSettings s = transport_settings();
    return hp::call(s.socket_path, request, timeout);
}

// A status-shaped reply ({"ok","error","errno"}) of `request`.
Outcome status_call(const hp::Request& request, std::string_view no_detail,
                    std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    auto packet = exchange(request, timeout.value_or(transport_settings().call_timeout));
    if (!packet) {
        return transport_failure(packet.error());
    }
    auto reply = hp::decode_status_reply(packet->bytes);
    if (!reply) {
        // A reply that cannot be decoded counts like a helper that cannot be reached, with code 1.
        // Codes from code_for_errno() are kept for a helper that answered and reported a failure.
        Outcome o;
        o.code = 1;
        o.message = "xpc error: " + reply.error();
        return o;
    }
    Outcome o;
    if (reply->ok) {
        o.code = 0;
        o.message.clear();
        // The descriptor is handed on only with a success; after a reported failure it stays in
        // the packet and goes away with it.
        o.fd = std::move(packet->fd);
        return o;
    }
    o.code = code_for_errno(reply->errno_value);
    o.message = reply->error ? *reply->error : std::string(no_detail);
    return o;
}

// errOut is written only on failure, so after a success the caller's pointer is as it was.
std::int32_t finish(Outcome o, char** errOut) {
    if (o.code != 0) {
        store(errOut, o.message);
    }
    return o.code;
}

std::int32_t status_function(const hp::Request& request, char** errOut,
                             std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    return finish(status_call(request, "helper returned failure without detail", timeout), errOut);
}

} // namespace

void configure_transport(TransportSettings settings) {
    std::lock_guard lock(settings_mutex());
    settings_cell() = std::move(settings);
}

TransportSettings transport_settings() {
    std::lock_guard lock(settings_mutex());
    return settings_cell();
}

// Sorts the helper's errno into the codes that err_from_code() reads: EACCES gives 4 and becomes
// PrivilegedWriteDenied, EADDRINUSE gives 3 and becomes PortInUse, and ENOENT, like the rest,
// gives 5 and becomes RequestFailed.
std::int32_t code_for_errno(std::int64_t errno_value) {
    if (errno_value == EPERM || errno_value == EACCES) {
        return 4;
    }
    if (errno_value == EADDRINUSE) {
        return 3;
    }
    return 5;
}

std::int32_t tolvex_helper_ping(char** errOut) {
    auto packet = exchange(hp::Request::ping(), transport_settings().ping_timeout);
    bool alive = false;
    if (packet) {
        auto reply = hp::decode_ping_reply(packet->bytes);
        // Alive needs all three: a packet, a reply that decodes, and a value of true in it.
        alive = reply && *reply;
    }
    if (alive) {
        return 0;
    }
    // The one place that yields code 2, and so AuthorizationDenied. The other functions report the
    // same refusal at the socket as code 1, so a caller that must tell a refusal from a helper
    // that is down has to ping.
    if (!packet && packet.error().kind() == hp::CallError::Kind::Transport &&
        packet.error().io().kind() == IoError::Kind::Os &&
        (packet.error().io().raw_os_error() == EACCES || packet.error().io().raw_os_error() == EPERM)) {
        // Not a helper that is down: one this process may not call. Say why,
        // as a refusal.
        store(errOut, "helper ping returned false or timed out: " + packet.error().display());
        return 2;
    }
    if (!packet && packet.error().kind() == hp::CallError::Kind::Busy) {
        // Running, and turning this account away for now: say so.
        store(errOut, packet.error().display());
        return 1;
    }
    store(errOut, "helper ping returned false or timed out");
    return 1;
}

std::int32_t tolvex_helper_version(char** versionOut, char** errOut) {
    auto packet = exchange(hp::Request::helper_version(), transport_settings().call_timeout);
    if (!packet) {
        return finish(transport_failure(packet.error()), errOut);
    }
    auto reply = hp::decode_version_reply(packet->bytes);
    if (!reply) {
        store(errOut, "xpc error: " + reply.error());
        return 1;
    }
    // From here the text belongs to the caller, who frees it with tolvex_helper_free_string().
    store(versionOut, *reply);
    return 0;
}

std::int32_t tolvex_helper_fetch_logs(const char* sinceISO, char** logsOut, char** errOut) {
    auto packet = exchange(hp::Request::fetch_helper_logs(in_text(sinceISO)), transport_settings().call_timeout);
    if (!packet) {
        return finish(transport_failure(packet.error()), errOut);
    }
    auto reply = hp::decode_log_reply(packet->bytes);
    if (!reply) {
        store(errOut, "xpc error: " + reply.error());
        return 1;
    }
    // Logs that are present but empty are a success with an empty text. Only a reply without the
    // field is a failure, and if both logs and an error came, the logs win.
    if (reply->logs) {
        store(logsOut, *reply->logs);
        return 0;
    }
    store(errOut, reply->error ? *reply->error : std::string("helper returned no logs without detail"));
    return 5;
}

// fdOut must not be null. It is written only together with code 0, and release() then gives the
// descriptor to the caller, who has to close it.
std::int32_t tolvex_helper_open_listening_socket(std::int32_t family, std::uint16_t port, std::int32_t* fdOut,
                                                 char** errOut) {
    Outcome o = status_call(hp::Request::open_listening_socket(family, port), "helper returned nil FD without detail");
    if (o.code != 0) {
        return finish(std::move(o), errOut);
    }
    if (!o.fd) {
        // A success without a descriptor is a failure of the exchange.
        store(errOut, "helper returned nil FD without detail");
        return 5;
    }
    *fdOut = o.fd.release();
    return 0;
}

std::int32_t tolvex_helper_install_resolver(const char* tld, const char* listenAddress, std::int32_t port,
                                            char** errOut) {
    return status_function(hp::Request::install_resolver(in_text(tld), in_text(listenAddress), port), errOut);
}

std::int32_t tolvex_helper_remove_resolver(const char* tld, char** errOut) {
    return status_function(hp::Request::remove_resolver(in_text(tld)), errOut);
}

std::int32_t tolvex_helper_chown_tolvex_data_dir(const char* path, std::int32_t toUid, char** errOut) {
    return status_function(hp::Request::chown_tolvex_data_dir(in_text(path), toUid), errOut);
}

// Waits for store_timeout in place of the call_timeout that status_function() falls back on, as
// the reconcile call for certificates does too.
std::int32_t tolvex_helper_remove_trusted_ca_certificate(const char* certPath, char** errOut) {
    return status_function(hp::Request::remove_trusted_ca_certificate(in_text(certPath)), errOut,
                           transport_settings().store_timeout);
}

std::int32_t tolvex_helper_reconcile_system_ca_certificate(const char* certPath, char** errOut) {
    return status_function(hp::Request::reconcile_system_ca_certificate(in_text(certPath)), errOut,
                           transport_settings().store_timeout);
}

std::int32_t tolvex_helper_reconcile_installed_cli(char** errOut) {
    return status_function(hp::Request::reconcile_installed_cli(), errOut);
}

std::int32_t tolvex_helper_remove_installed_cli(char** errOut) {
    return status_function(hp::Request::remove_installed_cli(), errOut);
}

// Takes null as well, since free() ignores it.
void tolvex_helper_free_string(char* text) { std::free(text); }

// ---- the bridge ----

namespace {

// The position counts bytes from zero: in "te", NUL, "st" it is 2.
std::string nul_text(std::size_t at) {
    return "nul byte found in provided data at position: " + std::to_string(at);
}

template <class T>
rt::Awaitable<BridgeResult<T>> blocking(rt::BlockingPool& pool, std::function<BridgeResult<T>()> body) {
    // The exception is caught inside the job, so a body that throws, for instance from a failed
    // allocation, still gives the awaiting caller an ordinary RequestFailed.
    auto job = [body = std::move(body)]() -> BridgeResult<T> {
        try {
            return body();
        } catch (const std::exception& e) {
            return Err(HelperBridgeError::request_failed(std::string("helper bridge blocking task panicked: ") +
                                                         e.what()));
        }
    };
    co_return co_await rt::run_blocking(pool, std::move(job));
}

// A status call: a function of errOut, with the error context.
rt::Awaitable<BridgeResult<void>> status_op(rt::BlockingPool& pool, std::function<std::int32_t(char**)> call,
                                            std::optional<std::uint16_t> port,
                                            std::optional<std::filesystem::path> path) {
    // The port and the path are not sent to the helper; they only give the error its context. All
    // captures are by value, since the body runs on a pool thread, maybe after status_op() has
    // returned.
    std::function<BridgeResult<void>()> body = [call = std::move(call), port, path]() -> BridgeResult<void> {
        // Starts as null, so a failure that stored no text ends up with an empty message.
        char* err = nullptr;
        const std::int32_t code = call(&err);
        if (code == 0) {
            return {};
        }
        return Err(err_from_code(code, consume_err_string(err), port, path));
    };
    return blocking<void>(pool, std::move(body));
}

} // namespace

// The text travels as a C string, which ends at its first NUL: "te", NUL, "st" would reach the
// helper as "te". Refusing it keeps the helper from acting on a shortened name.
Result<std::string, HelperBridgeError> str_to_cstring(std::string_view text) {
    if (const auto at = text.find('\0'); at != std::string_view::npos) {
        return Err(HelperBridgeError::request_failed("string contains NUL: " + nul_text(at)));
    }
    return std::string(text);
}

Result<std::string, HelperBridgeError> path_to_cstring(const std::filesystem::path& path) {
    std::string text = lossy_utf8(path.native());
    // Looks at the converted text and not at the original path, because the converted text is what
    // gets sent.
    if (const auto at = text.find('\0'); at != std::string::npos) {
        return Err(HelperBridgeError::request_failed("path contains NUL: " + nul_text(at)));
    }
    return text;
}

// Takes over the text and frees it, so the pointer must not be used afterwards. Despite the name
// it also collects the version and the logs of successful calls.
std::string consume_err_string(char* text) {
    if (text == nullptr) {
        return {};
    }
    std::string out = lossy_utf8(text);
    tolvex_helper_free_string(text);
    return out;
}

// The inverse of the codes chosen above. The port is used only for code 3 and the path only for
// code 4; when they are missing, the error holds port 0 or an empty path. An unlisted code such as
// 9 keeps its number in the message, so it can be traced.
HelperBridgeError err_from_code(std::int32_t code, std::string message, std::optional<std::uint16_t> port,
                                std::optional<std::filesystem::path> path) {
    switch (code) {
    case 1: return HelperBridgeError::unavailable(std::move(message));
    case 2: return HelperBridgeError::authorization_denied(std::move(message));
    case 3: return HelperBridgeError::port_in_use(port.value_or(0), std::move(message));
    case 4: return HelperBridgeError::privileged_write_denied(path.value_or(std::filesystem::path()), std::move(message));
    case 5: return HelperBridgeError::request_failed(std::move(message));
    default:
        return HelperBridgeError::request_failed("unknown helper bridge result code " + std::to_string(code) + ": " +
                                                 message);
    }
}

// A plain function and not a coroutine: it returns the awaitable of status_op(), and the lambda
// captures nothing that could go out of scope first.
rt::Awaitable<BridgeResult<void>> MachServiceHelperBridge::ping() const {
    return status_op(*pool_, [](char** err) { return tolvex_helper_ping(err); }, std::nullopt, std::nullopt);
}

rt::Awaitable<BridgeResult<std::string>> MachServiceHelperBridge::version() const {
    std::function<BridgeResult<std::string>()> body = []() -> BridgeResult<std::string> {
        char* version = nullptr;
        char* err = nullptr;
        const std::int32_t code = tolvex_helper_version(&version, &err);
        if (code == 0) {
            // A version pointer that is still null gives an empty string here, not an error.
            return consume_err_string(version);
        }
        return Err(err_from_code(code, consume_err_string(err), std::nullopt, std::nullopt));
    };
    return blocking<std::string>(*pool_, std::move(body));
}

rt::Awaitable<BridgeResult<UniqueFd>> MachServiceHelperBridge::open_listening_socket(AddressFamily family,
                                                                                     std::uint16_t port) const {
    // Translated before the job is built, so that the lambda carries only two plain numbers.
    const std::int32_t wire_family =
        static_cast<std::int32_t>(family == AddressFamily::IPv4 ? hp::kFamilyIPv4 : hp::kFamilyIPv6);
    std::function<BridgeResult<UniqueFd>()> body = [wire_family, port]() -> BridgeResult<UniqueFd> {
        // Begins at -1, so a code 0 that left it unwritten is caught by the check below instead of
        // being wrapped as a descriptor.
        std::int32_t fd = -1;
        char* err = nullptr;
        const std::int32_t code = tolvex_helper_open_listening_socket(wire_family, port, &fd, &err);
        if (code == 0) {
            if (fd < 0) {
                return Err(HelperBridgeError::request_failed("facade returned OK but fd is negative"));
            }
            // Closes the gap left by release() in the lower layer: from here the descriptor again
            // has an owner that closes it.
            return UniqueFd(fd);
        }
        // Passes the port along so that code 3 can name it, as in "port 443 already in use: ...".
        return Err(err_from_code(code, consume_err_string(err), port, std::nullopt));
    };
    return blocking<UniqueFd>(*pool_, std::move(body));
}

rt::Awaitable<BridgeResult<void>> MachServiceHelperBridge::install_resolver(std::string tld, std::string listen_addr,
                                                                           std::uint16_t port) const {
    // Both texts are checked before anything is queued, so a bad argument costs neither a pool
    // thread nor an exchange with the helper.
    auto c_tld = str_to_cstring(tld);
    if (!c_tld) {
        co_return Err(std::move(c_tld).error());
    }
    auto c_addr = str_to_cstring(listen_addr);
    if (!c_addr) {
        co_return Err(std::move(c_addr).error());
    }
    // Named first: g++ 12 destroys a capturing lambda written inside a
    // co_await expression twice.
    std::function<std::int32_t(char**)> call = [t = *c_tld, a = *c_addr, port](char** err) {
        // The closure owns its copies of both texts, so the c_str() pointers stay valid for the
        // whole blocking call.
        return tolvex_helper_install_resolver(t.c_str(), a.c_str(), port, err);
    };
    // Built from the TLD so that a denied write can name the drop-in concerned; the helper itself
    // is sent only the TLD, the address and the port.
    std::optional<std::filesystem::path> path = resolver_drop_in_path(tld);
    co_return co_await status_op(*pool_, std::move(call), std::nullopt, std::move(path));
}

rt::Awaitable<BridgeResult<void>> MachServiceHelperBridge::remove_resolver(std::string tld) const {
    auto c_tld = str_to_cstring(tld);
    if (!c_tld) {
        co_return Err(std::move(c_tld).error());
    }
    std::function<std::int32_t(char**)> call = [t = *c_tld](char** err) {
        return tolvex_helper_remove_resolver(t.c_str(), err);
    };
    std::optional<std::filesystem::path> path = resolver_drop_in_path(tld);
    co_return co_await status_op(*pool_, std::move(call), std::nullopt, std::move(path));
}

rt::Awaitable<BridgeResult<void>> MachServiceHelperBridge::chown_tolvex_data_dir(std::filesystem::path dir,
                                                                                uid_t uid) const {
    auto c_path = path_to_cstring(dir);
    if (!c_path) {
        co_return Err(std::move(c_path).error());
    }
    std::function<std::int32_t(char**)> call = [p = *c_path, uid](char** err) {
        return tolvex_helper_chown_tolvex_data_dir(p.c_str(), static_cast<std::int32_t>(uid), err);
    };
    // The directory serves twice: its checked text goes to the helper, and the original path goes
    // into the error if the change is denied.
    std::optional<std::filesystem::path> path = dir;
    co_return co_await status_op(*pool_, std::move(call), std::nullopt, std::move(path));
}

rt::Awaitable<BridgeResult<void>> MachServiceHelperBridge::remove_trusted_ca_certificate(
    std::filesystem::path cert) const {
    auto c_path = path_to_cstring(cert);
    if (!c_path) {
        co_return Err(std::move(c_path).error());
    }
    std::function<std::int32_t(char**)> call = [p = *c_path](char** err) {
        return tolvex_helper_remove_trusted_ca_certificate(p.c_str(), err);
    };
    std::optional<std::filesystem::path> path = cert;
    co_return co_await status_op(*pool_, std::move(call), std::nullopt, std::move(path));
}

rt::Awaitable<BridgeResult<void>> MachServiceHelperBridge::reconcile_system_ca_certificate(
    std::filesystem::path cert) const {
    auto c_path = path_to_cstring(cert);
    if (!c_path) {
        co_return Err(std::move(c_path).error());
    }
    std::function<std::int32_t(char**)> call = [p = *c_path](char** err) {
        return tolvex_helper_reconcile_system_ca_certificate(p.c_str(), err);
    };
    // Names the system's certificate directory and not `cert`: the helper is sent `cert`, but a
    // denied write is reported against this directory.
    std::optional<std::filesystem::path> path = std::filesystem::path("/usr/local/share/ca-certificates/tolvex");
    co_return co_await status_op(*pool_, std::move(call), std::nullopt, std::move(path));
}

// The helper is sent no path; the fixed one here only tells the reader of a code 4 error which
// program was concerned.
rt::Awaitable<BridgeResult<void>> MachServiceHelperBridge::reconcile_installed_cli() const {
    return status_op(*pool_, [](char** err) { return tolvex_helper_reconcile_installed_cli(err); }, std::nullopt,
                     std::filesystem::path("/usr/local/bin/tolvex"));
}

rt::Awaitable<BridgeResult<void>> MachServiceHelperBridge::remove_installed_cli() const {
    return status_op(*pool_, [](char** err) { return tolvex_helper_remove_installed_cli(err); }, std::nullopt,
                     std::filesystem::path("/usr/local/bin/tolvex"));
}

rt::Awaitable<BridgeResult<std::string>> MachServiceHelperBridge::fetch_helper_logs(std::string since_iso) const {
    auto c_since = str_to_cstring(since_iso);
    if (!c_since) {
        co_return Err(std::move(c_since).error());
    }
    // Doesn't go through status_op(), because a success has to bring back the log text and not
    // just a code.
    std::function<BridgeResult<std::string>()> body = [s = *c_since]() -> BridgeResult<std::string> {
        char* logs = nullptr;
        char* err = nullptr;
        const std::int32_t code = tolvex_helper_fetch_logs(s.c_str(), &logs, &err);
        if (code == 0) {
            // An empty log comes back as an empty string, which ingest_once() reads as no new
            // lines.
            return consume_err_string(logs);
        }
        return Err(err_from_code(code, consume_err_string(err), std::nullopt, std::nullopt));
    };
    co_return co_await blocking<std::string>(*pool_, std::move(body));
}

} // namespace tolvex::helper_bridge::native
