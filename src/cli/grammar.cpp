/*
 * Turns the words of a command line into a filled ParsedLine or into an Exit holding status,
 * stream and finished text, driven by a tree of Command and Arg values. One Parser walks the words
 * with a single cursor and recurses one level per subcommand; each level fills its own Matches,
 * while global options of every level land in one shared map. A level is validated once its words,
 * and those of the levels below it, are used up, so the innermost level is checked first. Help, a
 * version request or the first error ends the walk and travels up as an Exit.
 */
#include "cli/grammar.hpp"

#include "cli/help.hpp"
#include "core/base/terminal_text.hpp"
#include "core/base/utf8.hpp"
#include "core/units/selector.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace tolvex::cli::grammar {

// Matches the exact name and finds hidden commands too. The pointer leads into `subcommands`, so
// it holds as long as that vector is left unchanged.
const Command* Command::find_subcommand(std::string_view word) const {
    for (const auto& sub : subcommands) {
        if (sub.name == word) {
            return &sub;
        }
    }
    return nullptr;
}

// Looks among this command's own arguments and not among the root's globals, which is why validate
// asks the root as a second step.
const Arg* Command::find_arg(std::string_view id) const {
    for (const auto& arg : args) {
        if (arg.id == id) {
            return &arg;
        }
    }
    return nullptr;
}

// Once validate has run, an argument filled from its default counts as contained too;
// ArgValues::source tells the two apart.
bool Matches::contains(std::string_view id) const {
    return args.find(std::string(id)) != args.end();
}

// Presence is the whole value of a flag: record creates its entry but puts no text into `values`.
bool Matches::flag(std::string_view id) const {
    return contains(id);
}

// The last value wins: a repeatable option given as "a" and then "b" yields "b". An absent
// argument and a flag without values both yield nothing.
std::optional<std::string> Matches::value(std::string_view id) const {
    auto it = args.find(std::string(id));
    if (it == args.end() || it->second.values.empty()) {
        return std::nullopt;
    }
    return it->second.values.back();
}

std::vector<std::string> Matches::values(std::string_view id) const {
    auto it = args.find(std::string(id));
    return it == args.end() ? std::vector<std::string>{} : it->second.values;
}

// "/usr/bin/tolvex" gives "tolvex". An empty argv0, or one that ends in a slash, leaves no name
// and falls back to the root's.
std::string bin_name(const Command& root, std::string_view argv0) {
    auto slash = argv0.rfind('/');
    std::string_view name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
    return name.empty() ? root.name : std::string(name);
}

std::vector<const Arg*> option_args(const Command& cmd, const Command& root) {
    std::vector<const Arg*> out;
    // Globals are skipped here and taken from the root below; otherwise they would appear twice
    // when `cmd` is the root itself.
    for (const auto& arg : cmd.args) {
        if (!arg.positional && !arg.global) {
            out.push_back(&arg);
        }
    }
    // The built-in help command lists no globals among its options, although help_subcommand
    // accepts the global switches.
    if (cmd.builtin_help) {
        return out;
    }
    for (const auto& arg : root.args) {
        if (arg.global) {
            out.push_back(&arg);
        }
    }
    return out;
}

// Keeps the declaration order, which is the order in which parse_level fills the positionals.
std::vector<const Arg*> positional_args(const Command& cmd) {
    std::vector<const Arg*> out;
    for (const auto& arg : cmd.args) {
        if (arg.positional) {
            out.push_back(&arg);
        }
    }
    return out;
}

// A required positional NAME that takes many shows as "<NAME>...", an optional single one as
// "[NAME]". An option with a value shows as "--name <VALUE>", or with its short letter when it has
// no long name.
std::string arg_display(const Arg& arg) {
    if (arg.positional) {
        std::string name = arg.required ? "<" + arg.value_name + ">" : "[" + arg.value_name + "]";
        return arg.many ? name + "..." : name;
    }
    std::string out = arg.long_name.empty() ? std::string("-") + arg.short_name : "--" + arg.long_name;
    if (arg.takes_value()) {
        out += " <" + arg.value_name + ">";
    }
    return out;
}

namespace {

constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

// A word the user typed, as a usage error quotes it: a line break or tab in
// it (a name pasted or completed from a file) shows as its escape, so that
// only the error's own layout breaks its lines.
std::string typed(std::string_view word) { return terminal::within_line(word); }

// The closest of `candidates` to `word`, when close enough to be worth a tip.
std::optional<std::string> similar(std::string_view word, const std::vector<std::string>& candidates) {
    std::optional<std::string> best;
    // The comparison below is strict: a score of exactly 0.7 gives no tip, and of two equal scores
    // the earlier candidate stays.
    double best_score = 0.7;
    for (const auto& c : candidates) {
        double score = units::jaro_winkler(word, c);
        if (score > best_score) {
            best_score = score;
            best = c;
        }
    }
    return best;
}

// Why a text is no unsigned integer of at most `max`, or nothing when it is.
std::optional<std::string> integer_error(std::string_view text, std::uint64_t max) {
    // One leading plus is allowed: "+5" reads as 5, while "+" alone is reported as an empty
    // string. A minus fails as an invalid digit.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return "cannot parse integer from empty string";
    }
    // With nothing but digits left, the number can fail below only by its size, so the message
    // there fits. Without this check from_chars would stop at the first other character and "12x"
    // would be called too large.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return "invalid digit found in string";
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Covers both limits: a text beyond 64 bits fails in from_chars, and 4294967296 parses but
    // exceeds the U32 maximum of 4294967295.
    if (ec != std::errc() || end != text.data() + text.size() || value > max) {
        return "number too large to fit in target type";
    }
    return std::nullopt;
}

// Good for one parse: the cursor and the result are members, and run moves the result out. Methods
// that can stop the parse return an Exit, or nothing to carry on.
class Parser {
public:
    Parser(const Command& root, const std::vector<std::string>& args)
        : root_(root), args_(args), bin_(bin_name(root, args.empty() ? "" : args.front())) {}

    ParseOutcome run() {
        line_.root.name = root_.name;
        // Holds the commands entered so far, the root first and the current one last. Errors and
        // help are rendered from it, and its length tells whether a level is the root.
        std::vector<const Command*> path{&root_};
        if (auto exit = parse_level(path, line_.root)) {
            return std::move(*exit);
        }
        return std::move(line_);
    }

private:
    // Every usage error leaves through here or, for a bare command that needs a subcommand,
    // through validate; both use status 2 and standard error.
    Exit usage_error(std::string message, std::vector<const Command*> path,
                     std::vector<std::string> tips = {}) const {
        UsageError error{std::move(message), std::move(tips), std::move(path)};
        return Exit{2, Exit::Stream::Stderr, render_usage_error(error, bin_)};
    }

    Exit help_exit(const std::vector<const Command*>& path, bool long_form) const {
        return Exit{0, Exit::Stream::Stdout, render_help(path, bin_, long_form)};
    }

    // Starts at index 1 because the name the program was called by stands in for the root: root,
    // debug, metrics gives "tolvex debug metrics".
    std::string full_name(const std::vector<const Command*>& path) const {
        std::string out = bin_;
        for (std::size_t i = 1; i < path.size(); ++i) {
            out += " " + path[i]->name;
        }
        return out;
    }

    // Run on typed values and on environment fallbacks, but not on the defaults validate fills in.
    // OsString and Path values may hold any bytes, though a path must not be empty; the remaining
    // kinds must be valid UTF-8 before their own checks.
    std::optional<Exit> check_value(const Arg& arg, const std::string& value,
                                    const std::vector<const Command*>& path) const {
        switch (arg.kind) {
        case ValueKind::Flag:
        case ValueKind::OsString:
            return std::nullopt;
        case ValueKind::Path:
            if (value.empty()) {
                return usage_error("invalid value '' for '" + arg_display(arg) + "': value must not be empty",
                                   path);
            }
            return std::nullopt;
        default:
            break;
        }
        if (!is_valid_utf8(value)) {
            return usage_error(std::string(kInvalidUtf8), path);
        }
        if (arg.kind == ValueKind::U64 || arg.kind == ValueKind::U32) {
            std::uint64_t max = arg.kind == ValueKind::U64 ? std::numeric_limits<std::uint64_t>::max()
                                                           : std::numeric_limits<std::uint32_t>::max();
            if (auto why = integer_error(value, max)) {
                return usage_error("invalid value '" + typed(value) + "' for '" + arg_display(arg) + "': " + *why, path);
            }
        }
        if (arg.kind == ValueKind::Choice) {
            std::vector<std::string> names;
            // The names gathered on the way serve the error's list and tip; a match returns before
            // they are used.
            for (const auto& pv : arg.possible_values) {
                if (pv.name == value) {
                    return std::nullopt;
                }
                names.push_back(pv.name);
            }
            std::string list;
            for (const auto& n : names) {
                list += (list.empty() ? "" : ", ") + n;
            }
            std::vector<std::string> tips;
            if (auto near = similar(value, names)) {
                tips.push_back("a similar value exists: '" + *near + "'");
            }
            return usage_error("invalid value '" + typed(value) + "' for '" + arg_display(arg) +
                                   "'\n  [possible values: " + list + "]",
                               path, std::move(tips));
        }
        return std::nullopt;
    }

    // Records one occurrence of an option or flag at the current level.
    std::optional<Exit> record(const Arg& arg, std::optional<std::string> value, Matches& matches,
                               std::map<std::string, int>& given, std::vector<std::string>& order,
                               const std::vector<const Command*>& path) {
        // `given` belongs to one level, so a repeat is refused within a level but not across
        // levels. For a global NAME, "--name a sub --name b" passes, and the later "b" replaces
        // "a".
        if (given[arg.id]++ > 0 && !arg.repeatable) {
            return usage_error("the argument '" + arg_display(arg) + "' cannot be used multiple times", path);
        }
        if (value) {
            if (auto bad = check_value(arg, *value, path)) {
                return bad;
            }
        }
        auto& store = arg.global ? line_.globals : matches.args;
        // The later argument wins over those it overrides. They leave `order` as well as the
        // store, so validate neither sees their values nor applies their conflicts.
        for (const auto& other : arg.overrides) {
            store.erase(other);
            order.erase(std::remove(order.begin(), order.end(), other), order.end());
        }
        auto& slot = store[arg.id];
        // A repeat within the level was refused above, so an old value found here is a global's
        // from an outer level. A repeatable argument keeps its earlier values and adds to them.
        if (!arg.repeatable) {
            slot.values.clear();
        }
        slot.source = ValueSource::CommandLine;
        ++slot.occurrences;
        if (value) {
            slot.values.push_back(std::move(*value));
        }
        // Each id stands in `order` once, at its latest occurrence. validate follows this order,
        // so it decides which of several conflicts is reported.
        order.erase(std::remove(order.begin(), order.end(), arg.id), order.end());
        order.push_back(arg.id);
        return std::nullopt;
    }

    // The value of an option that takes one, from `inline_value` or the next
    // word; nothing (after setting `exit`) when it is missing.
    std::optional<std::string> take_value(const Arg& arg, std::optional<std::string> inline_value,
                                          const std::vector<const Command*>& path, std::optional<Exit>& exit) {
        // An inline value is taken as it is, even empty or starting with a dash: "--name=-x" gives
        // "-x" and "--name=" gives an empty text.
        if (inline_value) {
            return inline_value;
        }
        if (pos_ < args_.size()) {
            const std::string& next = args_[pos_];
            // A following word that starts with a dash counts as the next option, so "--name -x"
            // lacks its value. A lone "-" and an empty word are accepted as values.
            if (next.size() <= 1 || next.front() != '-') {
                ++pos_;
                return next;
            }
        }
        exit = usage_error("a value is required for '" + arg_display(arg) + "' but none was supplied", path);
        return std::nullopt;
    }

    std::vector<std::string> long_names(const std::vector<const Arg*>& options, bool root) const {
        std::vector<std::string> names;
        for (const auto* a : options) {
            if (!a->long_name.empty()) {
                names.push_back("--" + a->long_name);
            }
            for (const auto& alias : a->aliases) {
                names.push_back("--" + alias);
            }
        }
        // Help and version are answered in parse_level before the option lookup and are no Arg of
        // their own, so the tips learn of them here.
        names.emplace_back("--help");
        if (root) {
            names.emplace_back("--version");
        }
        return names;
    }

    // Hidden commands are left out of tips and lists, although find_subcommand accepts them.
    // "help" is added because parse_level handles it without an entry in the tree.
    static std::vector<std::string> subcommand_names(const Command& cmd) {
        std::vector<std::string> names;
        for (const auto& sub : cmd.subcommands) {
            if (!sub.hidden) {
                names.push_back(sub.name);
            }
        }
        names.emplace_back("help");
        return names;
    }

    // `help [COMMAND]...` below `path`: prints the long help of the named
    // command.
    Exit help_subcommand(std::vector<const Command*> path) {
        // Built on the stack so that help and errors about `help` render like those of other
        // commands. `help_path` points to it, so rendering must finish before this method returns.
        Command help_cmd;
        help_cmd.name = "help";
        help_cmd.about = "Print this message or the help of the given subcommand(s)";
        help_cmd.builtin_help = true;
        Arg words;
        words.id = "subcommand";
        words.positional = true;
        words.many = true;
        words.kind = ValueKind::Text;
        words.value_name = "COMMAND";
        words.help = "Print help for the subcommand(s)";
        help_cmd.args.push_back(words);
        auto help_path = path;
        help_path.push_back(&help_cmd);

        // Grows by one command per word: "help debug metrics" ends at root, debug, metrics and
        // prints the help of metrics. Without words it stays at the level where `help` was typed.
        auto target = path;
        for (; pos_ < args_.size(); ++pos_) {
            const std::string& word = args_[pos_];
            if (word == "-h" || word == "--help") {
                return Exit{0, Exit::Stream::Stdout, render_help(help_path, bin_, word == "--help")};
            }
            // A global switch (`--json`, as every command takes) is accepted
            // here as everywhere; help is text whatever it asks.
            if (word.size() > 2 && word.starts_with("--") &&
                std::any_of(root_.args.begin(), root_.args.end(), [&](const Arg& arg) {
                    // Compares the long name itself and leaves out globals that take a value;
                    // those reach the error below.
                    return arg.global && !arg.takes_value() && word.substr(2) == arg.long_name;
                })) {
                continue;
            }
            if (word.size() > 1 && word.front() == '-') {
                return usage_error("unexpected argument '" + typed(word) + "' found", help_path);
            }
            const Command* sub = target.back()->find_subcommand(word);
            if (sub == nullptr) {
                std::vector<std::string> tips;
                if (auto near = similar(word, subcommand_names(*target.back()))) {
                    tips.push_back("a similar subcommand exists: '" + *near + "'");
                }
                return usage_error("unrecognized subcommand '" + typed(word) + "'", help_path, std::move(tips));
            }
            target.push_back(sub);
        }
        return help_exit(target, true);
    }

    // Consumes the words from the cursor to the end, those of a subcommand through recursion.
    // Returns nothing once `matches` is filled and validated, else the Exit that ends the whole
    // parse.
    std::optional<Exit> parse_level(std::vector<const Command*> path, Matches& matches) {
        const Command& cmd = *path.back();
        const bool is_root = path.size() == 1;
        const auto options = option_args(cmd, root_);
        const auto positionals = positional_args(cmd);
        std::map<std::string, int> given;
        std::vector<std::string> order;
        // Index of the positional the next plain word goes to. One that takes many keeps the index
        // where it is, so any declared after it is not reached.
        std::size_t slot = 0;
        bool positional_found = false;
        bool after_dashes = false;
        std::optional<Exit> exit;

        auto find_long = [&](std::string_view name) -> const Arg* {
            for (const auto* a : options) {
                if (a->long_name == name ||
                    std::find(a->aliases.begin(), a->aliases.end(), name) != a->aliases.end()) {
                    return a;
                }
            }
            return nullptr;
        };
        auto find_short = [&](char c) -> const Arg* {
            for (const auto* a : options) {
                if (a->short_name == c) {
                    return a;
                }
            }
            return nullptr;
        };

        while (pos_ < args_.size()) {
            const std::string word = args_[pos_];
            // A trailing positional that has begun takes everything.
            if (slot < positionals.size() && positionals[slot]->trailing &&
                matches.contains(positionals[slot]->id)) {
                // This test comes before those for "--" and options, so once the trailing
                // positional has its first word, later ones such as "--help" are values too. That
                // relies on defaults being filled in after the loop: an entry made earlier would
                // look like a positional that has begun.
                if (auto bad = check_value(*positionals[slot], word, path)) {
                    return bad;
                }
                matches.args[positionals[slot]->id].values.push_back(word);
                ++pos_;
                continue;
            }
            if (!after_dashes && word == "--") {
                // The first "--" is dropped, and a second one is then an ordinary word. From here
                // on, words are neither options nor subcommands.
                after_dashes = true;
                ++pos_;
                continue;
            }
            if (!after_dashes && word.size() > 2 && word.starts_with("--")) {
                ++pos_;
                // Splits at the first equals sign, so "--set=a=b" is the name "set" with the value
                // "a=b".
                auto eq = word.find('=');
                std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
                std::optional<std::string> inline_value;
                if (eq != std::string::npos) {
                    inline_value = word.substr(eq + 1);
                }
                // Answered on the spot, before validate, so help works while required arguments
                // are missing. An error in an earlier word still comes first.
                if (name == "help" && !inline_value) {
                    return help_exit(path, true);
                }
                // Below the root "--version" gets no special treatment, which leaves the name free
                // for a command's own option.
                if (name == "version" && is_root && !inline_value) {
                    return Exit{0, Exit::Stream::Stdout, render_version(root_)};
                }
                const Arg* arg = find_long(name);
                if (arg == nullptr) {
                    std::vector<std::string> tips;
                    // Compared without the dashes, which every name shares.
                    std::vector<std::string> names;
                    for (const auto& n : long_names(options, is_root)) {
                        names.push_back(n.substr(2));
                    }
                    if (auto near = similar(name, names)) {
                        tips.push_back("a similar argument exists: '--" + *near + "'");
                    }
                    return usage_error("unexpected argument '--" + typed(lossy_utf8(name)) + "' found", path,
                                       std::move(tips));
                }
                std::optional<std::string> value;
                if (arg->takes_value()) {
                    value = take_value(*arg, std::move(inline_value), path, exit);
                    // The outcome is read from `exit`, which take_value sets when no value could
                    // be had.
                    if (exit) {
                        return exit;
                    }
                } else if (inline_value) {
                    // A flag takes no value, so "--json=1" is refused instead of having its "1"
                    // dropped.
                    return usage_error("unexpected value '" + typed(*inline_value) + "' for '--" + typed(name) +
                                           "' found; no more were expected",
                                       path);
                }
                if (auto bad = record(*arg, std::move(value), matches, given, order, path)) {
                    return bad;
                }
                continue;
            }
            if (!after_dashes && word.size() > 1 && word.front() == '-') {
                ++pos_;
                // One word may carry several short flags: "-ab" records a and then b. The first
                // letter that takes a value ends the run.
                for (std::size_t i = 1; i < word.size(); ++i) {
                    char c = word[i];
                    // Applies at any place in the word that the loop reaches. After an option with
                    // a value it does not: if o takes one, "-oh" gives o the value "h".
                    if (c == 'h') {
                        return help_exit(path, false);
                    }
                    if (c == 'V' && is_root) {
                        return Exit{0, Exit::Stream::Stdout, render_version(root_)};
                    }
                    const Arg* arg = find_short(c);
                    if (arg == nullptr) {
                        std::string shown = typed(std::string("-") + c);
                        std::vector<std::string> tips;
                        if (!positionals.empty()) {
                            tips.push_back("to pass '" + shown + "' as a value, use '-- " + shown + "'");
                        }
                        return usage_error("unexpected argument '" + shown + "' found", path, std::move(tips));
                    }
                    std::optional<std::string> value;
                    if (arg->takes_value()) {
                        std::optional<std::string> rest;
                        if (i + 1 < word.size()) {
                            // "-ofile" and "-o=file" both give "file", and "-o=" gives an empty
                            // text. When nothing follows the letter, `rest` stays unset and
                            // take_value turns to the next word.
                            rest = word.substr(word[i + 1] == '=' ? i + 2 : i + 1);
                        }
                        value = take_value(*arg, std::move(rest), path, exit);
                        if (exit) {
                            return exit;
                        }
                    }
                    if (auto bad = record(*arg, std::move(value), matches, given, order, path)) {
                        return bad;
                    }
                    // The rest of the word was the value or there was none, so no letters are left
                    // to read as flags.
                    if (arg->takes_value()) {
                        break;
                    }
                }
                continue;
            }
            // A word: a subcommand, a positional value, or too many.
            if (!after_dashes && !positional_found && cmd.has_subcommands()) {
                // Tested ahead of the tree, so this built-in answers even if a subcommand has the
                // same name. In a command without subcommands "help" is a plain word.
                if (word == "help") {
                    ++pos_;
                    return help_subcommand(path);
                }
                if (const Command* sub = cmd.find_subcommand(word)) {
                    ++pos_;
                    matches.subcommand = std::make_unique<Matches>();
                    matches.subcommand->name = sub->name;
                    auto sub_path = path;
                    sub_path.push_back(sub);
                    // The recursion uses up all remaining words, so this level's loop is not
                    // resumed. An error from below is returned before this level's own checks.
                    if (auto sub_exit = parse_level(sub_path, *matches.subcommand)) {
                        return sub_exit;
                    }
                    return validate(path, matches, order, true);
                }
            }
            if (slot < positionals.size()) {
                const Arg& arg = *positionals[slot];
                if (auto bad = check_value(arg, word, path)) {
                    return bad;
                }
                auto& values = matches.args[arg.id];
                values.values.push_back(word);
                // Stays 1 however many words a positional collects; the count is in `values`.
                values.occurrences = 1;
                order.erase(std::remove(order.begin(), order.end(), arg.id), order.end());
                order.push_back(arg.id);
                // From now on a word that equals a subcommand's name is a value and does not enter
                // that subcommand.
                positional_found = true;
                if (!arg.many) {
                    ++slot;
                }
                ++pos_;
                continue;
            }
            // Where a subcommand is the one thing a word could be, it is reported as a misspelt
            // one. With positionals declared, or after "--", it is an argument too many.
            if (cmd.has_subcommands() && positionals.empty() && !after_dashes) {
                // Comes before the tip and the quoting, so a word that is not text is reported as
                // such.
                if (!is_valid_utf8(word)) {
                    return usage_error(std::string(kInvalidUtf8), path);
                }
                std::vector<std::string> tips;
                if (auto near = similar(word, subcommand_names(cmd))) {
                    tips.push_back("a similar subcommand exists: '" + *near + "'");
                }
                return usage_error("unrecognized subcommand '" + typed(word) + "'", path, std::move(tips));
            }
            return usage_error("unexpected argument '" + typed(lossy_utf8(word)) + "' found", path);
        }
        return validate(path, matches, order, false);
    }

    // The checks once a level's words are consumed: environment fallbacks of
    // the globals, the missing subcommand, conflicts, required arguments,
    // then defaults.
    std::optional<Exit> validate(const std::vector<const Command*>& path, Matches& matches,
                                 const std::vector<std::string>& order, bool entered_subcommand) {
        const Command& cmd = *path.back();
        // The innermost level alone does this part, once per parse. By then the globals typed at
        // all levels are in the map, so a typed value beats the environment wherever it stood.
        if (!entered_subcommand) {
            for (const auto& arg : root_.args) {
                if (arg.global && arg.env_value && !line_.globals.contains(arg.id)) {
                    if (auto bad = check_value(arg, *arg.env_value, path)) {
                        return bad;
                    }
                    // Zero occurrences, here and for defaults below, mark a value that was not
                    // typed.
                    line_.globals[arg.id] = ArgValues{{*arg.env_value}, ValueSource::Environment, 0};
                }
            }
            if (cmd.subcommand_rule == SubcommandRule::Required) {
                // With no entry at all, the answer is the short help on standard error. Any entry,
                // one from the environment included, leads to the error that lists the
                // subcommands.
                if (matches.args.empty() && line_.globals.empty()) {
                    return Exit{2, Exit::Stream::Stderr, render_help(path, bin_, false)};
                }
                std::string list;
                for (const auto& name : subcommand_names(cmd)) {
                    list += (list.empty() ? "" : ", ") + name;
                }
                return usage_error("'" + full_name(path) + "' requires a subcommand but one was not provided" +
                                       "\n  [subcommands: " + list + "]",
                                   path);
            }
        }
        for (const auto& id : order) {
            // The command's own argument comes first, then the root's, because `order` also holds
            // the globals recorded at this level.
            const Arg* arg = cmd.find_arg(id);
            if (arg == nullptr) {
                arg = root_.find_arg(id);
            }
            if (arg == nullptr) {
                continue;
            }
            // It is enough that one of two arguments names the other, since each argument given at
            // this level is visited. The other must be this command's own and come from the
            // command line.
            for (const auto& other_id : arg->conflicts) {
                const Arg* other = cmd.find_arg(other_id);
                if (other != nullptr && matches.contains(other_id) &&
                    matches.args.at(other_id).source == ValueSource::CommandLine) {
                    return usage_error("the argument '" + arg_display(*arg) + "' cannot be used with '" +
                                           arg_display(*other) + "'",
                                       path);
                }
            }
        }
        // Gathers all missing arguments, so one error names them together. Defaults are not in
        // yet, so a default does not satisfy a required argument.
        std::string missing;
        for (const auto& arg : cmd.args) {
            if (arg.required && !matches.contains(arg.id)) {
                missing += "\n  " + arg_display(arg);
            }
        }
        if (!missing.empty()) {
            return usage_error("the following required arguments were not provided:" + missing, path);
        }
        // Last on purpose: the checks above read presence in `matches` as given by the user, which
        // a default would blur. The value is stored without going through check_value.
        for (const auto& arg : cmd.args) {
            if (arg.default_value && !matches.contains(arg.id)) {
                matches.args[arg.id] = ArgValues{{*arg.default_value}, ValueSource::Default, 0};
            }
        }
        return std::nullopt;
    }

    // Both references are borrowed from the caller of parse, which must keep the tree and the
    // words alive until it returns.
    const Command& root_;
    const std::vector<std::string>& args_;
    std::string bin_;
    // Starts behind the program name. With an empty argument list it already lies past the end, so
    // the loop does not run and validate still does.
    std::size_t pos_ = 1;
    // Shared by all levels: its `globals` take a global option wherever it is typed, while the
    // other arguments stay in the Matches of their level.
    ParsedLine line_;
};

} // namespace

ParseOutcome parse(const Command& root, const std::vector<std::string>& args) {
    return Parser(root, args).run();
}

} // namespace tolvex::cli::grammar
