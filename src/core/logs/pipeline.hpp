#pragma once

// Classification of dev-server output: the step of the log pump between the
// daemon's log channel and the live stream and log writer.
//
// For each entry, in this order:
//  1. Wrangler lines ("[wrangler:inf] ..." and the like) get the uniform
//     "[info] ..." form, and their level is raised to the prefix's level;
//  2. any line holding "[ERROR]", ✘, ✖ or ❌ is raised to Error, otherwise one
//     holding "[WARNING]", "[WARN]", ▲ or ⚠ to Warn (levels are never lowered);
//  3. the bindings table a Worker prints at start ("Your Worker has access to
//     the following bindings", a column-title line, one line per binding) is
//     folded into one entry with a WranglerBindings context;
//  4. HTTP request lines ("[info] GET /api 200 OK (12ms)") and queue delivery
//     lines ("[info] QUEUE jobs 3/5 (40ms)") get a structured context.
//
// One pipeline belongs to the log pump task; nothing here is shared or
// locked. Nothing fails: a line that fits no shape passes unchanged.

#include "core/base/uuid.hpp"
#include "core/logs/types.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace re2 {
class RE2;
}

namespace tolvex::logs {

// A project's framework id as a framework tag: "wrangler" and
// "cloudflare-worker", "vite", "next" and "nextjs", "astro", "sveltekit" and
// "svelte-kit", "remix", "nuxt" (exactly, case-sensitive); nothing otherwise.
std::optional<Framework> framework_from_str(std::string_view text);

// One open bindings table of a project.
struct BindingsCollector {
    std::vector<BindingRow> rows;
    Uuid project_id;
    std::optional<std::string> project_name;
    UtcTime timestamp;
    LogStream stream = LogStream::Stdout;
    LogLevel level = LogLevel::Info;
    LogOrigin origin = LogOrigin::Process;
    std::optional<Framework> framework;

    // The table as one entry ("{n} binding(s)", a fresh v7 id, the opening
    // line's time and tags), or nothing when it has no rows.
    std::optional<LogEntry> into_synthetic() &&;
};

class LogPipeline {
public:
    // Compiles the patterns (a pattern that does not compile is a defect and
    // stops the program, naming the pattern).
    LogPipeline();
    ~LogPipeline();
    LogPipeline(LogPipeline&&) noexcept;
    LogPipeline& operator=(LogPipeline&&) noexcept;

    // Classifies one entry. Appends to `out`, in order, what is to be
    // published and stored: nothing (the line went into an open bindings
    // table), the entry, or a closed table's entry followed by the entry.
    void process(LogEntry entry, std::vector<LogEntry>& out);
    std::vector<LogEntry> process(LogEntry entry);

    // Gives an entry without a context an HttpRequest or QueueDelivery
    // context when its message has that shape.
    void enrich(LogEntry& entry) const;

    // Closes every open table and returns their entries (tables without rows
    // give none), leaving no table open.
    std::vector<LogEntry> flush();

    // Whether a table is open for the project.
    bool has_open_table(const Uuid& project) const { return collectors_.contains(project); }

private:
    struct Patterns;
    // Wrangler's level prefix at the start of a message: its word and the
    // length of the prefix with the white space after it.
    struct Prefix {
        std::string_view word;
        std::size_t length = 0;
    };
    std::optional<Prefix> wrangler_prefix(std::string_view message) const;
    std::optional<BindingRow> parse_row(std::string_view message) const;

    std::unique_ptr<Patterns> patterns_;
    std::unordered_map<Uuid, BindingsCollector> collectors_;
};

} // namespace tolvex::logs
