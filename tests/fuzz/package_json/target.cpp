// A project's own files that name its packages and tools: package.json (the
// manifest reader, the package manager and devEngines declarations),
// .yarnrc.yml, .nvmrc and .node-version, read from a project directory as
// the daemon reads them. The input is the four texts, in that order, cut by
// fuzz::kPartSeparator.

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

#include "core/frameworks/manifest.hpp"
#include "core/node/resolve.hpp"
#include "core/node/version.hpp"
#include "core/toolchain/declared.hpp"

#include <filesystem>

TOLVEX_FUZZ_TARGET(package_json) {
    using namespace tolvex;
    const auto parts = fuzz::split_parts(data, 4);
    const auto& dir = fuzz::fresh_scratch_dir();
    // The declarations are looked for up to the repository's root.
    std::filesystem::create_directory(dir / ".git");
    fuzz::write_file(dir / "package.json", parts[0]);
    fuzz::write_file(dir / ".yarnrc.yml", parts[1]);
    fuzz::write_file(dir / ".nvmrc", parts[2]);
    fuzz::write_file(dir / ".node-version", parts[3]);

    if (auto manifest = frameworks::parse_package_json(dir)) {
        (void)manifest->has_script("dev");
        (void)frameworks::has_dependency(*manifest, "wrangler");
    }
    (void)frameworks::detect_package_manager(dir);
    const auto declarations = toolchain::Declarations::read(dir, std::nullopt);
    for (const auto* declaration : declarations.all()) {
        (void)declaration->display_from(dir);
        (void)toolchain::parse_spec(declaration->raw);
    }
    for (auto raw : {node::read_nvmrc_file_raw(dir), node::read_version_file_raw(dir)}) {
        if (raw && *raw) {
            (void)node::VersionSpec::parse(**raw);
        }
    }
}
