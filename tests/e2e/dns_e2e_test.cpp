// The DNS resolver through the built program: a daemon on a temporary data
// directory with the real helper on a socket of the test's, `up` starting
// dnsmasq, `dig` against it, a kill -9 recovered by the restart policy, and
// `down`.

#include "e2e_fixture.hpp"
#include "helper/helper_fixture.hpp"
#include "support/shell.hpp"

#include <regex>

namespace tolvex::e2e {
namespace {

class DnsE2e : public DaemonE2e {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the helper runs as root";
        }
        DaemonE2e::SetUp();
        sys_ = root_ / "sys";
        fs::create_directories(sys_);
        helper_.emplace(root_ / "h.sock", sys_);
    }
    void TearDown() override {
        daemon_.reset();
        helper_.reset();
        DaemonE2e::TearDown();
    }

    std::map<std::string, std::string> helper_env() const {
        auto e = env();
        e["TOLVEX_HELPER_SOCKET"] = (root_ / "h.sock").string();
        return e;
    }
    void start_daemon() {
        daemon_ = std::make_unique<DaemonChild>(on_data({"daemon", "run"}), helper_env(), root_ / "daemon.err");
        ASSERT_TRUE(eventually([&] { return serving(); }, 60s)) << daemon_->err();
        ASSERT_TRUE(answering());
    }
    Ran cmd(std::vector<std::string> args) { return tolvex(on_data(std::move(args)), {}, {{"TOLVEX_HELPER_SOCKET", (root_ / "h.sock").string()}}); }

    // The DNS resolver's row of `status`.
    std::string dns_row() {
        const Ran ran = cmd({"status"});
        std::istringstream lines(ran.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("DNS resolver") != std::string::npos) {
                return line;
            }
        }
        return "<none>\n" + ran.out + ran.err;
    }
    // The pid of this data directory's dnsmasq; 0 when none runs.
    int dnsmasq_pid() {
        const std::string conf = "--conf-file=" + (data_ / "dnsmasq/dnsmasq.conf").string();
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            const std::string cmdline = slurp(entry.path() / "cmdline");
            if (cmdline.substr(0, cmdline.find('\0')).ends_with("/dnsmasq") && cmdline.find(conf) != std::string::npos) {
                // A zombie keeps no command line, so this one runs.
                return std::stoi(name);
            }
        }
        return 0;
    }
    std::string dig(int port, const std::string& name) {
        return test::shell_output("dig +short +time=1 +tries=1 @127.0.0.1 -p " + std::to_string(port) + " " + name);
    }
    int configured_port() {
        std::smatch m;
        const std::string conf = slurp(data_ / "dnsmasq/dnsmasq.conf");
        return std::regex_search(conf, m, std::regex("\nport=([0-9]+)\n")) ? std::stoi(m[1]) : 0;
    }

    fs::path sys_;
    std::optional<test::HelperProcess> helper_;
    std::unique_ptr<DaemonChild> daemon_;
};

TEST_F(DnsE2e, UpStartsDnsmasqWhichRecoversFromKillNineAndDownStopsIt) {
    start_daemon();
    const Ran up = cmd({"up"});
    // The helper runs before `up`: only DNS is started by it.
    EXPECT_TRUE(std::regex_search(up.out, std::regex("already running.* System helper"))) << up.out << up.err;
    ASSERT_TRUE(std::regex_search(up.out, std::regex("started.* DNS resolver"))) << up.out << up.err;

    const int port = configured_port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(dig(port, "demo.test"), "127.0.0.1\n");
    // The drop-in the helper wrote sends .test to that port.
    const std::string drop_in = slurp(sys_ / "etc/systemd/resolved.conf.d/tolvex-test.conf");
    EXPECT_NE(drop_in.find("DNS=127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos) << drop_in;
    EXPECT_NE(dns_row().find("running"), std::string::npos) << dns_row();
    // No pid file left in the system's run directory.
    EXPECT_FALSE(fs::exists("/run/dnsmasq.pid") && fs::last_write_time("/run/dnsmasq.pid") >
                                                      fs::file_time_type::clock::now() - std::chrono::minutes(1));

    // kill -9: the unit fails as Crashed, then the restart policy starts it
    // again on the same port.
    const int first = dnsmasq_pid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return dns_row().find("Crashed") != std::string::npos; }, 10s)) << dns_row();
    EXPECT_TRUE(eventually(
        [&] {
            const int again = dnsmasq_pid();
            return again > 0 && again != first && dns_row().find("running") != std::string::npos;
        },
        20s))
        << dns_row();
    EXPECT_TRUE(eventually([&] { return dig(port, "demo.test") == "127.0.0.1\n"; }, 10s));

    const Ran down = cmd({"down"});
    EXPECT_EQ(down.status, 0) << down.out << down.err;
    EXPECT_TRUE(eventually([&] { return dnsmasq_pid() == 0; }, 10s));
    EXPECT_FALSE(fs::exists(sys_ / "etc/systemd/resolved.conf.d/tolvex-test.conf"));
}

} // namespace
} // namespace tolvex::e2e
