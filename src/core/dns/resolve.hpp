#pragma once

// The DNS self-test: does this system's own DNS server (dnsmasq on its
// address and port) answer a name, with which addresses, and how fast. The
// query goes straight to that server, never through the system's resolver.
//
// DirectLookup builds a fresh resolver per test: the one server over UDP and
// TCP, no search list, 2 s per query, one retry, no cache and no hosts file;
// A first, AAAA only when A gave nothing. `localhost` (and names under it),
// names under `invalid` and IP literals are answered without a packet.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/runtime/blocking_fwd.hpp"
#include "core/runtime/executor.hpp"

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::dns::resolve {

// An IPv4 or IPv6 socket address.
struct ServerAddress {
    std::string ip;
    std::uint16_t port = 0;
    // "127.0.0.1:5354", "[::1]:5354".
    std::string to_string() const;
};

// {"hostname","server","resolved","rtt_ms","error"}, every key always.
struct DnsTestResult {
    std::string hostname;
    std::string server;
    std::vector<std::string> resolved;
    std::optional<std::uint64_t> rtt_ms;
    std::optional<std::string> error;
};
json::OrderedValue to_json_value(const DnsTestResult& result);

class DnsLookup {
public:
    virtual ~DnsLookup() = default;
    // The addresses as text, in answer order, or the resolver's error text.
    virtual rt::Awaitable<Result<std::vector<std::string>, std::string>> lookup(ServerAddress server,
                                                                               std::string host) const = 0;
};

// The daemon's lookup (c-ares), run on `pool`.
class DirectLookup final : public DnsLookup {
public:
    explicit DirectLookup(rt::BlockingPool& pool) : pool_(&pool) {}
    rt::Awaitable<Result<std::vector<std::string>, std::string>> lookup(ServerAddress server,
                                                                       std::string host) const override;

private:
    rt::BlockingPool* pool_;
};

// The lookup on the calling thread.
Result<std::vector<std::string>, std::string> direct_lookup_blocking(const ServerAddress& server,
                                                                     const std::string& host);

// Never fails: a failure is the result's `error`.
rt::Awaitable<DnsTestResult> run_dns_test(const DnsLookup& lookup, ServerAddress server, std::string host);

} // namespace tolvex::dns::resolve
