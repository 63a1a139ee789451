// The port rules: validation of a submitted configuration, allocation of
// free ports for an install, and the pending-restart bookkeeping of a store.

#include "core/services/runtime/ports.hpp"
#include "core/services/providers/provider.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tolvex::services {
namespace {

std::string outcome(const Result<void, ServiceError>& r) { return r ? "ok" : r.error().display(); }

std::string outcome(const Result<ServicePortMap, ServiceError>& r) {
    if (!r) {
        return r.error().display();
    }
    std::string out;
    for (const auto& [role, port] : *r) {
        out += role + "=" + std::to_string(port) + " ";
    }
    return out;
}

InstalledService with_ports(const std::string& version, ServicePortMap ports) {
    return InstalledService::create(service_uuid("valkey", version), "valkey", "Valkey", version, "/i", "/d",
                                    ServiceConfig{std::move(ports), false});
}

TEST(ServicePorts, ValidationRefusesLowMissingAndSharedPorts) {
    const auto minio = providers::get_provider("minio", settings::ServiceCredentials{}); // roles api, console
    const auto valkey = providers::get_provider("valkey", settings::ServiceCredentials{});
    struct Case {
        const providers::ServiceProvider* provider;
        ServicePortMap ports;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {valkey.get(), {{"sql", 1023}, {"main", 6379}}, "invalid port for role sql: 1023 (must be >= 1024)"},
        {valkey.get(), {{"main", 1024}}, "ok"},
        {valkey.get(), {}, "missing required port role: main"},
        {minio.get(), {{"console", 9001}}, "missing required port role: api"},
        {minio.get(), {{"console", 9000}, {"api", 9000}}, "port 9000 is assigned to both api and console"},
        {valkey.get(), {{"main", 6379}, {"extra", 6380}}, "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(validate_config_ports(c.ports, *c.provider)), c.expected);
    }
}

TEST(ServicePorts, AllocationStepsPastTakenAndBusyPorts) {
    const std::vector<InstalledService> installed = {with_ports("7.0.15", {{"main", 6379}})};
    std::set<std::uint16_t> busy;
    const PortFreeProbe probe = [&busy](std::uint16_t port) { return !busy.contains(port); };

    EXPECT_EQ(outcome(allocate_against_registry(installed, {{"main", 6379}}, probe)), "main=6380 ");
    busy = {6380};
    EXPECT_EQ(outcome(allocate_against_registry(installed, {{"main", 6379}}, probe)), "main=6381 ");
    EXPECT_EQ(outcome(allocate_against_registry({}, {{"api", 9000}, {"console", 9000}}, probe)),
              "api=9000 console=9001 ");
    EXPECT_EQ(outcome(allocate_against_registry(installed, {}, probe)), "");

    busy = {65535};
    EXPECT_EQ(outcome(allocate_against_registry({}, {{"main", 65535}}, probe)),
              "main port 65535 is already in use");
    busy.clear();
    for (std::uint16_t p = 20000; p < 21000; ++p) {
        busy.insert(p);
    }
    EXPECT_EQ(outcome(allocate_against_registry({}, {{"main", 20000}}, probe)),
              "main port 20000 is already in use");
    busy.erase(20999); // the 1000th candidate is the last one tried
    EXPECT_EQ(outcome(allocate_against_registry({}, {{"main", 20000}}, probe)), "main=20999 ");

    EXPECT_TRUE(has_port_collision({{"other", 6379}}, installed));
    EXPECT_FALSE(has_port_collision({{"main", 6380}}, installed));
}

TEST(ServicePorts, StoringAConfigurationKeepsThePendingChangesTrue) {
    auto record = with_ports("7.0.15", {{"main", 6379}});
    record.running_config = record.config;
    write_config_and_recompute_pending(record, ServiceConfig{{{"main", 6390}}, false}, true);
    ASSERT_EQ(record.pending_restart.size(), 1U);
    EXPECT_EQ(record.pending_restart.at("ports.main").running_value, json::Value(6379));
    EXPECT_EQ(record.pending_restart.at("ports.main").pending_value, json::Value(6390));
    write_config_and_recompute_pending(record, ServiceConfig{{{"main", 6379}}, true}, true);
    EXPECT_TRUE(record.pending_restart.empty());

    write_config_and_recompute_pending(record, ServiceConfig{{{"main", 6391}}, false}, true);
    record.running_config.reset();
    write_config_and_recompute_pending(record, ServiceConfig{{{"main", 6392}}, false}, true);
    EXPECT_EQ(record.pending_restart.size(), 1U); // running without a known start: left alone
    write_config_and_recompute_pending(record, ServiceConfig{{{"main", 6393}}, false}, false);
    EXPECT_TRUE(record.pending_restart.empty());
    EXPECT_EQ(record.config.ports.at("main"), 6393);
}

} // namespace
} // namespace tolvex::services
