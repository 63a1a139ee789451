// Service versions as artifacts: a catalog and its archives served over
// loopback HTTPS, downloaded and installed through the Download and Install
// units, with a real service manager registering the result. PostgreSQL is
// Debian's (its initdb refuses root, so that install runs as the
// unprivileged user); the other cases use a stand-in program.

#include "core/artifact_controllers/extraction.hpp"
#include "core/artifact_controllers/units/artifact_units.hpp"
#include "core/artifact_controllers/units/install_controller.hpp"
#include "core/artifacts/providers/artifact_service.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/clock.hpp"
#include "core/services/providers/provider.hpp"
#include "core/services/registry.hpp"
#include "core/services/runtime/controller.hpp"
#include "core/units/registry/handle.hpp"
#include "core/units/registry/joins.hpp"
#include "support/files.hpp"
#include "support/free_port.hpp"
#include "support/https_server.hpp"
#include "support/run_task.hpp"
#include "support/scoped_env.hpp"
#include "support/tar_gz.hpp"
#include "support/tmp_dir.hpp"
#include "support/unprivileged.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace tolvex::service_artifact_test {
namespace {

namespace fs = std::filesystem;
using artifact_controllers::DownloadController;
using artifact_controllers::hash_file_sha256_blocking;
using artifact_controllers::InstallController;
using artifact_controllers::register_artifact_pair;
namespace svc = tolvex::services;
using artifacts::ArtifactDiskState;
using artifacts::ArtifactKind;

// The hash result is dereferenced unchecked, so the file must already exist and be readable when
// this is called.
std::string sha256_of(const fs::path& p) {
    return *hash_file_sha256_blocking(p);
}

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Names in `dir` that begin with `prefix`.
std::vector<std::string> named(const fs::path& dir, std::string_view prefix) {
    // Errors go into `ec` instead of being thrown, and they end the loop. A directory that does
    // not exist therefore gives the same empty list as one with no match, which suits the checks
    // for leftovers.
    std::vector<std::string> out;
    std::error_code ec;
    // The iterator itself skips the "." and ".." entries, so calling this with the prefix "."
    // yields only real dot-names such as ".download-...".
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(prefix)) {
            out.push_back(name);
        }
    }
    return out;
}

// One catalog version of `name` whose archive is `archive`, published under
// <base>/<name>/<version>.tar.gz with `checksum` (the archive's own when
// absent).
std::string catalog_json(const std::string& name, const std::string& version, const std::string& checksum,
                         const std::map<std::string, std::uint16_t>& ports, bool needs_init) {
    std::string port_text;
    // The separator is empty for the first role only. Ports {"main": 7000, "tls": 7001} become
    // `"main": 7000, "tls": 7001`, in key order because the map is sorted.
    for (const auto& [role, port] : ports) {
        port_text += fmt::format("{}\"{}\": {}", port_text.empty() ? "" : ", ", role, port);
    }
    // Doubled braces are literal JSON braces, and the numbered fields let one argument appear
    // several times. With name "valkey" and version "7.2.4" the path is "valkey/7.2.4.tar.gz",
    // relative to the base URL. The platform is the one running the test, so the lookup finds the
    // archive on whichever machine that is.
    return fmt::format(R"({{"schema_version": 2, "services": {{"{0}": {{"display_name": "{0} server",
        "default_ports": {{{1}}}, "needs_init": {2}, "default_version": "{3}", "versions": [{{"version": "{3}",
        "platforms": {{"{4}": {{"path": "{0}/{3}.tar.gz", "checksum_sha256": "{5}", "download_size": 1,
        "installed_size": 1}}}}}}]}}}}}})",
                       name, port_text, needs_init ? "true" : "false", version, svc::current_platform_key(),
                       checksum);
}

// A service manager over <root>/data/services and both artifact controllers
// over a real unit registry, the providers fetching from `base_url`.
struct World {
    // Must stay declared before `services`, whose initialiser reads it.
    fs::path data;
    fs::path services;
    boost::asio::io_context io;
    // The service source holds this pool by address. Being declared before the providers and
    // controllers, it is destroyed after them.
    rt::BlockingPool pool{2};
    // Optional because the handle only comes into being in the constructor body, together with
    // `joins`.
    std::optional<units::RegistryHandle> registry;
    units::RegistryJoins joins;
    rt::Sender<logs::LogEntry> log_tx;
    // Nothing here reads the entries. Holding the receiver keeps that end of the log channel alive
    // as long as the senders given to the manager and the controllers.
    rt::Receiver<logs::LogEntry> log_rx;
    std::shared_ptr<svc::ServiceManager> manager;
    std::shared_ptr<const artifacts::providers::ProviderRegistry> providers;
    std::shared_ptr<const DownloadController> downloads;
    std::shared_ptr<InstallController> installs;

    World(const fs::path& root, const std::string& base_url) : data(root / "data"), services(data / "services") {
        auto [tx, rx] = rt::channel<logs::LogEntry>(4096);
        log_tx = std::move(tx);
        log_rx = std::move(rx);
        auto [h, j] = units::RegistryHandle::spawn_with_seed(io.get_executor(), {}, rt::real_clock());
        registry.emplace(std::move(h));
        joins = std::move(j);
        // The callback builds the environment for child processes from a fixed PATH and a HOME
        // inside the test directory. It captures the root by value, because the manager keeps the
        // callback after the constructor's reference parameter is gone.
        auto created = svc::ServiceManager::create(services, log_tx, [home = root] {
            environment::ChildEnv env;
            env.set("PATH", "/usr/bin:/bin");
            env.set("HOME", home.string());
            return env;
        }, settings::ServiceCredentials{});
        EXPECT_TRUE(created) << created.error().display();
        manager = *created;
        // The other sources are left out, so service artifacts are the only kind this provider
        // registry is set up for.
        providers = std::make_shared<const artifacts::providers::ProviderRegistry>(
            std::nullopt, std::nullopt, std::nullopt, std::nullopt,
            artifacts::providers::ServiceSource{manager, &pool, base_url});
        const artifacts::ArtifactLayout layout{data};
        downloads = std::make_shared<const DownloadController>(layout, providers, log_tx, registry->progress());
        // The install controller receives the very download controller that is registered below,
        // so both work from the same record of downloads.
        installs = std::make_shared<InstallController>(layout, providers, log_tx, registry->progress(), downloads,
                                                       data / "logs", 200);
        // Each registration is a coroutine driven to its end on `io`, so both controllers are in
        // place before a test can register or start a unit.
        EXPECT_TRUE(test::run_to_end(io, registry->register_controller(units::UnitKind::Download, downloads)));
        EXPECT_TRUE(test::run_to_end(io, registry->register_controller(units::UnitKind::Install, installs)));
    }
    // The order matters: the registry is shut down while `io` can still drive it, and only then is
    // the pool joined. The handle is a parameter of the coroutine, so it is copied into the
    // coroutine's own frame instead of being reached through a capture.
    ~World() {
        (void)test::run_to_end(io, [](units::RegistryHandle r) -> rt::Awaitable<int> {
            co_await r.shutdown();
            co_return 0;
        }(*registry));
        pool.join();
    }

    // Has to run before start_install for the same kind. It creates the Download and Install units
    // in the registry, starting from an absent artifact, and then tells both controllers which
    // artifact those units stand for.
    void register_pair(const ArtifactKind& kind) {
        EXPECT_TRUE(test::run_to_end(io, register_artifact_pair(*registry, kind, artifacts::ArtifactLayout{data}, data / "units",
                                                   ArtifactDiskState::absent(),
                                                   artifacts::fallback_display_name(kind), log_tx)));
        downloads->register_artifact(kind);
        installs->register_artifact(kind);
    }
    // Only the install unit is started by name. The download runs as part of that start, which is
    // why a failed download makes this call fail while the details sit on the download unit.
    units::ControllerResult start_install(const ArtifactKind& kind) {
        return test::run_to_end(io, registry->start_unit(units::UnitId(artifacts::install_unit_id(kind))));
    }
    // Stops the install unit before the download unit it depends on and ignores both results. A
    // test calls this so that a second start_install goes through both phases again.
    void stop_both(const ArtifactKind& kind) {
        (void)test::run_to_end(io, registry->stop_unit(units::UnitId(artifacts::install_unit_id(kind))));
        (void)test::run_to_end(io, registry->stop_unit(units::UnitId(artifacts::download_unit_id(kind))));
    }
    // The failure the unit of `kind` (Download or Install) ended with.
    std::optional<units::UnitFailure> failure_of(const Uuid& id) {
        // The state is read from a snapshot taken after the start has returned, so the unit has
        // settled. The id must belong to a pair registered through register_pair.
        auto snapshot = test::run_to_end(io, registry->snapshot());
        const units::Unit& unit = snapshot->at(units::UnitId(id));
        if (const auto* failed = unit.lifecycle.get_if<units::Lifecycle::Failed>()) {
            return failed->failure;
        }
        // Any state other than Failed gives no failure, so callers assert on the optional before
        // reading it.
        return std::nullopt;
    }
};

// The loopback release host with its CA trusted through SSL_CERT_FILE.
struct Host {
    // Declared first and so destroyed last: the served archives, the CA file and the root
    // directory all live under it.
    test::TmpDir tmp;
    test::TestCa ca = test::TestCa::create();
    test::HttpsServer server{ca};
    fs::path root;
    // Declared last, so it is destroyed first, before the directory holding the CA file it points
    // to. Optional because the file has to be written before the variable can name it.
    std::optional<test::ScopedEnv> trust;

    Host() : root(test::unprivileged_dir(tmp.path(), "root")) {
        // The certificate is written and opened to other users before SSL_CERT_FILE names it.
        // Tests construct the Host ahead of the World, so the variable is set before any provider
        // makes a request.
        ca.write_ca(root / "ca.pem");
        ::chmod((root / "ca.pem").c_str(), 0644);
        trust.emplace("SSL_CERT_FILE", (root / "ca.pem").string());
    }
    std::string base_url() const { return server.url("/services"); }

    // Publishes `entries` as the archive of name@version; `checksum` replaces
    // the archive's digest in the catalog.
    fs::path publish(const std::string& name, const std::string& version, const std::vector<test::TarEntry>& entries,
                     const std::map<std::string, std::uint16_t>& ports, bool needs_init = false,
                     std::optional<std::string> checksum = std::nullopt) {
        // Publishing the same name and version again writes to the same archive path and the same
        // routes, so the later build takes the place of the earlier one.
        const fs::path archive = tmp / (name + "-" + version + ".tar.gz");
        EXPECT_TRUE(test::make_tar_gz(archive, entries));
        server.serve_file("/services/" + name + "/" + version + ".tar.gz", archive);
        // The catalog names this one version only, so publishing a different service replaces the
        // earlier entry instead of adding to it. The archive must be complete by now, since its
        // digest is computed even when `checksum` is given.
        server.serve_bytes("/services/catalog.json",
                           catalog_json(name, version, checksum.value_or(sha256_of(archive)), ports, needs_init));
        return archive;
    }
    std::vector<std::string> archive_targets() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) {
            // The provider appends a query to the archive URL, so a target like
            // "/services/valkey/7.2.4.tar.gz?v=ab12cd34" does not end in ".tar.gz" and needs the
            // second test. Catalog requests match neither.
            if (r.target.ends_with(".tar.gz") || r.target.find(".tar.gz?") != std::string::npos) {
                out.push_back(r.target);
            }
        }
        return out;
    }
};

// A valkey stand-in: a script where the server would be, and some bulk.
std::vector<test::TarEntry> valkey_tree(const std::string& marker) {
    // The marker goes into both the script and the README, so a test can tell from either file
    // which build is on disk. With "first" the script is "#!/bin/sh\necho first\n".
    return {{"bin", test::TarEntry::Dir, "", 0755},
            {"bin/valkey-server", test::TarEntry::File, "#!/bin/sh\necho " + marker + "\n", 0700},
            {"README", test::TarEntry::File, marker}};
}

// The whole test runs as the unprivileged user (the database server refuses
// root), the archive host included.
TEST(ServiceArtifact, PostgresIsDownloadedInstalledInitialisedAndRegisteredThroughItsUnits) {
    // The body returns a value, where the ASSERT macros cannot be used because they return void.
    // Problems are gathered as text instead: a step that later ones depend on returns at once, the
    // rest append a line, and an empty string means success.
    const std::string problems = test::run_unprivileged_thread([&]() -> std::string {
        Host host;
        const std::uint16_t port = test::free_port();
        // The catalog writes its digest in upper case; the computed one is lower.
        const fs::path archive = host.tmp / "postgres.tar.gz";
        // Host::publish is not used here because the digest must be known first, to be written
        // into the catalog in upper case.
        if (!test::make_tar_gz(archive, test::postgres_server_tree())) {
            return "the archive could not be made";
        }
        const std::string digest = sha256_of(archive);
        host.server.serve_file("/services/postgres/15.6.tar.gz", archive);
        // The last argument marks the service as needing initialisation, which the PG_VERSION
        // check further down relies on.
        host.server.serve_bytes("/services/catalog.json", catalog_json("postgres", "15.6", upper(digest),
                                                                       {{"sql", port}}, true));

        std::string out;
        {
            // The inner scope ends the World, with its registry shut down and its pool joined,
            // before the requests are counted. No request can arrive after the count.
            World world(host.root, host.base_url());
            const ArtifactKind kind = artifacts::Service{"postgres", "15.6"};
            world.register_pair(kind);
            auto started = world.start_install(kind);
            if (!started) {
                return "install failed: " + started.error().user_message;
            }
            const auto record = world.manager->get_installed(svc::ServiceRef{"postgres", "15.6"});
            if (!record) {
                return "no installed record";
            }
            const fs::path install_dir = world.services / "postgres" / "15.6";
            // Data sits beside the version directories, under "data/<version>", and not inside the
            // installed tree.
            const fs::path data_dir = world.services / "postgres" / "data" / "15.6";
            if (record->id != svc::service_uuid("postgres", "15.6")) out += "id " + record->id.to_string() + "\n";
            if (record->display_name != "postgres server") out += "display name " + record->display_name + "\n";
            if (record->install_dir != install_dir) out += "install_dir " + record->install_dir.string() + "\n";
            if (record->data_dir != data_dir) out += "data_dir " + record->data_dir.string() + "\n";
            if (record->config.ports != std::map<std::string, std::uint16_t>{{"sql", port}}) out += "ports\n";
            if (record->config.auto_start) out += "auto_start\n";
            if (!fs::exists(data_dir / "PG_VERSION")) out += "initdb did not run\n";
            struct stat st {};
            // The mask demands every bit of 0755 and tolerates more. Mode 0775 passes, while 0700
            // fails because 0700 & 0755 is 0700.
            if (::stat((install_dir / "bin/postgres").c_str(), &st) != 0 || (st.st_mode & 0755) != 0755) {
                out += "program not executable\n";
            }
            // The document on disk holds it too.
            auto saved = svc::ServiceRegistry::load(world.services / "registry.json");
            if (!saved || saved->services.size() != 1 || saved->services[0].name != "postgres") {
                out += "registry.json\n";
            }
            // Work files in this directory have names starting with a dot, so an empty list means
            // the download and the unpacking left nothing behind.
            if (!named(world.services / "postgres", ".").empty()) out += "leftovers in the service directory\n";
            auto verified = test::run_to_end(world.io, world.providers->install_provider_for(kind)->verify_installed(
                                              kind, artifacts::ArtifactLayout{world.data}));
            if (!verified) out += "verify_installed: " + verified.error().user_message + "\n";
        }
        // One archive request, its query the first eight characters of the
        // catalog's checksum as written there.
        const auto targets = host.archive_targets();
        // A digest beginning "ab12cd34" gives "?v=AB12CD34". Comparing whole vectors also fails on
        // a repeated or an additional archive request.
        const std::string expected = "/services/postgres/15.6.tar.gz?v=" + upper(digest).substr(0, 8);
        if (targets != std::vector<std::string>{expected}) {
            out += "archive requests:";
            for (const auto& target : targets) {
                out += " " + target;
            }
            out += " (expected " + expected + ")\n";
        }
        return out;
    });
    EXPECT_EQ(problems, "");
}

TEST(ServiceArtifact, BadArchivesAreRefusedWithTheirFailureAndNothingIsInstalled) {
    struct Case {
        const char* name;
        std::vector<test::TarEntry> entries;
        // Puts a wrong checksum in the catalog while the archive itself stays intact.
        bool tamper;
        // Leaves the catalog entry in place but answers the archive request with 404.
        bool missing;
        std::string kind;
        // Read according to `kind`: part of the URL for NetworkFailure, the entry name for
        // PathTraversal, the path inside the version directory for BinaryMissing. It is empty for
        // ChecksumMismatch, whose digests are checked directly.
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"digest differs", valkey_tree("x"), true, false, "ChecksumMismatch", ""},
        {"archive not published", valkey_tree("x"), false, true, "NetworkFailure", "/services/valkey/7.2.4.tar.gz?v="},
        {"entry climbs out", {{"../escape", test::TarEntry::File, "x"}}, false, false, "PathTraversal", "../escape"},
        // A link in the program's place is not a program the archive carries,
        // even one that stays inside the tree.
        {"program is a link",
         {{"README", test::TarEntry::File, "x"},
          {"bin", test::TarEntry::Dir, "", 0755},
          {"bin/valkey-server", test::TarEntry::Symlink, "../README"}},
         false, false, "BinaryMissing", "bin/valkey-server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        World world(host.tmp.path(), host.base_url());
        // Sixty-four hex digits are the length of a real SHA-256 digest, so the refusal comes from
        // the comparison and not from a malformed value.
        const std::string sha = std::string(64, 'a');
        const fs::path archive =
            host.publish("valkey", "7.2.4", c.entries, {{"main", test::free_port()}}, false,
                         c.tamper ? std::optional<std::string>(sha) : std::nullopt);
        // Comes after publish so that it overrides the archive route publish has just set up. The
        // catalog still points there.
        if (c.missing) {
            host.server.serve_bytes("/services/valkey/7.2.4.tar.gz", "gone", 404);
        }
        const ArtifactKind kind = artifacts::Service{"valkey", "7.2.4"};
        world.register_pair(kind);
        ASSERT_FALSE(world.start_install(kind));

        // The first two cases fail while fetching, so their failure is on the download unit. The
        // other two have a good digest and fail only when the install unit unpacks or inspects the
        // tree.
        const bool at_download = c.tamper || c.missing;
        const auto failure = world.failure_of(at_download ? artifacts::download_unit_id(kind)
                                                          : artifacts::install_unit_id(kind));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind.variant_name(), c.kind) << failure->user_message;
        EXPECT_FALSE(failure->user_message.empty());
        // Each of these blocks applies to one failure kind and is skipped for the others. A wrong
        // kind cannot slip through, because the variant name has already been compared above.
        if (const auto* m = std::get_if<units::FailureKind::ChecksumMismatch>(&failure->kind.variant())) {
            EXPECT_EQ(m->expected, sha);
            EXPECT_EQ(m->actual, sha256_of(archive));
        }
        if (const auto* n = std::get_if<units::FailureKind::NetworkFailure>(&failure->kind.variant())) {
            EXPECT_NE(n->url.find(c.detail), std::string::npos) << n->url;
            EXPECT_EQ(n->status, std::optional<std::uint16_t>(404));
        }
        if (const auto* t = std::get_if<units::FailureKind::PathTraversal>(&failure->kind.variant())) {
            EXPECT_EQ(t->entry, c.detail);
        }
        if (const auto* b = std::get_if<units::FailureKind::BinaryMissing>(&failure->kind.variant())) {
            // The failure carries the full path in the version directory, here
            // <services>/valkey/7.2.4/bin/valkey-server, and not the relative one.
            EXPECT_EQ(b->path, (world.services / "valkey/7.2.4" / c.detail).string());
        }
        EXPECT_FALSE(fs::exists(world.services / "valkey" / "7.2.4"));
        // This is where "../escape" would land if it were followed from the version directory:
        // services/valkey/7.2.4/../escape is services/valkey/escape.
        EXPECT_FALSE(fs::exists(world.services / "valkey" / "escape"));
        EXPECT_EQ(named(world.services / "valkey", "."), std::vector<std::string>{});
        EXPECT_TRUE(world.manager->installed().empty());
    }
}

TEST(ServiceArtifact, ARegisteredVersionIsRefusedBeforeItsFilesAreTouched) {
    Host host;
    World world(host.root, host.base_url());
    const ArtifactKind kind = artifacts::Service{"valkey", "7.2.4"};
    const std::uint16_t port = test::free_port();
    host.publish("valkey", "7.2.4", valkey_tree("first"), {{"main", port}});
    world.register_pair(kind);
    ASSERT_TRUE(world.start_install(kind));
    ASSERT_TRUE(world.manager->get_installed(svc::ServiceRef{"valkey", "7.2.4"}));
    const fs::path program = world.services / "valkey/7.2.4/bin/valkey-server";
    // The timestamp reveals a rewrite of the program even if the bytes came out the same.
    const auto mtime = fs::last_write_time(program);

    // Another build of the same version: nothing of it may land.
    host.publish("valkey", "7.2.4", valkey_tree("second"), {{"main", port}});
    // Drops the manager's local copy of the catalog, so the second attempt fetches the new one
    // with the second archive's checksum. With the old copy the attempt could end at a checksum
    // mismatch and never reach the check under test.
    fs::remove(world.services / "catalog.json");
    world.stop_both(kind);
    auto again = world.start_install(kind);
    ASSERT_FALSE(again);
    const auto failure = world.failure_of(artifacts::install_unit_id(kind));
    ASSERT_TRUE(failure);
    // This refusal has no failure kind of its own, so the message text is what tells it apart from
    // other errors.
    EXPECT_EQ(failure->kind.variant_name(), "Other");
    EXPECT_NE(failure->user_message.find("service already installed: valkey@7.2.4"), std::string::npos)
        << failure->user_message;
    EXPECT_EQ(test::read_text(program), "#!/bin/sh\necho first\n");
    EXPECT_EQ(test::read_text(world.services / "valkey/7.2.4/README"), "first");
    EXPECT_EQ(fs::last_write_time(program), mtime);
    // The second archive was downloaded and is gone again; nothing was
    // unpacked beside the installed version.
    EXPECT_EQ(host.archive_targets().size(), 2U);
    EXPECT_EQ(named(world.services / "valkey", "."), std::vector<std::string>{});
    EXPECT_EQ(world.manager->installed().size(), 1U);
}

// A provider whose initialisation registers another service on the ports
// just allocated, as a concurrent installation would.
class CrowdingProvider final : public svc::providers::ServiceProvider {
public:
    // Holds a reference to the caller's pointer variable, not a copy of the pointer, so that
    // variable must stay alive for as long as initialize can be called. The manager is not owned.
    explicit CrowdingProvider(svc::ServiceManager*& manager) : manager_(manager) {}
    std::string_view name() const override { return "valkey"; }
    std::string_view ready_pattern() const override { return "ready"; }
    std::string_view binary_relative_path() const override { return "bin/valkey-server"; }
    process::ProcessConfig build_process_config(const svc::InstalledService& service,
                                                const svc::providers::PortMap&,
                                                environment::ChildEnv env) const override {
        return svc::providers::base_process_config(*this, service, std::move(env), 1, std::chrono::seconds(1));
    }
    std::optional<std::string> connection_string(const svc::InstalledService&,
                                                 const svc::providers::PortMap&) const override {
        return std::nullopt;
    }
    // Together with is_initialized returning false, this makes the installation call initialize,
    // even though the catalog entry this test publishes says needs_init is false.
    bool needs_init() const override { return true; }
    bool is_initialized(const svc::InstalledService&) const override { return false; }
    Result<void, svc::ServiceError> initialize(const svc::InstalledService& service,
                                               const svc::providers::PortMap& ports,
                                               const std::optional<process::LogSender>&,
                                               const environment::ChildEnv&) const override {
        // Runs after the ports were allocated and before the installed service is registered. If
        // "main" was given 7000, "other" is now registered on 7000 and the allocation is out of
        // date. A refusal by the manager is passed on as a failed initialisation.
        return manager_->add_installed(svc::InstalledService::create(
            svc::service_uuid("other", "1"), "other", "other", "1", service.install_dir.parent_path() / "other",
            service.data_dir.parent_path() / "other", svc::ServiceConfig{ports, false}));
    }
    std::vector<svc::providers::ReadinessCheck> readiness_checks(const svc::InstalledService&,
                                                                 const svc::providers::PortMap&) const override {
        // The test installs the service without starting it, so no readiness checks or variables
        // are needed.
        return {};
    }
    std::vector<svc::EnvVar> env_vars(const svc::InstalledService&, const svc::providers::PortMap&) const override {
        return {};
    }

private:
    svc::ServiceManager*& manager_;
};

TEST(ServiceArtifact, PortsTakenMeanwhileAreAllocatedAgainBeforeRegistration) {
    Host host;
    World world(host.root, host.base_url());
    svc::ServiceManager* manager = world.manager.get();
    auto crowding = std::make_shared<const CrowdingProvider>(manager);
    // Must be set before the install starts. The lookup answers every name with the same provider,
    // and its captured shared_ptr keeps that provider alive inside the manager.
    world.manager->set_provider_lookup(
        [crowding](std::string_view) -> std::shared_ptr<const svc::providers::ServiceProvider> { return crowding; });
    const std::uint16_t port = test::free_port();
    host.publish("valkey", "7.2.4", valkey_tree("x"), {{"main", port}});
    const ArtifactKind kind = artifacts::Service{"valkey", "7.2.4"};
    world.register_pair(kind);
    auto started = world.start_install(kind);
    ASSERT_TRUE(started) << started.error().user_message;
    const auto other = world.manager->get_installed(svc::ServiceRef{"other", "1"});
    const auto mine = world.manager->get_installed(svc::ServiceRef{"valkey", "7.2.4"});
    ASSERT_TRUE(other && mine);
    // The crowding service holds the catalog's default port, which shows that the first allocation
    // had picked it and that the collision really took place.
    EXPECT_EQ(other->config.ports.at("main"), port);
    EXPECT_NE(mine->config.ports.at("main"), port);
}

TEST(ServiceArtifact, ADownloadOrInstallAbortedPartWayLeavesNoFileOrDirectory) {
    struct Quiet final : artifacts::providers::ArtifactProgress {
        void on_bytes(std::uint64_t, std::optional<std::uint64_t>) override {}
        void on_stage(artifacts::providers::ArtifactStage) override {}
    };
    // Each phase waits at a gate of the host (the archive, or the catalog
    // lookup that follows the extraction) and is aborted there.
    for (const bool at_install : {false, true}) {
        SCOPED_TRACE(at_install ? "install" : "download");
        Host host;
        World world(host.root, host.base_url());
        const ArtifactKind kind = artifacts::Service{"valkey", "7.2.4"};
        const fs::path archive = host.publish("valkey", "7.2.4", valkey_tree("x"), {{"main", test::free_port()}});
        // The providers are called directly and not through units, so the abort hits exactly one
        // phase.
        const auto download = world.providers->download_provider_for(kind);
        const auto install = world.providers->install_provider_for(kind);
        Quiet progress;
        const artifacts::ArtifactLayout layout{world.data};
        // Drives the event loop in slices of 5 ms until the condition holds or 60 seconds have
        // passed. restart() is needed each time, because an io_context that has run out of work
        // stays stopped and run_for would return at once. The condition is evaluated once more at
        // the end, so success in the last slice still counts.
        const auto wait_for = [&](auto done) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!done() && std::chrono::steady_clock::now() < until) {
                world.io.restart();
                world.io.run_for(std::chrono::milliseconds(5));
            }
            return done();
        };

        std::optional<artifacts::providers::DownloadOutcome> staged;
        if (at_install) {
            // The install phase needs a finished download, so this one runs to its end before any
            // gate is set.
            auto fetched = test::run_to_end(world.io, download->download(kind, layout, progress));
            ASSERT_TRUE(fetched) << fetched.error().user_message;
            staged = *fetched;
            EXPECT_EQ(staged->staged_path.parent_path(), world.services / "valkey");
            // The staged file carries the version and the process id: in process 4321 the name
            // starts with ".download-7.2.4-4321-". The leading dot is what lets the leftover check
            // below find it.
            EXPECT_TRUE(staged->staged_path.filename().string().starts_with(
                fmt::format(".download-7.2.4-{}-", ::getpid())))
                << staged->staged_path;
            EXPECT_EQ(staged->version, "7.2.4");
            EXPECT_FALSE(staged->already_present);
            // The download left a local catalog. Without removing it, the lookup during the
            // install might be answered from disk and never reach the gate.
            fs::remove(world.services / "catalog.json");
            host.server.gate("/services/catalog.json",
                             catalog_json("valkey", "7.2.4", std::string(64, '0'), {{"main", 1}}, false));
        } else {
            // Replaces the plain file route with a gated one that serves the same bytes, so the
            // download hangs after its staging file exists.
            host.server.gate("/services/valkey/7.2.4.tar.gz", test::read_text(archive));
        }
        // Set only when the awaited phase returns normally, so it stays false if the abort took
        // effect.
        bool finished = false;
        // The coroutine reaches its variables through this closure, so the closure is a named
        // local that outlives the spawned task. A temporary would be gone by the time the task
        // resumes.
        auto body = [&]() -> rt::Awaitable<void> {
            if (at_install) {
                (void)co_await install->install(kind, *staged, layout, progress);
            } else {
                (void)co_await download->download(kind, layout, progress);
            }
            finished = true;
        };
        auto handle = rt::spawn(world.io.get_executor(), body());
        // Exactly one request is held at the gate, so the phase is known to be suspended in the
        // middle of its work before it is aborted.
        ASSERT_TRUE(wait_for([&] { return host.server.gated_in_flight() == 1; }));
        if (at_install) {
            // Unpacked in place, not yet registered.
            EXPECT_TRUE(fs::exists(world.services / "valkey/7.2.4/bin/valkey-server"));
        } else {
            // Proves that there is a partial file to clean up. Otherwise the empty listing at the
            // end would show nothing.
            EXPECT_EQ(named(world.services / "valkey", ".download-").size(), 1U);
        }
        // Abort comes before the gates open. In the opposite order the response could arrive first
        // and let the phase complete.
        handle.abort();
        host.server.open_gates();
        // Waits until the task has unwound, since the cleanup of files is part of that and the
        // checks below look at the disk.
        ASSERT_TRUE(wait_for([&] { return handle.is_finished(); }));
        EXPECT_FALSE(finished);
        EXPECT_FALSE(fs::exists(world.services / "valkey" / "7.2.4"));
        EXPECT_EQ(named(world.services / "valkey", "."), std::vector<std::string>{});
        EXPECT_TRUE(world.manager->installed().empty());
    }
}

// The catalog questions the providers answer without installing anything,
// on the platform words of the catalog as published.
TEST(ServiceArtifact, UpdateCheckAndSpaceEstimateReadTheCatalog) {
    Host host;
    // Versions 15.8 and 16.3 have no platform entry, 16.4 has one with an installed size of 0, and
    // 17.0 has one with both sizes. The expectations below each rest on one of these differences.
    host.server.serve_bytes("/services/catalog.json", R"({"schema_version": 2, "services": {"postgres": {
        "display_name": "PostgreSQL", "default_ports": {"sql": 5432}, "default_version": "16.4", "versions": [
        {"version": "15.8", "platforms": {}}, {"version": "16.3", "platforms": {}},
        {"version": "16.4", "platforms": {"darwin-arm64": {"path": "p", "checksum_sha256": "00",
            "download_size": 50000000, "installed_size": 0}}},
        {"version": "17.0", "platforms": {"darwin-arm64": {"path": "p", "checksum_sha256": "00",
            "download_size": 1, "installed_size": 7}}}]}}})");
    boost::asio::io_context io;
    rt::BlockingPool pool{1};
    auto [tx, rx] = rt::channel<logs::LogEntry>(16);
    auto manager = *svc::ServiceManager::create(host.tmp / "services", tx, [] { return environment::ChildEnv{}; },
                                                settings::ServiceCredentials{});
    // The platform is fixed instead of detected, so the answers are the same on every machine that
    // runs the test.
    const artifacts::providers::ServiceDownloadProvider provider(
        artifacts::providers::ServiceSource{manager, &pool, host.base_url(), "darwin-arm64"});
    // An error becomes the text "(failed)", so it cannot be mistaken for an empty answer, which
    // means that there is no update.
    const auto newer = [&](const char* version) {
        auto answer = test::run_to_end(io, provider.check_for_update(artifacts::Service{"postgres", version}));
        EXPECT_TRUE(answer);
        return answer ? *answer : std::optional<std::string>("(failed)");
    };
    // The installed version need not be in the catalog itself. The answer is 16.4, although 17.0
    // is also published for this platform.
    EXPECT_EQ(newer("16.2"), std::optional<std::string>("16.4"));
    EXPECT_EQ(newer("16.4"), std::nullopt);
    // A service the catalog does not list is a successful answer without an update, not an error.
    EXPECT_EQ(test::run_to_end(io, provider.check_for_update(artifacts::Service{"mysql", "8"}))->has_value(), false);
    const auto bytes = [&](const char* name, const char* version) {
        return test::run_to_end(io, provider.expected_artifact_bytes(artifacts::Service{name, version}));
    };
    // With an installed size of 0 the estimate falls back to the download size: 4 × 50,000,000 =
    // 200,000,000.
    EXPECT_EQ(bytes("postgres", "16.4"), std::optional<std::uint64_t>(200'000'000));
    // A nonzero installed size is used as it stands: 7, and not four times the download size of 1.
    EXPECT_EQ(bytes("postgres", "17.0"), std::optional<std::uint64_t>(7));
    // The version is listed but has nothing for this platform, so no estimate is given, the same
    // as for an unknown service.
    EXPECT_EQ(bytes("postgres", "15.8"), std::nullopt);
    EXPECT_EQ(bytes("mysql", "8"), std::nullopt);
    // The name is built from the artifact's own name and version, not from the catalog's
    // "PostgreSQL".
    EXPECT_EQ(provider.display_name(artifacts::Service{"postgres", "16.4"}), "postgres 16.4");
    pool.join();
}

} // namespace
} // namespace tolvex::service_artifact_test
