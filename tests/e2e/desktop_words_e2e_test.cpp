// What a user of this platform runs names nothing of the desktop platform's
// (its package manager, keychain, system folders, application bundle,
// settings or shortcuts), through the built program: every command's help,
// doctor, uninstall up to its confirmation, install app, trust, and the
// fallback and offline pages the proxy serves.

#include "scripted_daemon.hpp"

#include "core/fallback/page.hpp"
#include "core/proxy/config.hpp"
#include "pty_runner.hpp"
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

// What the program writes into scripts, and what those scripts say when
// they run: the shims and their fallback (each of its four ways: with and
// without the application root, with and without the command elsewhere on
// PATH), the shell-profile block, and the completion scripts.
TEST_F(DesktopWords, NoScriptTheProgramWritesNamesTheDesktopPlatform) {
    const fs::path home = root_ / "home";
    std::ofstream(home / ".bashrc") << "";
    std::ofstream(home / ".profile") << "";
    const Ran installed = tolvex(on_data({"install-shims", "--patch-profile"}), {}, {{"SHELL", "/bin/bash"}});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    check("tolvex install-shims", installed);
    std::size_t scripts = 0;
    for (const auto& entry : fs::recursive_directory_iterator(data_)) {
        if (entry.is_regular_file() && slurp(entry.path()).starts_with("#!")) {
            check(entry.path().string(), slurp(entry.path()));
            ++scripts;
        }
    }
    EXPECT_GE(scripts, 5u) << "node, npm, npx, the alias shim and the fallback";
    for (const char* profile : {".bashrc", ".profile"}) {
        const std::string text = slurp(home / profile);
        if (!text.empty()) {
            check(profile, text);
        }
    }
    for (const char* shell : {"bash", "zsh", "fish"}) {
        check(std::string("tolvex completions ") + shell, tolvex({"completions", shell}));
    }

    // No tolvex left for the shims: the fallback speaks, on a terminal.
    fs::remove(data_ / "bin" / "tolvex");
    const fs::path elsewhere = root_ / "elsewhere";
    const fs::path nothing = root_ / "nothing";
    fs::create_directories(elsewhere);
    fs::create_directories(nothing);
    std::ofstream(elsewhere / "node") << "#!/bin/sh\necho system node\n";
    fs::permissions(elsewhere / "node", fs::perms::owner_all);
    const fs::path fallback = data_ / "libexec" / "tolvex-shim-fallback";
    ASSERT_TRUE(fs::exists(fallback));
    for (const bool app_root : {true, false}) {
        if (!app_root) {
            ASSERT_TRUE(without_system_install());
        }
        ASSERT_EQ(fs::exists("/opt/tolvex"), app_root);
        for (const bool node_elsewhere : {true, false}) {
            const std::string what = std::string("the shim fallback, ") + (app_root ? "with" : "without") +
                                     " /opt/tolvex, " + (node_elsewhere ? "with" : "without") + " node on PATH";
            auto vars = env();
            // The fallback needs nothing from PATH but the command it hands on.
            vars["PATH"] = node_elsewhere ? elsewhere.string() : nothing.string();
            vars["TMPDIR"] = (root_ / ("tmp-" + std::to_string(app_root) + std::to_string(node_elsewhere))).string();
            fs::create_directories(vars["TMPDIR"]);
            const PtyRan ran = run_on_pty({fallback.string(), "node", "-v"}, vars, {}, {}, "/bin/sh");
            EXPECT_EQ(ran.status, node_elsewhere ? 0 : 127) << what << ran.screen;
            EXPECT_NE(ran.screen.find("⚠"), std::string::npos) << what << ran.screen;
            check(what, ran.screen);
        }
    }
}

} // namespace
} // namespace tolvex::e2e
