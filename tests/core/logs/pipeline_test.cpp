#include "core/logs/pipeline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::logs {
namespace {

const Uuid kProject = Uuid::from_literal("11111111-2222-4333-8444-555555555555");
const Uuid kOther = Uuid::from_literal("99999999-2222-4333-8444-555555555555");

LogEntry line(std::string message, std::optional<Framework> framework = Framework::Wrangler,
              LogLevel level = LogLevel::Info, Uuid project = kProject) {
    auto e = LogEntry::make(level, project, "worker", LogStream::Stdout, LogOrigin::Process,
                            std::move(message));
    e.framework = framework;
    return e;
}

LogEntry single(LogPipeline& p, LogEntry e) {
    auto out = p.process(std::move(e));
    EXPECT_EQ(out.size(), 1U);
    return out.empty() ? LogEntry{} : std::move(out.front());
}

TEST(LogsClassify, WranglerPrefixAndHttpContext) {
    LogPipeline p;
    auto e = single(p, line("[wrangler:inf]  GET /api 200 OK (12ms)", Framework::Wrangler,
                            LogLevel::Debug));
    EXPECT_EQ(e.message, "[info] GET /api 200 OK (12ms)");
    EXPECT_EQ(e.level, LogLevel::Info);
    ASSERT_TRUE(e.context);
    EXPECT_EQ(std::get<LogContext::HttpRequest>(e.context->value),
              (LogContext::HttpRequest{HttpMethod::Get, "/api", 200, 12}));

    // Levels only rise.
    auto high = single(p, line("[wrangler:inf] GET /api 200 OK (12ms)", Framework::Wrangler,
                               LogLevel::Error));
    EXPECT_EQ(high.level, LogLevel::Error);
    auto dbg = single(p, line("[wrangler:dbg] cache miss", Framework::Wrangler, LogLevel::Trace));
    EXPECT_EQ(dbg.message, "[debug] cache miss");
    EXPECT_EQ(dbg.level, LogLevel::Debug);
    auto err = single(p, line("[wrangler:err]x", Framework::Wrangler));
    EXPECT_EQ(err.message, "[error] x");
    EXPECT_EQ(err.level, LogLevel::Error);
    auto info = single(p, line("[wrangler:info] ready", Framework::Wrangler, LogLevel::Trace));
    EXPECT_EQ(info.message, "[info] ready");
    EXPECT_EQ(info.level, LogLevel::Info);

    // The prefix takes the white space after it, Unicode white space too;
    // another word, or no closing bracket, leaves the line alone.
    const std::vector<std::pair<std::string, std::string>> prefixes = {
        {"[wrangler:warn]\t \r\nx", "[warn] x"},
        {"[wrangler:error]", "[error] "},
        {"[wrangler:debug] \u00A0\u3000x y", "[debug] x y"},
        {"[wrangler:inf]\u00E9", "[info] \u00E9"},
        {"[wrangler:infos] x", "[wrangler:infos] x"},
        {"[wrangler:Info] x", "[wrangler:Info] x"},
        {"[wrangler:inf x", "[wrangler:inf x"},
        {"[wrangler:] x", "[wrangler:] x"},
    };
    for (const auto& [message, expected] : prefixes) {
        EXPECT_EQ(single(p, line(message)).message, expected) << message;
    }

    // Another framework's line keeps its prefix but still gets a context.
    auto vite = single(p, line("[wrangler:inf] GET / 200", Framework::Vite));
    EXPECT_EQ(vite.message, "[wrangler:inf] GET / 200");
    EXPECT_FALSE(vite.context);
    auto vite_http = single(p, line("[info] GET / 200", Framework::Vite));
    ASSERT_TRUE(vite_http.context);
    EXPECT_EQ(vite_http.context->kind(), "HttpRequest");
}

struct EnrichCase {
    const char* message;
    std::optional<LogContext> context;
};

TEST(LogsClassify, EnrichmentTable) {
    using C = LogContext;
    const std::vector<EnrichCase> cases = {
        {"[info] GET /favicon.ico 404 Not Found (3ms)", std::nullopt},
        {"[info] POST /x 201", C{C::HttpRequest{HttpMethod::Post, "/x", 201, std::nullopt}}},
        {"[info] DELETE /a?b=1 204 OK  ", C{C::HttpRequest{HttpMethod::Delete, "/a?b=1", 204, std::nullopt}}},
        {"[info] OPTIONS * 200 (4294967296ms)",
         C{C::HttpRequest{HttpMethod::Options, "*", 200, std::nullopt}}},
        {"[info] get / 200", std::nullopt},
        {"[info] GET / 2000", std::nullopt},
        {"[info] QUEUE jobs 3/5 (40ms)", C{C::QueueDelivery{"jobs", 3, 5, 40}}},
        {"[info] QUEUE jobs 4294967296/5 (40ms)", std::nullopt},
        {"[info] QUEUE jobs 3/5 (4294967296ms)", C{C::QueueDelivery{"jobs", 3, 5, std::nullopt}}},
        {"[info] QUEUE jobs 3/5", C{C::QueueDelivery{"jobs", 3, 5, std::nullopt}}},
        {"GET / 200", std::nullopt},
        {"[info] GET / 200\nmore", std::nullopt},
        {"[info]\tHEAD\v/x\f301\rOK \t(7ms)\n", C{C::HttpRequest{HttpMethod::Head, "/x", 301, 7}}},
        {"[info] PUT /a 200 OK(5ms)", std::nullopt},
        {"[info] PUT /a 200 OKAY", std::nullopt},
        {"[info] PUT /a 200 (5 ms)", std::nullopt},
        {"[info] PATCH /a 20", std::nullopt},
        {"[info] GETS /a 200", std::nullopt},
        {"[info]GET /a 200", std::nullopt},
        {"[info] GET  200", std::nullopt},
        {"[info] GET /a 200 (12ms) (3ms)", std::nullopt},
        {"[info] GET /caf\u00E9 200 (3ms)", C{C::HttpRequest{HttpMethod::Get, "/caf\u00E9", 200, 3}}},
        {"[info]\u00A0GET /x 200\u2003OK", C{C::HttpRequest{HttpMethod::Get, "/x", 200, std::nullopt}}},
        {"[info] QUEUE \t jobs  12/40  ", C{C::QueueDelivery{"jobs", 12, 40, std::nullopt}}},
        {"[info] QUEUE jobs 3 /5", std::nullopt},
        {"[info] QUEUE jobs 3/5 OK", std::nullopt},
        {"[info] QUEUES jobs 3/5", std::nullopt},
        {"[info] QUEUE jobs 3/5 (ms)", std::nullopt},
        {"[info] QUEUE j\u00F6bs 3/5 (1ms)", C{C::QueueDelivery{"j\u00F6bs", 3, 5, 1}}},
    };
    LogPipeline p;
    for (const auto& c : cases) {
        auto e = single(p, line(c.message, std::nullopt));
        EXPECT_EQ(e.context, c.context) << c.message;
    }
    // A producer's own context is kept.
    auto own = line("[info] GET / 200", std::nullopt);
    own.context = C{C::Progress{"x", 1.0F}};
    EXPECT_EQ(single(p, own).context->kind(), "Progress");
}

TEST(LogsClassify, MarkerTable) {
    struct M {
        const char* message;
        LogLevel start;
        LogLevel expected;
    };
    const std::vector<M> cases = {
        {"[WARN] then [ERROR]", LogLevel::Info, LogLevel::Error},
        {"[error] lower case is no marker", LogLevel::Info, LogLevel::Info},
        {"careful \u26A0 disk", LogLevel::Info, LogLevel::Warn},
        {"\u25B2 [WARNING] deprecated", LogLevel::Debug, LogLevel::Warn},
        {"\u2718 build failed", LogLevel::Info, LogLevel::Error},
        {"\u2716 x", LogLevel::Trace, LogLevel::Error},
        {"\u274C nope", LogLevel::Info, LogLevel::Error},
        {"[WARN] but already fatal", LogLevel::Fatal, LogLevel::Fatal},
    };
    LogPipeline p;
    for (const auto& c : cases) {
        // Markers apply whatever the framework.
        EXPECT_EQ(single(p, line(c.message, Framework::Vite, c.start)).level, c.expected) << c.message;
        EXPECT_EQ(single(p, line(c.message, std::nullopt, c.start)).level, c.expected) << c.message;
    }
}

TEST(LogsClassify, BindingsTableSequence) {
    LogPipeline p;
    auto header = line("Your Worker has access to the following bindings:", Framework::Wrangler,
                       LogLevel::Debug);
    const UtcTime opened_at = header.timestamp;
    const Uuid header_id = header.id;
    auto out = p.process(header);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].id, header_id);

    for (const char* m : {"  Binding            Resource          Mode",
                          "env.CACHE (my-kv)            KV Namespace      local",
                          "env.AI (ai)                  AI                not supported: remote only",
                          "env.BROWSER (browser)        Browser Rendering  local [not connected]"}) {
        EXPECT_TRUE(p.process(line(m)).empty()) << m;
    }
    // A line of another project, and a line of the same project without the
    // Wrangler tag, neither join nor close the table.
    EXPECT_EQ(p.process(line("env.X (y)   Queue   local", Framework::Wrangler, LogLevel::Info, kOther)).size(), 1U);
    EXPECT_EQ(p.process(line("daemon says hi", std::nullopt)).size(), 1U);
    EXPECT_TRUE(p.has_open_table(kProject));

    out = p.process(line("[wrangler:inf] Ready on http://localhost:8787"));
    ASSERT_EQ(out.size(), 2U);
    const LogEntry& synthetic = out[0];
    EXPECT_EQ(synthetic.message, "3 binding(s)");
    EXPECT_EQ(synthetic.timestamp, opened_at);
    EXPECT_EQ(synthetic.level, LogLevel::Debug);
    EXPECT_EQ(synthetic.framework, Framework::Wrangler);
    EXPECT_EQ(synthetic.project_id, kProject);
    EXPECT_EQ(synthetic.project_name, "worker");
    EXPECT_FALSE(synthetic.repeat_count);
    EXPECT_EQ(synthetic.id.version(), 7);
    using K = BindingTypeTag::Kind;
    const std::vector<BindingRow> rows = {
        {"CACHE", "my-kv", BindingMode::local(), BindingTypeTag::named(K::KvNamespace)},
        {"AI", "ai", BindingMode::not_supported("remote only"), BindingTypeTag::named(K::Ai)},
        {"BROWSER", "browser", BindingMode::not_connected(),
         BindingTypeTag::other_type("Browser Rendering")},
    };
    EXPECT_EQ(std::get<LogContext::WranglerBindings>(synthetic.context->value).rows, rows);
    EXPECT_EQ(out[1].message, "[info] Ready on http://localhost:8787");
    EXPECT_FALSE(p.has_open_table(kProject));
}

TEST(LogsClassify, TwoHeadersAndStrayRows) {
    LogPipeline p;
    const std::string header = "Your Worker has access to the following bindings";
    EXPECT_EQ(p.process(line(header)).size(), 1U);
    // The first table had no rows: no synthetic entry.
    EXPECT_EQ(p.process(line(header)).size(), 1U);
    p.flush();
    // Row-shaped and column-title lines of a project without an open table
    // are ordinary lines.
    EXPECT_EQ(p.process(line("env.A (b)   Queue   local")).size(), 1U);
    EXPECT_EQ(p.process(line("Binding Resource Mode")).size(), 1U);
}

TEST(LogsClassify, ModeColumnAndInvalidRows) {
    LogPipeline p;
    p.process(line("Your Worker has access to the following bindings"));
    EXPECT_TRUE(p.process(line("env.A (r)  D1 Database  not supported")).empty());
    EXPECT_TRUE(p.process(line("env.B ( spaced )  R2 Bucket  not supported - later")).empty());
    // A mode outside the three closes the table.
    auto out = p.process(line("env.C (r)  Queue  remote"));
    ASSERT_EQ(out.size(), 2U);
    const auto& rows = std::get<LogContext::WranglerBindings>(out[0].context->value).rows;
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].mode, BindingMode::not_supported(std::nullopt));
    EXPECT_EQ(rows[0].binding_type, BindingTypeTag::named(BindingTypeTag::Kind::D1Database));
    EXPECT_EQ(rows[1].resource, "spaced");
    EXPECT_EQ(rows[1].mode, BindingMode::not_supported("later"));
    EXPECT_EQ(out[1].message, "env.C (r)  Queue  remote");
}

TEST(LogsClassify, FlushClosesEveryOpenTable) {
    LogPipeline p;
    p.process(line("Your Worker has access to the following bindings"));
    p.process(line("env.A (r)  Ai  local"));
    p.process(line("Your Worker has access to the following bindings", Framework::Wrangler,
                   LogLevel::Info, kOther));
    auto out = p.flush();
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].message, "1 binding(s)");
    EXPECT_FALSE(p.has_open_table(kProject));
    EXPECT_FALSE(p.has_open_table(kOther));
    EXPECT_TRUE(p.flush().empty());
}

TEST(LogsClassify, FrameworkIds) {
    EXPECT_EQ(framework_from_str("wrangler"), Framework::Wrangler);
    EXPECT_EQ(framework_from_str("cloudflare-worker"), Framework::Wrangler);
    EXPECT_EQ(framework_from_str("next"), Framework::NextJs);
    EXPECT_EQ(framework_from_str("nextjs"), Framework::NextJs);
    EXPECT_EQ(framework_from_str("svelte-kit"), Framework::SvelteKit);
    EXPECT_EQ(framework_from_str("nuxt"), Framework::Nuxt);
    EXPECT_EQ(framework_from_str("Vite"), std::nullopt);
    EXPECT_EQ(framework_from_str("angular"), std::nullopt);
}

} // namespace
} // namespace tolvex::logs
