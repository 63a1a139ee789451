#include "core/units/failure_copy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tolvex::units {
namespace {

using K = FailureKind;

constexpr UnitId kCopiedUnit(Uuid::from_literal("11111111-2222-4333-8444-555555555555"));

// Sets USER for one test and puts the old value back.
class ScopedUser {
public:
    explicit ScopedUser(const char* value) {
        if (const char* old = std::getenv("USER")) {
            old_ = old;
        }
        if (value != nullptr) {
            ::setenv("USER", value, 1);
        } else {
            ::unsetenv("USER");
        }
    }
    ~ScopedUser() {
        if (old_) {
            ::setenv("USER", old_->c_str(), 1);
        } else {
            ::unsetenv("USER");
        }
    }
    ScopedUser(const ScopedUser&) = delete;
    ScopedUser& operator=(const ScopedUser&) = delete;

private:
    std::optional<std::string> old_;
};

TEST(UnitsFailureCopy, SentencesAndTitlesOfEveryKind) {
    struct Row {
        FailureKind kind;
        const char* long_text;
        const char* short_text;
    };
    const Row rows[] = {
        {K::ReadinessTimeout{"the dev server health check", {90, 999999999}, "HTTP 502", "tail"},
         "Didn't pass the dev server health check after 1m 30s.", "Didn't get ready"},
        {K::InitFailed{"artifact-lookup", -2, "x"}, "Setup failed at step \"artifact-lookup\" (exit code -2).",
         "Setup failed"},
        {K::InitFailed{"artifact-lookup", std::nullopt, "x"}, "Setup failed at step \"artifact-lookup\".",
         "Setup failed"},
        {K::BinaryMissing{"/usr/bin/node"}, "Couldn't find /usr/bin/node.", "Binary missing"},
        {K::BinaryMissing{"/tmp/a\xff" "b"}, "Couldn't find /tmp/a\xEF\xBF\xBD" "b.", "Binary missing"},
        {K::ConfigInvalid{"missing name"}, "Configuration invalid: missing name.", "Bad configuration"},
        {K::crashed(1, {3700, 0}, "tail"), "Crashed after 1h 1m (exit code 1).", "Crashed"},
        {K::crashed_with_signal(-1, "SIGKILL", {5, 0}, ""), "Crashed after 5s (signal SIGKILL).", "Crashed"},
        {K::DependencyDown{kCopiedUnit}, "Stopped because a dependency is down.", "Dependency down"},
        {K::NetworkFailure{"https://x.test/a", 503, WireDuration{5, 0}}, "Couldn't reach https://x.test/a (503).",
         "Network failure"},
        {K::NetworkFailure{"https://x.test/a", std::nullopt, std::nullopt}, "Couldn't reach https://x.test/a.",
         "Network failure"},
        {K::ChecksumMismatch{"a", "b"}, "Downloaded file failed integrity check.", "Bad download"},
        {K::extraction_failed("truncated..."), "Couldn't extract download: truncated.", "Extract failed"},
        {K::InstallFailed{"extract", 7, ""}, "Install failed at step \"extract\" (exit code 7).", "Install failed"},
        {K::InstallFailed{"extract", std::nullopt, ""}, "Install failed at step \"extract\".", "Install failed"},
        {K::HelperUnavailable{}, "System helper isn't available.", "Helper unavailable"},
        {K::PrivilegedWriteDenied{"/etc/hosts"}, "Couldn't write to /etc/hosts.", "Permission denied"},
        {K::AuthorizationDenied{}, "Permission denied.", "Permission denied"},
        {K::HelperVersionMismatch{"1.2.0", "1.1.0"},
         "System helper is version 1.1.0; expected 1.2.0. Reinstall the helper to match.", "Helper out of date"},
        {K::DependencyCycle{kCopiedUnit, kCopiedUnit}, "This dependency would create a cycle.", "Would create cycle"},
        {K::SubdomainTaken{"shop", Uuid::nil()},
         "The subdomain \"shop\" is already used by another project. Pick a different one.", "Subdomain taken"},
        {K::InvalidStackMembership{"no nesting"}, "no nesting", "Invalid membership"},
        {K::InsufficientDiskSpace{1048575, 0}, "Needs 0 MB free; only 0 MB available.", "Low disk space"},
        {K::InsufficientDiskSpace{3 * 1048576 + 5, 1048576}, "Needs 3 MB free; only 1 MB available.",
         "Low disk space"},
        {K::SignatureInvalid{"bad key"}, "Couldn't verify the release signature: bad key.", "Unverified download"},
        {K::CodeIdentityRejected{"/tmp/x", -1},
         "The downloaded software isn't signed by Tolvex and was rejected. Re-download from tolvex.dev.",
         "Untrusted code"},
        {K::other("disk full..."), "disk full.", "Failed"},
        {K::other("disk full. "), "disk full. .", "Failed"},
        {K::other(""), ".", "Failed"},
        {K::PathTraversal{"../x"},
         "The downloaded archive contained an unsafe file path (possible tampering) and was refused.",
         "Unsafe archive"},
        {K::ExitedBeforeReady{3, "SIGTERM", ""}, "The dev server was signalled (SIGTERM) before it served.",
         "Exited early"},
        {K::ExitedBeforeReady{3, std::nullopt, ""}, "The dev server exited (code 3) without ever serving.",
         "Exited early"},
        {K::ExitedBeforeReady{std::nullopt, std::nullopt, ""}, "The dev server exited without ever serving.",
         "Exited early"},
        {K::HelperNotInstalled{},
         "Tolvex's system helper isn't installed: it comes with the system install.",
         "Helper not installed"},
        {K::HelperNotApproved{},
         "Tolvex's system helper is installed but not running.",
         "Helper needs approval"},
        {K::PortInUse{"localhost", 8787, std::nullopt, std::nullopt},
         "localhost port 8787 is already in use. Couldn't identify the holder process.", "Port 8787 in use"},
        {K::PortInUse{"dev-server", 5173, kCopiedUnit, PortHolder{1, "node", "x", PortHolderSourceHint::Homebrew}},
         "dev-server port 5173 is in use by another Tolvex unit (already running).", "dev-server port in use"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(render_long(row.kind), row.long_text) << row.kind.debug();
        EXPECT_EQ(render_short(row.kind), row.short_text) << row.kind.debug();
        // The record takes its message from the long sentence.
        EXPECT_EQ(UnitFailure(row.kind).user_message, row.long_text);
    }
}

TEST(UnitsFailureCopy, PortInUseSentenceDependsOnHolderAndUser) {
    const PortHolder mine{42, "postgres", "ana", PortHolderSourceHint::Homebrew};
    const PortHolder docker{7, "com.docker.backend", "ana", PortHolderSourceHint::DockerDesktop};
    const PortHolder nobody{9, "nginx", "", PortHolderSourceHint::Unknown};
    const std::string own = "localhost port 5432 is in use by postgres (Homebrew, PID 42).";
    const std::string other_user =
        "localhost port 5432 is in use by postgres (PID 42), running as another user (ana) in another login "
        "session. Only one login session can serve .test at a time.";
    {
        ScopedUser u("ana");
        EXPECT_EQ(render_port_in_use_long("localhost", 5432, std::nullopt, mine), own);
        EXPECT_EQ(render_port_in_use_long("proxy", 443, std::nullopt, docker),
                  "proxy port 443 is in use by com.docker.backend (Docker Desktop, PID 7).");
        EXPECT_EQ(render_port_in_use_long("proxy", 80, std::nullopt, nobody),
                  "proxy port 80 is in use by nginx (PID 9).");
    }
    {
        ScopedUser u("bob");
        EXPECT_EQ(render_port_in_use_long("localhost", 5432, std::nullopt, mine), other_user);
        EXPECT_EQ(render_long(K::port_in_use_with_holder("localhost", 5432, mine)), other_user);
        // A holder without a user is never "another user".
        EXPECT_EQ(render_port_in_use_long("proxy", 80, std::nullopt, nobody),
                  "proxy port 80 is in use by nginx (PID 9).");
        // A registered holder wins over the probed one.
        EXPECT_EQ(render_port_in_use_long("localhost", 5432, kCopiedUnit, mine, "shop"),
                  "localhost port 5432 is in use by shop (already running).");
    }
    {
        ScopedUser u("");
        EXPECT_EQ(render_port_in_use_long("localhost", 5432, std::nullopt, mine), own);
    }
    {
        ScopedUser u(nullptr);
        EXPECT_EQ(render_port_in_use_long("localhost", 5432, std::nullopt, mine), own);
    }
    {
        ScopedUser u("\xff");
        EXPECT_EQ(render_port_in_use_long("localhost", 5432, std::nullopt, mine), own);
    }
}

TEST(UnitsFailureCopy, PortInUseTitleKeepsShortRoles) {
    EXPECT_EQ(render_port_in_use_short("dev-server", 5173, true), "dev-server port in use");
    EXPECT_EQ(render_port_in_use_short("dev-server", 5173, false), "Port 5173 in use");
    EXPECT_EQ(render_port_in_use_short(std::string(18, 'r'), 80, true), std::string(18, 'r') + " port in use");
    EXPECT_EQ(render_port_in_use_short(std::string(19, 'r'), 80, true), "Port 80 in use");
    // Characters, not bytes: 18 two-byte letters still fit.
    std::string accents;
    for (int i = 0; i < 18; ++i) {
        accents += "\xC3\xA9";
    }
    EXPECT_EQ(render_port_in_use_short(accents, 80, true), accents + " port in use");
    EXPECT_EQ(render_port_in_use_short(accents + "\xC3\xA9", 80, true), "Port 80 in use");
}

TEST(UnitsFailureCopy, DurationFormat) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0s"},       {59, "59s"},     {60, "1m"},     {61, "1m 1s"}, {3599, "59m 59s"},
        {3600, "1h"},    {3661, "1h 1m"}, {7199, "1h 59m"}, {90000, "25h"},
        {18446744073709551615ull, "5124095576030431h"},
    };
    for (const auto& [secs, text] : cases) {
        EXPECT_EQ(format_duration(secs), text) << secs;
    }
}

TEST(UnitsFailureCopy, OutputExcerptKeepsTheLastThreeLines) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(output_excerpt("a\nb\r\nc\nd\n"), (V{"b", "c", "d"}));
    EXPECT_EQ(output_excerpt("x"), (V{"x"}));
    EXPECT_EQ(output_excerpt(""), V{});
    EXPECT_EQ(output_excerpt("a\n\n"), (V{"a", ""}));
    EXPECT_EQ(output_excerpt("\n"), (V{""}));
    EXPECT_EQ(output_excerpt("a\rb\n"), (V{"a\rb"}));
    EXPECT_EQ(output_excerpt("1\n2\n3\n4\n5"), (V{"3", "4", "5"}));
    // Views into the given text.
    const std::string text = "one\ntwo";
    EXPECT_EQ(output_excerpt(text).back().data(), text.data() + 4);
}

TEST(UnitsFailureCopy, PendingSentences) {
    EXPECT_EQ(render_pending_long(PendingReason::NotStarted), "Not started yet.");
    EXPECT_EQ(render_pending_long(PendingReason::NotInstalled), "Not installed yet.");
    EXPECT_EQ(render_pending_long(PendingReason::AwaitingHelperApproval),
              "Waiting for the system helper to start.");
    EXPECT_EQ(render_pending_long(PendingReason::Unknown),
              "This unit is waiting on a setup step this version doesn't recognise.");
}

} // namespace
} // namespace tolvex::units
