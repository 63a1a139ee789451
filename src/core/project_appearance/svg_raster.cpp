// Built apart from the rest of the core library (see src/CMakeLists.txt) so
// that only this file sees the SVG and cairo headers.

#include "core/project_appearance/store.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <memory>
#include <string>

namespace tolvex::project_appearance::store {

namespace {

constexpr int kCanvas = 512;

AppearanceError failed(std::string message) {
    return AppearanceError(AppearanceError::RasterizationFailed{std::move(message)});
}

struct GObjectUnref {
    void operator()(RsvgHandle* h) const { g_object_unref(h); }
};
struct SurfaceDestroy {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDestroy {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

std::string take_message(GError* error) {
    std::string out = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) {
        g_error_free(error);
    }
    return out;
}

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

} // namespace

Result<std::string, AppearanceError> rasterize_svg(std::string_view svg) {
    GError* error = nullptr;
    // From memory, without a base file: references to other files cannot be
    // resolved, so nothing outside the SVG is ever loaded.
    std::unique_ptr<RsvgHandle, GObjectUnref> handle(
        rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error));
    if (!handle) {
        return Err(failed("parse: " + take_message(error)));
    }
    double w = 0;
    double h = 0;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &w, &h)) {
        gboolean has_viewbox = FALSE;
        RsvgRectangle viewbox{};
        rsvg_handle_get_intrinsic_dimensions(handle.get(), nullptr, nullptr, nullptr, nullptr, &has_viewbox,
                                             &viewbox);
        w = has_viewbox ? viewbox.width : 0;
        h = has_viewbox ? viewbox.height : 0;
    }
    if (!(w > 0) || !(h > 0)) {
        return Err(failed("SVG has zero or negative dimensions"));
    }
    std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kCanvas, kCanvas));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        return Err(failed("failed to allocate pixmap"));
    }
    {
        std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(surface.get()));
        const double s = std::min(kCanvas / w, kCanvas / h);
        cairo_translate(cr.get(), (kCanvas - w * s) / 2, (kCanvas - h * s) / 2);
        cairo_scale(cr.get(), s, s);
        const RsvgRectangle viewport{0, 0, w, h};
        if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error)) {
            return Err(failed("render: " + take_message(error)));
        }
    }
    cairo_surface_flush(surface.get());
    std::string png;
    const auto status = cairo_surface_write_to_png_stream(surface.get(), append_png, &png);
    if (status != CAIRO_STATUS_SUCCESS) {
        return Err(failed(std::string("PNG encode: ") + cairo_status_to_string(status)));
    }
    return png;
}

} // namespace tolvex::project_appearance::store
