/*
 * Checks how a project's colour and icon are found and how a chosen image is stored. The first
 * tests build small project trees and run infer(), which takes a colour and the best-scored icon
 * from a web manifest and falls back to conventional icon files. The next one feeds raw bytes to
 * the format detection, which goes by content and not by file name. The last ones copy images into
 * a project's slots, render SVG to PNG and check that one current file remains per slot. The tests
 * share only constant image bytes and keep their files in temporary directories.
 */
#include "core/project_appearance/appearance.hpp"
#include "core/project_appearance/manifest.hpp"
#include "core/project_appearance/sniff.hpp"
#include "core/project_appearance/store.hpp"
#include "support/files.hpp"
#include "support/tmp_dir.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

namespace tolvex::project_appearance {
namespace {

namespace fs = std::filesystem;
using store::IconSlot;

// Only the eight-byte signature is genuine and the rest cannot be decoded, so code that accepts
// this text as a PNG has looked at the signature alone.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a png";
// Twice as wide as high, so that a square rendering has to leave empty bands above and below.
const std::string kSvg100x50 =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="50"><rect width="100" height="50" fill="#f00"/></svg>)";

// Puts icon entries into a manifest. The extra text follows the closing bracket of the icon list,
// so it must begin with its own comma.
std::string manifest_with(std::string_view icons, std::string_view extra = "") {
    return std::string(R"({"icons":[)") + std::string(icons) + "]" + std::string(extra) + "}";
}

TEST(Infer, ColoursFromTheManifest) {
    // Each text is a JSON string with its quotes. Blanks around a colour are trimmed, short hex is
    // widened and alpha is dropped. In the hsl case a lightness of 25% gives half of full green,
    // 127.5, which rounds to 128 or hex 80. Blank and unknown texts give no colour.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"\" #FFF \"", "#ffffff"},
        {"\"rebeccapurple\"", "#663399"},
        {"\"rgba(255, 0, 0, 0.5)\"", "#ff0000"},
        {"\"hsl(120 100% 25%)\"", "#008000"},
        {"\"   \"", std::nullopt},
        {"\"not-a-colour\"", std::nullopt},
    };
    for (const auto& [color, hex] : cases) {
        test::TmpDir tmp;
        test::write_text(tmp / "public/manifest.json", std::string(R"({"theme_color":)") + color + "}");
        EXPECT_EQ(infer(tmp.path(), "vite").color_hex, hex) << color;
    }
}

TEST(Infer, ManifestIconChoice) {
    manifest::IconEntry maskable{"a.png", "512x512", "maskable", std::nullopt};
    manifest::IconEntry plain{"b.png", "48x48", std::nullopt, std::nullopt};
    manifest::IconEntry svg{"c.SVG", "any", std::nullopt, std::nullopt};
    manifest::IconEntry huge{"d.png", "4096x4096", std::nullopt, std::nullopt};
    // An entry usable as a plain icon starts at 10000, a maskable-only one at -1000, and the
    // largest size is added: 512 - 1000 = -488 and 10000 + 48 = 10048. An SVG gets 5000 more, so
    // 15000 still beats the 4096 pixel PNG at 14096. A small plain icon thus wins over any large
    // maskable one of usual size.
    EXPECT_EQ(manifest::score(maskable), -488);
    EXPECT_EQ(manifest::score(plain), 10048);
    EXPECT_EQ(manifest::score(svg), 15000);
    EXPECT_EQ(manifest::score(huge), 14096);
    // Listing "any" beside "maskable" avoids the deduction, and a missing size adds nothing.
    EXPECT_EQ(manifest::score({"x.png", std::nullopt, "maskable any", std::nullopt}), 10000);
    EXPECT_EQ(manifest::parse_largest_size("192x192 512x512"), 512u);
    // A plus sign and a capital X are accepted, and the word "any" is skipped. The pair 16x512
    // does not count as 512, so a long side alone does not raise the size.
    EXPECT_EQ(manifest::parse_largest_size("+64X64 any 16x512"), 64u);

    test::TmpDir tmp;
    test::write_text(tmp / "public/icons/b.png", kPng);
    test::write_text(tmp / "public/icons/e.png", kPng);
    // Equal scores: the later entry wins.
    test::write_text(tmp / "public/manifest.webmanifest", "{broken");
    // The .webmanifest beside this file is not valid JSON. It is passed over, and the search goes
    // on to manifest.json.
    test::write_text(tmp / "public/manifest.json",
               manifest_with(R"({"src":"icons/b.png","sizes":"48x48"},{"src":"icons/e.png","sizes":"48x48"})"));
    const auto found = infer(tmp.path(), "vite");
    // An icon's source is relative to the manifest's directory, while the result is relative to
    // the project: icons/e.png in public becomes public/icons/e.png.
    EXPECT_EQ(found.icon_relative, fs::path("public/icons/e.png"));
    EXPECT_EQ(found.icon_path, tmp.path() / "public/icons/e.png");
}

TEST(Infer, RejectedSourcesFallBackToConventionalFiles) {
    // These are addresses with a scheme, a path from the root, data URIs in either case, and paths
    // that climb out of the manifest's directory. The fifth begins harmlessly and leaves only at
    // its second "..".
    for (const char* src : {"https://x.org/i.png", "/icons/i.png", "data:image/png;base64,AA", "../i.png",
                            "icons/../../i.png", "DATA:x"}) {
        test::TmpDir tmp;
        // The content is a PNG under an .ico name, so the conventional file is accepted without
        // its extension matching.
        test::write_text(tmp / "public/favicon.ico", kPng);
        test::write_text(tmp / "public/i.png", kPng);
        // The rejected entry is the best; the next-best is never tried.
        test::write_text(tmp / "public/manifest.json",
                   manifest_with(std::string(R"({"src":"i.png","sizes":"16x16"},{"src":")") + src +
                                 R"(","sizes":"512x512"})"));
        EXPECT_EQ(infer(tmp.path(), "vite").icon_relative, fs::path("public/favicon.ico")) << src;
    }
}

TEST(Infer, ContainmentSizeAndConventions) {
    test::TmpDir outside;
    // The file behind the link is a proper image, so only its place outside the project can be the
    // reason to refuse it.
    test::write_text(outside / "logo.png", kPng);

    test::TmpDir tmp;
    test::write_text(tmp / "static/favicon.png", kPng);
    fs::create_directories(tmp / "public");
    fs::create_symlink(outside / "logo.png", tmp / "public/out.png");
    test::write_text(tmp / "public/manifest.json", manifest_with(R"({"src":"out.png"})"));
    // The link is refused and the search continues with the conventional files, here in static
    // because public has none.
    EXPECT_EQ(infer(tmp.path(), "vite").icon_relative, fs::path("static/favicon.png"));

    // A manifest over 1 MiB is not read at all: the next candidate is.
    test::write_text(tmp / "public/manifest.json",
               manifest_with(R"({"src":"out.png"})", ",\"pad\":\"" + std::string(1024 * 1024, 'x') + "\""));
    // The oversized manifest has no colour, so this value can come only from the second one.
    test::write_text(tmp / "static/manifest.json", R"({"theme_color":"#010203"})");
    EXPECT_EQ(infer(tmp.path(), "vite").color_hex, "#010203");

    test::TmpDir next;
    test::write_text(next / "app/icon.png", kPng);
    test::write_text(next / "public/favicon.ico", kPng);
    test::write_text(next / "public/logo.svg", kSvg100x50);
    // The same tree gives two answers. The app directory counts for nextjs only, and for vite the
    // favicon comes before the logo.
    EXPECT_EQ(infer(next.path(), "nextjs").icon_relative, fs::path("app/icon.png"));
    EXPECT_EQ(infer(next.path(), "vite").icon_relative, fs::path("public/favicon.ico"));

    test::TmpDir empty;
    // An empty project is not an error: it gives the default value, with neither colour nor icon.
    EXPECT_EQ(infer(empty.path(), "nextjs"), InferredAppearance{});
}

TEST(Sniff, Formats) {
    using enum IconFormat;
    EXPECT_EQ(*sniff::detect(kPng), Png);
    EXPECT_EQ(*sniff::detect("\xFF\xD8\xFF\xE0"), Jpeg);
    // The length is given because these bytes contain zeros, and a plain literal would end at the
    // first one.
    EXPECT_EQ(*sniff::detect(std::string("\0\0\1\0\1\0", 6)), Ico);
    EXPECT_EQ(*sniff::detect(std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16)), WebP);
    EXPECT_EQ(*sniff::detect("GIF89a..."), Gif);
    EXPECT_EQ(*sniff::detect("  \n<svg></svg>"), Svg);
    EXPECT_EQ(*sniff::detect("<?xml version=\"1.0\"?>\n<svg/>"), Svg);
    // A byte order mark or a doctype before the svg tag is enough to be refused. In the last text
    // the tag comes after more than 2048 bytes, which is too far from the start to be found.
    for (const std::string& bad : {std::string(), std::string("BM\x36\x00\x00\x00"), std::string("<html><body>"),
                                  std::string("\xEF\xBB\xBF<svg/>"), std::string("<!DOCTYPE svg><svg/>"),
                                  "<?xml version=\"1.0\"?>" + std::string(2048, ' ') + "<svg/>"}) {
        EXPECT_FALSE(sniff::detect(bad)) << bad.substr(0, 20);
    }
}

TEST(IconStore, SourceRefusals) {
    test::TmpDir tmp;
    const auto project = tmp / "projects/p";
    // Returns the error text, or a fixed word on success, so a source that is copied by mistake
    // shows up as a readable difference.
    auto error = [&](const fs::path& source) {
        auto r = store::copy_to_slot(project, IconSlot::Custom, source);
        return r ? std::string("(copied)") : r.error().display();
    };
    EXPECT_EQ(error(tmp / "missing.png"), "source path is not a regular file: " + (tmp / "missing.png").string());
    EXPECT_EQ(error(tmp.path()), "source path is not a regular file: " + tmp.path().string());

    test::write_text(tmp / "big.png", kPng + std::string(5 * 1024 * 1024, 'x'));
    // The file is over 5 MiB but is reported as 2097153 bytes, one more than the cap: the size
    // given is where reading stopped and not the file's real size.
    EXPECT_EQ(error(tmp / "big.png"), "source file too large: 2097153 bytes (cap: 2097152 bytes)");
    // The two tags take 5 + 6 = 11 bytes, so the file is exactly 300000 bytes long. That is below
    // the general cap and above the lower one for SVG, and here the real size is reported.
    test::write_text(tmp / "big.svg", "<svg>" + std::string(300000 - 11, ' ') + "</svg>");
    EXPECT_EQ(error(tmp / "big.svg"), "source file too large: 300000 bytes (cap: 262144 bytes)");
    test::write_text(tmp / "page.html", "<!doctype html><html></html>");
    EXPECT_EQ(error(tmp / "page.html"), "unsupported or unrecognized image format");
    // None of the refusals may create the project's directory, so a source is checked before
    // anything is written.
    EXPECT_FALSE(fs::exists(project));

    // Exactly 2097152 bytes with the signature included: the cap itself is still allowed.
    test::write_text(tmp / "exact.png", kPng + std::string(2097152 - kPng.size(), 'x'));
    auto exact = store::copy_to_slot(project, IconSlot::Custom, tmp / "exact.png");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), 64u);
}

TEST(IconStore, SvgRendersCentredOn512Canvas) {
    auto png = store::rasterize_svg(kSvg100x50);
    ASSERT_TRUE(png) << png.error().display();
    struct Reader {
        std::string_view data;
        // Cairo asks for an exact number of bytes and takes success to mean that all of them were
        // written, so a short rest must be an error. Each read moves the view forward for the next
        // one.
        static cairo_status_t read(void* closure, unsigned char* out, unsigned int len) {
            auto* self = static_cast<Reader*>(closure);
            if (self->data.size() < len) {
                return CAIRO_STATUS_READ_ERROR;
            }
            std::copy_n(self->data.data(), len, out);
            self->data.remove_prefix(len);
            return CAIRO_STATUS_SUCCESS;
        }
    } reader{*png};
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> img(
        cairo_image_surface_create_from_png_stream(&Reader::read, &reader), &cairo_surface_destroy);
    // On bad input cairo returns a surface in an error state and not a null pointer, so the status
    // has to be checked before the size and the pixels are used.
    ASSERT_EQ(cairo_surface_status(img.get()), CAIRO_STATUS_SUCCESS);
    ASSERT_EQ(cairo_image_surface_get_width(img.get()), 512);
    ASSERT_EQ(cairo_image_surface_get_height(img.get()), 512);
    const unsigned char* px = cairo_image_surface_get_data(img.get());
    const int stride = cairo_image_surface_get_stride(img.get());
    // The stride is in bytes, so the row is added before the cast to 32-bit pixels. Alpha is the
    // top byte of the pixel value.
    auto alpha = [&](int x, int y) { return reinterpret_cast<const std::uint32_t*>(px + y * stride)[x] >> 24; };
    // The 100x50 drawing is scaled by 5.12 to 512x256, which leaves (512 - 256) / 2 = 128 empty
    // rows at the top and at the bottom. The drawing covers rows 128 to 383, and both loops test
    // the rows on each side of these edges.
    for (int y : {0, 127, 384, 511}) {
        EXPECT_EQ(alpha(256, y), 0u) << y;
    }
    for (int y : {128, 256, 383}) {
        EXPECT_EQ(alpha(256, y), 255u) << y;
    }
    EXPECT_EQ(store::rasterize_svg("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"0\" height=\"5\"/>")
                  .error()
                  .display(),
              "SVG rasterization failed: SVG has zero or negative dimensions");
}

TEST(IconStore, SlotsKeepOneCurrentCopy) {
    test::TmpDir tmp;
    const auto project = tmp / "p";
    test::write_text(tmp / "i.svg", kSvg100x50);
    test::write_text(tmp / "i.png", kPng);
    // An unfinished copy that shares the slot's prefix. It is not a slot file, so neither
    // replacing nor deleting the slot may touch it.
    test::write_text(project / "icon-custom.webp.partial", "half");

    ASSERT_TRUE(store::copy_to_slot(project, IconSlot::Custom, tmp / "i.svg"));
    // For an SVG the slot answers with the rendered PNG and not with the source.
    EXPECT_EQ(store::slot_file(project, IconSlot::Custom), project / "icon-custom.rendered.png");
    const auto first = store::copy_to_slot(project, IconSlot::Custom, tmp / "i.png");
    const auto second = store::copy_to_slot(project, IconSlot::Custom, tmp / "i.png");
    ASSERT_TRUE(first && second);
    // Equal content gives an equal result, so a caller can compare the two texts to see whether an
    // icon has changed.
    EXPECT_EQ(*first, *second);
    // The PNG has replaced the earlier SVG together with its rendering, although their names
    // differ.
    EXPECT_EQ(store::collect_slot_files(project, IconSlot::Custom),
              std::vector<fs::path>{project / "icon-custom.png"});
    EXPECT_TRUE(fs::exists(project / "icon-custom.webp.partial"));

    // Two copies without a rendering: the newer stays.
    test::write_text(project / "icon-inferred.png", kPng);
    test::write_text(project / "icon-inferred.jpg", "\xFF\xD8\xFF");
    // An explicit time far in the past makes the PNG clearly the older file. Both were just
    // written, and their own times could be too close to tell apart.
    const timespec times[2] = {{1000, 0}, {1000, 0}};
    ::utimensat(AT_FDCWD, (project / "icon-inferred.png").c_str(), times, 0);
    // This lookup also tidies up: it picks the newer file and deletes the other one, as the next
    // line checks.
    EXPECT_EQ(store::slot_file(project, IconSlot::Inferred), project / "icon-inferred.jpg");
    EXPECT_FALSE(fs::exists(project / "icon-inferred.png"));

    store::delete_slot(project, IconSlot::Custom);
    EXPECT_TRUE(store::collect_slot_files(project, IconSlot::Custom).empty());
    EXPECT_TRUE(fs::exists(project / "icon-custom.webp.partial"));

    ASSERT_TRUE(delete_project_dir(project));
    EXPECT_FALSE(fs::exists(project));
    EXPECT_FALSE(store::slot_file(project, IconSlot::Inferred));
    // Deleting a directory that is already gone counts as success, so the call can be repeated.
    EXPECT_TRUE(delete_project_dir(project));
}

} // namespace
} // namespace tolvex::project_appearance
