#pragma once

// Dynamic shell completion.
//
// Protocol: with COMPLETE unset, empty or "0" the program runs normally.
// `COMPLETE=<shell> tolvex` prints the registration script of that shell
// (bash, elvish, fish, powershell, zsh). The script calls
// `tolvex -- <words of the line>` with COMPLETE=<shell> and the index of the
// word under the cursor in _TOLVEX_COMPLETE_INDEX (0 is the program's own
// word); the answer is one candidate per record:
// - bash: the value already quoted for the line (quoted_for_bash, after the
//   quote in _TOLVEX_COMPLETE_QUOTE, without the start in
//   _TOLVEX_COMPLETE_STRIP that bash split off the word), one a line; bash
//   lists these quoted words, in which every control is an escape;
// - zsh: value, display and help, each ended by a NUL (zsh quotes the value
//   it inserts and lists the display);
// - fish: "value<TAB>help" ended by a NUL (fish quotes what it inserts and
//   lists it, its C0 controls as escapes of its own; a value holding
//   another character that acts on a terminal, and after a quote in
//   _TOLVEX_COMPLETE_QUOTE any such character, is not offered: fish would
//   list or insert it raw);
// - elvish, powershell: "value<TAB>display" or "value<TAB>display<TAB>help"
//   one a line (the shell inserts the value and lists the display).
// Display and help are shown by the shell as they are, so they are sent as
// the escaped field of the value and the help: control characters, line
// breaks and tabs in them are visible escapes. A value that cannot travel
// in its shell's records (a line break for a line, a tab before the help,
// a NUL in any shell: no argument holds one) is not offered.
//
// Candidates come from the command tree (subcommands, options, possible
// values, file names for path values) and, for the arguments that carry a
// unit completer, from the unit roster of a daemon that is already running:
// the fetch never starts a daemon, gives up after 400 ms, and any failure
// yields no candidates, silently.

#include "cli/grammar.hpp"
#include "core/base/outside_text.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::units {
enum class UnitKind;
} // namespace tolvex::units

namespace tolvex::daemon {
struct ListedUnit;
} // namespace tolvex::daemon

namespace tolvex::completion {

// A unit's name comes from outside (a project's package.json): the shell
// inserts it as it is, quoted for the line, and lists it only as the
// formatter of terminal::Outside shows it.
struct Candidate {
    // What the shell inserts; listed escaped.
    terminal::Outside value;
    std::optional<terminal::Outside> help;
    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The whole budget of a roster fetch, and of its version probe.
inline constexpr std::chrono::milliseconds kRosterBudget{400};

// The budget of the roster fetches of one completion request: kRosterBudget,
// unless `override_ms` (the value of _TOLVEX_COMPLETE_BUDGET_MS) is a whole
// number of milliseconds from 1 to 60000. Only the program's own tests set
// it: they drive completion through real shells against a stand-in daemon,
// and on a loaded machine 400 ms is a promise about speed the test cannot
// hold the program to. Anything else, absent included, keeps the default.
std::chrono::milliseconds roster_budget(const char* override_ms);

// The unit kinds a completer offers (empty: every kind).
std::vector<units::UnitKind> completer_kinds(cli::grammar::UnitCompleter completer);

// Candidates for `current` among the units of `roster` whose kind is in
// `kinds`, in roster order, each value once.
std::vector<Candidate> candidates_from(std::string_view current, std::span<const units::UnitKind> kinds,
                                       std::span<const daemon::ListedUnit> roster);

// Locates the daemon socket (TOLVEX_DATA_DIR, else $HOME/.tolvex), fetches
// the roster and produces the candidates; none on any failure.
std::vector<Candidate> candidates(std::string_view current, std::span<const units::UnitKind> kinds,
                                  std::chrono::milliseconds budget = kRosterBudget);

// The roster of the daemon listening on `socket`, fetched on a thread of its
// own; nothing when the fetch fails or runs out of `budget`.
std::optional<std::vector<daemon::ListedUnit>> roster(const std::filesystem::path& socket,
                                                     std::chrono::milliseconds budget = kRosterBudget);

// The same on the calling thread, with a runtime of its own.
std::optional<std::vector<daemon::ListedUnit>> roster_blocking(const std::filesystem::path& socket,
                                                              std::chrono::milliseconds budget = kRosterBudget);

// Where unit candidates come from: `candidates` in the program, a stand-in
// in tests.
using UnitSource = std::function<std::vector<Candidate>(std::string_view current, cli::grammar::UnitCompleter)>;

// The candidates for the word at `index` of `words` (words[0] is the
// program; an index past the end completes an empty word).
std::vector<Candidate> complete(const cli::grammar::Command& root, const std::vector<std::string>& words,
                                std::size_t index, const UnitSource& units);

// The quote the user opened at the start of the word being completed.
enum class OpenQuote { None, Single, Double };

// `value` as bash reads it back as exactly one word with that value, when
// it is inserted where the word being completed stands after `open` (bash
// closes an opened quote itself after a single match). Characters that act
// on a terminal or break the line are written as ANSI-C escapes of their
// bytes, so the line holds none of them; `!` is kept out of double quotes,
// where history expansion would see it.
std::string quoted_for_bash(std::string_view value, OpenQuote open);

// The registration script of `shell`, or nothing for an unknown shell.
std::optional<std::string> registration_script(std::string_view shell);

// The completion hook, called first thing in main: nothing when COMPLETE
// asks for no completion; otherwise the answer (on standard output) or the
// refusal of an unknown shell (on standard error) with which the process
// ends.
std::optional<cli::grammar::Exit> complete_from_env(int argc, char** argv);

} // namespace tolvex::completion
