// The dnsmasq manager with the real dnsmasq on free high ports.

#include "core/dns/manager.hpp"

#include "core/base/json.hpp"
#include "dns_test_util.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/io_threads.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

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
    // The first write made the data directory's token, which the
    // configuration answers from then on.
    const auto token = read_resolver_token(dir / "dnsmasq");
    ASSERT_TRUE(token);
    std::ifstream in(m.config_path(), std::ios::binary);
    const std::string written(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(written, d.config_preview + "txt-record=_tolvex-resolver.test," + *token + "\n");
    EXPECT_EQ(written, m.diagnostics().config_preview);
    EXPECT_FALSE(m.exit_info_and_output().has_value());
}

// The system install's resolver binds its one address and no other, on port
// 53, and answers the token.
TEST(DnsConfigFile, TheSystemResolverBindsItsOneAddressOnPort53) {
    DnsConfig config = DnsConfig::system_resolver("dev");
    config.token = std::string(32, 'a');
    EXPECT_EQ(render_dnsmasq_conf(config),
              "# Tolvex \u2014 auto-generated dnsmasq config\n# Do not edit; managed by Tolvex.\n\n"
              "listen-address=127.0.0.153\nport=53\naddress=/.dev/127.0.0.1\nno-resolv\nno-hosts\nbind-interfaces\n"
              "txt-record=_tolvex-resolver.dev," +
                  std::string(32, 'a') + "\n");
}

// The token is made once per data directory, private, and kept; what is not
// a token there (another text, a link) is replaced, never followed.
TEST(DnsConfigFile, TheTokenIsMadeOnceAndNothingElsePassesForIt) {
    ::tolvex::test::TmpDir dir;
    const auto made = ensure_resolver_token(dir / "dnsmasq");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->size(), 32u);
    EXPECT_EQ(std::filesystem::status(dir / "dnsmasq" / kTokenFile).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(ensure_resolver_token(dir / "dnsmasq"), made);
    EXPECT_EQ(read_resolver_token(dir / "dnsmasq"), made);

    const std::string other(32, 'b');
    std::ofstream(dir / "elsewhere") << other << "\n";
    std::filesystem::remove(dir / "dnsmasq" / kTokenFile);
    std::filesystem::create_symlink(dir / "elsewhere", dir / "dnsmasq" / kTokenFile);
    EXPECT_EQ(read_resolver_token(dir / "dnsmasq"), std::nullopt);
    const auto replaced = ensure_resolver_token(dir / "dnsmasq");
    ASSERT_TRUE(replaced);
    EXPECT_NE(*replaced, other);
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "dnsmasq" / kTokenFile));
    EXPECT_EQ(::tolvex::test::read_text(dir / "elsewhere"), other + "\n");

    std::filesystem::remove(dir / "dnsmasq" / kTokenFile);
    std::ofstream(dir / "dnsmasq" / kTokenFile) << "not a token\n";
    EXPECT_EQ(read_resolver_token(dir / "dnsmasq"), std::nullopt);
    EXPECT_NE(ensure_resolver_token(dir / "dnsmasq"), std::nullopt);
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
