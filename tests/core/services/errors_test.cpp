/*
 * Checks the value-level parts around service errors: the newest-first version order, the wording
 * of each tested error, the causes that errors carry, and the fields that need a restart after a
 * configuration change. No process or file is involved; the tests build values, pass them through
 * one function and compare the outcome. The error texts are compared in full, so a change of
 * wording has to be made here as well.
 */
#include "core/artifact_controllers/extraction.hpp"
#include "core/base/json.hpp"
#include "core/services/errors.hpp"
#include "core/services/manager.hpp"
#include "core/services/restart_required.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::services {
namespace {

using namespace std::chrono_literals;

TEST(ServiceVersions, DescendingOrder) {
    struct Case {
        std::string a;
        std::string b;
        std::weak_ordering expected;
    };
    const auto less = std::weak_ordering::less;
    const auto equal = std::weak_ordering::equivalent;
    const auto greater = std::weak_ordering::greater;
    // "less" means that the first version is listed earlier, so 10.0 against 9.9 is less. Parts
    // compare as numbers and a longer version precedes its own prefix. The largest 64-bit number
    // still beats 9, but one more no longer fits and sorts behind it.
    const std::vector<Case> cases{
        {"10.0", "9.9", less},      {"1.10", "1.9", less},  {"1.2.3", "1.2", less},
        {"1.2", "1", less},         {"1.02", "1.2", equal}, {"16-beta", "16", less},
        {"9a", "10", less},         {"+5", "5", equal},     {"-5", "5", greater},
        {"", "0", greater},         {"", ".1", greater},    {"18446744073709551616", "9", greater},
        {"18446744073709551615", "9", less}, {"1..2", "1.", less}, {"7", "7", equal},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_versions_desc(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    }

    // 1.02 and 1.2 are equal in this order and keep the order they had in the input. The empty
    // version goes last.
    std::vector<std::string> list{"1", "", "1.02", "10.0", "1.2", "9.9", "1.2.3"};
    sort_versions_desc(list);
    EXPECT_EQ(list, (std::vector<std::string>{"10.0", "9.9", "1.2.3", "1.02", "1.2", "1", ""}));
}

TEST(ServiceErrors, DisplayTexts) {
    const ServiceRef ref{"pg", "16.4.0"};
    using E = ServiceError;
    struct Case {
        ServiceError::Variant error;
        std::string text;
    };
    // Optional parts change the text or drop out of it: a busy port names its owner if one is
    // known, while the exit code of a failed initialization does not appear, so 1 and no code read
    // the same. An empty version list still prints its brackets.
    const std::vector<Case> cases{
        {E::NotInstalled{ref}, "service not installed: pg@16.4.0"},
        {E::ServiceNotInstalled{"pg"}, "no versions of service 'pg' are installed"},
        {E::AmbiguousVersion{"valkey", {"8.0.1", "7.2.4"}},
         "ambiguous: multiple 'valkey' versions installed (8.0.1, 7.2.4); use 'valkey@<version>' or set a default "
         "with 'tolvex service set valkey default-version <version>'"},
        {E::AmbiguousVersion{"pg", {}},
         "ambiguous: multiple 'pg' versions installed (); use 'pg@<version>' or set a default with 'tolvex service "
         "set pg default-version <version>'"},
        {E::VersionNotFound{"pg", "15"}, "no installed version of 'pg' matches '15'"},
        {E::AlreadyRunning{ref}, "service already running: pg@16.4.0"},
        {E::PortInUse{"sql", 3306, std::nullopt}, "sql port 3306 is already in use"},
        {E::PortInUse{"sql", 3306, ref}, "sql port 3306 is already in use by pg@16.4.0"},
        {E::InvalidPort{"sql", 1023}, "invalid port for role sql: 1023 (must be >= 1024)"},
        {E::DuplicatePort{9000, "api", "console"}, "port 9000 is assigned to both api and console"},
        {E::ReadinessFailed{"tcp(127.0.0.1:1)", "refused", 30s}, "readiness check failed (tcp(127.0.0.1:1)) after 30s: refused"},
        {E::ReadinessFailed{"x", "r", 2500ms}, "readiness check failed (x) after 2.5s: r"},
        {E::ReadinessFailed{"x", "r", 750ms}, "readiness check failed (x) after 750ms: r"},
        {E::InitFailed{"boom", "initdb", 1}, "service initialization failed at phase 'initdb': boom"},
        {E::InitFailed{"boom", "initdb", std::nullopt}, "service initialization failed at phase 'initdb': boom"},
        {E::PathTraversal{"../evil"}, "unsafe path in archive (traversal attempt): \"../evil\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServiceError(c.error).display(), c.text);
    }
    // The unit is the largest one that leaves a whole part of at least 1, and zeros at the end of
    // the fraction are dropped: 1001 ms is 1.001s, 1500 us is 1.5ms.
    EXPECT_EQ(format_elapsed(1500us), "1.5ms");
    EXPECT_EQ(format_elapsed(999ns), "999ns");
    EXPECT_EQ(format_elapsed(1001ms), "1.001s");
    EXPECT_EQ(format_elapsed(0ns), "0ns");
    EXPECT_EQ(format_elapsed(2us), "2µs");
}

TEST(ServiceErrors, CausesAndExtractionConversions) {
    // Errors that describe a state of their own have no cause beneath them.
    EXPECT_EQ(ServiceError(ServiceError::PortInUse{"main", 5432, std::nullopt}).cause(), nullptr);
    EXPECT_EQ(ServiceError(ServiceError::NotInstalled{{"a", "1"}}).cause(), nullptr);
    EXPECT_EQ(ServiceError(ServiceError::PathTraversal{"x"}).cause(), nullptr);

    // A missing archive entry has no error of its own among the service errors. It becomes an IO
    // error of kind InvalidData, and that inner error can be reached as the cause.
    const auto missing = ServiceError::from_extract(artifact_controllers::ExtractError::entry_not_found("bin/x"));
    ASSERT_NE(missing.as<ServiceError::Io>(), nullptr);
    EXPECT_EQ(missing.display(), "IO error: entry `bin/x` not found in archive");
    ASSERT_NE(missing.cause(), nullptr);
    const auto* io = missing.cause()->as<IoError>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->kind(), IoError::Kind::InvalidData);
    EXPECT_EQ(io->display(), "entry `bin/x` not found in archive");

    // An unsafe path keeps its own kind and is not wrapped as an IO error.
    const auto unsafe = ServiceError::from_extract(artifact_controllers::ExtractError::unsafe_path("../evil"));
    EXPECT_EQ(unsafe.display(), "unsafe path in archive (traversal attempt): \"../evil\"");
    // The system's error number must survive the conversion, so a caller can still tell a full
    // disk from other failures.
    const auto os = ServiceError::from_extract(artifact_controllers::ExtractError::io(IoError::from_errno(ENOSPC)));
    EXPECT_EQ(os.cause()->as<IoError>()->raw_os_error(), ENOSPC);
    const auto panicked = ServiceError::from_extract(artifact_controllers::ExtractError::worker_panicked());
    EXPECT_EQ(panicked.display(), "IO error: extraction worker panicked");

    const ServiceError wrapped(ServiceError::Registry{AnyError::message("disk full")});
    // The display adds a prefix to the inner text; the cause gives the inner text alone.
    EXPECT_EQ(wrapped.display(), "registry error: disk full");
    EXPECT_EQ(wrapped.cause()->display(), "disk full");
}

TEST(ServiceRestartRequired, OnlyPortDifferences) {
    ServiceConfig running;
    running.ports = {{"smtp", 1025}, {"web", 8025}};
    ServiceConfig pending = running;
    EXPECT_TRUE(restart_required_fields(running, pending).empty());
    // A changed auto_start is not reported, since just the ports are compared.
    pending.auto_start = true;
    EXPECT_TRUE(restart_required_fields(running, pending).empty());

    // One change of each kind: smtp gets another port, web is dropped and api is added. The side
    // on which a role does not exist is written as null.
    pending.ports = {{"smtp", 2025}, {"api", 9000}};
    const auto diff = restart_required_fields(running, pending);
    json::Value all = json::Value::object();
    for (const auto& [key, d] : diff) {
        all[key] = json::write<json::Value>(d);
    }
    EXPECT_EQ(json::to_compact(all),
              R"({"ports.api":{"field":"ports.api","pending_value":9000,"running_value":null},)"
              R"("ports.smtp":{"field":"ports.smtp","pending_value":2025,"running_value":1025},)"
              R"("ports.web":{"field":"ports.web","pending_value":null,"running_value":8025}})");
}

} // namespace
} // namespace tolvex::services
