#pragma once

// What the DNS tests share: a range of free ports, a DNS manager on a
// temporary directory, and the real dnsmasq (or a stand-in script).

#include "core/dns/manager.hpp"
#include "core/environment/store.hpp"
#include "core/process/port_probe.hpp"
#include "core/runtime/channel.hpp"
#include "support/shell.hpp"
#include "support/tmp_dir.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>

namespace tolvex::dns::testing {

inline constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

// The first of `count` consecutive ports that are all free now.
inline std::uint16_t free_port_run(int count = 10) {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto base = static_cast<std::uint16_t>(20000 + rng() % 40000);
        bool all = true;
        for (int i = 0; i < count && all; ++i) {
            all = process::is_dns_port_free(static_cast<std::uint16_t>(base + i));
        }
        if (all) {
            return base;
        }
    }
    return 0;
}

inline std::shared_ptr<SharedDnsManager> make_manager(const std::filesystem::path& dir, DnsConfig config,
                                                      const std::filesystem::path& binary = kDnsmasq) {
    // An in-memory store: nothing is saved, so the pool never runs a job.
    static rt::BlockingPool pool(1);
    static auto environment = environment::EnvironmentStore::load("", environment::EnvironmentSource::real(), pool);
    static auto logs = rt::channel<logs::LogEntry>(4096);
    auto shared = std::make_shared<SharedDnsManager>();
    shared->manager = std::make_unique<DnsManager>(config, dir / "dnsmasq", binary, environment, logs.first);
    return shared;
}

inline std::shared_ptr<SharedDnsManager> make_manager(const std::filesystem::path& dir, std::uint16_t port,
                                                      const std::filesystem::path& binary = kDnsmasq) {
    DnsConfig config;
    config.port = port;
    return make_manager(dir, std::move(config), binary);
}

inline std::string shell(const std::string& command) {
    return test::shell_output(command);
}

// The addresses of the answer, one a line; "" when there is none.
inline std::string dig(std::uint16_t port, const std::string& name) {
    return shell("dig +short +time=1 +tries=1 @127.0.0.1 -p " + std::to_string(port) + " " + name +
                 " | grep -v '^;;'");
}

inline void write_script(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

} // namespace tolvex::dns::testing
