#include "core/pm/translate.hpp"

#include <algorithm>

namespace tolvex::pm {

using frameworks::PackageManager;

namespace {

Words rest_of(const Words& words) {
    return Words(words.begin() + 1, words.end());
}

void append(Words& out, const Words& more) {
    out.insert(out.end(), more.begin(), more.end());
}

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

} // namespace

Words strip_double_dash(Words words) {
    if (!words.empty() && words.front() == "--") {
        words.erase(words.begin());
    }
    return words;
}

CanonicalAction parse_run(const Words& words) {
    if (words.empty()) {
        return {CanonicalAction::Raw{{"run"}}};
    }
    return {CanonicalAction::Run{words.front(), strip_double_dash(rest_of(words))}};
}

CanonicalAction parse_user_intent(const Words& words) {
    if (words.empty()) {
        return {CanonicalAction::Install{}};
    }
    const std::string& first = words.front();
    const Words rest = rest_of(words);
    if (first == "i" || first == "install" || first == "add") {
        if (rest.empty()) {
            return {CanonicalAction::Install{}};
        }
        CanonicalAction::Add add;
        for (const auto& word : rest) {
            if (word == "--save-dev" || word == "--dev" || word == "-D" || word == "-d") {
                add.dev = true;
            }
            if (!word.starts_with("-")) {
                add.packages.push_back(word);
            }
        }
        if (add.packages.empty()) {
            return {CanonicalAction::Install{}};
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

PmCommand command_for(const CanonicalAction& action, PmTarget target) {
    const PackageManager manager = target_manager(target);
    PmCommand out;
    out.target = target;
    out.argv = translate(action, manager);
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
            out.argv.insert(out.argv.begin() + 1, "-R");
            if (action.as<CanonicalAction::UpdateAll>()) {
                out.argv.emplace_back("*");
                operands.emplace_back("*");
            }
        } else {
            out.argv.front() = "upgrade";
        }
    }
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
