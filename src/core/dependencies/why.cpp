/*
 * Turns the "why" output of npm, pnpm and yarn into dependency paths that can be written as JSON.
 * The npm and pnpm trees go through one depth-first walker, which keeps the chain from the root to
 * the current node and copies it at each match. Yarn's output is handled as lines of messages
 * rather than a tree, so each matching message becomes a path of a single node.
 */
#include "core/dependencies/why.hpp"

#include "core/base/json.hpp"
#include "core/base/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tolvex::dependencies {

namespace {

std::optional<std::string> why_string_member(const nlohmann::json& node, const char* key) {
    if (!node.is_object()) {
        return std::nullopt;
    }
    const auto it = node.find(key);
    if (it == node.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

bool why_bool_member(const nlohmann::json& node, const char* key) {
    if (!node.is_object()) {
        return false;
    }
    const auto it = node.find(key);
    return it != node.end() && it->is_boolean() && it->get<bool>();
}

// The why trees can nest deeper than the strict layer's limit (two levels
// per package), so they are parsed here without one; the walk bounds itself.
Result<nlohmann::json, DependencyError> parse_why_tree(std::string_view output) {
    auto doc = nlohmann::json::parse(output, nullptr, false);
    if (doc.is_discarded()) {
        // The strict parser runs only after a failure, for its more precise error. Should it
        // accept the text after all, the fixed error below is returned.
        auto strict = json::parse(output);
        if (!strict) {
            return Err(DependencyError::json(std::move(strict).error()));
        }
        return Err(DependencyError::json(json::ParseError(json::ParseError::Kind::Syntax, "not a JSON document", 1, 0)));
    }
    return doc;
}

// Flags of the walk: read from each node (npm) or fixed by the section the
// walk started from (pnpm).
struct WhyWalkFlags {
    bool from_nodes = true;
    bool is_dev = false;
    bool is_optional = false;
};

// The chain must hold the root before the walk starts. Each walk() pushes one node and pops it
// again, so siblings see the same chain, and `paths` collects the matches.
struct WhyWalker {
    std::string_view package;
    WhyWalkFlags flags;
    std::vector<DepNode> chain;
    std::vector<DepPath> paths;

    void walk_children(const nlohmann::json& deps, std::size_t depth) {
        if (!deps.is_object()) {
            return;
        }
        std::vector<std::string> keys;
        for (const auto& item : deps.items()) {
            keys.push_back(item.key());
        }
        // Sorting the names makes the order of the resulting paths independent of the order in the
        // document.
        std::sort(keys.begin(), keys.end());
        for (const auto& key : keys) {
            walk(key, deps.at(key), depth);
        }
    }

    void walk(const std::string& key, const nlohmann::json& node, std::size_t depth) {
        // Bounds the recursion. Direct dependencies have depth 1, so a chain including the root
        // never exceeds kMaxWhyDepth nodes; anything deeper is left out without an error.
        if (depth >= kMaxWhyDepth) {
            return;
        }
        DepNode entry;
        entry.name = key;
        entry.version = why_string_member(node, "version");
        entry.is_dev = flags.from_nodes ? why_bool_member(node, "dev") : flags.is_dev;
        entry.is_optional = flags.from_nodes ? why_bool_member(node, "optional") : flags.is_optional;
        chain.push_back(std::move(entry));
        // A match does not stop the walk, so further occurrences below it are found too. If the
        // root needs a and b, and a needs b, asking for b gives root-a-b and then root-b. The
        // chain is copied because it keeps changing.
        if (key == package) {
            paths.push_back(DepPath{chain});
        }
        if (node.is_object()) {
            if (const auto it = node.find("dependencies"); it != node.end()) {
                walk_children(*it, depth + 1);
            }
        }
        chain.pop_back();
    }
};

// Also works when the document is not an object: the name is then the fallback and the version
// stays absent.
DepNode why_root_node(const nlohmann::json& doc, const char* fallback_name) {
    DepNode root;
    root.name = why_string_member(doc, "name").value_or(fallback_name);
    root.version = why_string_member(doc, "version");
    root.is_root = true;
    return root;
}

} // namespace

template <json::JsonType J>
J to_json(const DepNode& node) {
    J out = J::object();
    out["name"] = node.name;
    out["version"] = json::write<J>(node.version);
    out["is_dev"] = node.is_dev;
    out["is_optional"] = node.is_optional;
    out["is_root"] = node.is_root;
    return out;
}

template <json::JsonType J>
J to_json(const DepPath& path) {
    J out = J::object();
    out["nodes"] = json::write<J>(path.nodes);
    return out;
}

template <json::JsonType J>
J to_json(const DependencyWhy& why) {
    J out = J::object();
    out["package"] = why.package;
    out["installed_version"] = json::write<J>(why.installed_version);
    out["paths"] = json::write<J>(why.paths);
    return out;
}

// The templates are defined in this source file, so other translation units can link only against
// the instantiations listed here; another JSON type needs its own lines.
template json::Value to_json<json::Value>(const DepNode&);
template json::OrderedValue to_json<json::OrderedValue>(const DepNode&);
template json::Value to_json<json::Value>(const DepPath&);
template json::OrderedValue to_json<json::OrderedValue>(const DepPath&);
template json::Value to_json<json::Value>(const DependencyWhy&);
template json::OrderedValue to_json<json::OrderedValue>(const DependencyWhy&);

// A document that is valid JSON but no object, or has no "dependencies", gives an empty list
// rather than an error.
Result<std::vector<DepPath>, DependencyError> parse_npm_why(std::string_view output, std::string_view package) {
    const auto doc = TRY(parse_why_tree(output));
    WhyWalker walker{package, WhyWalkFlags{}, {why_root_node(doc, "(root)")}, {}};
    if (doc.is_object()) {
        if (const auto it = doc.find("dependencies"); it != doc.end()) {
            walker.walk_children(*it, 1);
        }
    }
    // A member is not moved implicitly on return; without std::move the paths would be copied.
    return std::move(walker.paths);
}

// Expects an array whose elements each have their own root. The dev and optional flags come from
// the section, not from the nodes: everything found under "devDependencies" is marked dev, however
// deep, while the root keeps its own flags.
Result<std::vector<DepPath>, DependencyError> parse_pnpm_why(std::string_view output, std::string_view package) {
    const auto doc = TRY(parse_why_tree(output));
    if (!doc.is_array()) {
        return Err(DependencyError::json(
            json::ParseError(json::ParseError::Kind::Syntax, "expected a JSON array", 1, 0)));
    }
    std::vector<DepPath> paths;
    for (const auto& element : doc) {
        struct Section {
            const char* key;
            bool is_dev;
            bool is_optional;
        };
        for (const Section section : {Section{"dependencies", false, false}, Section{"devDependencies", true, false},
                                      Section{"optionalDependencies", false, true}}) {
            if (!element.is_object()) {
                continue;
            }
            const auto it = element.find(section.key);
            if (it == element.end() || !it->is_object()) {
                continue;
            }
            // A fresh walker for each section, since the flags and the root differ; its paths are
            // then appended in section order.
            WhyWalker walker{package, WhyWalkFlags{false, section.is_dev, section.is_optional},
                          {why_root_node(element, "(workspace)")}, {}};
            walker.walk_children(*it, 1);
            for (auto& p : walker.paths) {
                paths.push_back(std::move(p));
            }
        }
    }
    return paths;
}

// Reads one JSON document per line and cannot fail: lines that are not JSON, or not of type "info"
// with a string as data, are skipped. No package name is passed in, so messages are chosen by
// wording alone.
std::vector<DepPath> parse_yarn_why(std::string_view output) {
    std::vector<DepPath> paths;
    std::size_t start = 0;
    // `<=` lets the pass after a final newline see an empty line; `start` then becomes size + 1
    // and ends the loop. Empty output takes one such pass.
    while (start <= output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string_view::npos) {
            end = output.size();
        }
        const std::string_view line = trim(output.substr(start, end - start));
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        const auto doc = nlohmann::json::parse(line, nullptr, false);
        // A missing or non-string type compares as an empty optional, which differs from "info",
        // so that line is skipped too.
        if (doc.is_discarded() || why_string_member(doc, "type") != std::optional<std::string>("info")) {
            continue;
        }
        const auto data = why_string_member(doc, "data");
        if (!data) {
            continue;
        }
        const std::string text(trim(*data));
        // The lowercase copy serves only the matching; the node keeps the message in its original
        // case as its name.
        const std::string lower = ascii_lowercase(text);
        if (lower.find("specified in") != std::string::npos || lower.find("depends on it") != std::string::npos ||
            lower.find("hoisted") != std::string::npos) {
            DepNode node;
            node.name = text;
            paths.push_back(DepPath{{std::move(node)}});
        }
    }
    return paths;
}

} // namespace tolvex::dependencies
