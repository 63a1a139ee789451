#pragma once

// The fallback server's two HTML documents, each complete in itself (style
// and script inline, nothing fetched): the page of a known project whose dev
// server is not answering (down, starting or failed; it can start the
// project and follows its progress until the dev server answers), and the
// page for a host that is no project's.

#include "core/fallback/resolve.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvex::fallback::page {

enum class Mode : std::uint8_t { Down = 0, Starting = 1, Failed = 2 };

// "down", "starting", "failed".
std::string_view mode_text(Mode mode) noexcept;

// & < > " ' / replaced by their character references.
std::string html_escape(std::string_view text);

std::string render_app(const Resolved& project, Mode mode, std::string_view failure, std::string_view output);
std::string render_not_found(std::string_view host);

} // namespace tolvex::fallback::page
