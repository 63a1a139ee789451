#include "core/cli_location/cli_location.hpp"

namespace tolvex::cli_location {

std::vector<std::filesystem::path> installed_cli_candidates_at(const std::filesystem::path& data_dir,
                                                               bool include_system) {
    std::vector<std::filesystem::path> out;
    if (include_system) {
        out.emplace_back(kSystemCliPath);
    }
    out.push_back(data_dir / "bin" / "tolvex");
    return out;
}

} // namespace tolvex::cli_location
