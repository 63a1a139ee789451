// The Wrangler configuration readers on the text of a wrangler.toml (first
// byte even) or wrangler.json(c) (odd): the record with its checks, the keys
// Wrangler 4 removed, and what other parts of the system judge from the
// record. Text that is not UTF-8 never reaches them (the file read refuses
// it), and neither does the JSON-with-comments stripper's output alone, so
// it is fuzzed here too.

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

#include "core/base/json.hpp"
#include "core/base/jsonc.hpp"
#include "core/base/utf8.hpp"
#include "core/wrangler/config.hpp"

TOLVEX_FUZZ_TARGET(wrangler_config) {
    using namespace tolvex;
    const bool is_json = (fuzz::selector_byte(data) & 1) != 0;
    const auto text = fuzz::after_selector(data);

    // The stripper takes any text; its output is what the JSON reader sees.
    const auto stripped = jsonc::strip_json_comments(text);
    (void)json::parse(stripped);

    if (!is_valid_utf8(text)) {
        return;
    }
    wrangler::WranglerConfigFile file;
    file.content = std::string(text);
    file.format = is_json ? wrangler::ConfigFormat::Json : wrangler::ConfigFormat::Toml;
    auto config = file.parse();
    if (config) {
        (void)config->project_type();
        for (const auto& binding : config->remote_bindings()) {
            (void)json::to_compact(wrangler::to_json<json::Value>(binding));
        }
    } else {
        (void)config.error().display();
    }
    (void)wrangler::removed_wrangler_4_keys(text, is_json);
}
