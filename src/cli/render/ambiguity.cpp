/*
 * Turns an ambiguous-selector error into output and puts a silent error in its place. The AnyError
 * overload picks the form: under json it builds an object for `out`, otherwise a text block for
 * `err`. The two builders write nothing themselves and keep the candidates in the order given, so
 * the caller's order decides both the rows and the suggested alternatives.
 */
#include "cli/render/ambiguity.hpp"

#include "cli/error.hpp"
#include "cli/render/style.hpp"
#include "cli/sink.hpp"
#include "core/base/json.hpp"
#include "core/base/terminal_text.hpp"
#include "core/base/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tolvex::render::ambiguity {

std::string render_ambiguity(std::string_view selector, std::string_view noun,
                             std::span<const units::Candidate> candidates) {
    std::string out = fmt::format("{} {} matches {} {}s.\n\n", bold(red("✖")),
                                  bold(fmt::format("\"{}\"", selector)), candidates.size(), noun);
    // A first pass finds the widest cell of each column, because padding the first row already
    // needs the widths of all rows. Names 3 and 7 wide give name_width 7, so the shorter one is
    // followed by four extra blanks.
    std::size_t kind_width = 0;
    std::size_t name_width = 0;
    std::size_t detail_width = 0;
    bool any_detail = false;
    for (const auto& c : candidates) {
        kind_width = std::max(kind_width, display_width(units::kind_word_text(c.kind)));
        name_width = std::max(name_width, display_width(c.name));
        if (c.detail) {
            any_detail = true;
            detail_width = std::max(detail_width, display_width(*c.detail));
        }
    }
    for (const auto& c : candidates) {
        out += "  ";
        // Padded first and dimmed after, so that the style codes wrap the finished cell and stay
        // out of the width count.
        out += dim(pad_right(units::kind_word_text(c.kind), kind_width));
        out += "  ";
        out += pad_right(c.name, name_width);
        if (any_detail) {
            out += "  ";
            out += pad_right(c.detail ? std::string_view(*c.detail) : std::string_view("—"), detail_width);
        }
        out += "  ";
        out += dim(c.short_id);
        out += '\n';
    }
    out += '\n';
    std::string alternatives;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // Only the last separator is " or ": three candidates read "a, b or c", two read "a or b".
        if (i > 0) {
            alternatives += i + 1 == candidates.size() ? " or " : ", ";
        }
        alternatives += terminal::within_line(error::alternative_of(candidates[i]));
    }
    out += fmt::format("Re-run with {}.\n", alternatives);
    return out;
}

std::string render_ambiguity_json(std::string_view selector, std::string_view noun,
                                  std::span<const units::Candidate> candidates) {
    json::Value list = json::Value::array();
    for (const auto& c : candidates) {
        json::Value row = json::Value::object();
        // A missing detail or selector becomes null rather than a missing key, so every row has
        // the same six keys.
        row["detail"] = c.detail ? json::Value(*c.detail) : json::Value(nullptr);
        row["id"] = c.id.to_string();
        row["kind"] = std::string(units::kind_word_text(c.kind));
        row["name"] = c.name;
        row["selector"] = c.selector ? json::Value(*c.selector) : json::Value(nullptr);
        row["short_id"] = c.short_id;
        list.push_back(std::move(row));
    }
    json::Value doc = json::Value::object();
    doc["candidates"] = std::move(list);
    doc["error"] = "ambiguous_selector";
    doc["noun"] = std::string(noun);
    doc["selector"] = std::string(selector);
    return json::to_pretty(doc);
}

} // namespace tolvex::render::ambiguity

namespace tolvex {

AnyError render_ambiguity(AnyError error, bool json, std::FILE* out, std::FILE* err) {
    // Points into `error`, which this function holds by value, so it stays valid until the return.
    const auto* ambiguous = error.as<error::AmbiguousSelector>();
    if (ambiguous == nullptr) {
        return error;
    }
    if (json) {
        // The object gets its line break here; the text block below already ends with one.
        auto text = render::ambiguity::render_ambiguity_json(ambiguous->selector, ambiguous->noun,
                                                             ambiguous->candidates);
        text += '\n';
        (void)output::write(out, text);
    } else {
        const auto text =
            render::ambiguity::render_ambiguity(ambiguous->selector, ambiguous->noun, ambiguous->candidates);
        (void)output::write(err, text);
    }
    // Returned whatever the write gave, since its result is dropped.
    return AnyError(error::SilentExit{});
}

} // namespace tolvex
