#pragma once

// One package-manager-neutral language (add react as a dev dependency,
// update everything, why is this package here) mapped to the exact argument
// vector of npm, yarn (classic or Berry), pnpm or bun.

#include "core/frameworks/package_manager.hpp"
#include "core/pm/pm.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvex::pm {

using Words = std::vector<std::string>;

struct CanonicalAction {
    // The user's other flags (`flags`) are kept as they were written;
    // command_for translates them for the target manager, after
    // refused_flag has checked that each one has a translation.
    struct Install {
        Words flags;
        friend bool operator==(const Install&, const Install&) = default;
    };
    struct Add {
        Words packages;
        bool dev = false;
        Words flags;
        friend bool operator==(const Add&, const Add&) = default;
    };
    struct Remove {
        Words packages;
        friend bool operator==(const Remove&, const Remove&) = default;
    };
    struct Run {
        std::string script;
        Words args;
        friend bool operator==(const Run&, const Run&) = default;
    };
    struct Test {
        Words args;
        friend bool operator==(const Test&, const Test&) = default;
    };
    struct Update {
        Words packages;
        friend bool operator==(const Update&, const Update&) = default;
    };
    struct UpdateAll {
        friend bool operator==(const UpdateAll&, const UpdateAll&) = default;
    };
    struct Init {
        friend bool operator==(const Init&, const Init&) = default;
    };
    struct Pin {
        std::string name;
        std::string version;
        bool dev = false;
        friend bool operator==(const Pin&, const Pin&) = default;
    };
    struct Why {
        std::string package;
        friend bool operator==(const Why&, const Why&) = default;
    };
    // Passed to the manager unchanged.
    struct Raw {
        Words argv;
        friend bool operator==(const Raw&, const Raw&) = default;
    };

    std::variant<Install, Add, Remove, Run, Test, Update, UpdateAll, Init, Pin, Why, Raw> value;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&value);
    }
    friend bool operator==(const CanonicalAction&, const CanonicalAction&) = default;
};

struct PmCommand {
    // The arguments after the manager's program name.
    Words argv;
    // How many leading words are the command rather than its operands.
    std::size_t verb_len = 0;
    // Running it rewrites version ranges in package.json.
    bool updates_package_json = false;
    PmTarget target = PmTarget::Npm;

    // The manager's name and the first verb_len words: "pnpm add -D".
    std::string display() const;
};

CanonicalAction parse_user_intent(const Words& words);
Words strip_double_dash(Words words);
CanonicalAction parse_run(const Words& words);

// The argument vector for `manager`. Bun has no Why translation: it gives
// an empty vector (callers reject bun before asking).
Words translate(const CanonicalAction& action, frameworks::PackageManager manager);

PmCommand command_for(const CanonicalAction& action, PmTarget target);

// Why the action cannot be run by `target`: the first flag of an add or
// install that has no translation for it (an unknown flag, or one the
// manager lacks, such as --dry-run for pnpm), as a message for the user;
// none when every flag translates. Such a flag is refused, never dropped:
// dropping --dry-run would install for real, and dropping -g would install
// into the project.
std::optional<std::string> refused_flag(const CanonicalAction& action, PmTarget target);

// The manager a target runs.
frameworks::PackageManager target_manager(PmTarget target);

} // namespace tolvex::pm
