#pragma once

// Outbound trust and the https rule.
//
// Two kinds of trust:
// - system trust: the operating system's bundle
//   (/etc/ssl/certs/ca-certificates.crt, or the file SSL_CERT_FILE names);
//   for registry documents and anything a corporate proxy may intercept;
// - supply-chain trust: the Mozilla roots the system ships
//   (/usr/share/ca-certificates/mozilla) plus the process-wide extra roots
//   (the detected corporate roots); for runtime, package and release
//   downloads.

#include "core/net/http_client.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::net {

// Accepts a text that begins with "https://" (case-sensitive); otherwise the
// error is the URL itself.
Result<void, std::string> enforce_https(std::string_view url);

// The host part of `url` as the HTTP client reads it (brackets kept around an
// IPv6 address), or nothing when `url` is not a URL with a host.
std::optional<std::string> url_host(std::string_view url);

// A builder whose TLS trusts the system bundle. No limits of its own.
HttpClientBuilder system_trust_builder();

// A builder whose TLS trusts the built-in roots plus the extra roots set by
// set_supply_chain_extra_roots (read when the client is built; a certificate
// that does not parse is skipped).
HttpClientBuilder supply_chain_builder();

// One check that a public URL answers: a GET with system trust, 5 seconds
// at most, redirects not followed. A status below 500 (a redirect or a 404
// included) is true; 500 and above, a time-out, a transport error or a
// client that cannot be built is false. Blocks: run it on the blocking pool.
bool probe_tunnel_reachable(const std::string& url);

// Replaces the process-wide extra roots, each a PEM certificate. Safe from
// any thread.
void set_supply_chain_extra_roots(std::vector<std::string> pem_certificates);
std::vector<std::string> supply_chain_extra_roots();

} // namespace tolvex::net
