/*
 * Maps a kind to its directory with one lambda per alternative. Names are joined in their stored
 * case, unlike in the canonical key.
 */
#include "core/artifacts/layout.hpp"

namespace tolvex::artifacts {

namespace {
// Merges the lambdas' call operators into one overload set, from which std::visit picks by
// alternative.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
} // namespace

std::filesystem::path ArtifactLayout::install_path(const ArtifactKind& kind) const {
    return std::visit(
        Overload{
            [&](const Runtime& r) { return root / "runtimes" / "node" / r.version; },
            [&](const Tool& t) { return root / "tools" / "node" / t.runtime.version / t.name / t.version; },
            [&](const Service& s) { return root / "services" / s.name / s.version; },
            [&](const App& a) { return root / "apps" / a.name; },
        },
        kind);
}

} // namespace tolvex::artifacts
