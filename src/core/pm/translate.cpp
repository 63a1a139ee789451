/*
 * Turns what a user typed into the arguments one particular package manager expects.
 * parse_user_intent reads the words into a CanonicalAction that belongs to no manager, and
 * command_for turns that into argv: translate writes the basic command, then apply_flags adds the
 * user's flags in the target's spelling. One rule table drives both refused_flag and apply_flags.
 * refused_flag has to be asked first, because apply_flags skips without a word what it cannot
 * translate. After that, command_for adjusts yarn updates, which differ between classic and Berry,
 * and works out how many leading words display may show.
 */
#include "core/pm/translate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace tolvex::pm {

using frameworks::PackageManager;

namespace {

// Precondition: words is not empty, since begin() + 1 on an empty vector is undefined. Both
// callers return early on empty input.
Words rest_of(const Words& words) {
    return Words(words.begin() + 1, words.end());
}

void append(Words& out, const Words& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// Merges one lambda per action type into a single visitor for std::visit. There is no catch-all
// lambda in translate, so an alternative added to CanonicalAction does not compile until it gets a
// translation.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

} // namespace

// Removes one leading "--" and no more: "-- -- x" becomes "-- x". A later "--" belongs to the
// script. translate puts the separator back for npm, so keeping the typed one here would double
// it.
Words strip_double_dash(Words words) {
    if (!words.empty() && words.front() == "--") {
        words.erase(words.begin());
    }
    return words;
}

// A bare "run" names no script, so it becomes Raw and reaches the manager as typed. Otherwise the
// first word is the script and the rest are its arguments: "dev -- --port 80" gives the script dev
// with the arguments --port 80.
CanonicalAction parse_run(const Words& words) {
    if (words.empty()) {
        return {CanonicalAction::Raw{{"run"}}};
    }
    return {CanonicalAction::Run{words.front(), strip_double_dash(rest_of(words))}};
}

// Accepts the spellings of several managers for the same wish. What it does not recognise ends as
// Raw, with all words kept. No words at all mean a plain install.
CanonicalAction parse_user_intent(const Words& words) {
    if (words.empty()) {
        return {CanonicalAction::Install{}};
    }
    const std::string& first = words.front();
    const Words rest = rest_of(words);
    if (first == "i" || first == "install" || first == "add") {
        CanonicalAction::Add add;
        // Sorts the words wherever they stand: "add react -D -E" gives packages [react], dev true
        // and flags [-E]. The dev flag is lifted out because translate writes it in the target's
        // own spelling.
        for (const auto& word : rest) {
            if (word == "--save-dev" || word == "--dev" || word == "-D" || word == "-d") {
                add.dev = true;
            } else if (word.starts_with("-")) {
                add.flags.push_back(word);
            } else {
                add.packages.push_back(word);
            }
        }
        // Whether this is an add or an install is decided by the packages, not by the verb: "add"
        // alone installs, and "install react" adds.
        if (add.packages.empty()) {
            // A dev flag without packages asks for nothing to add; the
            // managers that read it on an install read it otherwise (pnpm:
            // only the dev dependencies).
            if (add.dev) {
                // Kept at the front as a marker, so that refused_flag meets it first and can
                // answer that packages are needed, whichever dev spelling was typed.
                add.flags.insert(add.flags.begin(), "--save-dev");
            }
            return {CanonicalAction::Install{std::move(add.flags)}};
        }
        return {std::move(add)};
    }
    if (first == "rm" || first == "un" || first == "remove" || first == "uninstall") {
        return {CanonicalAction::Remove{rest}};
    }
    if (first == "run") {
        return parse_run(rest);
    }
    if (first == "t" || first == "test") {
        return {CanonicalAction::Test{strip_double_dash(rest)}};
    }
    if (first == "update" || first == "upgrade") {
        if (rest.empty()) {
            return {CanonicalAction::UpdateAll{}};
        }
        // With any flag the whole command stays Raw, verb included, since update flags have no
        // rules in the table. Such a command also misses the yarn adjustments in command_for.
        if (std::any_of(rest.begin(), rest.end(), [](const std::string& w) { return w.starts_with("-"); })) {
            return {CanonicalAction::Raw{words}};
        }
        return {CanonicalAction::Update{rest}};
    }
    if (first == "init") {
        return {CanonicalAction::Init{}};
    }
    return {CanonicalAction::Raw{words}};
}

// Builds the command for a manager, without regard to the yarn dialect and without the flags of
// Install and Add; command_for supplies both. Calling this alone for an action with flags loses
// them.
Words translate(const CanonicalAction& action, PackageManager manager) {
    const bool npm = manager == PackageManager::Npm;
    const bool yarn = manager == PackageManager::Yarn;
    const bool bun = manager == PackageManager::Bun;
    const char* dev_flag = bun ? "-d" : "-D";
    return std::visit(
        Overloaded{
            [&](const CanonicalAction::Install&) { return Words{"install"}; },
            [&](const CanonicalAction::Add& a) {
                Words out{npm ? "install" : "add"};
                if (a.dev) {
                    out.emplace_back(dev_flag);
                }
                append(out, a.packages);
                return out;
            },
            [&](const CanonicalAction::Remove& r) {
                Words out{npm ? "uninstall" : "remove"};
                append(out, r.packages);
                return out;
            },
            [&](const CanonicalAction::Run& r) {
                Words out{"run", r.script};
                // npm needs "--" before script arguments, or it would read options among them as
                // its own. Run{dev, [--port, 80]} becomes "run dev -- --port 80" for npm and "run
                // dev --port 80" for the others.
                if (npm && !r.args.empty()) {
                    out.emplace_back("--");
                }
                append(out, r.args);
                return out;
            },
            [&](const CanonicalAction::Test& t) {
                Words out{"test"};
                append(out, t.args);
                return out;
            },
            [&](const CanonicalAction::Update& u) {
                Words out{yarn ? "up" : "update"};
                append(out, u.packages);
                return out;
            },
            [&](const CanonicalAction::UpdateAll&) { return Words{yarn ? "up" : "update"}; },
            [&](const CanonicalAction::Init&) { return Words{"init"}; },
            [&](const CanonicalAction::Pin& p) {
                Words out{npm ? "install" : "add", p.name + "@" + p.version,
                          (npm || manager == PackageManager::Pnpm) ? "--save-exact" : "--exact"};
                if (p.dev) {
                    out.emplace_back(dev_flag);
                }
                return out;
            },
            [&](const CanonicalAction::Why& w) {
                if (npm) {
                    return Words{"ls", w.package, "--all", "--json"};
                }
                if (bun) {
                    return Words{};
                }
                return Words{"why", w.package, "--json"};
            },
            [&](const CanonicalAction::Raw& r) { return r.argv; },
        },
        action.value);
}

namespace {

// The flags that every manager has in some form. `words` are the spellings
// accepted from the user (any manager's); the outputs are the target's own
// spelling, empty when the target has none. `verb` replaces the command
// word (npm's frozen install is `npm ci`; yarn classic adds globally with
// `yarn global add`).
struct FlagRule {
    // Views into string literals, so a rule owns no text and its spellings outlive it.
    std::vector<std::string_view> words;
    std::string_view npm, yarn_classic, yarn_berry, pnpm, bun;
    // Whether the flag makes sense when packages are added, and below, when installing without
    // any. refused_flag enforces both.
    bool on_add = true;
    bool on_install = true;
};

// No spelling appears in two rules, so their order does not matter; a new rule must keep it that
// way. An empty column makes refused_flag reject the flag for that target. The words "ci" and
// "global" are not flags but orders to apply_flags to change the verb.
const std::vector<FlagRule>& flag_rules() {
    static const std::vector<FlagRule> rules = {
        {{"--save-optional", "--optional", "-O"}, "--save-optional", "--optional", "--optional", "--save-optional",
         "--optional", true, false},
        {{"--save-peer", "--peer"}, "--save-peer", "--peer", "--peer", "--save-peer", "--peer", true, false},
        {{"--save-exact", "--exact", "-E"}, "--save-exact", "--exact", "--exact", "--save-exact", "--exact", true,
         false},
        // yarn classic: the verb `global add` (below); Berry has no global
        // installs.
        {{"-g", "--global"}, "--global", "global", "", "--global", "--global", true, false},
        {{"--dry-run"}, "--dry-run", "", "", "", "--dry-run", true, true},
        // npm: the verb `ci` (below).
        {{"--frozen-lockfile", "--immutable"}, "ci", "--frozen-lockfile", "--immutable", "--frozen-lockfile",
         "--frozen-lockfile", false, true},
        {{"--ignore-scripts"}, "--ignore-scripts", "--ignore-scripts", "--mode=skip-build", "--ignore-scripts",
         "--ignore-scripts", true, true},
        {{"--production", "--prod", "--omit=dev"}, "--omit=dev", "--production", "", "--prod", "--production",
         false, true},
    };
    return rules;
}

// The pointer goes into the static table and stays valid. Null means that no rule knows the flag.
// The match is on the whole word, so a form such as --flag=value is found only if the table lists
// it.
const FlagRule* rule_of(std::string_view flag) {
    for (const auto& rule : flag_rules()) {
        if (std::find(rule.words.begin(), rule.words.end(), flag) != rule.words.end()) {
            return &rule;
        }
    }
    return nullptr;
}

std::string_view spelling(const FlagRule& rule, PmTarget target) {
    switch (target) {
    case PmTarget::Npm:
        return rule.npm;
    case PmTarget::YarnClassic:
        return rule.yarn_classic;
    case PmTarget::YarnBerry:
        return rule.yarn_berry;
    case PmTarget::Pnpm:
        return rule.pnpm;
    case PmTarget::Bun:
        return rule.bun;
    }
    return {};
}

std::string_view target_name(PmTarget target) {
    switch (target) {
    case PmTarget::YarnClassic:
        return "yarn (classic)";
    case PmTarget::YarnBerry:
        return "yarn (Berry)";
    default:
        return frameworks::package_manager_name(target_manager(target));
    }
}

// Null for actions that carry no translatable flags, which differs from an empty list. Both
// refused_flag and apply_flags then leave the action alone.
const Words* user_flags(const CanonicalAction& action) {
    if (const auto* add = action.as<CanonicalAction::Add>()) {
        return &add->flags;
    }
    if (const auto* install = action.as<CanonicalAction::Install>()) {
        return &install->flags;
    }
    return nullptr;
}

// The flags of an add or install in the target's words, with the verb
// changes they ask for applied to `argv` (whose first word is the verb).
void apply_flags(const CanonicalAction& action, PmTarget target, Words& argv) {
    const Words* flags = user_flags(action);
    if (flags == nullptr || argv.empty()) {
        return;
    }
    Words words;
    bool global_verb = false;
    // Walks the flags in the order given. For npm, --frozen-lockfile turns "install" into "ci" and
    // adds no word.
    for (const auto& flag : *flags) {
        const FlagRule* rule = rule_of(flag);
        const std::string_view word = rule == nullptr ? std::string_view() : spelling(*rule, target);
        if (word == "ci") {
            argv.front() = "ci";
        } else if (word == "global") {
            global_verb = true;
        } else if (!word.empty()) {
            words.emplace_back(word);
        }
    }
    // Goes in behind the verb and before the packages. "global" must wait until after this step,
    // since begin() + 1 counts on the verb being first: "add react" with -g and -E on yarn classic
    // becomes "add --exact react", then "global add --exact react".
    argv.insert(argv.begin() + 1, words.begin(), words.end());
    if (global_verb) {
        argv.insert(argv.begin(), "global");
    }
}

} // namespace

// Stops at the first flag with a problem, testing from the general to the particular: known at
// all, fitting for this kind of action, then present in the target. Actions without a flag list
// are not checked.
std::optional<std::string> refused_flag(const CanonicalAction& action, PmTarget target) {
    const Words* flags = user_flags(action);
    if (flags == nullptr) {
        return std::nullopt;
    }
    const bool adding = action.as<CanonicalAction::Add>() != nullptr;
    const std::string_view name = target_name(target);
    const std::string_view program = frameworks::package_manager_command(target_manager(target));
    for (const auto& flag : *flags) {
        // The marker left by parse_user_intent. It has no rule, so without this test it would be
        // reported as an unknown flag.
        if (!adding && flag == "--save-dev") {
            return std::string("-D (--save-dev) needs the packages to add");
        }
        const FlagRule* rule = rule_of(flag);
        if (rule == nullptr) {
            return fmt::format("{} is not a flag `tolvex pm` can translate; to pass it as it is, run {} itself "
                               "(`tolvex exec {} ...`)",
                               flag, program, program);
        }
        // For example, "install -g" without packages stops here, because the rule for -g holds for
        // adding alone.
        if (adding ? !rule->on_add : !rule->on_install) {
            return fmt::format("{} does not apply to {}", flag,
                               adding ? "adding packages" : "installing without packages");
        }
        if (spelling(*rule, target).empty()) {
            return fmt::format("{} has no equivalent in {}", flag, name);
        }
    }
    return std::nullopt;
}

// Both yarn dialects map to one manager, so whatever depends on the dialect must look at the
// target instead.
PackageManager target_manager(PmTarget target) {
    switch (target) {
    case PmTarget::YarnClassic:
    case PmTarget::YarnBerry:
        return PackageManager::Yarn;
    case PmTarget::Npm:
        return PackageManager::Npm;
    case PmTarget::Pnpm:
        return PackageManager::Pnpm;
    case PmTarget::Bun:
        return PackageManager::Bun;
    }
    return PackageManager::Npm;
}

// The steps build on each other: flags are placed while the verb is still first, the yarn update
// is rewritten next, and verb_len is counted last, on the final argv.
PmCommand command_for(const CanonicalAction& action, PmTarget target) {
    const PackageManager manager = target_manager(target);
    PmCommand out;
    out.target = target;
    out.argv = translate(action, manager);
    apply_flags(action, target, out.argv);
    Words operands;
    if (const auto* a = action.as<CanonicalAction::Add>()) {
        operands = a->packages;
    } else if (const auto* r = action.as<CanonicalAction::Remove>()) {
        operands = r->packages;
    } else if (const auto* u = action.as<CanonicalAction::Update>()) {
        operands = u->packages;
    } else if (const auto* p = action.as<CanonicalAction::Pin>()) {
        operands = {p->name + "@" + p->version};
    }
    const bool is_update = action.as<CanonicalAction::Update>() || action.as<CanonicalAction::UpdateAll>();
    if (manager == PackageManager::Yarn && is_update && !out.argv.empty() && out.argv.front() == "up") {
        if (target == PmTarget::YarnBerry) {
            // On Berry, Update{react} becomes "up -R react" and UpdateAll becomes "up -R *". The
            // star is also noted as an operand, so that display stops at "yarn up -R".
            out.argv.insert(out.argv.begin() + 1, "-R");
            if (action.as<CanonicalAction::UpdateAll>()) {
                out.argv.emplace_back("*");
                operands.emplace_back("*");
            }
        } else {
            out.argv.front() = "upgrade";
        }
    }
    // Assumes no operands, then shortens to the first word that equals one. "add -D react" gives
    // 2, while "run dev" has no operands listed and keeps its full length.
    out.verb_len = out.argv.size();
    if (out.argv.size() > 1 && !operands.empty()) {
        for (std::size_t i = 1; i < out.argv.size(); ++i) {
            if (std::find(operands.begin(), operands.end(), out.argv[i]) != operands.end()) {
                out.verb_len = i;
                break;
            }
        }
    }
    const bool rewrites = action.as<CanonicalAction::Add>() || action.as<CanonicalAction::Remove>() ||
                          action.as<CanonicalAction::Pin>();
    // Judged from the action, so a Raw command leaves this false whatever its words say.
    out.updates_package_json =
        rewrites || (is_update && (manager == PackageManager::Pnpm || manager == PackageManager::Bun));
    return out;
}

std::string PmCommand::display() const {
    std::string out(frameworks::package_manager_name(target_manager(target)));
    for (std::size_t i = 0; i < verb_len && i < argv.size(); ++i) {
        out += " ";
        out += argv[i];
    }
    return out;
}

} // namespace tolvex::pm
