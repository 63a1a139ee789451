// The service requests over the daemon's real socket: a valkey server
// (Debian's redis-server, packed into a catalog archive by the test) is
// installed from a loopback HTTPS catalog, started and stopped through its
// unit, reconfigured, measured and removed; resolution, default versions
// and the refusals are checked against seeded registry records.

#include "core/app/app.hpp"
#include "core/app/data_dir.hpp"
#include "core/app/parts.hpp"
#include "core/artifact_controllers/extraction.hpp"
#include "core/base/json.hpp"
#include "core/services/runtime/controller.hpp"
#include "core/units/registry/handle.hpp"
#include "served_app.hpp"
#include "server_test_util.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/free_port.hpp"
#include "support/https_server.hpp"
#include "support/port_region.hpp"
#include "support/scoped_env.hpp"
#include "support/tar_gz.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::daemon {
namespace {

namespace fs = std::filesystem;
using testing::call_lines;
using testing::error_of;
using testing::ServedApp;

bool listening(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port and address both go into the struct in network byte order. Without htons a
    // little-endian host would turn 5432 (0x1538) into 14357 (0x3815) and ask about the wrong
    // port.
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A catalog with one valkey version whose archive holds Debian's
// redis-server as bin/valkey-server, served over loopback HTTPS.
struct ValkeyCatalog {
    // The order of these members matters, since they are initialized from top to bottom: the
    // server takes the CA declared before it, and the port comes from the region. `trust` is
    // optional because its value, the path of ca.pem, is of use only once the constructor has
    // written that file.
    test::TmpDir tmp;
    test::TestCa ca = test::TestCa::create();
    test::HttpsServer server{ca};
    std::optional<test::ScopedEnv> trust;
    // The install must find the catalog's port free and the start must
    // listen on it: a port the kernel may hand any program's listener in
    // between would not do.
    test::PortRegion region;
    std::uint16_t port = region.free_block(1);

    ValkeyCatalog() {
        ca.write_ca(tmp / "ca.pem");
        // OpenSSL reads its trusted certificates from the file named by this variable, so the
        // loopback server's certificate can be verified. The test builds the catalog before the
        // served app, which puts the variable in place before the app makes a request.
        trust.emplace("SSL_CERT_FILE", (tmp / "ca.pem").string());
        const auto archive = tmp / "valkey.tar.gz";
        // A constructor can't use the ASSERT macros, as they return from the function, so failures
        // here are recorded and construction goes on. Mode 0755 matters: the daemon has to execute
        // the unpacked bin/valkey-server.
        EXPECT_TRUE(test::make_tar_gz(archive, {{"bin", test::TarEntry::Dir, "", 0755},
                                                {"bin/valkey-server", test::TarEntry::File,
                                                 test::read_text("/usr/bin/redis-server"), 0755}}));
        // The hash is taken over the packed archive, the same bytes the server hands out below,
        // and goes into the catalog as checksum_sha256. If hashing fails, the catalog gets an
        // empty checksum and the EXPECT has already marked the test as failed.
        const auto sha = artifact_controllers::hash_file_sha256_blocking(archive);
        EXPECT_TRUE(sha);
        // The catalog gives the archive's path relative to the base URL: `/services` plus
        // `valkey/7.2.4.tar.gz` must give the path registered here, or the download finds nothing.
        server.serve_file("/services/valkey/7.2.4.tar.gz", archive);
        server.serve_bytes("/services/catalog.json",
                           R"({"schema_version": 2, "services": {"valkey": {"display_name": "Valkey",
                               "default_ports": {"main": )" +
                               std::to_string(port) + R"(}, "versions": [{"version": "7.2.4", "platforms":
                               {"linux-x64": {"path": "valkey/7.2.4.tar.gz", "checksum_sha256": ")" +
                               sha.value_or("") + R"(", "download_size": 1, "installed_size": 1}}}],
                               "default_version": "7.2.4"}}})");
    }
    std::string base_url() const { return server.url("/services"); }
};

// Follows one installation from download to removal. The steps build on each other: the port is
// changed while the server runs, so the old port stays in use until the stop and the new one is
// taken by the second start.
TEST(ServiceHandlers, InstallStartStopAndRemoveFromTheCatalog) {
    ValkeyCatalog catalog;
    ServedApp served({}, [&](app::BootOptions& o) { o.services_base_url = catalog.base_url(); });
    ASSERT_TRUE(served.ready());
    const fs::path services = served.data_dir() / "services";

    // The call yields each line of the exchange, progress notifications first and the answer last.
    // At least two are needed, or front and back would be the same line and the progress check
    // would look at the answer.
    const auto lines = call_lines(served, "install_service", R"({"name":"valkey"})");
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines.front()["params"]["message"], "Downloading Valkey 7.2.4...");
    const auto& installed = lines.back();
    ASSERT_TRUE(installed.contains("result")) << json::to_compact(installed);
    EXPECT_EQ(installed["result"]["service_ref"], "valkey@7.2.4");
    EXPECT_EQ(installed["result"]["state"], "Stopped");
    EXPECT_EQ(installed["result"]["ports"]["main"], catalog.port);
    EXPECT_TRUE(fs::exists(services / "valkey/7.2.4/bin/valkey-server"));
    // Kept for the end of the test, where no row of the unit list may mention this id any more.
    const std::string unit_id = installed["result"]["id"].get<std::string>();

    // The request names no version, so the catalog's default 7.2.4 is chosen again and collides
    // with the copy just installed.
    EXPECT_EQ(error_of(call_lines(served, "install_service", R"({"name":"valkey"})").back()),
              "-32054 service already installed: valkey@7.2.4");
    EXPECT_EQ(error_of(served.call("preview_install_ports", R"({"name":"valkey","version":"7"})")),
              "-32050 version '7' not in catalog for valkey");
    EXPECT_EQ(error_of(served.call("preview_install_ports", R"({"name":"nope"})")), "-32050 unknown service: nope");

    // Control goes through the unit.
    EXPECT_EQ(served.call("start_service", R"({"name":"valkey"})")["result"], json::Value());
    // Checked once and without polling, because the answer to the start may come only when the
    // server already accepts connections. The Running state is a separate matter and is polled.
    EXPECT_TRUE(listening(catalog.port));
    // The unit turns Running once its readiness check passes, which on a
    // loaded machine may come after the answer to the start.
    EXPECT_TRUE(test::eventually(
        [&] { return served.call("service_info", R"({"name":"valkey@7.2"})")["result"]["state"] == "Running"; }));
    EXPECT_EQ(error_of(served.call("update_service_config", R"({"name":"valkey","config":{"ports":{"main":80}}})")),
              "-32602 invalid port for role main: 80 (must be >= 1024)");
    // The running server doesn't touch this port. The update only saves it, and it is first bound
    // by the second start below.
    const std::uint16_t moved = test::free_port();
    EXPECT_EQ(served.call("update_service_config",
                          R"({"name":"valkey","config":{"ports":{"main":)" + std::to_string(moved) + "}}}")["result"],
              json::Value());
    // The saved and the live configuration now differ: `ports` shows the port just saved,
    // `running_ports` the one the process still holds, and `pending_restart` names the field in
    // which they disagree.
    const auto info = served.call("service_info", R"({"name":"valkey"})")["result"];
    EXPECT_EQ(info["ports"]["main"], moved);
    EXPECT_EQ(info["running_ports"]["main"], catalog.port);
    EXPECT_EQ(info["pending_restart"][0]["field"], "ports.main");
    // The update sent only `ports`. A config is replaced as a whole, so an `auto_start` that is
    // left out reads as false.
    EXPECT_EQ(info["auto_start"], false);

    EXPECT_EQ(served.call("stop_service", R"({"name":"valkey"})")["result"], json::Value());
    EXPECT_FALSE(listening(catalog.port));
    // With no process left there is nothing for the saved config to differ from. The list is then
    // an empty array, not null or a missing member.
    EXPECT_EQ(served.call("service_info", R"({"name":"valkey"})")["result"]["pending_restart"], json::Value::array());

    const auto usage = served.call("service_disk_usage", R"({"name":"valkey"})")["result"];
    // The bound only has to show that the installed files were measured: the catalog's own
    // `installed_size` is 1, so a figure copied from there would fail.
    EXPECT_GT(usage["binary"].get<std::uint64_t>(), 1'000'000U) << json::to_compact(usage);

    // A running service is stopped by its removal; its data stays unless asked.
    EXPECT_EQ(served.call("start_service", R"({"name":"valkey"})")["result"], json::Value());
    // The second start reads the saved config, so the port set during the first run takes effect
    // here.
    EXPECT_TRUE(listening(moved));
    // A marker of the test's own, which the server wouldn't create, so finding it later shows that
    // the data directory was left alone and not made anew.
    test::write_text(services / "valkey/data/7.2.4/keep", "x");
    // A flag of another type is refused, not read as false.
    EXPECT_EQ(served.call("uninstall_service", R"({"name":"valkey","delete_data":"true"})")["error"]["message"],
              "uninstall_service: `delete_data` must be a boolean");
    // The flag has to be checked before the service is stopped. A refusal that came after the stop
    // would leave the service installed but down.
    EXPECT_TRUE(listening(moved));
    EXPECT_EQ(served.call("uninstall_service", R"({"name":"valkey"})")["result"], json::Value());
    EXPECT_FALSE(listening(moved));
    // Program and data lie side by side, in `valkey/7.2.4` and `valkey/data/7.2.4`, so the first
    // tree can be deleted whole without reaching the second.
    EXPECT_FALSE(fs::exists(services / "valkey/7.2.4"));
    EXPECT_TRUE(fs::exists(services / "valkey/data/7.2.4/keep"));
    EXPECT_EQ(served.call("list_services")["result"], json::Value::array());
    const auto units = served.call("list_units")["result"];
    for (const auto& row : units) {
        // The id is searched in the text of the whole row, so a leftover reference in another
        // member, such as a dependency, would be found as well as the unit's own row.
        EXPECT_EQ(json::to_compact(row).find(unit_id), std::string::npos);
    }
    EXPECT_EQ(error_of(served.call("uninstall_service", R"({"name":"valkey"})")),
              "-32050 no versions of service 'valkey' are installed");
}

TEST(ServiceHandlers, TheCatalogComesFromAFreshCacheOrNotAtAll) {
    // Nothing listens on this port, so a fetch is refused at once and the test needs neither a
    // server nor a timeout.
    const std::uint16_t closed = test::free_port();
    ServedApp served([&](app::Tolvex& app) {
        app.parts().services_base_url = "https://127.0.0.1:" + std::to_string(closed) + "/services";
    });
    ASSERT_TRUE(served.ready());
    const auto answer = served.call("service_catalog");
    // `rfind(prefix, 0)` looks at position 0 only and so means "starts with". The rest of the
    // message is the transport's own error text, which the test doesn't pin down.
    EXPECT_EQ(error_of(answer).rfind("-32000 catalog fetch failed: ", 0), 0U) << error_of(answer);

    // A cache under an hour old is the answer; the closed port is never asked.
    const fs::path cache = served.data_dir() / "services/catalog.json";
    test::write_text(cache, R"({"schema_version": 2, "services": {}})");
    EXPECT_EQ(json::to_compact(served.call("service_catalog")["result"]), R"({"schema_version":2,"services":{}})");
    // Two hours is past the one-hour limit, so the daemon fetches again and fails on the closed
    // port. The old cache must not be used in place of the failed fetch.
    fs::last_write_time(cache, fs::file_time_type::clock::now() - std::chrono::hours(2));
    EXPECT_EQ(error_of(served.call("service_catalog")).rfind("-32000 catalog fetch failed: ", 0), 0U);
    // The catalog can't be fetched at this point, yet the answer is about the missing name:
    // parameters are checked before the catalog is needed.
    EXPECT_EQ(error_of(call_lines(served, "install_service", R"({})").back()), "-32602 missing param: name");
}

// Seeded records whose install directories hold nothing: enough for the
// resolution and registry requests, which never run a program.
void seed(app::Tolvex& app, const std::string& name, const std::string& version, const fs::path& install_dir) {
    auto& manager = *app.service_manager();
    // Each record gets the single port role `sql` on 5432, which the config cases below rely on.
    // Several records may share that port, as none of them is ever running.
    auto added = manager.add_installed(services::InstalledService::create(
        services::service_uuid(name, version), name, name, version, install_dir,
        manager.data_dir_for(name, version), services::ServiceConfig{{{"sql", 5432}}, false}));
    // A fatal assertion returns from this helper only, so the calling test continues after a
    // failed seed, though it is marked as failed.
    ASSERT_TRUE(added) << added.error().display();
}

TEST(ServiceHandlers, ResolutionDefaultsAndRefusals) {
    test::TmpDir outside;
    ServedApp served([&](app::Tolvex& app) {
        const auto services = app.data_dir().services_dir();
        seed(app, "postgres", "15.6", services / "postgres/15.6");
        seed(app, "postgres", "16.2", services / "postgres/16.2");
        seed(app, "postgres", "16.4", services / "postgres/16.4");
        // A damaged record naming a directory outside the data directory.
        seed(app, "mariadb", "11.4", outside / "install");
    });
    ASSERT_TRUE(served.ready());

    // The records were added as 15.6, 16.2, 16.4, while the message lists them newest first. The
    // order thus comes from comparing versions, not from the order of insertion.
    const auto ambiguous = served.call("start_service", R"({"name":"postgres"})");
    EXPECT_EQ(error_of(ambiguous),
              "-32602 ambiguous: multiple 'postgres' versions installed (16.4, 16.2, 15.6); use "
              "'postgres@<version>' or set a default with 'tolvex service set postgres default-version <version>'");
    // The same candidates are also given as data, so a client can offer a choice without taking
    // the message apart.
    EXPECT_EQ(json::to_compact(ambiguous["error"]["data"]),
              R"({"candidates":["16.4","16.2","15.6"],"kind":"AmbiguousVersion","name":"postgres"})");

    struct Case {
        std::string method;
        std::string params;
        std::string expected;
    };
    // `postgres@16` matches 16.2 and 16.4 and resolves to the higher one. Setting a default is
    // stricter: there `16` must itself be an installed version and is refused.
    const std::vector<Case> cases = {
        {"resolve_service_spec", R"({"name":"postgres@16"})", R"("postgres@16.4")"},
        {"resolve_service_spec", R"({"name":"postgres","version":"16.2"})", R"("postgres@16.2")"},
        {"resolve_service_spec", R"({"name":"postgres@16","version":"16"})", R"("postgres@16.4")"},
        {"resolve_service_spec", R"({"name":"postgres@16","version":"15"})",
         "-32602 conflicting version: name carries '@16' but version param is '15'"},
        {"resolve_service_spec", R"({"name":"postgres@"})",
         "-32602 invalid service spec: version cannot be empty after '@' in 'postgres@'"},
        {"resolve_service_spec", R"({"name":7})", "-32602 missing param: name"},
        {"resolve_service_spec", R"({"name":"postgres@14"})", "-32050 no installed version of 'postgres' matches '14'"},
        {"service_info", R"({"name":"redis"})", "-32050 no versions of service 'redis' are installed"},
        {"set_default_version", R"({"name":"postgres","version":"16"})",
         "-32000 registry error: cannot set default version: postgres@16 is not installed"},
        {"set_default_version", R"({"name":"postgres","version":""})",
         "-32602 set_default_version: version must be non-empty; use unset_default_version to clear"},
        {"update_service_config", R"({"name":"postgres@16.4"})",
         "-32602 invalid config: "},
        {"update_service_config", R"({"name":"postgres@16.4","config":{"ports":{"sql":5433,"x":5433}}})",
         "-32602 port 5433 is assigned to both sql and x"},
        {"update_service_config", R"({"name":"postgres@16.4","config":{"ports":{}}})",
         "-32602 missing required port role: sql"},
        // The whole config is replaced: a member the reader would skip is
        // refused, the command line's members reach the config's own checks.
        {"update_service_config", R"({"name":"postgres@16.4","config":{"ports":{"sql":5433},"autostart":true}})",
         "-32602 invalid config: unknown field `autostart`, expected one of `ports`, `auto_start`"},
        {"update_service_config",
         R"({"name":"postgres@16.4","config":{"auto_start":true,"ports":{"sql":5433,"x":5433}}})",
         "-32602 port 5433 is assigned to both sql and x"},
    };
    for (const auto& c : cases) {
        const auto answer = served.call(c.method, c.params);
        const std::string got =
            answer.contains("result") ? json::to_compact(answer["result"]) : error_of(answer);
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.method << " " << c.params;
    }

    const fs::path registry = served.data_dir() / "services/registry.json";
    // The file is compared as a whole around two refused updates, so a check made after saving
    // would show. The second one carries a valid port, 5433, next to the unknown member, and not
    // even that port may be stored.
    const std::string before = test::read_text(registry);
    (void)served.call("update_service_config", R"({"name":"postgres@16.4","config":{"ports":{"sql":80}}})");
    EXPECT_EQ(test::read_text(registry), before);
    (void)served.call("update_service_config", R"({"name":"postgres@16.4","config":{"ports":{"sql":5433},"autostart":true}})");
    EXPECT_EQ(test::read_text(registry), before);

    EXPECT_EQ(served.call("set_default_version", R"({"name":"postgres","version":"15.6"})")["result"], json::Value());
    // The default settles what was ambiguous above, and it wins over the newer 16.4.
    EXPECT_EQ(served.call("resolve_service_spec", R"({"name":"postgres"})")["result"], "postgres@15.6");
    EXPECT_EQ(served.call("service_info", R"({"name":"postgres"})")["result"]["is_default"], true);
    // Removing the default version clears the default.
    EXPECT_EQ(served.call("uninstall_service", R"({"name":"postgres@15.6"})")["result"], json::Value());
    // 16.4 and 16.2 remain, so the bare name is ambiguous again. The 17 characters compared are
    // exactly `-32602 ambiguous:`, as the list of versions that follows is now shorter.
    EXPECT_EQ(error_of(served.call("resolve_service_spec", R"({"name":"postgres"})")).substr(0, 17),
              "-32602 ambiguous:");
    // The default is already gone with its version, and clearing it once more still succeeds.
    EXPECT_EQ(served.call("unset_default_version", R"({"name":"postgres"})")["result"], json::Value());

    // Only what lies inside the data directory is ever deleted.
    test::write_text(outside / "install/bin/keep", "x");
    // Even with `delete_data` set, the removal succeeds by dropping the record while the files
    // outside stay. A refusal would leave the damaged record impossible to get rid of.
    EXPECT_EQ(served.call("uninstall_service", R"({"name":"mariadb","delete_data":true})")["result"], json::Value());
    EXPECT_TRUE(fs::exists(outside / "install/bin/keep"));
    EXPECT_EQ(error_of(served.call("resolve_service_spec", R"({"name":"mariadb"})")),
              "-32050 no versions of service 'mariadb' are installed");

    // A registry that is gone is reported, not waited for.
    served.wait(served.tolvex().registry().shutdown());
    // 16.4 is still installed, so the name resolves and the refusal comes from the unit registry
    // that was just shut down. The three verbs must all answer it with error data attached.
    for (const char* verb : {"start_service", "stop_service", "restart_service"}) {
        const auto answer = served.call(verb, R"({"name":"postgres@16.4"})");
        EXPECT_NE(error_of(answer).find("the daemon is stopping"), std::string::npos) << verb << error_of(answer);
        EXPECT_TRUE(answer["error"].contains("data")) << verb;
    }
}

} // namespace
} // namespace tolvex::daemon
