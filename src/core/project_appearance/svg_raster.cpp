// Built apart from the rest of the core library (see src/CMakeLists.txt) so
// that only this file sees the SVG and cairo headers.

#include "core/project_appearance/store.hpp"

#include "core/base/shared_library.hpp"
#include "generated/sonames.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <memory>
#include <string>

namespace tolvex::project_appearance::store {

namespace {

// Side of the square canvas in pixels. The scale and both centring offsets are derived from it, so
// a change here moves them together.
constexpr int kCanvas = 512;

// Wraps a message as the one error kind that rasterize_svg returns, including a failure to load
// the library.
AppearanceError failed(std::string message) {
    return AppearanceError(AppearanceError::RasterizationFailed{std::move(message)});
}

// librsvg with the cairo, GObject and GLib it brings along, loaded by the first
// icon drawn (see core/base/shared_library.hpp).
struct SvgLibrary {
    // decltype does not evaluate its operand, so these declarations take the types from the
    // headers without creating link-time references to the functions. A pointer stays null until
    // svg_library binds it, so a new field needs a TOLVEX_BIND line there as well.
    decltype(&::cairo_create) cairo_create = nullptr;
    decltype(&::cairo_destroy) cairo_destroy = nullptr;
    decltype(&::cairo_image_surface_create) cairo_image_surface_create = nullptr;
    decltype(&::cairo_scale) cairo_scale = nullptr;
    decltype(&::cairo_status_to_string) cairo_status_to_string = nullptr;
    decltype(&::cairo_surface_destroy) cairo_surface_destroy = nullptr;
    decltype(&::cairo_surface_flush) cairo_surface_flush = nullptr;
    decltype(&::cairo_surface_status) cairo_surface_status = nullptr;
    decltype(&::cairo_surface_write_to_png_stream) cairo_surface_write_to_png_stream = nullptr;
    decltype(&::cairo_translate) cairo_translate = nullptr;
    decltype(&::g_error_free) g_error_free = nullptr;
    decltype(&::g_object_unref) g_object_unref = nullptr;
    decltype(&::rsvg_handle_get_intrinsic_dimensions) rsvg_handle_get_intrinsic_dimensions = nullptr;
    decltype(&::rsvg_handle_get_intrinsic_size_in_pixels) rsvg_handle_get_intrinsic_size_in_pixels = nullptr;
    decltype(&::rsvg_handle_new_from_data) rsvg_handle_new_from_data = nullptr;
    decltype(&::rsvg_handle_render_document) rsvg_handle_render_document = nullptr;
};

// Gives the filled table, or the reason for the failure as text. The cairo and GLib functions are
// looked up through the library opened as kRsvgSoname, so no other library is named here.
Result<const SvgLibrary*, std::string> svg_library() {
    return library_table<SvgLibrary>(kRsvgSoname, [](SharedLibrary& lib, SvgLibrary& t) {
        TOLVEX_BIND(lib, t, cairo_create);
        TOLVEX_BIND(lib, t, cairo_destroy);
        TOLVEX_BIND(lib, t, cairo_image_surface_create);
        TOLVEX_BIND(lib, t, cairo_scale);
        TOLVEX_BIND(lib, t, cairo_status_to_string);
        TOLVEX_BIND(lib, t, cairo_surface_destroy);
        TOLVEX_BIND(lib, t, cairo_surface_flush);
        TOLVEX_BIND(lib, t, cairo_surface_status);
        TOLVEX_BIND(lib, t, cairo_surface_write_to_png_stream);
        TOLVEX_BIND(lib, t, cairo_translate);
        TOLVEX_BIND(lib, t, g_error_free);
        TOLVEX_BIND(lib, t, g_object_unref);
        TOLVEX_BIND(lib, t, rsvg_handle_get_intrinsic_dimensions);
        TOLVEX_BIND(lib, t, rsvg_handle_get_intrinsic_size_in_pixels);
        TOLVEX_BIND(lib, t, rsvg_handle_new_from_data);
        TOLVEX_BIND(lib, t, rsvg_handle_render_document);
    });
}

// Consumes the error: the message is copied first, because g_error_free releases the text with it.
// A null error or message gives "unknown error".
std::string take_message(const SvgLibrary& lib, GError* error) {
    std::string out = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) {
        lib.g_error_free(error);
    }
    return out;
}

// Cairo hands over the PNG in pieces that are valid only during the call, so each one is appended
// to the string behind closure.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

} // namespace

Result<std::string, AppearanceError> rasterize_svg(std::string_view svg) {
    const auto loaded = svg_library();
    if (!loaded) {
        return Err(failed(loaded.error()));
    }
    const SvgLibrary& lib = **loaded;
    // GLib requires this to be null before each call that may set it. The render call below can
    // reuse it because parsing has succeeded by then and left it null.
    GError* error = nullptr;
    // From memory, without a base file: references to other files cannot be
    // resolved, so nothing outside the SVG is ever loaded.
    std::unique_ptr<RsvgHandle, void (*)(gpointer)> handle(
        lib.rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error),
        lib.g_object_unref);
    if (!handle) {
        return Err(failed("parse: " + take_message(lib, error)));
    }
    double w = 0;
    double h = 0;
    // Fails when the size cannot be turned into pixels, as with percentage widths. The viewBox
    // then gives the size: width="100%" with viewBox "0 0 24 24" yields 24 by 24.
    if (!lib.rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &w, &h)) {
        gboolean has_viewbox = FALSE;
        RsvgRectangle viewbox{};
        lib.rsvg_handle_get_intrinsic_dimensions(handle.get(), nullptr, nullptr, nullptr, nullptr, &has_viewbox,
                                             &viewbox);
        w = has_viewbox ? viewbox.width : 0;
        h = has_viewbox ? viewbox.height : 0;
    }
    // Written as a negated comparison so that NaN is refused too. Both values are divisors below.
    if (!(w > 0) || !(h > 0)) {
        return Err(failed("SVG has zero or negative dimensions"));
    }
    std::unique_ptr<cairo_surface_t, decltype(lib.cairo_surface_destroy)> surface(
        lib.cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kCanvas, kCanvas), lib.cairo_surface_destroy);
    // Cairo reports a failed allocation through the status of the returned surface, not through a
    // null pointer.
    if (lib.cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        return Err(failed("failed to allocate pixmap"));
    }
    {
        // The inner scope releases the drawing context before the surface is flushed and encoded.
        std::unique_ptr<cairo_t, decltype(lib.cairo_destroy)> cr(lib.cairo_create(surface.get()), lib.cairo_destroy);
        // The smaller ratio makes both sides fit. A 100x200 drawing gets min(5.12, 2.56) = 2.56,
        // so it covers 256x512 and is shifted by 128 horizontally and 0 vertically.
        const double s = std::min(kCanvas / w, kCanvas / h);
        // Translating before scaling keeps the offset in canvas pixels; in the other order it
        // would be multiplied by s.
        lib.cairo_translate(cr.get(), (kCanvas - w * s) / 2, (kCanvas - h * s) / 2);
        lib.cairo_scale(cr.get(), s, s);
        // The viewport is in the SVG's own units, since the context already carries the scale.
        const RsvgRectangle viewport{0, 0, w, h};
        if (!lib.rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error)) {
            return Err(failed("render: " + take_message(lib, error)));
        }
    }
    lib.cairo_surface_flush(surface.get());
    std::string png;
    const auto status = lib.cairo_surface_write_to_png_stream(surface.get(), append_png, &png);
    // Whatever was appended to png before the failure is dropped with it.
    if (status != CAIRO_STATUS_SUCCESS) {
        return Err(failed(std::string("PNG encode: ") + lib.cairo_status_to_string(status)));
    }
    return png;
}

} // namespace tolvex::project_appearance::store
