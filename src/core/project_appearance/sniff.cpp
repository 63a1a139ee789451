/*
 * Decides an image's format from its content, never from its name. detect asks content_type for a
 * binary signature first and looks for SVG markup only when there is none.
 */
#include "core/project_appearance/sniff.hpp"

#include "core/base/text.hpp"
#include "core/base/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace tolvex::project_appearance::sniff {

namespace {

// The length is tested first because substr throws when `at` lies past the end.
bool starts(std::string_view bytes, std::string_view magic, std::size_t at = 0) {
    return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
}

using namespace std::string_view_literals;

// Skips UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts once, and stops counting
// at `stop`.
std::size_t count_chars(std::string_view utf8, std::size_t stop) {
    std::size_t n = 0;
    for (const char c : utf8) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++n >= stop) {
            break;
        }
    }
    return n;
}

} // namespace

std::optional<std::string_view> content_type(std::string_view b) {
    if (starts(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
    if (starts(b, "GIF87a"sv) || starts(b, "GIF89a"sv)) return "image/gif";
    // Bytes 4 to 7 hold the RIFF size, so the second mark sits at 8.
    if (starts(b, "RIFF"sv) && starts(b, "WEBP"sv, 8)) return "image/webp";
    // The sv suffix keeps the zero bytes; as a plain C string this literal would be empty and
    // match everything.
    if (starts(b, "\x00\x00\x01\x00"sv)) return "image/x-icon";
    if (starts(b, "BM"sv)) return "image/bmp";
    if (starts(b, "II*\x00"sv) || starts(b, "MM\x00*"sv)) return "image/tiff";
    if (starts(b, "\x00\x00\x00\x0CjP  \r\n\x87\n"sv) || starts(b, "\xFF\x4F\xFF\x51"sv)) return "image/jp2";
    if (starts(b, "ftyp"sv, 4)) {
        // The brand follows "ftyp"; a source shorter than 12 bytes gets an empty one and matches
        // nothing.
        const auto brand = b.size() >= 12 ? b.substr(8, 4) : std::string_view();
        if (brand == "avif" || brand == "avis") return "image/avif";
        if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1") return "image/heic";
    }
    return std::nullopt;
}

Result<IconFormat, AppearanceError> detect(std::string_view bytes) {
    const auto unsupported = [] { return Err(AppearanceError(AppearanceError::UnsupportedFormat{})); };
    if (const auto type = content_type(bytes)) {
        if (*type == "image/png") return IconFormat::Png;
        if (*type == "image/jpeg") return IconFormat::Jpeg;
        if (*type == "image/x-icon" || *type == "image/vnd.microsoft.icon") return IconFormat::Ico;
        if (*type == "image/webp") return IconFormat::WebP;
        if (*type == "image/gif") return IconFormat::Gif;
        // A known signature outside the accepted formats, such as BMP, is refused without looking
        // for SVG text.
        return unsupported();
    }
    const std::string text = lossy_utf8(bytes.substr(0, std::min<std::size_t>(bytes.size(), 2048)));
    const std::string lowered = ascii_lowercase(text);
    // Searched in the lowered copy, so the declaration is found in any case.
    if (lowered.find("<!doctype") != std::string::npos) {
        return unsupported();
    }
    const std::string_view view(text);
    // Drops only the leading white space: the trimmed view starts inside `view`, and the distance
    // between the two is the number of bytes to skip.
    const std::string_view rest = view.substr(static_cast<std::size_t>(trim(view).data() - view.data()));
    if (count_chars(rest, 4) < 4) {
        return unsupported();
    }
    if (starts(rest, "<svg")) {
        return IconFormat::Svg;
    }
    if (starts(rest, "<?xml") && text.find("<svg") != std::string::npos) {
        return IconFormat::Svg;
    }
    return unsupported();
}

} // namespace tolvex::project_appearance::sniff
