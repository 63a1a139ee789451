#pragma once

// A project's icon and colour: inferred from its web app manifest or from
// conventional icon files, and kept as private copies in the project's data
// directory ("icon-inferred.*" and "icon-custom.*", an SVG with a 512x512
// PNG rendering beside it).

#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvex::project_appearance {

struct InferredAppearance {
    // The root as passed in, joined with icon_relative.
    std::optional<std::filesystem::path> icon_path;
    std::optional<std::filesystem::path> icon_relative;
    // "#rrggbb", lower case.
    std::optional<std::string> color_hex;

    friend bool operator==(const InferredAppearance&, const InferredAppearance&) = default;
};

// Looks at the first readable manifest under public/ or static/, then at
// conventional icon files; "nextjs" projects also at app/ and pages/. Never
// fails: anything unreadable counts as not found.
InferredAppearance infer(const std::filesystem::path& root, std::string_view framework_id);

enum class IconFormat { Png, Jpeg, Ico, WebP, Gif, Svg };

// "png", "jpg", "ico", "webp", "gif", "svg".
std::string_view icon_format_extension(IconFormat format) noexcept;
// 2 MiB, or 256 KiB for SVG.
std::uint64_t icon_format_cap(IconFormat format) noexcept;

class AppearanceError {
public:
    struct TooLarge {
        std::uint64_t bytes;
        std::uint64_t cap;
    };
    struct UnsupportedFormat {};
    struct RasterizationFailed {
        std::string message;
    };
    struct NotAFile {
        std::filesystem::path path;
    };
    struct Io {
        IoError source;
    };
    using Kind = std::variant<TooLarge, UnsupportedFormat, RasterizationFailed, NotAFile, Io>;

    explicit AppearanceError(Kind kind) : kind_(std::move(kind)) {}
    const Kind& kind() const noexcept { return kind_; }
    // "source file too large: {} bytes (cap: {} bytes)", "unsupported or
    // unrecognized image format", "SVG rasterization failed: {}", "source
    // path is not a regular file: {}", "IO error: {}".
    std::string display() const;

private:
    Kind kind_;
};

// Removes the project's data directory with everything in it; a directory
// that is not there is success.
Result<void, IoError> delete_project_dir(const std::filesystem::path& project_dir);

} // namespace tolvex::project_appearance
