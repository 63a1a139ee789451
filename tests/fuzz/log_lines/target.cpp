// What a project's processes print, and what its pages report: the log line
// classifier (one project's stream of lines, a Worker's bindings table
// included), the secret redaction of log lines, and the redaction of a
// captured event's payload. The first byte picks the framework and the
// event's settings; each further line is one entry of the stream, and the
// whole text, when it is JSON, is also the payload of a captured request.

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/capture/event.hpp"
#include "core/capture/redact.hpp"
#include "core/logs/pipeline.hpp"
#include "core/logs/redact.hpp"
#include "core/logs/types.hpp"

#include <vector>

TOLVEX_FUZZ_TARGET(log_lines) {
    using namespace tolvex;
    const unsigned selector = fuzz::selector_byte(data);
    const auto text = fuzz::after_selector(data);
    static const std::vector<std::optional<logs::Framework>> frameworks = {
        std::nullopt, logs::framework_from_str("wrangler"), logs::framework_from_str("vite"),
        logs::framework_from_str("next")};

    // Compiling the patterns is the costly part; flush() below leaves no
    // table open, so each input starts from the same state.
    static logs::LogPipeline pipeline;
    const Uuid project = Uuid::nil();
    std::vector<logs::LogEntry> out;
    std::string_view rest = text;
    unsigned n = 0;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        // Lines reach the pipeline as UTF-8 (the reader makes them so).
        const std::string line = lossy_utf8(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

        (void)logs::redact_captured(line);
        (void)logs::redact_text(line);
        auto entry = logs::LogEntry::make(logs::LogLevel::Info, project, "app",
                                          (n++ % 3 == 2) ? logs::LogStream::Stderr : logs::LogStream::Stdout,
                                          logs::LogOrigin::Process, logs::redact_owned(line));
        entry.framework = frameworks[selector % frameworks.size()];
        pipeline.process(std::move(entry), out);
    }
    for (auto& entry : pipeline.flush()) {
        out.push_back(std::move(entry));
    }
    for (const auto& entry : out) {
        (void)entry.to_json_line();
    }

    if (auto payload = json::parse(text)) {
        capture::BrowserNetworkEvent event;
        event.kind = (selector & 4) ? capture::EventKind::Response : capture::EventKind::Request;
        event.payload = std::move(*payload);
        auto copy = event.payload;
        capture::redact_event(event, (selector & 8) != 0, (selector & 16) != 0);
        (void)json::to_compact(event.payload);
        capture::redact_strings_in(copy);
    }
    (void)capture::redact_url(text);
}
