// The editors of the AI clients' configuration files that `tolvex mcp
// install` and `uninstall` rewrite: JSON with comments (~/.claude.json and
// the like), TOML (config.toml) and YAML (Continue's config.yaml). The first
// byte picks the editor: below 0x80 a client of the JSON or TOML format,
// from 0x80 on the YAML editor with the entries in a sequence (odd) or a
// mapping (even). The rest is the file's text.
//
// Whatever the text, status, merge and remove return. When the file held no
// entry of ours and the merge made one, the merged text shows the entry
// configured, a second merge changes nothing, and removing the entry gives
// the original text back byte for byte. The exceptions, by design: a JSON
// or TOML file with no document at all (a JSON file then keeps a root
// object, a TOML file of white space comes back empty); a YAML root written
// as a flow mapping, where the container the install added stays as an
// empty `[]` or `{}` (it cannot be told from one the user wrote); and a lone
// carriage return as a YAML line end.

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

#include "mcp/adapters.hpp"
#include "mcp/clients.hpp"
#include "mcp/yaml_adapter.hpp"

#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <memory>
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

// Whether the YAML text comes back byte for byte after install and
// uninstall (see the exceptions above).
bool yaml_round_trips(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) {
            return false;
        }
    }
    try {
        return YAML::Load(std::string(text)).Style() != YAML::EmitterStyle::Flow;
    } catch (const YAML::Exception&) {
        return false;
    }
}

} // namespace

TOLVEX_FUZZ_TARGET(mcp_clients) {
    static const std::vector<AiClientId> clients = edited_clients();
    const unsigned char selector = tolvex::fuzz::selector_byte(data);
    const bool yaml = selector >= 0x80;
    const auto& spec = spec_of(yaml ? AiClientId::Continue : clients[selector % clients.size()]);
    const auto adapter = yaml ? std::unique_ptr<adapters::ClientAdapter>(
                                    std::make_unique<adapters::YamlAdapter>(std::vector<std::string>{"mcpServers"},
                                                                            (selector & 1) != 0))
                              : adapters::adapter_for(spec);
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
    const bool round_trips = yaml                                     ? yaml_round_trips(text)
                             : spec.format == ClientConfigFormat::Toml ? !blank(text)
                                                                       : opens_object(text);
    if (round_trips) {
        const std::string& back = **removed;
        if (back != text) {
            std::fprintf(stderr, "merged:\n%s\nremoved:\n%s\n", with.c_str(), back.c_str());
            fuzz_check(back == text);
        }
    }
}
