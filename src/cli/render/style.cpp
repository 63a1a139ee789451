#include "cli/render/style.hpp"

#include "core/base/terminal_text.hpp"
#include "core/base/utf8.hpp"

#include <algorithm>

namespace tolvex::render {

namespace {

// A styled span is one piece of a line: what it styles is most often a name
// from outside (a project's, a stack's), and a line break or tab in it shows
// as its escape, so that no name starts a line or a column of its own.
std::string wrap(std::string_view start, std::string_view text, std::string_view end) {
    const std::string within = terminal::within_line(text);
    std::string out;
    out.reserve(start.size() + within.size() + end.size());
    out.append(start).append(within).append(end);
    return out;
}

} // namespace

using terminal::Style;
using terminal::style;

std::string bold(std::string_view text) {
    return wrap(style(Style::Bold), text, style(Style::Reset));
}
std::string dim(std::string_view text) {
    return wrap(style(Style::Dim), text, style(Style::Reset));
}
std::string green(std::string_view text) {
    return wrap(style(Style::Green), text, style(Style::DefaultColour));
}
std::string yellow(std::string_view text) {
    return wrap(style(Style::Yellow), text, style(Style::DefaultColour));
}
std::string red(std::string_view text) {
    return wrap(style(Style::Red), text, style(Style::DefaultColour));
}
std::string cyan(std::string_view text) {
    return wrap(style(Style::Cyan), text, style(Style::DefaultColour));
}

std::string bold(const terminal::Outside& text) {
    return bold(text.shown());
}
std::string dim(const terminal::Outside& text) {
    return dim(text.shown());
}
std::string green(const terminal::Outside& text) {
    return green(text.shown());
}
std::string yellow(const terminal::Outside& text) {
    return yellow(text.shown());
}
std::string red(const terminal::Outside& text) {
    return red(text.shown());
}
std::string cyan(const terminal::Outside& text) {
    return cyan(text.shown());
}

std::string pad_right(std::string_view text, std::size_t width) {
    // A padded cell, like a table's, stays within its line.
    std::string out = terminal::within_line(text);
    const auto have = display_width(out);
    if (have < width) {
        out.append(width - have, ' ');
    }
    return out;
}

std::string render_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& given_rows) {
    // A cell is one line of its row: a line break or tab in it (a name from
    // a package.json, a stack's name) shows as its escape, so a cell can
    // neither start a row of its own nor move to another column.
    std::vector<std::vector<std::string>> rows;
    rows.reserve(given_rows.size());
    for (const auto& given : given_rows) {
        auto& row = rows.emplace_back();
        for (const auto& cell : given) {
            row.push_back(terminal::within_line(cell));
        }
    }
    std::vector<std::size_t> widths(header.size(), 0);
    auto measure = [&widths](const std::vector<std::string>& row) {
        for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c) {
            widths[c] = std::max(widths[c], display_width(row[c]));
        }
    };
    measure(header);
    for (const auto& row : rows) {
        measure(row);
    }
    std::string out;
    auto line = [&](const std::vector<std::string>& row) {
        std::string text;
        for (std::size_t c = 0; c < widths.size(); ++c) {
            text += ' ';
            text += pad_right(c < row.size() ? std::string_view(row[c]) : std::string_view(), widths[c]);
            text += ' ';
        }
        const auto end = text.find_last_not_of(' ');
        text.erase(end == std::string::npos ? 0 : end + 1);
        if (!out.empty()) {
            out += '\n';
        }
        out += text;
    };
    line(header);
    for (const auto& row : rows) {
        line(row);
    }
    return out;
}

} // namespace tolvex::render
