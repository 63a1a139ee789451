// The dnsmasq manager with the real dnsmasq on free high ports.

#include "core/dns/manager.hpp"

#include "core/base/json.hpp"
#include "dns_test_util.hpp"
#include "support/eventually.hpp"
#include "support/io_threads.hpp"

#include <gtest/gtest.h>

#include <signal.h>

namespace tolvex::dns {
namespace {

using namespace std::chrono_literals;
using testing::dig;
using testing::free_port_run;
using testing::make_manager;

TEST(DnsConfigFile, DefaultsAreTheEightLinesAndThePortFollowsTheConfiguration) {
    const std::string text = render_dnsmasq_conf(DnsConfig{});
    EXPECT_EQ(text, "# Tolvex \u2014 auto-generated dnsmasq config\n# Do not edit; managed by Tolvex.\n\n"
                    "listen-address=127.0.0.1\nport=5354\naddress=/.test/127.0.0.1\nno-resolv\nno-hosts\n");
    EXPECT_EQ(text.size(), 157u);

    ::tolvex::test::TmpDir dir;
    auto shared = make_manager(dir.path(), 5354);
    DnsManager& m = *shared->manager;
    m.config().port = 5355;
    const DnsDiagnostics d = m.diagnostics();
    EXPECT_NE(d.config_preview.find("\nport=5355\n"), std::string::npos);
    EXPECT_EQ(to_json_value(d).dump(), "{\"listen_addr\":\"127.0.0.1\",\"port\":5355,\"config_preview\":" +
                                           json::Value(d.config_preview).dump() +
                                           ",\"binary_path\":\"/usr/sbin/dnsmasq\",\"pid\":null}");
    // A missing directory is made; an existing file is replaced whole.
    ASSERT_TRUE(m.write_config_to_disk());
    std::ofstream(m.config_path(), std::ios::app) << std::string(500, 'x');
    ASSERT_TRUE(m.write_config_to_disk());
    std::ifstream in(m.config_path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), d.config_preview);
    EXPECT_FALSE(m.exit_info_and_output().has_value());
}

TEST(DnsConfigFile, ARejectedConfigurationCarriesDnsmasqsWholeStandardError) {
    ::tolvex::test::TmpDir dir;
    boost::asio::io_context io;
    ::tolvex::test::IoThreads runners(io);
    const auto conf = dir / "bad.conf";
    std::ofstream(conf) << "bogus-option\n";
    auto result = runners.run(validate_dnsmasq_config(testing::kDnsmasq, conf, {{"PATH", "/usr/bin:/bin"}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), DnsError::Kind::ConfigValidation);
    // dnsmasq's own text, blank first line and trailing line feed included.
    EXPECT_EQ(result.error().message(), "\ndnsmasq: bad option at line 1 of " + conf.string() + "\n");

    auto missing = runners.run(validate_dnsmasq_config(dir / "no-dnsmasq", conf, {}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), DnsError::Kind::IoError);
}

TEST(DnsManagerRun, StartsDnsmasqThatAnswersAndStopsItWithinTheGrace) {
    ::tolvex::test::TmpDir dir;
    const std::uint16_t port = free_port_run(1);
    ASSERT_NE(port, 0);
    auto shared = make_manager(dir.path(), port);
    DnsManager& m = *shared->manager;
    boost::asio::io_context io;
    ::tolvex::test::IoThreads runners(io);
    const auto pid_file_before = std::filesystem::exists("/run/dnsmasq.pid");

    ASSERT_TRUE(runners.run(m.start()));
    // "started" reaches standard error, so the ready pattern matches.
    EXPECT_TRUE(::tolvex::test::eventually([&] { return m.process_state() == process::ProcessState::Running; }, 30s));
    EXPECT_EQ(dig(port, "myapp.test"), "127.0.0.1\n");
    EXPECT_EQ(dig(port, "example.com"), "");
    EXPECT_EQ(m.diagnostics().pid, m.child()->pid());
    EXPECT_EQ(std::filesystem::exists("/run/dnsmasq.pid"), pid_file_before);

    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(runners.run(m.stop()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(m.child(), nullptr);
    EXPECT_EQ(m.diagnostics().pid, std::nullopt);
    // Stopping nothing succeeds.
    EXPECT_TRUE(runners.run(m.stop()));
}

TEST(DnsManagerRun, AKilledDnsmasqLeavesItsSignalAndLastLines) {
    ::tolvex::test::TmpDir dir;
    const std::uint16_t port = free_port_run(1);
    ASSERT_NE(port, 0);
    auto shared = make_manager(dir.path(), port);
    DnsManager& m = *shared->manager;
    boost::asio::io_context io;
    ::tolvex::test::IoThreads runners(io);
    ASSERT_TRUE(runners.run(m.start()));
    ASSERT_TRUE(::tolvex::test::eventually([&] { return m.process_state() == process::ProcessState::Running; }, 30s));
    ASSERT_EQ(::kill(static_cast<pid_t>(*m.child()->pid()), SIGKILL), 0);
    ASSERT_TRUE(::tolvex::test::eventually([&] { return m.process_state() == process::ProcessState::Errored; }, 30s));
    ASSERT_TRUE(::tolvex::test::eventually([&] { return m.exit_info_and_output()->exit.has_value(); }, 30s));
    const DnsExitOutput out = *m.exit_info_and_output();
    EXPECT_EQ(out.exit->signal, "SIGKILL");
    EXPECT_EQ(out.exit->code, std::nullopt);
    EXPECT_NE(out.merged_tail.find("started, version"), std::string::npos) << out.merged_tail;
    EXPECT_LT(out.merged_tail.find("started, version"), out.merged_tail.find("warning: no upstream servers"));
    EXPECT_TRUE(runners.run(m.stop()));
}

} // namespace
} // namespace tolvex::dns
