/*
 * Renders a command tree as plain text: help pages, usage lines, usage errors and the version
 * line, plus a separate pass that adds terminal styling. render_help turns arguments and
 * subcommands into Entry values, and render_section lays them out either in two columns or with
 * the text below the names. Both layouts go through the same wrapping helpers, which measure
 * display width rather than bytes. usage_line serves help pages and usage errors alike, so both
 * show the same synopsis. No state is kept between calls, and style_for_terminal works on finished
 * text, so layout never has to account for escape sequences.
 */
#include "cli/help.hpp"

#include "core/base/terminal_text.hpp"
#include "core/base/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>

namespace tolvex::cli::grammar {

namespace {

constexpr std::size_t kWidth = 100;
// Where a help text starts when it is put below its names.
constexpr std::size_t kNextLineIndent = 10;

const std::string kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// `paragraph` broken between words into lines of at most `width` characters
// (a longer word stays whole on a line of its own).
std::vector<std::string> wrap(std::string_view paragraph, std::size_t width) {
    // Runs of blanks and leading or trailing blanks vanish, because empty words are skipped. A
    // paragraph without words gives no lines at all, which wrap_indented relies on to recognise a
    // blank line.
    std::vector<std::string> lines;
    std::string line;
    std::size_t line_width = 0;
    std::size_t start = 0;
    while (start <= paragraph.size()) {
        auto end = paragraph.find(' ', start);
        if (end == std::string_view::npos) {
            end = paragraph.size();
        }
        std::string_view word = paragraph.substr(start, end - start);
        start = end + 1;
        if (word.empty()) {
            continue;
        }
        std::size_t w = display_width(word);
        // The 1 is the joining blank. With width 10, "alpha beta" measures 5 + 1 + 4 = 10 and
        // stays together; a further "x" would need 12 and starts a new line.
        if (!line.empty() && line_width + 1 + w > width) {
            lines.push_back(std::move(line));
            // A moved-from string has an unspecified value, so it is cleared before it is filled
            // again.
            line.clear();
            line_width = 0;
        }
        if (!line.empty()) {
            line += ' ';
            ++line_width;
        }
        line += word;
        line_width += w;
    }
    if (!line.empty()) {
        lines.push_back(std::move(line));
    }
    return lines;
}

// `text` (paragraphs separated by blank lines) wrapped to `width`, every line
// after the first prefixed with `indent` blanks; blank lines stay empty.
std::string wrap_indented(std::string_view text, std::size_t width, std::size_t indent) {
    std::string out;
    bool first = true;
    std::size_t start = 0;
    // Splits at each newline, so "a\n\nb" gives "a", "" and "b". The comparison is <= so that
    // empty text, or text ending in a newline, still yields a last empty paragraph.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view paragraph = text.substr(start, end - start);
        start = end + 1;
        auto lines = wrap(paragraph, width);
        if (lines.empty()) {
            // Stands in for the line that wrap does not return for an empty paragraph; without it
            // the blank line between paragraphs would disappear.
            lines.emplace_back();
        }
        for (const auto& line : lines) {
            if (!first) {
                out += '\n';
                if (!line.empty()) {
                    out.append(indent, ' ');
                }
            }
            out += line;
            first = false;
        }
    }
    return out;
}

// Fills up to a display width, so names with multi-byte characters still line up. Text already
// that wide comes back unchanged.
std::string pad(std::string text, std::size_t width) {
    std::size_t w = display_width(text);
    if (w < width) {
        text.append(width - w, ' ');
    }
    return text;
}

// One value with help is enough to give the whole argument the listed form.
bool values_have_help(const Arg& arg) {
    return std::any_of(arg.possible_values.begin(), arg.possible_values.end(),
                       [](const PossibleValue& pv) { return !pv.help.empty(); });
}

struct Entry {
    std::string names;
    // Help paragraphs separated by "\n\n".
    std::string help;
    // The bracketed notes, each with its brackets.
    std::vector<std::string> notes;
    // Long form only: the possible values with their help, one per line.
    std::string values_block;
};

std::string option_names(const Arg& arg) {
    std::string names;
    if (arg.short_name != 0) {
        names = std::string("-") + arg.short_name;
        if (!arg.long_name.empty()) {
            names += ", ";
        }
    } else {
        // Four blanks take the room of "-y, ", so long names line up whether or not there is a
        // short form.
        names = "    ";
    }
    if (!arg.long_name.empty()) {
        names += "--" + arg.long_name;
    }
    if (arg.takes_value()) {
        names += " <" + arg.value_name + ">";
    }
    return names;
}

// Gathers what a page shows for one argument. The notes keep a fixed order: environment, default,
// aliases, possible values.
Entry entry_of(const Arg& arg, bool long_form) {
    Entry e;
    e.names = arg.positional ? arg_display(arg) : option_names(arg);
    e.help = long_form && !arg.long_help.empty() ? arg.long_help : arg.help;
    if (!arg.env.empty()) {
        // An unset variable is still shown, with nothing after the equals sign: "[env: NAME=]".
        e.notes.push_back("[env: " + arg.env + "=" + arg.env_value.value_or("") + "]");
    }
    if (arg.default_value) {
        e.notes.push_back("[default: " + *arg.default_value + "]");
    }
    if (!arg.aliases.empty()) {
        std::string list;
        for (const auto& alias : arg.aliases) {
            list += (list.empty() ? "--" : ", --") + alias;
        }
        e.notes.push_back("[aliases: " + list + "]");
    }
    if (!arg.possible_values.empty()) {
        // The values become a list only in the long form and only if one of them has help;
        // otherwise their names go into a single bracketed note.
        if (long_form && values_have_help(arg)) {
            e.values_block = "Possible values:";
            for (const auto& pv : arg.possible_values) {
                e.values_block += "\n- " + pv.name + (pv.help.empty() ? "" : ": " + pv.help);
            }
        } else {
            std::string list;
            for (const auto& pv : arg.possible_values) {
                list += (list.empty() ? "" : ", ") + pv.name;
            }
            e.notes.push_back("[possible values: " + list + "]");
        }
    }
    return e;
}

// Blanks inside one note are kept from breaking: wrapping sees the note as
// one word, and the marker becomes a blank again afterwards.
constexpr char kKeepTogether = '\x01';

// Takes each note by copy because its blanks are replaced. Only the blanks between notes stay
// real, so a line can break there but not inside a note.
std::string join_notes(const std::vector<std::string>& notes) {
    std::string out;
    for (auto n : notes) {
        std::replace(n.begin(), n.end(), ' ', kKeepTogether);
        out += (out.empty() ? "" : " ") + n;
    }
    return out;
}

// Must run after wrapping: restoring the blanks earlier would let wrap split a note.
std::string release_notes(std::string text) {
    std::replace(text.begin(), text.end(), kKeepTogether, ' ');
    return text;
}

// One section of entries ("Arguments:", "Options:", "Commands:").
std::string render_section(const std::string& title, const std::vector<Entry>& entries, bool force_next_line) {
    if (entries.empty()) {
        return {};
    }
    std::size_t longest = 0;
    for (const auto& e : entries) {
        longest = std::max(longest, display_width(e.names));
    }
    // Two blanks before the names and two after the longest: names 20 wide put the text at column
    // 24.
    const std::size_t column = 2 + longest + 2;
    bool next_line = force_next_line;
    // One entry can switch the whole section, so the two layouts never mix. If the longest names
    // are 38 wide, the column is 42 and 58 remain: a text 59 wide switches the section, one of 58
    // does not. At column 40 the ratio is not above 0.40, and longer text simply wraps in its
    // column.
    if (!next_line) {
        for (const auto& e : entries) {
            std::string text = e.help;
            auto notes = join_notes(e.notes);
            std::size_t w = display_width(text) + (notes.empty() ? 0 : display_width(notes) + 1);
            if (static_cast<double>(column) / kWidth > 0.40 && w > kWidth - column) {
                next_line = true;
            }
        }
    }
    std::string out = "\n" + title + ":\n";
    bool first = true;
    for (const auto& e : entries) {
        auto notes = join_notes(e.notes);
        if (next_line) {
            if (!first) {
                out += "\n";
            }
            out += "  " + e.names + "\n";
            std::string text = e.help;
            if (!notes.empty()) {
                // In the forced layout the notes form their own paragraph; when only the width
                // caused the switch, they run on after the help.
                text += (text.empty() ? "" : (force_next_line ? "\n\n" : " ")) + notes;
            }
            if (!e.values_block.empty()) {
                text += (text.empty() ? "" : "\n\n") + e.values_block;
            }
            if (!text.empty()) {
                // wrap_indented leaves its first line without indent, so that one is supplied
                // here.
                out.append(kNextLineIndent, ' ');
                out += release_notes(wrap_indented(text, kWidth - kNextLineIndent, kNextLineIndent)) + "\n";
            }
        } else {
            std::string text = e.help;
            if (!notes.empty()) {
                text += (text.empty() ? "" : " ") + notes;
            }
            if (text.empty()) {
                out += "  " + e.names + "\n";
            } else {
                // The padded names and the blanks around them add up to `column`, so the first
                // line starts where wrapped lines continue.
                out += "  " + pad(e.names, longest) + "  " + release_notes(wrap_indented(text, kWidth - column, column)) +
                       "\n";
            }
        }
        first = false;
    }
    return out;
}

} // namespace

// Looks at the command's own arguments only, not at the root's globals that option_args adds.
bool has_long_help(const Command& cmd) {
    return std::any_of(cmd.args.begin(), cmd.args.end(),
                       [](const Arg& a) { return !a.long_help.empty() || values_have_help(a); });
}

// `path` must not be empty, since its first and last elements are read. The loop starts at 1
// because `bin` takes the place of the root's name.
std::string usage_line(const std::vector<const Command*>& path, const std::string& bin) {
    const Command& cmd = *path.back();
    const Command& root = *path.front();
    std::string out = bin;
    for (std::size_t i = 1; i < path.size(); ++i) {
        out += " " + path[i]->name;
    }
    auto options = option_args(cmd, root);
    // Required options are spelled out one by one below, so "[OPTIONS]" appears only if at least
    // one option may be left out.
    if (std::any_of(options.begin(), options.end(), [](const Arg* a) { return !a->required; })) {
        out += " [OPTIONS]";
    }
    for (const auto* a : options) {
        if (a->required) {
            out += ' ';
            out += arg_display(*a);
        }
    }
    for (const auto* a : positional_args(cmd)) {
        out += ' ';
        out += arg_display(*a);
    }
    if (cmd.subcommand_rule == SubcommandRule::Required) {
        out += " <COMMAND>";
    } else if (cmd.subcommand_rule == SubcommandRule::Optional) {
        out += " [COMMAND]";
    }
    return out;
}

std::string render_help(const std::vector<const Command*>& path, const std::string& bin, bool long_form) {
    const Command& cmd = *path.back();
    const Command& root = *path.front();
    const bool has_long = has_long_help(cmd);
    // Asking for the long form of a command without long help gives the compact layout.
    const bool use_long = long_form && has_long;
    std::string out;
    if (!cmd.about.empty()) {
        out += wrap_indented(cmd.about, kWidth, 0) + "\n\n";
    }
    out += "Usage: " + usage_line(path, bin) + "\n";

    if (cmd.has_subcommands()) {
        std::vector<Entry> entries;
        for (const auto& sub : cmd.subcommands) {
            if (!sub.hidden) {
                entries.push_back(Entry{sub.name, sub.about, {}, {}});
            }
        }
        // Added by hand after the visible subcommands, so it comes last whatever the tree holds.
        entries.push_back(Entry{"help", kHelpCommandAbout, {}, {}});
        out += render_section("Commands", entries, false);
    }

    std::vector<Entry> positionals;
    for (const auto* a : positional_args(cmd)) {
        // The same use_long must go to entry_of and render_section: the two-column layout does not
        // print values_block, which entry_of fills in the long form.
        positionals.push_back(entry_of(*a, use_long));
    }
    out += render_section("Arguments", positionals, use_long);

    if (!cmd.builtin_help) {
        std::vector<Entry> options;
        for (const auto* a : option_args(cmd, root)) {
            options.push_back(entry_of(*a, use_long));
        }
        std::string help_text = "Print help";
        // Each form points to the other only when the command has long help.
        if (has_long) {
            help_text = long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
        }
        options.push_back(Entry{"-h, --help", help_text, {}, {}});
        // A path of one element is the root, the only level that lists the version flag.
        if (path.size() == 1) {
            options.push_back(Entry{"-V, --version", "Print version", {}, {}});
        }
        out += render_section("Options", options, use_long);
    }
    return out;
}

// "error:", "tip:" and "Usage:" each open a line, which is what style_for_terminal looks for.
// `error.path` must not be empty, as usage_line requires.
std::string render_usage_error(const UsageError& error, const std::string& bin) {
    std::string out = "error: " + error.message + "\n";
    for (const auto& tip : error.tips) {
        out += "tip: " + tip + "\n";
    }
    out += "\nUsage: " + usage_line(error.path, bin) + "\n\nFor more information, try '--help'.\n";
    return out;
}

std::string render_version(const Command& root) {
    return root.name + " " + root.version + "\n";
}

// Only a marker at the very start of a line is styled, so indented entries pass through unchanged.
// The text itself is kept byte for byte, with sequences inserted around the marker.
std::string style_for_terminal(std::string_view plain) {
    using terminal::Style;
    using terminal::style;
    struct Marker {
        std::string_view word;
        std::string on;
        std::string off;
    };
    const auto styles = [](std::initializer_list<Style> list) {
        std::string out;
        for (const Style s : list) {
            out += style(s);
        }
        return out;
    };
    const std::string heading = styles({Style::Bold, Style::Underline});
    const std::string reset = styles({Style::Reset});
    const Marker kMarkers[] = {
        {"error:", styles({Style::Bold, Style::Red}), styles({Style::DefaultColour, Style::Reset})},
        {"tip:", styles({Style::Green}), styles({Style::DefaultColour})},
        {"Usage:", heading, reset},
        {"Commands:", heading, reset},
        {"Arguments:", heading, reset},
        {"Options:", heading, reset},
    };
    std::string out;
    std::size_t start = 0;
    while (start < plain.size()) {
        auto end = plain.find('\n', start);
        // The newline stays part of the line, so it is copied with it, and a last line without one
        // gains none.
        end = end == std::string_view::npos ? plain.size() : end + 1;
        std::string_view line = plain.substr(start, end - start);
        start = end;
        bool styled = false;
        for (const auto& m : kMarkers) {
            if (line.starts_with(m.word)) {
                out.append(m.on).append(m.word).append(m.off).append(line.substr(m.word.size()));
                styled = true;
                // No marker is a prefix of another, so at most one can match and their order does
                // not matter.
                break;
            }
        }
        if (!styled) {
            out.append(line);
        }
    }
    return out;
}

} // namespace tolvex::cli::grammar
