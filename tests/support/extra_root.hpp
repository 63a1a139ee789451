#pragma once

// The test CA as the only process-wide extra root of the supply-chain HTTPS
// client, for one test's lifetime.

#include "core/net/net.hpp"
#include "support/https_server.hpp"

namespace tolvex::test {

struct ExtraRoot {
    explicit ExtraRoot(const TestCa& ca) { net::set_supply_chain_extra_roots({ca.ca_pem}); }
    ~ExtraRoot() { net::set_supply_chain_extra_roots({}); }
    ExtraRoot(const ExtraRoot&) = delete;
    ExtraRoot& operator=(const ExtraRoot&) = delete;
};

} // namespace tolvex::test
