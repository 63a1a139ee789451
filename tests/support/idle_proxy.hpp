#pragma once

// A reverse-proxy actor that runs no Caddy: every call succeeds and changes
// nothing, and its snapshot names the admin socket it was given. Tests
// derive from it to watch the calls they care about.

#include "core/proxy/handle.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::test {

class IdleProxy : public proxy::ProxyActor {
public:
    explicit IdleProxy(std::filesystem::path admin_socket = {}) : admin_socket_(std::move(admin_socket)) {}

    rt::Awaitable<Result<void, proxy::ProxyError>> stop() override { co_return Result<void, proxy::ProxyError>{}; }
    rt::Awaitable<Result<proxy::ProxySnapshot, proxy::ProxyError>> snapshot() override {
        proxy::ProxySnapshot snapshot;
        snapshot.admin_socket = admin_socket_;
        co_return snapshot;
    }
    rt::Awaitable<Result<void, proxy::ProxyError>> set_tld(std::string) override {
        co_return Result<void, proxy::ProxyError>{};
    }
    rt::Awaitable<Result<void, proxy::ProxyError>> set_https(bool) override {
        co_return Result<void, proxy::ProxyError>{};
    }
    rt::Awaitable<Result<void, proxy::ProxyError>> set_routes(std::vector<proxy::ProxyRoute>) override {
        co_return Result<void, proxy::ProxyError>{};
    }
    rt::Awaitable<Result<void, proxy::ProxyError>> set_upstream(std::string, std::uint16_t, bool) override {
        co_return Result<void, proxy::ProxyError>{};
    }

private:
    std::filesystem::path admin_socket_;
};

} // namespace tolvex::test
