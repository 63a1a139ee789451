#pragma once

// A small declarative command-line grammar: a tree of commands with their
// options and positionals, a parser that turns an argument vector into the
// matched values of that tree, and (help.hpp) the help pages, usage lines and
// usage errors the user reads.
//
// Why our own engine and not a library: every text the parser prints (help
// layout, "error: unexpected argument '…' found", the "tip:" lines, the
// missing-subcommand listing, "[env: NAME=value]" notes) is part of the
// program's contract and is checked byte for byte, and the grammar needs
// pieces the packaged parsers lack or bend badly: a bare command that needs a
// subcommand printing its help on standard error with status 2, flags that
// override each other, global options accepted after any subcommand word,
// trailing arguments kept as raw bytes, an automatic `help` subcommand, and a
// dynamic completion hook that walks the same tree. Writing it once here is
// smaller than bending a library to all of that.
//
// Parsing is pure: no I/O, no environment reads (an option's environment
// fallback is read when the tree is built and kept in it), no process exit.
// The caller prints the outcome and ends the process.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::cli::grammar {

// What an argument's values are.
enum class ValueKind {
    Flag,     // no value: a set-true switch
    Text,     // UTF-8 text
    Path,     // any bytes, not empty
    OsString, // any bytes, kept as given
    U64,      // decimal unsigned 64-bit integer, optional leading '+'
    U32,      // decimal unsigned 32-bit integer
    Choice,   // one of `possible_values`, matched exactly
};

// The dynamic completion of unit selectors an argument offers.
enum class UnitCompleter { None, AllUnits, Projects, Stacks, Drivable };

struct PossibleValue {
    std::string name;
    // Empty when the value has no help of its own.
    std::string help;
};

struct Arg {
    std::string id;
    // 0 when the option has no short form.
    char short_name = 0;
    // Without the dashes; empty for a positional.
    std::string long_name;
    // Long aliases listed in help ("--force" for "--yes"), without dashes.
    std::vector<std::string> aliases;
    std::string value_name;
    ValueKind kind = ValueKind::Flag;
    bool positional = false;
    bool required = false;
    // An option that may be given several times, one value each.
    bool repeatable = false;
    // A positional taking one or more values.
    bool many = false;
    // A positional that, once it has a value, takes every remaining word as
    // a value (words beginning with '-' included).
    bool trailing = false;
    // Defined on the root and accepted at every level.
    bool global = false;
    std::optional<std::string> default_value;
    // Environment variable fallback: its name, and its value as read when
    // the tree was built (absent when unset).
    std::string env;
    std::optional<std::string> env_value;
    std::vector<PossibleValue> possible_values;
    std::string help;
    // Shown by --help in place of `help` when not empty.
    std::string long_help;
    // Ids of arguments that may not be given together with this one.
    std::vector<std::string> conflicts;
    // Ids of arguments this one cancels when given after them (and that
    // cancel it when given after it).
    std::vector<std::string> overrides;
    UnitCompleter completer = UnitCompleter::None;

    bool takes_value() const { return kind != ValueKind::Flag; }
};

enum class SubcommandRule { None, Required, Optional };

struct Command {
    std::string name;
    std::string about;
    bool hidden = false;
    SubcommandRule subcommand_rule = SubcommandRule::None;
    std::vector<Arg> args;
    std::vector<Command> subcommands;
    // Set on the root only: the text after the name in the version line.
    std::string version;
    // The parser's own `help` subcommand: it takes command words only.
    bool builtin_help = false;

    bool has_subcommands() const { return subcommand_rule != SubcommandRule::None; }
    const Command* find_subcommand(std::string_view word) const;
    const Arg* find_arg(std::string_view id) const;
};

// ---------------------------------------------------------------------------
// Parse results

enum class ValueSource { CommandLine, Environment, Default };

struct ArgValues {
    std::vector<std::string> values;
    ValueSource source = ValueSource::CommandLine;
    // How many times it was given on the command line.
    int occurrences = 0;
};

// The values matched at one command level, and the chosen subcommand.
struct Matches {
    std::string name;
    std::map<std::string, ArgValues> args;
    std::unique_ptr<Matches> subcommand;

    bool contains(std::string_view id) const;
    bool flag(std::string_view id) const;
    std::optional<std::string> value(std::string_view id) const;
    std::vector<std::string> values(std::string_view id) const;
};

struct ParsedLine {
    // Global arguments, whatever level they were given at.
    std::map<std::string, ArgValues> globals;
    Matches root;
};

// A parse that ends the process: help, version or a usage error, with the
// text to write and where.
struct Exit {
    enum class Stream { Stdout, Stderr };
    int status = 0;
    Stream stream = Stream::Stdout;
    std::string text;
};

using ParseOutcome = std::variant<ParsedLine, Exit>;

// Parses `args` (first element the program path) against `root`.
ParseOutcome parse(const Command& root, const std::vector<std::string>& args);

// The name under which the program was started: the last path component of
// `argv0`, or the root's name when that is empty.
std::string bin_name(const Command& root, std::string_view argv0);

// A usage error as the parser prints it (help.hpp renders it): the message,
// tips, and the command path whose usage line follows.
struct UsageError {
    std::string message;
    std::vector<std::string> tips;
    // Commands from the root down to the one whose usage is shown.
    std::vector<const Command*> path;
};

// Arguments a command accepts as options: its own, then the root's globals,
// without the built-in help and version flags.
std::vector<const Arg*> option_args(const Command& cmd, const Command& root);
std::vector<const Arg*> positional_args(const Command& cmd);

// "--data-dir <DATA_DIR>" / "<UNIT>" / "[SHELL]" / "<MEMBERS>..." / "-y".
std::string arg_display(const Arg& arg);

} // namespace tolvex::cli::grammar
