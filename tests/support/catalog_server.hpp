#pragma once

// A Wrangler catalogue test's world: a loopback HTTPS registry stand-in
// serving the "wrangler" package document, trusted through SSL_CERT_FILE,
// a fake clock, one blocking thread and one I/O thread (tasks posted one
// after the other run in that order), and a catalogue directory.

#include "core/base/time.hpp"
#include "core/runtime/blocking.hpp"
#include "support/fake_clock.hpp"
#include "support/https_server.hpp"
#include "support/io_threads.hpp"
#include "support/scoped_env.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace tolvex::test {

struct CatalogServerTest : ::testing::Test {
    TmpDir tmp;
    TestCa ca = TestCa::create();
    HttpsServer server{ca};
    std::optional<ScopedEnv> trust;
    FakeClock clock{*UtcTime::parse_rfc3339("2025-03-01T00:00:00Z")};
    boost::asio::io_context io;
    // Declared after the context: its threads are joined before it goes, so
    // a finished job never posts to a destroyed context.
    rt::BlockingPool pool{1};
    IoThreads runners{io, 1};
    std::filesystem::path dir = tmp / "tools";

    // Trusts the stand-in and serves `packument` as the "wrangler" document.
    void serve_wrangler(std::string_view packument) {
        ca.write_ca(tmp / "ca.pem");
        trust.emplace("SSL_CERT_FILE", (tmp / "ca.pem").string());
        server.serve_bytes("/wrangler", std::string(packument));
    }
};

} // namespace tolvex::test
