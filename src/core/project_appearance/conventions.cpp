#include "core/project_appearance/conventions.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tolvex::project_appearance::conventions {

std::vector<std::string> candidates(std::string_view framework_id) {
    std::vector<std::string> out;
    if (framework_id == "nextjs") {
        static constexpr const char* kExt[] = {"svg", "png", "jpg", "jpeg", "ico"};
        for (const char* ext : kExt) {
            out.push_back(fmt::format("app/icon.{}", ext));
        }
        for (int n = 0; n <= 9; ++n) {
            for (const char* ext : kExt) {
                out.push_back(fmt::format("app/icon{}.{}", n, ext));
            }
        }
        for (const char* ext : {"png", "jpg", "jpeg"}) {
            out.push_back(fmt::format("app/apple-icon.{}", ext));
        }
        out.emplace_back("app/favicon.ico");
        out.emplace_back("pages/favicon.ico");
    }
    for (const char* dir : {"public", "static"}) {
        for (const char* base : {"favicon", "icon", "logo"}) {
            for (const char* ext : {"svg", "png", "ico", "jpg", "jpeg"}) {
                out.push_back(fmt::format("{}/{}.{}", dir, base, ext));
            }
        }
    }
    return out;
}

std::optional<std::string> find(const std::filesystem::path& root, std::string_view framework_id) {
    for (auto& c : candidates(framework_id)) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(root / c, ec)) {
            return std::move(c);
        }
    }
    return std::nullopt;
}

} // namespace tolvex::project_appearance::conventions
