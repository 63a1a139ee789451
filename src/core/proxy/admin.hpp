#pragma once

// Caddy's admin API on its Unix socket: the health probe, the configuration
// load and the local root certificate. Every operation builds its own client
// and connection and drops both when it returns, so calls share nothing and
// any task may make them at any time; serialising loads is the caller's
// business (the manager's apply lock).

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/proxy/config.hpp"
#include "core/proxy/error.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tolvex::proxy {

using namespace std::chrono_literals;

// The health probe's bound: connecting, sending and the response head.
inline constexpr rt::Duration kAdminHealthLimit = 2s;
// The load's bound, body included: a wedged Caddy must not hold the apply
// lock, and with it every route push and stop, for good.
inline constexpr rt::Duration kAdminLoadLimit = 30s;

// One answer of the admin API.
struct AdminResponse {
    unsigned status = 0;
    // The body, when it was read.
    std::string body;
};

// An HTTP/1.1 client that dials the admin socket instead of a TCP address.
// It sends `Host:` with an empty value, which Caddy's admin endpoint accepts
// on a Unix socket (it refuses "localhost" and a missing header), and no
// other header of its own apart from what the caller gives.
class AdminHttpClient {
public:
    explicit AdminHttpClient(AdminTransport transport) : transport_(std::move(transport)) {}

    struct Request {
        std::string method;
        std::string target;
        std::optional<std::string> content_type = std::nullopt;
        std::string body = {};
        // Read the response body to its end; the health probe only needs the
        // head.
        bool read_body = true;
    };

    // Sends `request` and reads the response, within `limit` when one is
    // given (none: no bound of its own). Errors:
    // Connect when the request is not delivered or no head comes back
    // (expiry: "timed out after {}s"), Request when it cannot be built, Body
    // when the body cannot be read to its end.
    rt::Awaitable<Result<AdminResponse, HttpClientError>> request(Request request,
                                                                  std::optional<rt::Duration> limit) const;

private:
    AdminTransport transport_;
};

// True when `GET /config/` answers 2xx within `limit`; never fails, logs
// nothing.
rt::Awaitable<bool> is_caddy_admin_healthy(AdminTransport admin, rt::Duration limit = kAdminHealthLimit);

// Replaces Caddy's whole running configuration through `POST /load`, the
// document sent compactly. Errors: HttpError for the transport (expiry of
// `limit` as Connect "timed out after 30s"), AdminApiError "reload failed
// ({status}): {body}" for a rejection, the body carried unchanged (invalid
// UTF-8 replaced) so Caddy's own explanation reaches the logs.
rt::Awaitable<Result<void, ProxyError>> reload_caddy_config(AdminTransport admin, json::Value config,
                                                            rt::Duration limit = kAdminLoadLimit);

// The local root certificate's PEM text from `GET /pki/ca/local`, exactly as
// Caddy gives it. Errors: HttpError, AdminApiError "fetch root CA failed
// ({status}): {body}", or the answer's own AdminApiError.
rt::Awaitable<Result<std::string, ProxyError>> fetch_root_ca_pem(AdminTransport admin);

// `operation` up to `attempts` times (at least once), `pause` apart on
// `clock`; the first success, or the last error.
template <class T>
rt::Awaitable<Result<T, ProxyError>> retry_async(
    std::uint32_t attempts, rt::Duration pause, const rt::Clock& clock,
    std::function<rt::Awaitable<Result<T, ProxyError>>()> operation) {
    const std::uint32_t limit = attempts < 1 ? 1 : attempts;
    for (std::uint32_t attempt = 1;; ++attempt) {
        Result<T, ProxyError> result = co_await operation();
        if (result || attempt >= limit) {
            co_return result;
        }
        co_await clock.sleep_for(pause);
    }
}

inline constexpr std::uint32_t kRootCaFetchAttempts = 6;
inline constexpr rt::Duration kRootCaFetchPause = 250ms;

// fetch_root_ca_pem, 6 attempts 250 ms apart: Caddy makes its authority
// lazily just after it starts.
rt::Awaitable<Result<std::string, ProxyError>> fetch_root_ca_pem_with_retry(AdminTransport admin,
                                                                            const rt::Clock& clock = rt::real_clock());

// "400 Bad Request": the code and its standard reason phrase (the code
// alone when it has none).
std::string status_text(unsigned status);

} // namespace tolvex::proxy
