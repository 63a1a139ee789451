// The helper's shared routines and the wire, in-process.

#include "helper/certificates.hpp"
#include "helper/helper.hpp"
#include "helper/log.hpp"
#include "helper/people.hpp"
#include "helper/policy.hpp"
#include "helper/system.hpp"

#include "core/base/json.hpp"
#include "core/helper_protocol/wire.hpp"
#include "support/files.hpp"
#include "support/seqpacket.hpp"
#include "support/tmp_dir.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolvex::helper {
namespace {

using namespace std::chrono_literals;
using test::TmpDir;

TEST(HelperRoutines, PathInsideHomeConfinesTextually) {
    struct Case {
        std::string path;
        std::string home;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"/home/u", "/home/u", "/home/u"},
        {"/home/u/", "/home/u", "/home/u"},
        {"/home/u/./a//b/", "/home/u/", "/home/u/a/b"},
        {"/home/u/a/../b", "/home/u", "/home/u/b"},
        {"/home/u/../v/x", "/home/u", std::nullopt},
        {"/home/u/../../etc", "/home/u", std::nullopt},
        {"/home/uv/x", "/home/u", std::nullopt},
        {"/home/v", "/home/u", std::nullopt},
        {"/etc/passwd", "/", std::nullopt},
        {"/", "/", std::nullopt},
        {"/x", "", std::nullopt},
        {"/x", "/home/..", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_inside_home(c.path, c.home), c.expected) << c.path << " in " << c.home;
    }
}

TEST(HelperRoutines, PasswdEntryOfATreeNeedsAHome) {
    TmpDir tmp;
    test::write_text(tmp / "etc/passwd", "a:x:1000:1001::/home/a:/bin/sh\n"
                                        "b:x:1002:1002:::/bin/sh\n");
    const SystemPaths paths(tmp.path());
    const auto a = passwd_entry(paths, 1000);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->home, "/home/a");
    EXPECT_EQ(a->gid, 1001u);
    EXPECT_FALSE(passwd_entry(paths, 1002).has_value()) << "an empty home counts as no entry";
    EXPECT_FALSE(passwd_entry(paths, 4294967295u).has_value());
    // The system's own database knows root.
    EXPECT_TRUE(passwd_entry(SystemPaths("/"), 0).has_value());
}

TEST(HelperRoutines, ParsesTheTimesBothEndsWrite) {
    const auto base = parse_iso8601("2026-01-01T00:00:00Z");
    ASSERT_TRUE(base.has_value());
    for (const char* same : {"2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00.000000+00:00",
                             "2026-01-01T00:00:00.000000000+00:00"}) {
        EXPECT_EQ(parse_iso8601(same), base) << same;
    }
    EXPECT_EQ(parse_iso8601("2026-01-01T00:00:00.001Z"), *base + 1000000);
    for (const char* bad : {"2026-01-01", "", "yesterday", "2026-01-01 00:00:00Z", "2026-13-01T00:00:00Z"}) {
        EXPECT_FALSE(parse_iso8601(bad).has_value()) << bad;
    }
    EXPECT_EQ(iso8601_millis(1767225600001), "2026-01-01T00:00:00.001Z");
}

TEST(HelperRoutines, LogExportPagesByTheLastTimestamp) {
    TmpDir tmp;
    const std::int64_t since = 1767225600000; // 2026-01-01T00:00:00.000Z
    std::atomic<std::int64_t> now{since};
    HelperLog log(SystemPaths(tmp.path()), [&] { return now.load(); });
    log.info("same millisecond one");
    log.error("same millisecond two");
    for (int i = 1; i <= 700; ++i) {
        now = since + i;
        log.info("entry " + std::to_string(i));
    }
    const std::string first = log.export_since("2026-01-01T00:00:00Z").value();
    EXPECT_EQ(first, log.export_since("2026-01-01T00:00:00.000Z").value());
    std::vector<std::string> lines;
    std::istringstream in(first);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_EQ(first.back(), '}') << "no line feed after the last line";
    EXPECT_EQ(lines.front(), R"({"level":"info","message":"entry 1","ts":"2026-01-01T00:00:00.001Z"})");
    EXPECT_THAT(lines.back(), ::testing::HasSubstr("\"entry 500\""));
    // Passing the last "ts" returns only what is newer.
    const std::string next = log.export_since("2026-01-01T00:00:00.500Z").value();
    EXPECT_THAT(next, ::testing::StartsWith(R"({"level":"info","message":"entry 501")"));
    EXPECT_EQ(std::count(next.begin(), next.end(), '\n'), 199);
    EXPECT_EQ(log.export_since("2026-01-01").value(), "");
    EXPECT_EQ(log.export_since("2026-01-01T00:00:00.700Z").value(), "");
}

TEST(HelperRoutines, LogRotatesAndExportsTheRotatedFileFirst) {
    TmpDir tmp;
    std::atomic<std::int64_t> now{1767225600000};
    HelperLog log(SystemPaths(tmp.path()), [&] { return now.load(); });
    now += 1;
    log.info("older");
    // Fill past the rotation size with lines as long as a message may be.
    now += 1;
    for (std::uintmax_t written = 0; written < HelperLog::kRotateBytes; written += HelperLog::kMaxMessageBytes) {
        log.info(std::string(HelperLog::kMaxMessageBytes, 'x'));
    }
    now += 1;
    log.info("newer");
    EXPECT_TRUE(std::filesystem::exists(tmp / "var/log/tolvex/helper.jsonl.1"));
    const auto out = log.export_since("2026-01-01T00:00:00Z").value();
    EXPECT_LT(out.find("older"), out.find("newer"));
}

TEST(HelperRoutines, RunToolDrainsBothStreamsAndKillsAtItsLimit) {
    // Far more than a pipe holds, on both streams at once.
    auto big = run_tool("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 3"}, 20000ms);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->out.size(), 300000u);
    EXPECT_EQ(big->err.size(), 300000u);
    EXPECT_EQ(big->status, 3);

    const auto begin = std::chrono::steady_clock::now();
    auto slow = run_tool("/bin/sh", {"-c", "sleep 30"}, 300ms);
    ASSERT_TRUE(slow.has_value());
    EXPECT_TRUE(slow->timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);

    auto missing = run_tool("/nonexistent/tool", {}, 1000ms);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().raw_os_error(), ENOENT);
}

// However fast the drop-ins change, the resolver restarts at most once per
// interval: the first change at once, the rest of the interval's folded into
// one restart at its end, which follows the last change; one owed when the
// helper goes still runs.
TEST(HelperRoutines, ResolverRestartsAreFoldedToOnePerInterval) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    std::atomic<Clock::time_point> now{Clock::time_point{} + 1h};
    std::atomic<int> count{0};
    {
        helper::ResolverRestarts restarts([&] { ++count; }, [&] { return now.load(); });
        // A hundred changes in one second.
        for (int i = 0; i < 100; ++i) {
            restarts.changed();
            now = now.load() + 10ms;
        }
        EXPECT_EQ(count, 1);
        restarts.run_due();
        EXPECT_EQ(count, 1) << "not before the interval's end";
        now = now.load() + helper::ResolverRestarts::kInterval;
        restarts.run_due();
        EXPECT_EQ(count, 2) << "the folded restart, after the last change";
        restarts.run_due();
        EXPECT_EQ(count, 2) << "owed once";
        // After a quiet interval a change restarts at once again.
        now = now.load() + helper::ResolverRestarts::kInterval;
        restarts.changed();
        EXPECT_EQ(count, 3);
        restarts.changed();
        EXPECT_EQ(count, 3);
    }
    EXPECT_EQ(count, 4);
}

TEST(HelperRoutines, CertificateBytesAndPlan) {
    EXPECT_EQ(certificate_der(std::string("\x30\x82\xff\x00", 4)), std::string("\x30\x82\xff\x00", 4))
        << "bytes that are not UTF-8 are DER";
    EXPECT_EQ(certificate_der("-----BEGIN CERTIFICATE-----\nYQ==\n-----END CERTIFICATE-----\n"
                              "-----BEGIN CERTIFICATE-----\r\nYmM=\r\n-----END CERTIFICATE-----\n"),
              "bc");
    EXPECT_FALSE(certificate_der("-----BEGIN CERTIFICATE-----\nY Q==\n-----END CERTIFICATE-----").has_value());
    EXPECT_EQ(pem_certificate_blocks("x-----BEGIN CERTIFICATE-----\nY Q=\n=\n-----END CERTIFICATE-----tail"),
              std::vector<std::string>{"a"});
    EXPECT_TRUE(pem_certificate_blocks("-----BEGIN CERTIFICATE-----\nYQ==\n").empty());

    const ExistingCert current{"AA", "abcdef", "Tolvex Local CA", true};
    const ExistingCert stale{"BB", "012345", "Tolvex Local CA", true};
    const ExistingCert issued{"CC", "999999", "Tolvex Local CA", false};
    const auto plan = reconcile_plan("ABCDEF", {stale, issued, current});
    EXPECT_EQ(plan.stale, std::vector<ExistingCert>{stale});
    EXPECT_FALSE(plan.must_add) << "digests compare without regard to case";
    EXPECT_TRUE(reconcile_plan("abcdef", {stale}).must_add);
}

TEST(HelperWire, RequestsRoundTripAndBadOnesAreRefused) {
    using helper_protocol::Request;
    for (const auto& r : {Request::install_resolver("test", "127.0.0.1", 5354), Request::remove_resolver("t"),
                          Request::open_listening_socket(30, 443), Request::chown_tolvex_data_dir("/h/x", 1000),
                          Request::fetch_helper_logs("2026-01-01T00:00:00Z"),
                          Request::reconcile_system_ca_certificate("/h/caddy/root-ca.crt"), Request::ping()}) {
        const auto encoded = helper_protocol::encode_request(r);
        const auto back = helper_protocol::decode_request(encoded);
        ASSERT_TRUE(back.has_value()) << encoded;
        EXPECT_EQ(helper_protocol::encode_request(*back), encoded);
    }
    EXPECT_EQ(helper_protocol::encode_request(Request::open_listening_socket(2, 80)),
              R"({"family":2,"method":"openListeningSocket","port":80})");
    EXPECT_EQ(helper_protocol::decode_request(R"({"method":"openListeningSocket","family":2,"port":65536})").error(),
              "`port`: invalid value: integer `65536`, expected u16");
    EXPECT_EQ(helper_protocol::decode_request(R"({"method":"chownTolvexDataDir","path":"/a\u0000b","toUid":1})").error(),
              "`path` contains a NUL byte");
    EXPECT_EQ(helper_protocol::decode_request(R"({"method":"x"})").error(), "unknown method `x`");
    // Every text has its bound: one at it is read, one beyond it refused by
    // its length alone.
    for (const auto& bound : helper_protocol::kTextBounds) {
        json::Value request{{"method", "installResolver"}, {"tld", "test"}, {"listenAddress", "127.0.0.1"},
                            {"port", 5354}, {"certPath", "/p"}, {"path", "/p"}, {"toUid", 1}, {"sinceISO", "x"}};
        for (const std::string method : {"installResolver", "removeTrustedCACertificate", "chownTolvexDataDir",
                                         "fetchHelperLogs"}) {
            request["method"] = method;
            request[std::string(bound.field)] = std::string(bound.max_bytes + 1, 'a');
            const auto over = helper_protocol::decode_request(json::to_compact(request));
            if (over || bound.field == "method") {
                continue; // a method that does not read this field
            }
            EXPECT_EQ(over.error(), fmt::format("`{}` is longer than {} bytes ({} bytes)", bound.field,
                                                bound.max_bytes, bound.max_bytes + 1));
            request[std::string(bound.field)] = std::string(bound.max_bytes, 'a');
            EXPECT_TRUE(helper_protocol::decode_request(json::to_compact(request))) << bound.field;
        }
    }
    EXPECT_EQ(helper_protocol::decode_request(json::to_compact(json::Value{{"method", std::string(65, 'm')}})).error(),
              "`method` is longer than 64 bytes (65 bytes)");
    EXPECT_EQ(helper_protocol::decode_request(json::to_compact(json::Value{{"method", std::string(64, 'm')}})).error(),
              "unknown method `" + std::string(64, 'm') + "`");
    EXPECT_EQ(helper_protocol::decode_status_reply(R"({"ok":false,"error":null,"errno":13})"),
              (helper_protocol::StatusReply{false, std::nullopt, 13}));
}

TEST(HelperWire, CallReportsAMissingHelperAndAPeerThatIsNotRoot) {
    auto missing = helper_protocol::call("/nonexistent/helper.sock", helper_protocol::Request::ping(), 1000ms);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "xpc error: No such file or directory (os error 2)");

    // A listener made under another effective uid (credentials are per
    // thread to the kernel; the raw call changes only this thread's).
    TmpDir tmp;
    const auto path = tmp / "h.sock";
    UniqueFd listener = test::bound_seqpacket(path);
    ASSERT_TRUE(listener);
    std::thread([&] {
        ASSERT_EQ(::syscall(SYS_setresuid, -1, 65534, -1), 0);
        EXPECT_EQ(::listen(listener.get(), 4), 0);
        ASSERT_EQ(::syscall(SYS_setresuid, -1, 0, -1), 0);
    }).join();
    auto not_root = helper_protocol::call(path, helper_protocol::Request::ping(), 1000ms);
    ASSERT_FALSE(not_root.has_value());
    EXPECT_EQ(not_root.error().display(), "xpc error: helper socket peer is not root");
    // Any peer is allowed on request; this one never answers.
    auto silent = helper_protocol::call(path, helper_protocol::Request::ping(), 200ms, helper_protocol::PeerCheck::AnyPeer);
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().display(), "no reply");
}

// A listener that never takes a connection, its backlog full: the call
// fails by its connect deadline instead of waiting for ever.
TEST(HelperWire, CallGivesUpOnAHelperThatTakesNoConnection) {
    TmpDir tmp;
    const auto path = tmp / "h.sock";
    UniqueFd listener = test::bound_seqpacket(path);
    ASSERT_TRUE(listener);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    const sockaddr_un addr = test::seqpacket_address(path);
    std::vector<UniqueFd> queued;
    for (;;) {
        UniqueFd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
            ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
            break;
        }
        queued.push_back(std::move(sock));
        ASSERT_LT(queued.size(), 16u) << "the backlog never filled";
    }
    const auto begin = std::chrono::steady_clock::now();
    auto pending = std::async(std::launch::async, [&] {
        return helper_protocol::call(path, helper_protocol::Request::ping(), 1000ms,
                                     helper_protocol::PeerCheck::AnyPeer);
    });
    const bool answered = pending.wait_for(5s) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - begin;
    // A client still waiting is let go: a closed listener ends its connect.
    listener.reset();
    const auto got = pending.get();
    ASSERT_TRUE(answered) << "the call still waited for the connection after 5 s";
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), "xpc error: the helper took no connection within 2000 ms (its backlog stayed full)");
    EXPECT_GE(took, 2000ms);
    EXPECT_LT(took, 4000ms);
}

// ---------------------------------------------------------------------------
// The caller policy's pieces that depend on files of the system root

// Who `uid` is to the log: 0 root, 1500 and 1501 members of the group, and
// 1501 the owner of the subordinate uids from 200000.
Person person(std::optional<std::uint32_t> uid) {
    static const TmpDir tree;
    static People* const people = [] {
        test::write_text(tree / "etc/passwd", "root:x:0:0::/root:/bin/sh\nalice:x:1500:1500::/home/alice:/bin/sh\n"
                                              "bob:x:1501:1501::/home/bob:/bin/sh\n");
        test::write_text(tree / "etc/group", "tolvex:x:64000:alice,bob\n");
        test::write_text(tree / "etc/subuid", "bob:200000:65536\n");
        return new People(SystemPaths(tree.path()));
    }();
    return people->decide(uid);
}


TEST(HelperPolicy, LogLinesCarryTheirUidAndNoControlCharacters) {
    TmpDir tmp;
    std::atomic<std::int64_t> now{1767225600000};
    HelperLog log(SystemPaths(tmp.path()), [&] { return ++now; });
    {
        const HelperLog::CallerScope scope(person(1500));
        log.info("removeResolver: tld=x\nERROR forged\r\x1b[2J\x7f\xc2\x85\xe2\x80\xa8 back\\slash");
    }
    {
        const HelperLog::CallerScope scope(person(1501));
        log.info("theirs");
    }
    log.info("no caller");
    const auto mine = log.export_since("2026-01-01T00:00:00Z", 1500u).value();
    EXPECT_EQ(mine, "{\"level\":\"info\",\"message\":\"removeResolver: tld=x\\\\nERROR "
                    "forged\\\\r\\\\x1b[2J\\\\x7f\\\\u0085\\\\u2028 back\\\\\\\\slash\",\"ts\":\"2026-01-01T00:00:00.001Z\","
                    "\"uid\":1500}");
    EXPECT_EQ(log.export_since("2026-01-01T00:00:00Z", 1502u).value(), "");
    const auto all = log.export_since("2026-01-01T00:00:00Z").value();
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2) << all;
    EXPECT_THAT(all, ::testing::HasSubstr("\"message\":\"no caller\",\"ts\":\"2026-01-01T00:00:00.003Z\"}"));
}

// Each caller writes within its share of the log: what goes beyond it is
// left out (said once), the others' entries and the helper's own are not,
// and the share refills with time. A message is cut at its bound, and an
// export stays within its bound whatever the lines are.
TEST(HelperPolicy, EachCallerWritesWithinItsShareOfTheLog) {
    TmpDir tmp;
    std::atomic<std::int64_t> now{1767225600000};
    HelperLog log(SystemPaths(tmp.path()), [&] { return now.load(); });
    const std::string big(HelperLog::kMaxMessageBytes * 2, 'x');
    // The lines of `uid` in the log file, and their bytes.
    const auto written_by = [&](std::uint32_t uid) {
        std::vector<std::string> lines;
        std::istringstream in(test::read_text(log.file()));
        for (std::string line; std::getline(in, line);) {
            if (line.ends_with(fmt::format("\"uid\":{}}}", uid))) {
                lines.push_back(line);
            }
        }
        return lines;
    };
    const auto lines_of = [&](std::uint32_t uid) { return written_by(uid).size(); };
    {
        const HelperLog::CallerScope scope(person(1501));
        for (std::size_t i = 0; i < 3 * HelperLog::kCallerShareBytes / HelperLog::kMaxMessageBytes; ++i) {
            log.info(big);
        }
    }
    const auto flooder = written_by(1501);
    std::size_t bytes = 0;
    for (const auto& line : flooder) {
        bytes += line.size() + 1;
        EXPECT_LE(line.size(), HelperLog::kMaxMessageBytes + 128);
    }
    EXPECT_LE(bytes, HelperLog::kCallerShareBytes + 512);
    EXPECT_GE(bytes, HelperLog::kCallerShareBytes - HelperLog::kMaxMessageBytes - 512);
    ASSERT_FALSE(flooder.empty());
    EXPECT_TRUE(flooder.front().ends_with("x\u2026(16384 bytes)\",\"ts\":\"2026-01-01T00:00:00.000Z\",\"uid\":1501}"))
        << "a message is cut at its bound";
    EXPECT_THAT(flooder.back(), ::testing::EndsWith("uid 1501 wrote its share of this log (256 KiB an hour): its entries "
                                             "are left out until the share refills, but for those of requests that changed the system, "
                                             "and counted\",\"ts\":\"2026-01-01T00:00:00.000Z\","
                                             "\"uid\":1501}"));
    const auto told = lines_of(1501);
    {
        const HelperLog::CallerScope scope(person(1500));
        log.info("the owner's entry");
    }
    {
        const HelperLog::CallerScope scope(person(0));
        log.info(big);
        log.info(big);
    }
    log.info("the helper's own entry");
    {
        const HelperLog::CallerScope scope(person(1501));
        log.info(big);
        log.info(big);
    }
    EXPECT_EQ(lines_of(1501), told) << "left out, and said only once";
    EXPECT_EQ(lines_of(1500), 1u);
    EXPECT_EQ(lines_of(0), 2u) << "root has no share to exceed";
    EXPECT_NE(test::read_text(log.file()).find("\"message\":\"the helper's own entry\""), std::string::npos);
    // An hour refills the share: what was left out is said, then the entry.
    now += HelperLog::kCallerSharePeriodMillis;
    {
        const HelperLog::CallerScope scope(person(1501));
        log.info("after an hour");
    }
    EXPECT_EQ(lines_of(1501), told + 2);
    // Lines from an older log, longer than any written now, are cut too, and
    // an export stays within its bound.
    std::ofstream(tmp / "var/log/tolvex/helper.jsonl", std::ios::app)
        << R"({"level":"info","message":")" << std::string(300'000, 'o') << R"(","ts":"2026-01-01T02:00:00.000Z"})"
        << "\n";
    const auto all = log.export_since("2000-01-01T00:00:00Z").value();
    EXPECT_LE(all.size(), HelperLog::kMaxExportBytes);
    const auto late = log.export_since("2026-01-01T01:30:00Z").value();
    EXPECT_THAT(late, ::testing::HasSubstr("\u2026(300000 bytes)"));
    EXPECT_LT(late.size(), HelperLog::kMaxMessageBytes + 256);
}

// Beyond its share, a caller's request that changed the system still has
// every entry written, those before the change included; the entries of the
// requests that changed nothing are left out, counted per method, and said,
// with the first and last time, once the share has room again.
TEST(HelperPolicy, EntriesOfChangesAreNeverLeftOutAndTheRestAreCounted) {
    TmpDir tmp;
    std::atomic<std::int64_t> now{1767225600000};
    HelperLog log(SystemPaths(tmp.path()), [&] { return now.load(); });
    // The share spent, to less than any entry below, by requests that
    // change nothing.
    constexpr std::size_t kFlood = 2 * HelperLog::kCallerShareBytes / 64;
    for (std::size_t i = 0; i < kFlood; ++i) {
        const HelperLog::CallerScope scope(person(1501), "installResolver");
        log.info("x");
    }
    const std::string flooded = test::read_text(log.file());
    std::size_t flood_written = 0;
    for (std::size_t at = flooded.find("\"x\""); at != std::string::npos; at = flooded.find("\"x\"", at + 1)) {
        ++flood_written;
    }
    ASSERT_LT(flood_written, kFlood);
    const struct {
        std::string method;
        std::vector<std::string> before; // logged before the change, if any
        bool changes;
        std::vector<std::string> after;
        bool written;
    } requests[] = {
        {"chownTolvexDataDir", {"chownTolvexDataDir: path=/home/bob/.tolvex/caddy"}, true, {}, true},
        {"removeTrustedCACertificate",
         {"removeTrustedCACertificate: path=/home/bob/.tolvex/caddy/root-ca.crt"},
         true,
         {"removeTrustedCACertificate: update-ca-certificates failed (exit 1)"},
         true},
        {"installResolver", {"installResolver: tld=example, address=127.0.0.1, port=5355"}, true, {}, true},
        {"removeResolver", {"removeResolver: tld=test"}, false, {}, false},
        {"helperVersion", {"helperVersion: 1.0.0"}, false, {}, false},
        {"removeResolver", {"removeResolver: tld=internal"}, false, {}, false},
        {"chownTolvexDataDir", {"chownTolvexDataDir: path=/etc"}, false, {}, false},
    };
    for (const auto& r : requests) {
        ++now;
        const HelperLog::CallerScope scope(person(1501), r.method);
        for (const auto& m : r.before) {
            log.info(m);
        }
        if (r.changes) {
            HelperLog::note_change();
        }
        for (const auto& m : r.after) {
            log.error(m);
        }
    }
    const std::string text = test::read_text(log.file());
    for (const auto& r : requests) {
        for (const auto& m : r.before) {
            EXPECT_EQ(text.find("\"" + m + "\"") != std::string::npos, r.written) << m;
        }
        for (const auto& m : r.after) {
            EXPECT_NE(text.find("\"" + m + "\""), std::string::npos) << m;
        }
    }
    EXPECT_EQ(text.find("had "), std::string::npos) << "nothing is said of what was left out before there is room";

    // Once the share has room: one entry says what was left out, then the
    // caller's entries are written again.
    now += HelperLog::kCallerSharePeriodMillis;
    log.info("the helper's own entry");
    const std::string later = test::read_text(log.file()).substr(text.size());
    EXPECT_EQ(later,
              fmt::format("{{\"level\":\"notice\",\"message\":\"uid 1501 had {} entries left out of this log, from "
                          "2026-01-01T00:00:00.000Z to 2026-01-01T00:00:00.007Z: chownTolvexDataDir 1, helperVersion 1, "
                          "installResolver {}, removeResolver 2\",\"ts\":\"2026-01-01T01:00:00.007Z\",\"uid\":1501}}\n"
                          "{{\"level\":\"info\",\"message\":\"the helper's own entry\",\"ts\":"
                          "\"2026-01-01T01:00:00.007Z\"}}\n",
                          kFlood - flood_written + 4, kFlood - flood_written));
}

// One member changes his own drop-in again and again, far past what the log
// holds: every entry of the other member's stays, and so does the first of
// his own; what he changed past his share of changes is on record as counts,
// said every few seconds of the flood, each different entry by what it
// says, the rest by method; and the log never rotated.
TEST(HelperPolicy, AMembersFloodOfChangesLeavesEveryOtherEntryAndHisFirst) {
    TmpDir tmp;
    std::atomic<std::int64_t> now{1767225600000};
    HelperLog log(SystemPaths(tmp.path()), [&] { return now.load(); });
    const auto change = [&](std::uint32_t uid, std::string_view method, const std::string& message) {
        ++now;
        const HelperLog::CallerScope scope(person(uid), method);
        log.info(message);
        HelperLog::note_change();
    };
    for (int i = 0; i < 10; ++i) {
        change(1500, "installResolver", fmt::format("installResolver: tld=alice{}, address=127.0.0.1, port=5354", i));
    }
    change(1501, "chownTolvexDataDir", "chownTolvexDataDir: path=/home/bob/.tolvex, toUid=1501");
    // Entries of some 120 bytes, twice what the log holds before it
    // rotates: the port alternating, then taking forty values.
    const std::size_t flood = 2 * HelperLog::kRotateBytes / 100;
    for (std::size_t i = 0; i < flood; ++i) {
        change(1501, "installResolver",
               fmt::format("installResolver: tld=test, address=127.0.0.1, port={}",
                           i < flood / 2 ? 5354 + i % 2 : 10000 + i % 40));
    }
    now += HelperLog::kCallerSharePeriodMillis;
    log.info("the helper's own entry");

    std::filesystem::path rotated = log.file();
    rotated += ".1";
    EXPECT_FALSE(std::filesystem::exists(rotated)) << "the flood rotated the log";
    const std::string text = test::read_text(log.file()) + (std::filesystem::exists(rotated) ? test::read_text(rotated) : "");
    for (int i = 0; i < 10; ++i) {
        EXPECT_NE(text.find(fmt::format("\"installResolver: tld=alice{}, address=127.0.0.1, port=5354\"", i)),
                  std::string::npos)
            << "the other member's entry " << i;
    }
    EXPECT_NE(text.find("\"chownTolvexDataDir: path=/home/bob/.tolvex, toUid=1501\""), std::string::npos)
        << "the flooding member's first entry";
    // What the counts say, every entry of them.
    std::string said;
    for (auto at = text.find("uid 1501 had "); at != std::string::npos; at = text.find("uid 1501 had ", at + 1)) {
        said += text.substr(at, text.find('\n', at) - at) + "\n";
    }
    ASSERT_FALSE(said.empty()) << "the counts are said";
    EXPECT_THAT(said, ::testing::HasSubstr(" \u00d7 \\\"installResolver: tld=test, address=127.0.0.1, port=5354\\\""));
    EXPECT_THAT(said, ::testing::HasSubstr(" \u00d7 \\\"installResolver: tld=test, address=127.0.0.1, port=5355\\\""));
    EXPECT_THAT(said, ::testing::HasSubstr(" \u00d7 another entry of installResolver"));
    // Every change of the flood is an entry of its own or in a count.
    std::size_t written = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        written += line.find("\"message\":\"installResolver: tld=test, address") != std::string::npos ? 1 : 0;
    }
    std::uint64_t total = 0;
    std::istringstream counted(said);
    for (std::string line; std::getline(counted, line);) {
        std::uint64_t n = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "uid 1501 had %lu entr", &n), 1) << line;
        total += n;
    }
    EXPECT_EQ(written + total, flood) << said;
}

// The same member refused again and again from 300 of his subordinate
// uids, far past what the log holds: every refusal is his, within his one
// share, so the log never rotates and every entry of the other member's
// stays.
TEST(HelperPolicy, AMembersFloodFromManyOfHisUidsLeavesEveryOtherMembersEntry) {
    TmpDir tmp;
    std::atomic<std::int64_t> now{1767225600000};
    HelperLog log(SystemPaths(tmp.path()), [&] { return now.load(); });
    for (int i = 0; i < 10; ++i) {
        ++now;
        const HelperLog::CallerScope scope(person(1500), "installResolver");
        log.info(fmt::format("installResolver: tld=alice{}, address=127.0.0.1, port=5354", i));
        HelperLog::note_change();
    }
    const std::string padding(1000, 'p');
    for (std::uint32_t uid = 200000; uid < 200300; ++uid) {
        const Person from = person(uid);
        ASSERT_EQ(from.account(), 1501u);
        for (int k = 0; k < 40; ++k) {
            ++now;
            const HelperLog::CallerScope scope(from, "requests from outside the group");
            log.log(LogLevel::Notice, "refused a request: " + from.refusal() + padding);
        }
    }
    std::filesystem::path rotated = log.file();
    rotated += ".1";
    EXPECT_FALSE(std::filesystem::exists(rotated)) << "the flood rotated the log";
    const std::string text = test::read_text(log.file());
    for (int i = 0; i < 10; ++i) {
        EXPECT_NE(text.find(fmt::format("\"installResolver: tld=alice{}, address=127.0.0.1, port=5354\"", i)),
                  std::string::npos)
            << "the other member's entry " << i;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("refused a request") != std::string::npos) {
            EXPECT_TRUE(line.ends_with(",\"uid\":1501}")) << line.substr(0, 200);
        }
    }
    EXPECT_LE(text.size(), HelperLog::kCallerShareBytes * 2 + 64 * 1024);
}

// One predicate says what a control character is: the escaping, the reply
// backstop and the log all go by it.
TEST(HelperPolicy, OnePredicateForControlCharacters) {
    const struct {
        std::string text;
        bool control;
        std::string escaped;
    } cases[] = {
        {"plain /path", false, "plain /path"},
        {"tab\there", true, "tab\\there"},
        {"esc\x1b[2J", true, "esc\\x1b[2J"},
        {"del\x7f", true, "del\\x7f"},
        {"csi\u009b31m", true, "csi\\u009b31m"},
        {"nel\u0085", true, "nel\\u0085"},
        {"line\u2028sep", true, "line\\u2028sep"},
        {"para\u2029sep", true, "para\\u2029sep"},
        {"nbsp\u00a0 and \u2027 and \u00e9", false, "nbsp\u00a0 and \u2027 and \u00e9"},
        {"cut \xc2", false, "cut \xc2"},
        {"back\\slash", false, "back\\\\slash"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_control(c.text), c.control) << c.text;
        EXPECT_EQ(escape_controls(c.text), c.escaped) << c.text;
        // The reply backstop escapes exactly the texts the predicate calls
        // controlled, and leaves the others as they are.
        const auto reply = helper_protocol::decode_status_reply(
            status_reply_bytes(helper_protocol::StatusReply::failure(c.text)));
        ASSERT_TRUE(reply.has_value());
        EXPECT_FALSE(has_control(reply->error.value_or(""))) << c.text;
        if (c.control) {
            EXPECT_EQ(reply->error, c.escaped) << c.text;
        }
    }
    // Cut to a bound: after a whole character or escape, saying how long the
    // text was.
    EXPECT_EQ(shorten("abc", 3), "abc");
    const std::string accents = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
    EXPECT_EQ(shorten(accents, 22), accents);
    EXPECT_EQ(shorten(accents, 20), "\u00e9\u00e9\u00e9\u2026(22 bytes)");
    EXPECT_EQ(escape_controls(std::string(10, '\x1b'), 20), "\\x1b\u2026(10 bytes)");
    EXPECT_EQ(escape_controls(accents, 20), "\u00e9\u00e9\u00e9\u2026(22 bytes)");
    const auto long_reply = helper_protocol::decode_status_reply(
        status_reply_bytes(helper_protocol::StatusReply::failure(std::string(100'000, 'z'))));
    ASSERT_TRUE(long_reply.has_value());
    EXPECT_LE(long_reply->error->size(), kMaxReplyTextBytes);
    EXPECT_THAT(*long_reply->error, ::testing::EndsWith("\u2026(100000 bytes)"));
}

class HelperPolicyTree : public ::testing::Test {
protected:
    HelperPolicyTree() : paths_(tmp_.path()), policy_(paths_), people_(paths_) {
        test::write_text(tmp_ / "etc/passwd", "alice:x:1500:1500::/home/alice:/bin/sh\n"
                                              "bob:x:1501:64000::/home/bob:/bin/sh\n"
                                              "mallory:x:1502:1502::/home/mallory:/bin/sh\n");
        test::write_text(tmp_ / "etc/group", "users:x:100:mallory\ntolvex:x:64000:alice\n");
    }
    std::optional<std::string> refusal(std::uint32_t uid, const helper_protocol::Request& r) {
        return policy_.refusal(r, Caller(people_.decide(uid)));
    }

    TmpDir tmp_;
    SystemPaths paths_;
    CallerPolicy policy_;
    People people_;
};

TEST_F(HelperPolicyTree, MembersAreListedOrHaveTheGroupAsTheirOwn) {
    EXPECT_TRUE(people_.decide(1500).served()) << "listed";
    EXPECT_TRUE(people_.decide(1501).served()) << "primary group";
    EXPECT_FALSE(people_.decide(1502).served());
    EXPECT_FALSE(people_.decide(1503).served()) << "no passwd entry";
    EXPECT_TRUE(CallerPolicy::admits(Caller(people_.decide(0u))));
    EXPECT_FALSE(CallerPolicy::admits(Caller(people_.decide(std::nullopt))));
    EXPECT_EQ(refusal(1502, helper_protocol::Request::ping()), CallerPolicy::not_member_text(1502));
    std::filesystem::remove(tmp_ / "etc/group");
    EXPECT_FALSE(people_.decide(1500).served()) << "no group, no members";
}

// Who a uid is: root, a member (listed, or by primary group), a subordinate
// uid of a member's range in root's /etc/subuid (named by login or by uid),
// counted as that member and not served; anyone else outside. A subordinate
// range of a non-member, and one in a file root does not hold alone, make no
// one a member's; a changed file is read again.
TEST_F(HelperPolicyTree, OneDecisionSaysWhoEveryUidIs) {
    test::write_text(tmp_ / "etc/subuid", "alice:100000:65536\n1501:165536:65536\nmallory:231072:65536\n"
                                          "broken line\nbob:x:1\n");
    // Accounts whose own uids lie in alice's range: a member by his own
    // group, a member the group lists, and one outside the group.
    test::write_text(tmp_ / "etc/passwd", test::read_text(tmp_ / "etc/passwd") +
                                              "erin:x:120000:64000::/home/erin:/bin/sh\n"
                                              "frank:x:120001:120001::/home/frank:/bin/sh\n"
                                              "gina:x:120002:120002::/home/gina:/bin/sh\n");
    test::write_text(tmp_ / "etc/group", "users:x:100:mallory\ntolvex:x:64000:alice,frank\n");
    using S = Person::Standing;
    const struct {
        std::optional<std::uint32_t> uid;
        S standing;
        std::optional<std::uint32_t> account;
    } rows[] = {
        {0, S::Root, 0},
        {1500, S::Member, 1500},
        {1501, S::Member, 1501},
        {1502, S::Outsider, std::nullopt},
        {100000, S::Subordinate, 1500},
        {120000, S::Member, 120000},
        {120001, S::Member, 120001},
        {120002, S::Subordinate, 1500},
        {165535, S::Subordinate, 1500},
        {165536, S::Subordinate, 1501},
        {231071, S::Subordinate, 1501},
        {231072, S::Outsider, std::nullopt},
        {99999, S::Outsider, std::nullopt},
        {std::nullopt, S::Outsider, std::nullopt},
    };
    for (const auto& row : rows) {
        const Person p = people_.decide(row.uid);
        EXPECT_EQ(p.standing(), row.standing) << row.uid.value_or(-1);
        EXPECT_EQ(p.account(), row.account) << row.uid.value_or(-1);
        EXPECT_EQ(p.served(), row.standing == S::Root || row.standing == S::Member) << row.uid.value_or(-1);
    }
    EXPECT_EQ(people_.decide(170000).refusal(),
              "Refusing to serve uid 170000: it is a subordinate uid of bob (/etc/subuid), and the system helper "
              "serves members of the group `tolvex` from their own uid only");
    EXPECT_EQ(refusal(170000, helper_protocol::Request::ping()), people_.decide(170000).refusal());
    // Written by someone else than root alone: not read.
    ::chmod((tmp_ / "etc/subuid").c_str(), 0664);
    EXPECT_EQ(people_.decide(170000).standing(), S::Outsider);
    ::chmod((tmp_ / "etc/subuid").c_str(), 0644);
    EXPECT_EQ(people_.decide(170000).standing(), S::Subordinate);
    // Bob leaves the group: his subordinate uids are no member's either.
    test::write_text(tmp_ / "etc/passwd", "alice:x:1500:1500::/home/alice:/bin/sh\n"
                                          "bob:x:1501:1501::/home/bob:/bin/sh\n");
    EXPECT_EQ(people_.decide(1501).standing(), S::Outsider);
    EXPECT_EQ(people_.decide(170000).standing(), S::Outsider);
    EXPECT_EQ(people_.decide(120000).account(), 1500u);
}

// The member rules end in a refusal: a method the policy has no rule for
// (one added to the protocol later) is refused to members and served to root.
TEST_F(HelperPolicyTree, AMethodWithoutARuleIsRefusedToMembers) {
    helper_protocol::Request unknown = helper_protocol::Request::ping();
    unknown.method = static_cast<helper_protocol::Method>(static_cast<int>(helper_protocol::Method::Ping) + 1);
    const struct {
        std::uint32_t uid;
        bool refused;
    } rows[] = {{1500, true}, {1501, true}, {0, false}};
    for (const auto& row : rows) {
        const auto got = refusal(row.uid, unknown);
        EXPECT_EQ(got.has_value(), row.refused) << "uid " << row.uid;
        if (row.refused) {
            EXPECT_THAT(got.value_or(""), ::testing::HasSubstr("the caller policy has no rule for it"));
        }
    }
    EXPECT_EQ(refusal(1500, helper_protocol::Request::ping()), std::nullopt);
}

TEST_F(HelperPolicyTree, TheAdministratorsTldsCountOnlyFromAFileOfRootsAlone) {
    const auto install = helper_protocol::Request::install_resolver("corp", "127.0.0.153", 53);
    ASSERT_TRUE(refusal(1500, install).has_value());
    const auto conf = tmp_ / "etc/tolvex/helper.conf";
    test::write_text(conf, "# extra domains\nallow-tld = corp  # the office's\nallow-tld=Bad.Label\nother = x\n");
    ::chown(conf.c_str(), 0, 0);
    ::chmod(conf.c_str(), 0644);
    EXPECT_EQ(policy_.admin_tlds(), std::vector<std::string>{"corp"});
    EXPECT_EQ(refusal(1500, install), std::nullopt);
    for (mode_t mode : {0664, 0646}) {
        ::chmod(conf.c_str(), mode);
        EXPECT_TRUE(refusal(1500, install).has_value()) << "writable by others: " << std::oct << mode;
    }
    ::chmod(conf.c_str(), 0644);
    ::chown(conf.c_str(), 1500, 1500);
    EXPECT_TRUE(refusal(1500, install).has_value()) << "not root's";
    ::chown(conf.c_str(), 0, 0);
    std::filesystem::rename(conf, tmp_ / "etc/tolvex/real.conf");
    std::filesystem::create_symlink(tmp_ / "etc/tolvex/real.conf", conf);
    EXPECT_TRUE(refusal(1500, install).has_value()) << "a link";
    // Root is never limited by the list.
    EXPECT_EQ(refusal(0, helper_protocol::Request::install_resolver("com", "10.0.0.1", 53)), std::nullopt);
}

// Which top-level domains a member may route to its own DNS server: the
// reserved ones nothing else on the machine answers, and those the
// administrator lists; never `internal` by default, where cloud platforms
// answer through the system resolver. Root is not limited.
TEST_F(HelperPolicyTree, MembersRouteOnlyTldsNoOneElseAnswers) {
    const auto conf = tmp_ / "etc/tolvex/helper.conf";
    const struct {
        std::string tld;
        std::string admin_allows; // the configuration file's lines
        bool member_may;
    } cases[] = {
        {"test", "", true},      {"localhost", "", true},
        {"example", "", true},   {"invalid", "", true},
        {"internal", "", false}, {"internal", "allow-tld = internal\n", true},
        {"com", "", false},      {"corp", "allow-tld = internal\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tld + " with \"" + c.admin_allows + "\"");
        std::filesystem::remove(conf);
        if (!c.admin_allows.empty()) {
            test::write_text(conf, c.admin_allows);
            ::chmod(conf.c_str(), 0644);
        }
        const auto install = helper_protocol::Request::install_resolver(c.tld, "127.0.0.153", 53);
        const auto refused = refusal(1500, install);
        EXPECT_EQ(!refused.has_value(), c.member_may) << refused.value_or("");
        if (refused) {
            EXPECT_EQ(*refused, "Refusing to write resolver file: " + c.tld +
                                    " is not a top-level domain reserved for private use that members may route "
                                    "(test, localhost, example, invalid) nor one the administrator allowed in "
                                    "/etc/tolvex/helper.conf");
        }
        EXPECT_EQ(refusal(0, install), std::nullopt);
    }
}

TEST_F(HelperPolicyTree, OrdinaryUsersStartAtUidMinOfLoginDefs) {
    const auto chown = [](std::int64_t uid) { return helper_protocol::Request::chown_tolvex_data_dir("/home/x", uid); };
    EXPECT_EQ(refusal(1500, chown(1500)), std::nullopt) << "1000 when the file is missing";
    test::write_text(tmp_ / "etc/login.defs", "# UID_MIN 1\nUID_MIN_EXTRA 5\n\tUID_MIN\t\t 1600\nUID_MAX 60000\n");
    EXPECT_EQ(login_uid_min(paths_), 1600u);
    EXPECT_THAT(refusal(1500, chown(1500)).value_or(""), ::testing::HasSubstr("below UID_MIN 1600"));
    test::write_text(tmp_ / "etc/login.defs", "UID_MIN nonsense\n");
    EXPECT_EQ(login_uid_min(paths_), 1000u);
}

TEST(HelperPolicy, SystemTreesOnTheMachineAndBelowTheSystemRoot) {
    const CallerPolicy machine{SystemPaths("/")};
    for (const char* path : {"/", "/usr/sbin", "/bin", "/lib64/x", "/libexec", "/etc", "/var/www", "/root", "/run/user/1"}) {
        EXPECT_TRUE(machine.in_system_tree(path)) << path;
    }
    for (const char* path : {"/home/alice", "/srv/alice", "/tmp/x", "/usrx"}) {
        EXPECT_FALSE(machine.in_system_tree(path)) << path;
    }
    const CallerPolicy tree{SystemPaths("/tmp/tree")};
    EXPECT_TRUE(tree.in_system_tree("/tmp/tree/usr/sbin"));
    EXPECT_TRUE(tree.in_system_tree("/tmp/tree"));
    EXPECT_FALSE(tree.in_system_tree("/tmp/tree-home/alice"));
    EXPECT_FALSE(tree.in_system_tree("/tmp/tree/home/alice"));
}

// Slots are counted per person and in all: a member's share fills from
// however many connections, the others' stay free until the total is
// taken, and a slot given back is free again.
TEST(HelperPolicy, ConnectionSlotsAreCountedPerPersonAndInAll) {
    ConnectionSlots slots(ConnectionSlots::kPerPerson + 4);
    for (int i = 0; i < ConnectionSlots::kPerPerson; ++i) {
        ASSERT_EQ(slots.take(person(1501u)), std::nullopt);
    }
    EXPECT_EQ(slots.take(person(1501u)), ConnectionSlots::Full::OwnShare) << "one person's share is full";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(slots.take(person(1500u)), std::nullopt) << "another's is untouched";
    }
    EXPECT_EQ(slots.take(person(0u)), std::nullopt);
    EXPECT_EQ(slots.take(person(1500u)), ConnectionSlots::Full::All) << "every slot is taken";
    slots.give_back(person(1501u));
    EXPECT_EQ(slots.take(person(1500u)), std::nullopt);
    EXPECT_EQ(ConnectionSlots(4).per_person(), 4) << "no share larger than all";
}

TEST(HelperPolicy, OwnersRecordedInDropInsAndStoreNames) {
    EXPECT_EQ(recorded_owner("# Tolvex \u2014 auto-generated resolver for .test domains\n# owner uid 1500\n"), 1500u);
    EXPECT_EQ(recorded_owner("# owner uid 1500x\n"), std::nullopt);
    EXPECT_EQ(recorded_owner("# owner uid 99999999999\n"), std::nullopt);
    EXPECT_EQ(recorded_owner("[Resolve]\n"), std::nullopt);
    EXPECT_EQ(store_file_owner("tolvex-local-ca-ABCDEF-uid1500.crt"), 1500u);
    EXPECT_EQ(store_file_owner("tolvex-local-ca-ABCDEF.crt"), std::nullopt);
    EXPECT_EQ(store_file_owner("tolvex-local-ca-ABCDEF-uid.crt"), std::nullopt);
    EXPECT_EQ(store_file_owner("tolvex-local-ca-ABCDEF-uid1500.pem"), std::nullopt);
}

} // namespace
} // namespace tolvex::helper
