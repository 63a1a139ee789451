/*
 * Checks how Caddy configuration documents are written, promoted to last-good and read back, and
 * the exact texts that logs, errors and diagnostics produce from proxy state. Tests that touch the
 * disk work in their own temporary directory, so they share no files and can run in any order. The
 * write path is driven through normal, blocked and cut-short writes, and each outcome is judged by
 * the bytes, the modification time or the error kind it leaves. The remaining tests compare whole
 * strings, so a reworded message or a reordered JSON key fails here.
 */
#include "core/proxy/files.hpp"

#include "core/proxy/config.hpp"
#include "core/proxy/diagnostics.hpp"
#include "support/files.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvex::proxy {
namespace {

namespace fs = std::filesystem;

ProxyRoute view_route(std::string name, std::optional<std::uint16_t> port, bool tls = false) {
    ProxyRoute r;
    r.name = std::move(name);
    r.tld = "test";
    r.upstream_port = port;
    r.tls_upstream = tls;
    return r;
}

TEST(ProxyFiles, WrittenDocumentIsSortedIndentedAndStable) {
    test::TmpDir dir;
    // Neither parent directory exists yet, so the write succeeds only if it creates both.
    const fs::path path = dir / "not-yet/caddy/config.json";
    const json::Value doc = generate_caddy_config({}, "/s", true, "/data", std::nullopt);
    ASSERT_TRUE(write_caddy_config(doc, path));
    const std::string first = test::read_text(path);
    // The prefix pins the two-space indent and the key order, admin before apps and listen before
    // origins. The listen value is "unix/" followed by the absolute path "/s" and the mode suffix,
    // which gives the double slash.
    EXPECT_TRUE(first.starts_with("{\n  \"admin\": {\n    \"listen\": \"unix//s|0600\",\n    \"origins\": [\n      \"\",\n      \"localhost\"\n    ]\n  },\n  \"apps\": {"))
        << first;
    EXPECT_EQ(first.back(), '}');
    EXPECT_NE(first.find("\"routes\": []"), std::string::npos);
    // The document is generated afresh from the same arguments, so the comparison covers
    // generation as well as formatting. Equal input must give equal bytes.
    ASSERT_TRUE(write_caddy_config(generate_caddy_config({}, "/s", true, "/data", std::nullopt), path));
    EXPECT_EQ(test::read_text(path), first);
}

TEST(ProxyFiles, WriteIntoAFileWherePathNeedsADirectoryFails) {
    test::TmpDir dir;
    // A plain file takes the name the directory would need, so the parent cannot be created.
    test::write_text(dir / "caddy", "a file");
    auto result = write_caddy_config(json::Value::object(), dir / "caddy/config.json");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ProxyError::Kind::IoError);
}

TEST(ProxyFiles, PromoteCopiesDesiredAndRefusesWithoutIt) {
    test::TmpDir dir;
    test::write_text(dir / "config.last_good.json", "{\"old\": true}");
    auto missing = promote_to_last_good(dir.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "IO error: desired config missing at " + (dir / "config.json").string() +
                  "; cannot promote to last-good");
    // The underlying IO error must stay reachable, so that a caller can tell a missing file from
    // another failure without parsing the text.
    ASSERT_NE(missing.error().io_source(), nullptr);
    EXPECT_TRUE(missing.error().io_source()->is_not_found());
    // A refused promotion must not touch the last-good document, which is still the one to fall
    // back on.
    EXPECT_EQ(test::read_text(dir / "config.last_good.json"), "{\"old\": true}");

    test::write_text(dir / "config.json", "{\"new\": 1}");
    ASSERT_TRUE(promote_to_last_good(dir.path()));
    EXPECT_EQ(test::read_text(dir / "config.last_good.json"), "{\"new\": 1}");
    EXPECT_FALSE(fs::exists(dir / "config.last_good.json.tmp"));

    auto read = read_last_good_config(dir.path());
    ASSERT_TRUE(read);
    // The result has two layers: the outer one says whether reading worked, the inner one whether
    // there was a file at all. Hence the double dereference below.
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((**read)["new"], 1);
    EXPECT_TRUE(read_last_good_mtime(dir.path()).has_value());
}

// A writer that dies partway through a document (a kill, a full disk) must
// leave the file Caddy and the next daemon read as it was. The write runs in
// a child limited to 4 KiB per file, so that it fails after the first bytes
// of a document of about 100 KiB.
TEST(ProxyFiles, AWriteCutShortLeavesTheOldDocumentWhole) {
    test::TmpDir dir;
    const fs::path path = dir / "caddy/config.json";
    const json::Value old_document = generate_caddy_config({view_route("a", 3000)}, "/s", false, "/data", std::nullopt);
    ASSERT_TRUE(write_caddy_config(old_document, path));
    const std::string old_text = test::read_text(path);

    std::vector<ProxyRoute> many;
    for (int i = 0; i < 200; ++i) {
        many.push_back(view_route("project-" + std::to_string(i), static_cast<std::uint16_t>(3000 + i)));
    }
    const json::Value big = generate_caddy_config(many, "/s", false, "/data", std::nullopt);
    // At more than 64 KiB the document is over 16 times the child's file limit, so the write
    // cannot fit by chance.
    ASSERT_GT(json::to_pretty(big).size(), 64u * 1024);

    for (const ConfigTime time : {ConfigTime::Now, ConfigTime::KeepPrevious}) {
        // Resource limits hold for the whole process, and an unprivileged process cannot raise a
        // lowered hard limit again. A child keeps the limit away from the later tests.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
        // child, so the writer's own error handling runs.
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            // The outcome travels back as the exit status, 0 for a claimed success and 3 for a
            // reported failure. Leaving through _exit skips destructors and exit handlers, so the
            // child does not clean up objects the parent still uses.
            const bool written = static_cast<bool>(write_caddy_config(big, path, time));
            ::_exit(written ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child ended by a signal stops the test here, so it cannot pass for a reported failure.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 3) << "the write must report its failure";
        EXPECT_EQ(test::read_text(path), old_text);
    }
    // Nothing but the document is left in its directory.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "caddy")) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

// A document written without being applied keeps the time of the one it
// replaces; one Caddy runs gets the time of the write.
TEST(ProxyFiles, APreviewKeepsTheTimeOfTheAppliedDocument) {
    test::TmpDir dir;
    const fs::path path = dir / "config.json";
    const json::Value doc = generate_caddy_config({view_route("a", 3000)}, "/s", false, "/data", std::nullopt);

    // There is no earlier file whose time could be kept, so this mode falls back to the time of
    // the write.
    ASSERT_TRUE(write_caddy_config(doc, path, ConfigTime::KeepPrevious));
    ASSERT_TRUE(file_mtime(path).has_value()) << "a new file gets the time of the write";

    // The first entry is the access time, left alone by UTIME_OMIT; the second sets a modification
    // time far in the past, which no write made now could produce by itself.
    const timespec times[2] = {{0, UTIME_OMIT}, {1577836800, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const json::Value other = generate_caddy_config({view_route("b", 4000)}, "/s", false, "/data", std::nullopt);
    ASSERT_TRUE(write_caddy_config(other, path, ConfigTime::KeepPrevious));
    // Finding the new port proves that the content was replaced, so the old time below is not just
    // the sign of a skipped write.
    EXPECT_NE(test::read_text(path).find("127.0.0.1:4000"), std::string::npos);
    ASSERT_TRUE(file_mtime(path).has_value());
    EXPECT_EQ(file_mtime(path)->to_rfc3339(), UtcTime::from_unix_nanos(1577836800LL * 1'000'000'000 + 5).to_rfc3339());

    // Without a mode argument the write stamps the current time, which must be later than the one
    // set above.
    ASSERT_TRUE(write_caddy_config(doc, path));
    EXPECT_GT(*file_mtime(path), UtcTime::from_unix_nanos(1577836800LL * 1'000'000'000 + 5));
}

TEST(ProxyFiles, ReadingLastGood) {
    test::TmpDir dir;
    // No last-good file is a normal state: the read succeeds with an empty optional, and only the
    // two cases below are errors.
    auto none = read_last_good_config(dir.path());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_FALSE(read_last_good_mtime(dir.path()).has_value());

    test::write_text(dir / "config.last_good.json", "{not json");
    auto bad = read_last_good_config(dir.path());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ProxyError::Kind::JsonError);
    EXPECT_TRUE(bad.error().display().starts_with("JSON error: "));

    fs::remove(dir / "config.last_good.json");
    // A directory under the file's name exists but cannot be read as a file, so it must be
    // reported as an IO error and not as an absent document.
    fs::create_directory(dir / "config.last_good.json");
    auto dir_in_place = read_last_good_config(dir.path());
    ASSERT_FALSE(dir_in_place);
    EXPECT_EQ(dir_in_place.error().kind(), ProxyError::Kind::IoError);
}

TEST(ProxyFiles, LogSummaries) {
    const std::vector<ProxyRoute> routes{view_route("a", 3000), view_route("b", std::nullopt), view_route("c", 8443, true)};
    EXPECT_EQ(format_route_summary({}), "none");
    EXPECT_EQ(format_route_summary({routes[0], routes[1]}), "a.test -> http://127.0.0.1:3000, b.test -> down-page");
    EXPECT_EQ(format_route_mapping(routes[2]), "c.test -> https://127.0.0.1:8443");
    // The summary joins the parts as key=value pairs, with the route count before the bracketed
    // list. The result text comes last and unquoted, as it may hold spaces and commas.
    EXPECT_EQ(format_reload_decision_summary("/d/config.json", "/d/admin.sock", {routes[0]}, true, false,
                                             "skipped (admin API not ready, desired config written to disk)"),
              "config=/d/config.json admin=unix:/d/admin.sock routes=1 [a.test -> http://127.0.0.1:3000] "
              "admin_healthy=true reload_attempted=false reload_result=skipped (admin API not ready, desired "
              "config written to disk)");
}

TEST(ProxyFiles, RootCertificateAnswers) {
    EXPECT_EQ(root_ca_cert_path("/d"), fs::path("/d/caddy/root-ca.crt"));
    // The \n sequences sit in a raw string, so they are JSON escapes that the parser must turn
    // into real newlines. Other members such as id are ignored.
    auto pem = parse_root_ca_pem(R"({"root_certificate": "-----BEGIN CERTIFICATE-----\nAA\n", "id": "local"})");
    ASSERT_TRUE(pem);
    EXPECT_EQ(*pem, "-----BEGIN CERTIFICATE-----\nAA\n");

    const std::string missing = "caddy admin API request failed: root CA response missing a non-empty "
                                "`root_certificate`";
    // An empty value, a wrong type, a missing key and a body that is not an object all end in the
    // same message.
    for (const char* body : {R"({"root_certificate":""})", R"({"root_certificate": 5})", "{}", "[]"}) {
        auto r = parse_root_ca_pem(body);
        ASSERT_FALSE(r) << body;
        EXPECT_EQ(r.error().display(), missing) << body;
    }
    // Only the start is compared, because the rest is the detail of the parse failure.
    auto not_json = parse_root_ca_pem("<html>");
    ASSERT_FALSE(not_json);
    EXPECT_TRUE(not_json.error().display().starts_with(
        "caddy admin API request failed: root CA response was not JSON: "));
}

TEST(ProxyErrors, DisplaysAndCauses) {
    EXPECT_EQ(ProxyError::loopback_bind_conflict(8080).display(),
              "port 8080 is already in use, so Tolvex couldn't bind 127.0.0.1:8080 for a project's localhost "
              "address");
    // The wrapper puts its own prefix before the source's text and keeps the source as its cause,
    // from which as<> recovers the concrete type and its kind.
    const ProxyError http = ProxyError::http_error(HttpClientError::connect("refused"));
    EXPECT_EQ(http.display(), "HTTP error: admin-api connect failed: refused");
    ASSERT_NE(http.cause(), nullptr);
    EXPECT_EQ(http.cause()->display(), "admin-api connect failed: refused");
    ASSERT_NE(http.cause()->as<HttpClientError>(), nullptr);
    EXPECT_EQ(http.cause()->as<HttpClientError>()->kind(), HttpClientError::Kind::Connect);
    EXPECT_EQ(http.debug(), "HttpError { source: Connect(\"refused\") }");

    const ProxyError admin = ProxyError::admin_api_error("reload failed");
    EXPECT_EQ(admin.display(), "caddy admin API request failed: reload failed");
    // An error made from a message alone has no cause, so its chain holds just its own text.
    EXPECT_EQ(admin.cause(), nullptr);
    EXPECT_EQ(error_chain(admin), std::vector<std::string>{admin.display()});
    EXPECT_EQ(ProxyError::caddy_not_found().display(), "caddy binary not found on PATH");
    EXPECT_EQ(ProxyError::unavailable("proxy actor task ended").display(),
              "proxy actor unavailable: proxy actor task ended");
    EXPECT_EQ(HttpClientError::body("eof").display(), "admin-api response body read failed: eof");
    EXPECT_EQ(HttpClientError::request("bad").display(), "admin-api request failed: bad");
    EXPECT_EQ(ProxyError::process_error(process::ProcessError::not_running()).display(),
              "process error: process not running");
    EXPECT_NE(ProxyError::io_error(IoError::from_errno(2)).cause(), nullptr);
}

TEST(ProxyDiagnosticsTest, SnapshotFilesAndRouteViews) {
    test::TmpDir data;
    // Without a snapshot the socket path is derived from the data directory and nothing counts as
    // bound, while the HTTPS setting is passed through. Files that do not exist give null times.
    const ProxyDiagnostics none = build_proxy_diagnostics(std::nullopt, data.path(), true);
    EXPECT_EQ(json::to_compact(to_json(none)),
              R"({"admin_socket":"unix:)" + (data / "caddy/admin.sock").string() +
                  R"(","http_bound":false,"https_bound":false,"https_enabled":true,"config_applied_at":null,)"
                  R"("last_good_at":null})");

    test::write_text(data / "caddy/config.json", "{}");
    ProxySnapshot snapshot;
    snapshot.process_state = process::ProcessState::Running;
    snapshot.admin_socket = "/elsewhere/admin.sock";
    // The snapshot's socket replaces the derived path. A running process counts as bound on HTTP,
    // but on HTTPS only when that is enabled, and here it is off.
    const ProxyDiagnostics running = build_proxy_diagnostics(snapshot, data.path(), false);
    EXPECT_EQ(running.admin_socket, "unix:/elsewhere/admin.sock");
    EXPECT_TRUE(running.http_bound);
    EXPECT_FALSE(running.https_bound);
    EXPECT_TRUE(running.config_applied_at.has_value());
    EXPECT_FALSE(running.last_good_at.has_value());

    // A process that is still starting does not count as bound.
    snapshot.process_state = process::ProcessState::Starting;
    EXPECT_FALSE(build_proxy_diagnostics(snapshot, data.path(), true).http_bound);

    // The route asks for TLS but has no port, so the view reports tls_upstream as false: there is
    // no upstream to speak TLS to.
    ProxyRoute down = view_route("b", std::nullopt, true);
    EXPECT_EQ(json::to_compact(to_json(ProxyRouteView::from_route(down))),
              R"({"hostname":"b.test","upstream":"down-page","tls_upstream":false})");
    // Unlike the log text, the upstream here carries no scheme; the separate flag tells HTTPS from
    // HTTP.
    EXPECT_EQ(json::to_compact(to_json(ProxyRouteView::from_route(view_route("a", 3000, true)))),
              R"({"hostname":"a.test","upstream":"127.0.0.1:3000","tls_upstream":true})");
}

} // namespace
} // namespace tolvex::proxy
