// What a user of this platform runs names nothing of the desktop platform's
// (its package manager, keychain, system folders, application bundle,
// settings or shortcuts), through the built program: every command's help,
// doctor, uninstall up to its confirmation, install app, trust, and the
// fallback and offline pages the proxy serves.

#include "scripted_daemon.hpp"

#include "core/fallback/page.hpp"
#include "core/proxy/config.hpp"
#include "support/desktop_words.hpp"
#include "support/self_signed_root.hpp"

#include <set>

namespace tolvex::e2e {
namespace {

// The subcommands a help page lists under "Commands:", "help" left out.
std::vector<std::string> listed_commands(const std::string& help) {
    std::vector<std::string> names;
    const auto start = help.find("\nCommands:\n");
    if (start == std::string::npos) {
        return names;
    }
    std::size_t at = start + 11;
    while (at < help.size() && help.compare(at, 2, "  ") == 0) {
        const auto end = help.find('\n', at);
        const auto name_end = help.find(' ', at + 2);
        const std::string name = help.substr(at + 2, name_end - at - 2);
        if (!name.empty() && name != "help") {
            names.push_back(name);
        }
        at = end == std::string::npos ? help.size() : end + 1;
    }
    return names;
}

class DesktopWords : public ScriptedDaemonE2e {
protected:
    // Every desktop word in what `what` printed, recorded against it.
    void check(const std::string& what, const std::string& text) {
        ASSERT_FALSE(text.empty()) << what << " printed nothing";
        for (const std::string& found : test::desktop_words_in(text)) {
            ADD_FAILURE() << what << ": " << found;
        }
    }
    void check(const std::string& what, const Ran& ran) { check(what, ran.out + ran.err); }

    void stand_in(const std::string& name, const std::string& body) {
        const fs::path path = root_ / "bin" / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all);
    }
};

TEST_F(DesktopWords, NothingAUserRunsNamesTheDesktopPlatform) {
    // Every command's help, walked from the top-level page.
    std::vector<std::vector<std::string>> pending{{}};
    std::size_t pages = 0;
    while (!pending.empty()) {
        auto words = pending.back();
        pending.pop_back();
        auto args = words;
        args.emplace_back("--help");
        const Ran help = tolvex(args);
        std::string what = "tolvex";
        for (const auto& w : args) {
            what += " " + w;
        }
        EXPECT_EQ(help.status, 0) << what << help.err;
        check(what, help);
        ++pages;
        for (const auto& name : listed_commands(help.out)) {
            auto next = words;
            next.push_back(name);
            pending.push_back(std::move(next));
        }
    }
    EXPECT_GT(pages, 50u) << "the walk did not reach the subcommands";

    // doctor, on a PATH without `dig` (its check names how to get it).
    fs::create_directories(root_ / "nodig");
    for (const char* program : {"which", "curl"}) {
        fs::create_symlink(fs::path("/usr/bin") / program, root_ / "nodig" / program);
    }
    check("tolvex doctor", tolvex(on_data({"doctor"}), {}, {{"PATH", (root_ / "nodig").string()}}));

    // uninstall up to its confirmation, answered no.
    std::ofstream(root_ / "no") << "no\n";
    RunOptions no;
    no.env = env();
    no.stdin_path = root_ / "no";
    check("tolvex uninstall", cli::testing::run_tolvex(on_data({"uninstall"}), no));

    // install app where the application tree is installed.
    const fs::path machine = root_ / "machine";
    fs::create_directories(machine / "opt" / "tolvex");
    check("tolvex install app", tolvex(on_data({"install", "app"}), {}, {}, machine));

    // trust: the root exported, a sudo that installs it, the store that then
    // holds it.
    answer("export_root_ca_certificate", json::Value());
    const fs::path cert = data_ / "caddy" / "root-ca.crt";
    fs::create_directories(cert.parent_path());
    test::write_self_signed_root(cert);
    const fs::path bundle = root_ / "bundle.pem";
    std::ofstream(bundle) << "";
    stand_in("sudo", "if [ \"$1\" = install ]; then cat \"$5\" >> " + bundle.string() + "; fi\n");
    check("tolvex trust", tolvex(on_data({"trust"}), {}, {{"SSL_CERT_FILE", bundle.string()},
                                                          {"SSL_CERT_DIR", root_.string()}}));

    // The pages the proxy serves: a project's, in each mode, an unknown
    // name's, and the one while the daemon is down.
    const fallback::Resolved web{"web", "web.test", Uuid::new_v4(), false};
    for (const auto mode : {fallback::page::Mode::Down, fallback::page::Mode::Starting, fallback::page::Mode::Failed}) {
        check("the fallback page", fallback::page::render_app(web, mode, "crashed", "exit 1"));
    }
    check("the not-found page", fallback::page::render_not_found("nothing.test"));
    check("the offline page", proxy::offline_page_html());
}

} // namespace
} // namespace tolvex::e2e
