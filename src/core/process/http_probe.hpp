#pragma once

// The HTTP client the readiness checks probe local servers with.
//
// It sends one GET and waits only for the status line of the response (the
// headers and body are not read), over plain HTTP or over TLS without
// certificate verification: the servers are the user's own dev servers on
// this machine, often with self-signed certificates. Every request is
// bounded by the client's request timeout.

#include "core/base/result.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tolvex::process {

class HttpProbeClient {
public:
    virtual ~HttpProbeClient() = default;

    // GET `url` (http or https); the response status, or the text of what
    // went wrong ("invalid URL ...", "Connection refused (os error 111)",
    // "request timed out", ...). Cancel-safe.
    virtual rt::Awaitable<Result<std::uint16_t, std::string>> get_status(std::string url) = 0;
};

// A URL split into what a request needs.
struct ProbeUrl {
    bool https = false;
    std::string host; // without brackets for IPv6
    std::uint16_t port = 0;
    std::string target; // path and query, at least "/"
    std::string host_header;
};

// Reads an absolute http or https URL; the reason when it is not one.
Result<ProbeUrl, std::string> parse_probe_url(std::string_view url);

// The client for servers on the local machine; each request is bounded by
// `request_timeout` on `clock` (which must outlive the client). Building it
// cannot fail.
std::shared_ptr<HttpProbeClient> localhost_health_probe(rt::Duration request_timeout,
                                                        const rt::Clock& clock);

} // namespace tolvex::process
