/*
 * Derives every text and id of an artifact from its kind, visiting the variant with one overload
 * per alternative, so a new alternative does not compile until each visitor handles it. The
 * canonical key is the root of identity: both unit ids hash it, and a tool's key embeds the key of
 * its runtime. Display names and the diagnostic form keep names in their stored case and feed no
 * id.
 */
#include "core/artifacts/kind.hpp"

#include "core/base/text.hpp"

#include <fmt/format.h>

namespace tolvex::artifacts {

namespace {

// The last eight bytes of each namespace spell INSTALL_ and DOWNLOAD.
constexpr Uuid kInstallNamespace = Uuid::from_u64_pair(0xca11ca1100000000ULL, 0x494e5354414c4c5fULL);
constexpr Uuid kDownloadNamespace = Uuid::from_u64_pair(0xca11ca1100000000ULL, 0x444f574e4c4f4144ULL);

// Shared by the runtime's own key and the tail of a tool's key, so a change here moves the ids of
// both.
std::string runtime_key(const Runtime& runtime) {
    return "runtime:node:" + runtime.version;
}

} // namespace

std::string canonical_key(const ArtifactKind& kind) {
    struct Key {
        std::string operator()(const Runtime& r) const { return runtime_key(r); }
        std::string operator()(const Tool& t) const {
            return fmt::format("tool:{}@{}:on:{}", ascii_lowercase(t.name), t.version, runtime_key(t.runtime));
        }
        std::string operator()(const Service& s) const { return fmt::format("service:{}@{}", ascii_lowercase(s.name), s.version); }
        std::string operator()(const App& a) const { return "app:" + ascii_lowercase(a.name); }
    };
    return std::visit(Key{}, kind);
}

Uuid install_unit_id(const ArtifactKind& kind) {
    // The key is the same one the download id hashes; only the namespace keeps the two units of
    // one artifact apart.
    return Uuid::new_v5(kInstallNamespace, canonical_key(kind));
}

Uuid download_unit_id(const ArtifactKind& kind) {
    return Uuid::new_v5(kDownloadNamespace, canonical_key(kind));
}

std::string fallback_display_name(const ArtifactKind& kind) {
    struct Name {
        std::string operator()(const Runtime& r) const { return "Node " + r.version; }
        std::string operator()(const Tool& t) const { return t.name + " " + t.version; }
        std::string operator()(const Service& s) const { return s.name + " " + s.version; }
        std::string operator()(const App& a) const { return a.name; }
    };
    return std::visit(Name{}, kind);
}

namespace {
std::string runtime_form(const Runtime& r) {
    // Doubled braces are fmt's escape for literal ones.
    return fmt::format("Runtime {{ family: Node, version: {} }}", debug_quote(r.version));
}
} // namespace

std::string diagnostic_form(const ArtifactKind& kind) {
    struct Form {
        std::string operator()(const Runtime& r) const { return runtime_form(r); }
        std::string operator()(const Tool& t) const {
            return fmt::format("Tool {{ runtime: {}, package: {}, version: {} }}", runtime_form(t.runtime),
                               debug_quote(t.name), debug_quote(t.version));
        }
        std::string operator()(const Service& s) const {
            return fmt::format("Service {{ name: {}, version: {} }}", debug_quote(s.name), debug_quote(s.version));
        }
        std::string operator()(const App& a) const { return fmt::format("App {{ name: {} }}", debug_quote(a.name)); }
    };
    return std::visit(Form{}, kind);
}

} // namespace tolvex::artifacts
