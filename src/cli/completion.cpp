#include "cli/completion.hpp"

#include "cli/tree.hpp"
#include "core/base/terminal_text.hpp"
#include "core/base/utf8.hpp"
#include "core/daemon/client.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/select.hpp"
#include "core/units/kind.hpp"
#include "core/daemon/listing.hpp"
#include "core/units/selector.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <map>
#include <system_error>
#include <thread>

namespace tolvex::completion {

using cli::grammar::Arg;
using cli::grammar::Command;
using cli::grammar::Exit;
using cli::grammar::UnitCompleter;
using cli::grammar::ValueKind;
using daemon::ListedUnit;
using units::UnitKind;

std::vector<UnitKind> completer_kinds(UnitCompleter completer) {
    switch (completer) {
    case UnitCompleter::Projects:
        return {UnitKind::Project};
    case UnitCompleter::Stacks:
        return {UnitKind::Stack};
    case UnitCompleter::Drivable:
        return {UnitKind::Project, UnitKind::Service, UnitKind::Stack};
    case UnitCompleter::AllUnits:
    case UnitCompleter::None:
        break;
    }
    return {};
}

std::vector<Candidate> candidates_from(std::string_view current, std::span<const UnitKind> kinds,
                                       std::span<const ListedUnit> roster) {
    // A kind word before the first colon is kept exactly as typed.
    std::optional<std::string> typed_kind;
    std::optional<units::KindWord> typed_word;
    std::string_view typed_name = current;
    if (auto colon = current.find(':'); colon != std::string_view::npos) {
        if (auto word = units::parse_kind_word(current.substr(0, colon))) {
            typed_kind = std::string(current.substr(0, colon));
            typed_word = word;
            typed_name = current.substr(colon + 1);
        }
    }
    const std::string name_lower = units::unicode_lowercase(typed_name);
    const std::string current_lower = units::unicode_lowercase(current);

    std::vector<units::AddressableView> offered;
    for (const auto& row : roster) {
        if (kinds.empty() || std::find(kinds.begin(), kinds.end(), row.unit.kind) != kinds.end()) {
            offered.push_back(units::view_of(row));
        }
    }
    std::map<std::string, int> name_counts;
    std::vector<std::string> lowered;
    for (const auto& view : offered) {
        lowered.push_back(units::unicode_lowercase(view.name));
        ++name_counts[lowered.back()];
    }

    std::vector<Candidate> out;
    for (std::size_t i = 0; i < offered.size(); ++i) {
        const auto& view = offered[i];
        const units::KindWord word = units::kind_word_for(view.kind);
        if (typed_word && *typed_word != word) {
            continue;
        }
        if (!lowered[i].starts_with(name_lower)) {
            continue;
        }
        auto selector = units::distinguishing_selector_of(view, offered, word, view.name);
        const bool shared = name_counts[lowered[i]] > 1;
        std::string value;
        if (view.name.starts_with('-') && !typed_kind) {
            // The bare name would be read as an option: the kind says it is
            // a name.
            value = std::string(units::kind_word_text(word)) + ":" + view.name;
        } else if (typed_kind) {
            value = *typed_kind + ":" + view.name;
        } else if (!shared) {
            value = view.name;
        } else if (selector && units::unicode_lowercase(*selector).starts_with(current_lower)) {
            value = *selector;
        } else {
            value = view.name;
        }
        if (std::any_of(out.begin(), out.end(), [&](const Candidate& c) { return c.value.unescaped() == value; })) {
            continue;
        }
        std::optional<std::string> help;
        const std::string kind_word(units::kind_word_text(word));
        if (kinds.size() == 1) {
            help = view.detail;
        } else {
            help = view.detail ? kind_word + " · " + *view.detail : kind_word;
        }
        if (value == view.name && shared && selector) {
            help = help ? *selector + " · " + *help : *selector;
        }
        out.push_back(Candidate{terminal::Outside(std::move(value)),
                                help ? std::optional(terminal::Outside(std::move(*help))) : std::nullopt});
    }
    return out;
}

namespace {

rt::Awaitable<std::optional<std::vector<ListedUnit>>> fetch(std::filesystem::path socket,
                                                            std::chrono::milliseconds probe_budget) {
    auto existing = co_await daemon::DaemonClient::connect_existing(socket, probe_budget);
    auto* client = std::get_if<daemon::DaemonClient>(&existing);
    if (client == nullptr) {
        co_return std::nullopt;
    }
    auto params = json::Value::object();
    auto rows = co_await client->call_collection<ListedUnit>("list_units", std::move(params));
    if (!rows) {
        co_return std::nullopt;
    }
    co_return std::move(*rows);
}

rt::Awaitable<std::optional<std::vector<ListedUnit>>> fetch_within(std::filesystem::path socket,
                                                                   std::chrono::milliseconds budget) {
    auto raced = co_await rt::select(fetch(socket, budget), rt::sleep_for(budget));
    if (raced.index() != 0) {
        co_return std::nullopt;
    }
    co_return std::get<0>(std::move(raced));
}

} // namespace

std::optional<std::vector<ListedUnit>> roster_blocking(const std::filesystem::path& socket,
                                                       std::chrono::milliseconds budget) {
    std::optional<std::vector<ListedUnit>> out;
    try {
        boost::asio::io_context io(1);
        boost::asio::co_spawn(io, fetch_within(socket, budget),
                              [&out](std::exception_ptr error, std::optional<std::vector<ListedUnit>> rows) {
                                  if (!error) {
                                      out = std::move(rows);
                                  }
                              });
        io.run();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<ListedUnit>> roster(const std::filesystem::path& socket,
                                              std::chrono::milliseconds budget) {
    std::optional<std::vector<ListedUnit>> out;
    try {
        std::thread worker([&] { out = roster_blocking(socket, budget); });
        worker.join();
    } catch (const std::system_error&) {
        // No thread could be created: no candidates.
        return std::nullopt;
    }
    return out;
}

std::chrono::milliseconds roster_budget(const char* override_ms) {
    if (override_ms == nullptr) {
        return kRosterBudget;
    }
    const std::string_view text(override_ms);
    unsigned ms = 0;
    // from_chars takes no sign and no blanks: digits only, all of them.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (error != std::errc() || end != text.data() + text.size() || ms < 1 || ms > 60'000) {
        return kRosterBudget;
    }
    return std::chrono::milliseconds(ms);
}

std::vector<Candidate> candidates(std::string_view current, std::span<const UnitKind> kinds,
                                  std::chrono::milliseconds budget) {
    if (!is_valid_utf8(current)) {
        return {};
    }
    std::filesystem::path data_dir;
    const char* explicit_dir = std::getenv("TOLVEX_DATA_DIR");
    const char* home = std::getenv("HOME");
    if (explicit_dir != nullptr) {
        if (*explicit_dir == '\0') {
            return {};
        }
        data_dir = explicit_dir;
    } else if (home != nullptr && *home != '\0') {
        data_dir = std::filesystem::path(home) / ".tolvex";
    } else {
        return {};
    }
    auto rows = roster(data_dir / "tolvex.sock", budget);
    if (!rows) {
        return {};
    }
    return candidates_from(current, kinds, *rows);
}

// ---------------------------------------------------------------------------
// The completion engine over the command tree

namespace {

void add_if_prefixed(std::vector<Candidate>& out, std::string_view current, std::string value, std::string help) {
    if (value.starts_with(current)) {
        out.push_back(Candidate{terminal::Outside(std::move(value)),
                                help.empty() ? std::nullopt : std::optional(terminal::Outside(std::move(help)))});
    }
}

// Directory entries whose path begins with `current`; directories end in '/'.
std::vector<Candidate> path_candidates(std::string_view current) {
    std::vector<Candidate> out;
    std::string_view dir_part;
    std::string_view base = current;
    if (auto slash = current.rfind('/'); slash != std::string_view::npos) {
        dir_part = current.substr(0, slash + 1);
        base = current.substr(slash + 1);
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(dir_part.empty() ? "." : std::string(dir_part), ec);
    if (ec) {
        return out;
    }
    std::vector<std::string> names;
    for (const auto& entry : it) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with(base) || (name.starts_with('.') && !base.starts_with('.'))) {
            continue;
        }
        std::error_code dir_ec;
        if (entry.is_directory(dir_ec)) {
            name += '/';
        }
        // A name that would be read as an option is written as a path.
        names.push_back((dir_part.empty() && name.starts_with('-') ? "./" : std::string(dir_part)) + name);
    }
    std::sort(names.begin(), names.end());
    for (auto& n : names) {
        out.push_back(Candidate{terminal::Outside(std::move(n)), std::nullopt});
    }
    return out;
}

std::vector<Candidate> value_candidates(const Arg& arg, std::string_view current, const UnitSource& units) {
    std::vector<Candidate> out;
    if (arg.completer != UnitCompleter::None) {
        return units ? units(current, arg.completer) : out;
    }
    if (arg.kind == ValueKind::Choice) {
        for (const auto& pv : arg.possible_values) {
            add_if_prefixed(out, current, pv.name, pv.help);
        }
        return out;
    }
    if (arg.kind == ValueKind::Path) {
        return path_candidates(current);
    }
    return out;
}

} // namespace

std::vector<Candidate> complete(const Command& root, const std::vector<std::string>& words, std::size_t index,
                                const UnitSource& units) {
    std::vector<const Command*> path{&root};
    std::vector<const Arg*> positionals = cli::grammar::positional_args(root);
    std::size_t slot = 0;
    bool positional_found = false;
    bool after_dashes = false;
    const Arg* pending = nullptr;

    auto options = [&] { return cli::grammar::option_args(*path.back(), root); };
    auto find_long = [&](std::string_view name) -> const Arg* {
        for (const auto* a : options()) {
            if (a->long_name == name || std::find(a->aliases.begin(), a->aliases.end(), name) != a->aliases.end()) {
                return a;
            }
        }
        return nullptr;
    };

    for (std::size_t i = 1; i < index && i < words.size(); ++i) {
        const std::string& w = words[i];
        if (pending != nullptr) {
            pending = nullptr;
            continue;
        }
        if (slot < positionals.size() && positionals[slot]->trailing && positional_found) {
            continue;
        }
        if (!after_dashes && w == "--") {
            after_dashes = true;
            continue;
        }
        if (!after_dashes && w.starts_with("--")) {
            if (w.find('=') == std::string::npos) {
                const Arg* a = find_long(std::string_view(w).substr(2));
                if (a != nullptr && a->takes_value()) {
                    pending = a;
                }
            }
            continue;
        }
        if (!after_dashes && w.size() > 1 && w.front() == '-') {
            for (std::size_t k = 1; k < w.size(); ++k) {
                const Arg* a = nullptr;
                for (const auto* o : options()) {
                    if (o->short_name == w[k]) {
                        a = o;
                    }
                }
                if (a != nullptr && a->takes_value()) {
                    if (k + 1 == w.size()) {
                        pending = a;
                    }
                    break;
                }
            }
            continue;
        }
        if (!after_dashes && !positional_found && path.back()->has_subcommands()) {
            if (const Command* sub = path.back()->find_subcommand(w)) {
                path.push_back(sub);
                positionals = cli::grammar::positional_args(*sub);
                slot = 0;
                continue;
            }
        }
        if (slot < positionals.size()) {
            positional_found = true;
            if (!positionals[slot]->many) {
                ++slot;
            }
        }
    }

    const std::string current = index < words.size() ? words[index] : std::string();
    if (pending != nullptr) {
        return value_candidates(*pending, current, units);
    }
    std::vector<Candidate> out;
    if (!after_dashes && current.starts_with("-")) {
        for (const auto* a : options()) {
            if (!a->long_name.empty()) {
                add_if_prefixed(out, current, "--" + a->long_name, a->help);
            }
        }
        add_if_prefixed(out, current, "--help", "Print help");
        if (path.size() == 1) {
            add_if_prefixed(out, current, "--version", "Print version");
        }
        return out;
    }
    const Command& cmd = *path.back();
    if (!after_dashes && !positional_found && cmd.has_subcommands()) {
        for (const auto& sub : cmd.subcommands) {
            if (!sub.hidden) {
                add_if_prefixed(out, current, sub.name, sub.about);
            }
        }
        add_if_prefixed(out, current, "help", "Print this message or the help of the given subcommand(s)");
    }
    if (slot < positionals.size() && !(positionals[slot]->trailing && positional_found)) {
        for (auto& c : value_candidates(*positionals[slot], current, units)) {
            out.push_back(std::move(c));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Quoting for the shell

namespace {

// A scalar value of `text` at `i`: its bytes, and whether the shell may be
// handed them as they are (valid UTF-8 that neither acts on a terminal nor
// breaks the line).
struct Scalar {
    std::string_view bytes;
    bool shown = false;
};

Scalar scalar_at(std::string_view text, std::size_t i) {
    const auto step = utf8_step(text, i);
    if (step < 0) {
        return Scalar{text.substr(i, static_cast<std::size_t>(-step)), false};
    }
    const auto length = static_cast<std::size_t>(step);
    const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
    char32_t c = byte(0);
    if (length == 2) {
        c = ((c & 0x1f) << 6) | (byte(1) & 0x3f);
    } else if (length == 3) {
        c = ((c & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
    } else if (length == 4) {
        c = ((c & 0x07) << 18) | ((byte(1) & 0x3f) << 12) | ((byte(2) & 0x3f) << 6) | (byte(3) & 0x3f);
    }
    return Scalar{text.substr(i, length), !terminal::escaped_in_field(c)};
}

// Bytes as an ANSI-C quoted string, every byte a \xHH escape: no quote, no
// `!` and no control character reaches the line.
std::string ansi_c_bytes(std::string_view bytes) {
    static constexpr std::string_view kHex = "0123456789abcdef";
    std::string out = "$'";
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
    }
    out += '\'';
    return out;
}

// Characters bash gives no meaning to in a word (a leading `-` is the
// candidates' concern, not the shell's).
bool plain_in_bash_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-./:@%+,=").find(c) != std::string_view::npos;
}

} // namespace

std::string quoted_for_bash(std::string_view value, OpenQuote open) {
    std::string out;
    std::string pending; // consecutive bytes that must be escaped
    const auto flush = [&] {
        if (pending.empty()) {
            return;
        }
        // Out of the quote, the escapes, and into it again.
        switch (open) {
        case OpenQuote::None:
            out += ansi_c_bytes(pending);
            break;
        case OpenQuote::Single:
            out += "'" + ansi_c_bytes(pending) + "'";
            break;
        case OpenQuote::Double:
            out += "\"" + ansi_c_bytes(pending) + "\"";
            break;
        }
        pending.clear();
    };
    for (std::size_t i = 0; i < value.size();) {
        const auto scalar = scalar_at(value, i);
        i += scalar.bytes.size();
        const char c = scalar.bytes.front();
        const bool ascii = scalar.bytes.size() == 1 && static_cast<unsigned char>(c) < 0x80;
        if (scalar.shown && open == OpenQuote::None && ascii && !plain_in_bash_word(c)) {
            // A printable character after a backslash is itself, `!` too.
            flush();
            out += '\\';
            out += c;
            continue;
        }
        const bool escaped = !scalar.shown || (open == OpenQuote::Single && c == '\'') ||
                             (open == OpenQuote::Double && std::string_view("\\$`\"!").find(c) != std::string_view::npos);
        if (escaped) {
            pending += scalar.bytes;
            continue;
        }
        flush();
        out += scalar.bytes;
    }
    flush();
    // Ending on the quote reopened after escapes, the word is closed here:
    // bash adds the closing quote only when the word does not end on it.
    if (open != OpenQuote::None && !out.empty() && out.back() == (open == OpenQuote::Single ? '\'' : '"')) {
        out += out.back();
    }
    return out;
}

namespace {

// Whether fish, listing or inserting `value`, would put a character that
// acts on a terminal on the screen as it is. fish takes no display apart
// from the value: it lists and inserts it. Outside a quote it shows a C0
// control as an escape of its own and every other character as it is (a
// bidi override, C1); inside a quote the user opened it leaves the quote
// only for a line break, tab, backspace and carriage return.
bool fish_shows_raw(std::string_view value, OpenQuote open) {
    std::string rest(value);
    if (open == OpenQuote::None) {
        std::erase_if(rest, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    } else {
        std::erase_if(rest, [](char c) { return c == '\n' || c == '\t' || c == '\b' || c == '\r'; });
    }
    return terminal::field(rest) != rest;
}

} // namespace

// ---------------------------------------------------------------------------
// Registration scripts

std::optional<std::string> registration_script(std::string_view shell) {
    if (shell == "bash") {
        // The shell's own words (COMP_WORDS) with its quoting removed go to
        // the program, with the quote the user opened and the start of the
        // word that bash split off; the candidates come back quoted for
        // where they land, so a name is one word and never code.
        return R"SCRIPT(_tolvex_dequote() {
    local in="$1" out="" q="" c i
    for (( i = 0; i < ${#in}; i++ )); do
        c="${in:i:1}"
        if [[ "$q" == "'" ]]; then
            if [[ "$c" == "'" ]]; then q=""; else out+="$c"; fi
        elif [[ "$q" == '"' ]]; then
            if [[ "$c" == '"' ]]; then
                q=""
            elif [[ "$c" == '\' && "${in:i+1:1}" == [\"\\\$\`] ]]; then
                i=$(( i + 1 ))
                out+="${in:i:1}"
            else
                out+="$c"
            fi
        elif [[ "$c" == '\' ]]; then
            i=$(( i + 1 ))
            out+="${in:i:1}"
        elif [[ "$c" == "'" || "$c" == '"' ]]; then
            q="$c"
        else
            out+="$c"
        fi
    done
    _tolvex_word="$out"
    _tolvex_open="$q"
}
_tolvex_complete() {
    local line="${COMP_LINE:0:COMP_POINT}" piece rest i
    local -a words=() args=()
    # The pieces the shell split at a word-break character such as ":" or
    # "=" are one word again when no blank stands between them.
    for (( i = 0; i <= COMP_CWORD; i++ )); do
        piece="${COMP_WORDS[i]}"
        rest="${line#"${line%%[![:space:]]*}"}"
        if (( i == COMP_CWORD )); then
            piece="$rest"
        fi
        if (( i > 0 && ${#rest} == ${#line} && ${#words[@]} > 0 )); then
            words[${#words[@]}-1]+="$piece"
        else
            words+=("$piece")
        fi
        line="${rest:${#piece}}"
    done
    local _tolvex_word _tolvex_open
    for piece in "${words[@]}"; do
        _tolvex_dequote "$piece"
        args+=("$_tolvex_word")
    done
    local open="$_tolvex_open" current="$_tolvex_word"
    # The candidates replace only the shell's current word: what it split
    # off before it (such as "project:") is not repeated.
    _tolvex_dequote "$open${2-$current}"
    local skip=$(( ${#current} - ${#_tolvex_word} ))
    (( skip < 0 )) && skip=0
    COMPREPLY=()
    local value
    while IFS= read -r value; do
        [[ -n "$value" ]] && COMPREPLY+=("$value")
    done < <(COMPLETE=bash _TOLVEX_COMPLETE_INDEX=$(( ${#args[@]} - 1 )) _TOLVEX_COMPLETE_QUOTE="$open" \
        _TOLVEX_COMPLETE_STRIP="${current:0:skip}" tolvex -- "${args[@]}" 2>/dev/null)
    if [[ ${#COMPREPLY[@]} -eq 1 && "${COMPREPLY[0]}" == */ ]]; then
        compopt -o nospace 2>/dev/null
    fi
    return 0
}
complete -F _tolvex_complete tolvex
)SCRIPT";
    }
    if (shell == "zsh") {
        // The words before the current one and the current one's typed
        // part (inside a quote the user opened, too) go to the program with
        // their quoting removed. Each candidate comes as its value, its
        // display (escaped by the program) and its help, NUL-ended fields,
        // so a line break is part of a name: zsh lists the display with the
        // help (it lists these as they are) and inserts the value, quoting
        // it.
        return R"SCRIPT(#compdef tolvex
_tolvex_complete() {
    local -a fields shown values
    local value display i
    fields=("${(@0)$(COMPLETE=zsh _TOLVEX_COMPLETE_INDEX=$(( CURRENT - 1 )) tolvex -- "${(@Q)words[1,CURRENT-1]}" "${(Q)PREFIX}" 2>/dev/null)}")
    for (( i = 1; i + 2 <= ${#fields}; i += 3 )); do
        # _describe reads both up to a colon, a backslash quoting the next.
        value="${fields[i]//\\/\\\\}"
        values+=("${value//:/\\:}")
        display="${fields[i+1]//\\/\\\\}"
        display="${display//:/\\:}"
        if [[ -n "${fields[i+2]}" ]]; then
            # It takes a backslash out of the help too.
            shown+=("${display}:${fields[i+2]//\\/\\\\}")
        else
            shown+=("${display}")
        fi
    done
    (( ${#values[@]} )) && _describe -V 'tolvex' shown values
}
if [[ "${zsh_eval_context[-1]}" == loadautofunc ]]; then
    _tolvex_complete "$@"
else
    compdef _tolvex_complete tolvex
fi
)SCRIPT";
    }
    if (shell == "fish") {
        // The tokens come as typed: their quoting is removed before they go
        // to the program (the current one is always passed, empty or not).
        // Candidates come NUL-ended, so a line break is part of a name;
        // fish quotes what it inserts. The quote the user opened goes too:
        // inside it fish would insert a control character as it is.
        return R"SCRIPT(function __tolvex_complete
    set -l tokens (commandline --current-process --tokenize --cut-at-cursor)
    set -l current "$(commandline --current-token)"
    set -l words
    for token in $tokens $current
        set -a words "$(string unescape -- $token)"
    end
    set -l quote (string sub --length 1 -- "$current")
    contains -- "$quote" \" \' || set quote ""
    _TOLVEX_COMPLETE_QUOTE="$quote" COMPLETE=fish _TOLVEX_COMPLETE_INDEX=(count $tokens) tolvex -- $words 2>/dev/null
end
complete --command tolvex --no-files --arguments '(__tolvex_complete | string split0)'
)SCRIPT";
    }
    if (shell == "elvish") {
        // Elvish hands over the words already parsed (quoting removed). A
        // candidate is its value (inserted), its display escaped by the
        // program and its help: elvish lists the display as it is.
        return R"SCRIPT(set edit:completion:arg-completer[tolvex] = {|@words|
    var index = (- (count $words) 1)
    env COMPLETE=elvish _TOLVEX_COMPLETE_INDEX=$index tolvex -- $@words | from-lines | each {|line|
        var parts = [(str:split "\t" $line)]
        if (> (count $parts) 2) {
            edit:complex-candidate $parts[0] &display=$parts[1]' '$parts[2]
        } elif (> (count $parts) 1) {
            edit:complex-candidate $parts[0] &display=$parts[1]
        }
    }
}
)SCRIPT";
    }
    if (shell == "powershell") {
        // String arguments go to the program by their value (quotes
        // removed); a candidate with a blank or another special character
        // is inserted in single quotes. The list shows the display the
        // program escaped, and its help as the tip, never the value.
        return R"SCRIPT(Register-ArgumentCompleter -Native -CommandName tolvex -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @($commandAst.CommandElements | Where-Object { $_.Extent.StartOffset -lt $cursorPosition } | ForEach-Object {
        if ($_ -is [System.Management.Automation.Language.StringConstantExpressionAst]) { $_.Value } else { $_.ToString() }
    })
    if ($wordToComplete -eq '') { $words += '' }
    $env:COMPLETE = 'powershell'
    $env:_TOLVEX_COMPLETE_INDEX = $words.Count - 1
    $lines = & tolvex -- @words 2>$null
    Remove-Item Env:\COMPLETE, Env:\_TOLVEX_COMPLETE_INDEX
    foreach ($line in $lines) {
        $parts = $line -split "`t", 3
        if ($parts.Count -lt 2) { continue }
        $help = if ($parts.Count -gt 2) { $parts[2] } else { $parts[1] }
        $text = if ($parts[0] -match '[\s''"`$;,(){}@|&<>#]') { "'" + ($parts[0] -replace "'", "''") + "'" } else { $parts[0] }
        [System.Management.Automation.CompletionResult]::new($text, $parts[1], 'ParameterValue', $help)
    }
}
)SCRIPT";
    }
    return std::nullopt;
}

std::optional<cli::grammar::Exit> complete_from_env(int argc, char** argv) {
    const char* request = std::getenv("COMPLETE");
    if (request == nullptr || *request == '\0' || std::string_view(request) == "0") {
        return std::nullopt;
    }
    const std::string_view shell = request;
    auto script = registration_script(shell);
    if (!script) {
        return Exit{2, Exit::Stream::Stderr,
                    "error: unknown shell '" + std::string(shell) +
                        "', expected one of bash, elvish, fish, powershell, zsh\n"};
    }
    // Without "--" the shell asks for its registration script.
    int dashes = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--") {
            dashes = i;
            break;
        }
    }
    if (dashes < 0) {
        return Exit{0, Exit::Stream::Stdout, std::move(*script)};
    }
    std::vector<std::string> words(argv + dashes + 1, argv + argc);
    std::size_t index = words.empty() ? 0 : words.size() - 1;
    if (const char* given = std::getenv("_TOLVEX_COMPLETE_INDEX"); given != nullptr && *given != '\0') {
        char* end = nullptr;
        unsigned long parsed = std::strtoul(given, &end, 10);
        if (end != nullptr && *end == '\0') {
            index = parsed;
        }
    }
    const auto root = cli::build_command();
    const auto budget = roster_budget(std::getenv("_TOLVEX_COMPLETE_BUDGET_MS"));
    UnitSource units = [budget](std::string_view current, UnitCompleter completer) {
        auto kinds = completer_kinds(completer);
        return candidates(current, kinds, budget);
    };
    const auto env_or_empty = [](const char* name) {
        const char* given = std::getenv(name);
        return std::string_view(given != nullptr ? given : "");
    };
    const std::string_view quote = env_or_empty("_TOLVEX_COMPLETE_QUOTE");
    const OpenQuote open = quote == "'" ? OpenQuote::Single : quote == "\"" ? OpenQuote::Double : OpenQuote::None;
    const std::string_view strip = env_or_empty("_TOLVEX_COMPLETE_STRIP");
    std::string out;
    for (const auto& c : complete(root, words, index, units)) {
        // What the shell inserts goes as it is (bash's quoted for the line);
        // what it lists only as the escaped field.
        const std::string& inserted = c.value.unescaped();
        // No argument can hold a NUL, and in zsh's and fish's records it
        // would end a field early, moving the fields after it (another
        // candidate's value) into the place of a display.
        if (inserted.find('\0') != std::string::npos) {
            continue;
        }
        const std::string display = c.value.shown();
        const std::string help = c.help ? c.help->shown() : std::string();
        if (shell == "bash") {
            std::string_view value = inserted;
            if (value.starts_with(strip)) {
                value.remove_prefix(strip.size());
            }
            out += quoted_for_bash(value, open);
            out += '\n';
        } else if (shell == "zsh") {
            for (const std::string_view part : {std::string_view(inserted), std::string_view(display), std::string_view(help)}) {
                out.append(part).push_back('\0');
            }
        } else if (shell == "fish") {
            if (inserted.find('\t') == std::string::npos && !fish_shows_raw(inserted, open)) {
                out.append(inserted);
                if (c.help) {
                    out.append("\t").append(help);
                }
                out.push_back('\0');
            }
        } else if (inserted.find_first_of("\n\r\t") == std::string::npos) {
            out.append(inserted).append("\t").append(display);
            if (c.help) {
                out.append("\t").append(help);
            }
            out.push_back('\n');
        }
    }
    return Exit{0, Exit::Stream::Stdout, std::move(out)};
}

} // namespace tolvex::completion
