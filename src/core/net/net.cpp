/*
 * Supplies the https check, the two trust choices and the process-wide extra roots. A supply-chain
 * builder reads those roots only when build runs, so replacing them later leaves existing clients
 * as they were. The probe builds a client of its own for each call.
 */
#include "core/net/net.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>

namespace tolvex::net {

namespace {

std::shared_mutex& extra_roots_lock() {
    static std::shared_mutex lock;
    return lock;
}

std::vector<std::string>& extra_roots_storage() {
    static std::vector<std::string> roots;
    return roots;
}

} // namespace

Result<void, std::string> enforce_https(std::string_view url) {
    if (url.starts_with("https://")) {
        return {};
    }
    return Err(std::string(url));
}

HttpClientBuilder system_trust_builder() { return HttpClientBuilder(HttpClientBuilder::Trust::System); }

HttpClientBuilder supply_chain_builder() {
    return HttpClientBuilder(HttpClientBuilder::Trust::SupplyChain);
}

bool probe_tunnel_reachable(const std::string& url) {
    auto client = system_trust_builder().timeout(std::chrono::seconds(5)).build();
    if (!client) {
        return false;
    }
    auto status = client->status_of(HttpRequest{url, {}});
    return status && *status < 500;
}

void set_supply_chain_extra_roots(std::vector<std::string> pem_certificates) {
    std::unique_lock lock(extra_roots_lock());
    extra_roots_storage() = std::move(pem_certificates);
}

std::vector<std::string> supply_chain_extra_roots() {
    // The copy is complete before the lock is released, so a caller can walk its list while
    // another thread replaces the stored one.
    std::shared_lock lock(extra_roots_lock());
    return extra_roots_storage();
}

} // namespace tolvex::net
