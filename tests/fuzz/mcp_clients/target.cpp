// The editors of the AI clients' configuration files that `tolvex mcp
// install` and `uninstall` rewrite: JSON with comments (~/.claude.json and
// the like) and TOML (config.toml). The first byte picks a client of either
// format, the rest is the file's text.
//
// Whatever the text, status, merge and remove return. When the file held no
// entry of ours and the merge made one, the merged text shows the entry
// configured, a second merge changes nothing, and removing the entry gives
// the original text back byte for byte. The one exception, by design: a
// file with no document at all (a JSON file then keeps a root object, a TOML
// file of white space comes back empty).

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

#include "mcp/adapters.hpp"
#include "mcp/clients.hpp"

#include <cstdio>
#include <variant>
#include <vector>

namespace {

using namespace tolvex::mcp::clients;

std::vector<AiClientId> edited_clients() {
    std::vector<AiClientId> out;
    for (const auto id : kAllClients) {
        if (spec_of(id).format != ClientConfigFormat::Yaml) {
            out.push_back(id);
        }
    }
    return out;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Whether the JSON text's first token, after white space and comments, opens
// an object: the merge then edits that object instead of writing a new one.
bool opens_object(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (text.substr(i, 2) == "//") {
            const auto end = text.find('\n', i);
            i = end == std::string_view::npos ? text.size() : end;
        } else if (text.substr(i, 2) == "/*") {
            const auto end = text.find("*/", i + 2);
            if (end == std::string_view::npos) {
                return false;
            }
            i = end + 2;
        } else {
            return c == '{';
        }
    }
    return false;
}

} // namespace

TOLVEX_FUZZ_TARGET(mcp_clients) {
    static const std::vector<AiClientId> clients = edited_clients();
    const auto& spec = spec_of(clients[tolvex::fuzz::selector_byte(data) % clients.size()]);
    const auto adapter = adapters::adapter_for(spec);
    const auto text = tolvex::fuzz::after_selector(data);
    const McpEntry entry = McpEntry::make("/usr/local/bin/tolvex");

    const auto before = adapter->status(text, entry);
    auto merged = adapter->merge(text, entry);
    (void)adapter->remove(text);
    if (!std::holds_alternative<EntryStatus::NotConfigured>(before.value) || !merged || !merged->has_value()) {
        return;
    }
    const std::string with = **merged;
    fuzz_check(std::holds_alternative<EntryStatus::Configured>(adapter->status(with, entry).value));
    const auto again = adapter->merge(with, entry);
    fuzz_check(again && !again->has_value());
    const auto removed = adapter->remove(with);
    fuzz_check(removed && removed->has_value());
    if (spec.format == ClientConfigFormat::Toml ? !blank(text) : opens_object(text)) {
        const std::string& back = **removed;
        if (back != text) {
            std::fprintf(stderr, "merged:\n%s\nremoved:\n%s\n", with.c_str(), back.c_str());
            fuzz_check(back == text);
        }
    }
}
