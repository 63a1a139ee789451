// The shim files in the data directory: their texts, installing,
// refreshing, removing, and the status report.

#include "core/base/json.hpp"
#include "core/shims/profile.hpp"
#include "core/shims/recognition.hpp"
#include "core/shims/shims.hpp"

#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tolvex::shims {
namespace {

namespace fs = std::filesystem;

// Reads the raw bytes, so a comparison with a built script covers line ends too. A file that can't
// be opened yields an empty string, the same as an empty file.
std::string shim_file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// With the default PATH neither shim directory is listed, so a status made from these facts
// reports the PATH as not configured. The home is passed twice, once to parse the PATH and once as
// a fact of its own.
ShellFacts facts_for(std::optional<fs::path> home, std::string shell, std::string path = "/usr/bin") {
    return {path_env::PathList::parse_with_home(path, home), home, std::move(shell)};
}

TEST(ShimText, ExecAndAliasShimsTryEachProgramLocation) {
    const fs::path data = "/home/ann/.tolvex";
    // The last line is reached only when neither location holds an executable file, because a
    // successful `exec` replaces the shell. The loop order therefore decides which program wins
    // when both exist: the system-wide one before the one in the data directory.
    EXPECT_EQ(build_shim_script(data, "npx"),
              "#!/bin/sh\n"
              "# tolvex-shim\n"
              "for tolvex in \"/usr/local/lib/tolvex/bin/tolvex\" \"/home/ann/.tolvex/bin/tolvex\"; do\n"
              "  [ -x \"$tolvex\" ] && exec \"$tolvex\" --data-dir \"/home/ann/.tolvex\" exec \"npx\" \"$@\"\n"
              "done\n"
              "exec \"/home/ann/.tolvex/libexec/tolvex-shim-fallback\" \"npx\" \"$@\"\n");
    // The alias maps onto the `pm` subcommand instead of `exec` plus a command name, so `tpm add
    // left` becomes `pm add left`. The fallback still receives the name the user typed, `tpm`.
    EXPECT_EQ(build_alias_shim_script(data),
              "#!/bin/sh\n"
              "# tolvex-shim\n"
              "for tolvex in \"/usr/local/lib/tolvex/bin/tolvex\" \"/home/ann/.tolvex/bin/tolvex\"; do\n"
              "  [ -x \"$tolvex\" ] && exec \"$tolvex\" --data-dir \"/home/ann/.tolvex\" pm \"$@\"\n"
              "done\n"
              "exec \"/home/ann/.tolvex/libexec/tolvex-shim-fallback\" \"tpm\" \"$@\"\n");
    const std::string fallback = build_shim_fallback_script(data);
    EXPECT_TRUE(fallback.starts_with("#!/bin/sh\n# tolvex-shim\n"));
    // The newlines at both ends pin two whole, adjacent lines, so a longer variable name or
    // trailing text would not match.
    EXPECT_NE(fallback.find("\nshim_dir=\"/home/ann/.tolvex/shims\"\nbin_dir=\"/home/ann/.tolvex/bin\"\n"),
              std::string::npos);
}

TEST(ShimText, SpecialCharactersOfTheDataDirectoryAreEscaped) {
    // Inside double quotes a POSIX shell gives meaning to the double quote, the dollar sign, the
    // backquote and the backslash. Those four gain a backslash, while the space and the two-byte é
    // pass through unchanged.
    EXPECT_EQ(escape_double_quoted("a\"b$c`d\\e é"), "a\\\"b\\$c\\`d\\\\e é");
    const fs::path data = "/tmp/we\"ird$dir`x\\y";
    const std::string shim = build_shim_script(data, "node");
    // After the C++ escapes are undone, the script must hold `we\"ird\$dir\`x\\y`. Without those
    // backslashes the shell would end the string at the quote, expand `$dir` and take the
    // backquote as the start of a command.
    EXPECT_NE(shim.find("--data-dir \"/tmp/we\\\"ird\\$dir\\`x\\\\y\" exec"), std::string::npos) << shim;
    EXPECT_NE(build_shim_fallback_script(data).find("shim_dir=\"/tmp/we\\\"ird\\$dir\\`x\\\\y/shims\""),
              std::string::npos);
}

TEST(ShimFiles, InstallWritesExecutableScriptsAndReportsStatus) {
    test::TmpDir tmp;
    const fs::path data = tmp / "data";
    // The home directory named here is never created, so installing must work without it and must
    // find no configured profile.
    const auto status = install_shims(data, facts_for(tmp / "home", "/usr/bin/zsh"));
    ASSERT_TRUE(status) << status.error().display();
    for (const fs::path rel : {"shims/node", "shims/npm", "shims/npx", "bin/tpm", "libexec/tolvex-shim-fallback"}) {
        struct stat st {};
        ASSERT_EQ(::stat((data / rel).c_str(), &st), 0) << rel;
        // The mask keeps the setuid, setgid and sticky bits as well as the permissions, so the
        // mode has to be exactly 0755, not merely executable.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << rel;
        EXPECT_TRUE(is_tolvex_shim(data / rel)) << rel;
    }
    EXPECT_EQ(shim_file_text(data / "shims/npm"), build_shim_script(data, "npm"));
    EXPECT_TRUE(status->shims_installed);
    EXPECT_FALSE(status->path_configured);
    EXPECT_FALSE(status->profile_configured);
    // The report lists command names without their directories: `tpm` comes last though it lives
    // in `bin`, and the fallback script is not listed because it is no command of its own.
    EXPECT_EQ(status->installed_shims, (std::vector<std::string>{"node", "npm", "npx", "tpm"}));
}

TEST(ShimFiles, ReconcileRefreshesOnlyInstalledShimsByReplacingThem) {
    test::TmpDir tmp;
    const fs::path data = tmp / "data";
    // Not installed (npm missing): nothing is created.
    fs::create_directories(data / "shims");
    std::ofstream(data / "shims/node") << "old";
    std::ofstream(data / "shims/npx") << "old";
    // The result counts the files written. Both files present hold outdated text, yet the count is
    // zero, because an incomplete set is left alone rather than repaired.
    EXPECT_EQ(reconcile_installed_shims(data).value(), 0u);
    EXPECT_FALSE(fs::exists(data / "bin/tpm"));

    ASSERT_TRUE(install_shims(data, facts_for(std::nullopt, "")));
    fs::remove(data / "bin/tpm");
    // A missing `tpm` does not make the set count as uninstalled, unlike the missing `npm` above,
    // so it is written again. The count of one also shows that the install had already replaced
    // both "old" texts. The next call finds every text current and writes nothing.
    EXPECT_EQ(reconcile_installed_shims(data).value(), 1u);
    EXPECT_EQ(shim_file_text(data / "bin/tpm"), build_alias_shim_script(data));
    EXPECT_EQ(reconcile_installed_shims(data).value(), 0u);

    // A stale shim is replaced, not rewritten in place: a shell that has it
    // open keeps reading the whole old text.
    std::ofstream(data / "shims/npm", std::ios::trunc) << "#!/bin/sh\n# tolvex-shim\nexec stale\n";
    // The descriptor must be opened before the refresh, since it then stays bound to the old file
    // even after the name points to a new one. Opened later, it would show the new text and prove
    // nothing.
    const int open_fd = ::open((data / "shims/npm").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(open_fd, 0);
    EXPECT_EQ(reconcile_installed_shims(data).value(), 1u);
    char buf[64] = {};
    const ssize_t n = ::pread(open_fd, buf, sizeof buf, 0);
    ::close(open_fd);
    // The stale text is 35 bytes, so the 64-byte buffer holds all of it. A failed read gives -1,
    // which is turned into an empty string instead of a huge length.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "#!/bin/sh\n# tolvex-shim\nexec stale\n");
    EXPECT_EQ(shim_file_text(data / "shims/npm"), build_shim_script(data, "npm"));
    struct stat st {};
    ASSERT_EQ(::stat((data / "shims/npm").c_str(), &st), 0);
    // A replacement is a new file and does not inherit the old one's mode, so the refresh has to
    // set the executable bits itself.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(ShimFiles, RemoveAndPurgeDeleteOnlyShims) {
    test::TmpDir tmp;
    const fs::path data = tmp / "data";
    ASSERT_TRUE(install_shims(data, facts_for(std::nullopt, "")));
    for (const char* name : {"node", "npm"}) {
        // These files carry no shim marker, so the purge must know them by name and place. The
        // neighbouring `bin/tolvex` has to survive both the purge and the removal below.
        std::ofstream(data / "bin" / name) << "pre-split";
    }
    std::ofstream(data / "bin/tolvex") << "program";
    EXPECT_TRUE(legacy_shims_present(data));
    EXPECT_EQ(purge_pre_split_shims(data).value(), 2u);
    EXPECT_FALSE(legacy_shims_present(data));
    EXPECT_EQ(purge_pre_split_shims(data).value(), 0u);

    ASSERT_TRUE(remove_shims(data));
    EXPECT_FALSE(fs::exists(data / "shims/node"));
    EXPECT_FALSE(fs::exists(data / "bin/tpm"));
    EXPECT_FALSE(fs::exists(data / "libexec/tolvex-shim-fallback"));
    EXPECT_TRUE(fs::exists(data / "bin/tolvex"));
    EXPECT_TRUE(fs::is_directory(data / "shims"));
    EXPECT_TRUE(remove_shims(data)); // nothing left to delete is fine
}

TEST(ShimStatusReport, MembersKeepTheirOrderAndTheInstructionFitsTheShell) {
    test::TmpDir tmp;
    const fs::path data = tmp / "data";
    const fs::path home = tmp / "home";
    fs::create_directories(home);
    ASSERT_TRUE(install_shims(data, facts_for(home, "")));
    // Unlike the refresh, the report does not look at the text: one letter is enough for `pm` to
    // be listed.
    std::ofstream(data / "bin/pm") << "x";
    fs::create_symlink(tmp / "nowhere", data / "shims/npx2"); // not a shim name: ignored
    // The real shim must go first, because creating a symlink fails when the name already exists.
    fs::remove(data / "shims/npx");
    fs::create_symlink(tmp / "nowhere", data / "shims/npx"); // broken link counts as missing

    // The shim directory stands before `/usr/bin` and the alias directory after it, and this order
    // still counts as configured.
    const std::string path = (data / "shims").string() + ":/usr/bin:" + (data / "bin").string();
    auto status = shim_status(data, facts_for(home, "/usr/bin/zsh", path));
    EXPECT_FALSE(status.shims_installed);
    EXPECT_TRUE(status.path_configured);
    EXPECT_EQ(status.installed_shims, (std::vector<std::string>{"node", "npm", "tpm", "pm"}));
    const std::string line = "export PATH=\"" + (data / "shims").string() + ":" + (data / "bin").string() + ":$PATH\"";
    // The single quotes keep `$PATH` unexpanded while the line is appended, so it is expanded each
    // time zsh reads the file.
    EXPECT_EQ(status.path_instruction, "echo '" + line + "' >> ~/.zshenv");
    EXPECT_EQ(json::to_compact(to_json<json::OrderedValue>(status)),
              "{\"shims_installed\":false,\"legacy_shims_present\":false,\"path_configured\":true,"
              "\"profile_configured\":false,\"shim_dir\":\"" + (data / "shims").string() + "\",\"alias_dir\":\"" +
                  (data / "bin").string() + "\",\"installed_shims\":[\"node\",\"npm\",\"tpm\",\"pm\"],"
                  "\"path_instruction\":\"echo 'export PATH=\\\"" + (data / "shims").string() + ":" +
                  (data / "bin").string() + ":$PATH\\\"' >> ~/.zshenv\"}");

    EXPECT_EQ(shim_status(data, facts_for(std::nullopt, "/usr/local/bin/fish")).path_instruction,
              "fish_add_path " + (data / "shims").string() + " " + (data / "bin").string());
    EXPECT_EQ(shim_status(data, facts_for(std::nullopt, "/bin/bash")).path_instruction,
              "Add to your shell profile: " + line);

    // Configured once every shell's profile carries the block, whichever
    // shell asks; the ones still lacking it are named.
    ASSERT_TRUE(patch_profile_at(home / ".zshenv", {data / "shims", data / "bin"}));
    auto partial = shim_status(data, facts_for(home, "/usr/bin/zsh"));
    EXPECT_FALSE(partial.profile_configured);
    EXPECT_EQ(partial.profiles_with_block, std::vector<fs::path>{home / ".zshenv"});
    EXPECT_EQ(partial.profiles_without_block, (std::vector<fs::path>{home / ".profile", home / ".bashrc"}));
    for (const auto* name : {".profile", ".bashrc"}) {
        ASSERT_TRUE(patch_profile_at(home / name, {data / "shims", data / "bin"}));
    }
    EXPECT_TRUE(shim_status(data, facts_for(home, "/usr/bin/zsh")).profile_configured);
    EXPECT_TRUE(shim_status(data, facts_for(home, "/bin/bash")).profile_configured);
}

} // namespace
} // namespace tolvex::shims
