// The tolerant loaders of the documents the daemon keeps on disk, which a
// person, another version or a crash may have left in any shape: the
// settings, the project registry, the unit registry with its failure ledger
// (read together at start), and the process ledger. The input is the texts
// of config.json, projects.json, registry.json, failures.jsonl and
// running-pgids.json, in that order, cut by fuzz::kPartSeparator. Every
// loader returns a document whatever the bytes.

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

#include "core/process/process_ledger.hpp"
#include "core/projects/registry.hpp"
#include "core/settings/settings.hpp"
#include "core/units/failure_ledger.hpp"
#include "core/units/registry/persist.hpp"
#include "core/units/registry/persistence.hpp"

#include <filesystem>

TOLVEX_FUZZ_TARGET(stored_documents) {
    using namespace tolvex;
    const auto parts = fuzz::split_parts(data, 5);
    const auto& dir = fuzz::fresh_scratch_dir();
    const auto units_dir = dir / "units";
    std::filesystem::create_directory(units_dir);
    fuzz::write_file(dir / "config.json", parts[0]);
    fuzz::write_file(dir / "projects.json", parts[1]);
    fuzz::write_file(units_dir / "registry.json", parts[2]);
    fuzz::write_file(units_dir / "failures.jsonl", parts[3]);

    (void)settings::AppSettings::load(dir / "config.json");
    (void)projects::ProjectRegistry::load(dir / "projects.json");
    (void)units::load_stored_registry(units_dir);
    (void)units::read_registry_snapshot(units_dir / "registry.json");
    std::string_view lines = parts[3];
    while (!lines.empty()) {
        const auto end = lines.find('\n');
        (void)units::parse_ledger_line(lines.substr(0, end));
        lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    }
    (void)process_ledger::parse_ledger(parts[4]);
}
