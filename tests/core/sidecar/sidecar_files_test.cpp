/*
 * Checks the files the sidecar puts into a Worker project, on real files in temporary directories.
 * The variables tests write a user's file, let `upsert_token` add the managed block, and hand the
 * `TokenFile` it returns to `remove_token`, or drop it and let `sweep_left_blocks` clean up from
 * the project path alone. They compare bytes and permission bits before, during and after, with
 * `block` and `mode_note` building the expected text. The later tests cover the wrapper modules
 * written under `.tolvex`, the recognition of service-worker entries, and the wire names and
 * messages of the reasons a sidecar is unavailable.
 */
#include "core/sidecar/dev_vars.hpp"
#include "core/sidecar/injectability.hpp"
#include "core/sidecar/shim.hpp"

#include "core/base/json.hpp"

#include "support/files.hpp"
#include "support/tmp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace tolvex::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace dev_vars;
using test::TmpDir;

// Follows symbolic links, so a linked variables file reports its target's mode. The mask drops the
// file type bits: 0100644 becomes 0644. A failed `stat` is recorded without ending the test, and
// the zeroed struct then gives 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

const std::string kToken = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The mode as a begin line records it.
std::string mode_note(unsigned mode) {
    // Four octal digits, zero-padded, cover the whole range `mode_of` can return: 0644 gives "
    // mode 0644", ten characters and the terminator, which fits the 16 bytes.
    char text[16];
    std::snprintf(text, sizeof text, " mode %04o", mode);
    return text;
}

// The block as upsert_token writes it into a file of the user's (with the
// mode that file had) or into one it makes.
std::string block(const std::string& token, std::optional<unsigned> mode = std::nullopt) {
    // The test is for the presence of a mode, not its value, so a mode of 0 would still be noted.
    // Lines end in a bare line feed here; the text of a block in a CRLF file has to be built
    // separately.
    return std::string(kBeginMarker) + (mode ? mode_note(*mode) : "") + "\nTOLVEX_SIDECAR_TOKEN=" + token + "\n" +
           std::string(kEndMarker) + "\n";
}

TEST(SidecarDevVars, MarkersAreTheManagedLines) {
    // The other tests build their text from these same constants and would follow a changed marker
    // without failing; the fixed sizes catch a change of length.
    EXPECT_EQ(kBeginMarker.size(), 50u);
    EXPECT_EQ(kEndMarker.size(), 34u);
}

TEST(SidecarDevVars, StripManagedBlock) {
    const std::string begin(kBeginMarker), end(kEndMarker);
    // A marker counts only when it has its line to itself, apart from white space around it and a
    // carriage return: "# " before it makes it ordinary text. A begin line with no end line takes
    // everything after it, so `B=2` goes too in the fourth case. Blank lines outside the block
    // stay, even at the end of the file.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"A=1\n\n" + begin + "\nTOLVEX_SIDECAR_TOKEN=x\n" + end + "\nB=2\n", "A=1\n\nB=2\n"},
        {"A=1\r\n  " + begin + " \r\nT=x\r\n\t" + end + "  \r\nB=2\r\n", "A=1\r\nB=2\r\n"},
        {"A=1\n" + begin + "\nT=x\nB=2\n", "A=1\n"},
        {begin + "\nT=x\n" + end + "\nA=1", "A=1"},
        {"A=1\n" + begin + "\nT=x\n" + end, "A=1\n"},
        {"A=1\n\n  \n\t\n", "A=1\n\n  \n\t\n"},
        {"# " + begin + "\n", "# " + begin + "\n"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(strip_managed_block(in), out) << in;
    }
}

// Variables files of a user's: line ends, the final line feed or its
// absence, blank lines, bytes that are no text, and modes.
struct UserFile {
    const char* label;
    std::string bytes;
    unsigned mode;
};
// Shared by the removal test and the sweep test, so both ways of taking a block out must restore
// the same inputs. The 0444 row requires the token to be written although the file itself grants
// no write permission.
const UserFile kUserFiles[] = {
    {"lf", "A=1\nB=2\n", 0644},
    {"crlf", "A=1\r\nB=2\r\n", 0640},
    {"no final line feed", "A=1", 0600},
    {"crlf without final line feed", "A=1\r\nB=2", 0644},
    {"trailing blank lines", "A=1\n\n", 0644},
    {"trailing white space line", "A=1\n   \n", 0664},
    {"comment and mixed ends", "# c\r\nA=1\nB=\xff\xfe\r\n", 0640},
    {"only a line feed", "\n", 0644},
    {"empty", "", 0644},
    {"read-only", "A=1\n", 0444},
};

// A run's block leaves the user's file exactly as it found it.
TEST(SidecarDevVars, TheUsersFileComesBackByteForByte) {
    for (const auto& c : kUserFiles) {
        TmpDir tmp;
        const auto file = tmp / ".dev.vars";
        test::write_text(file, c.bytes);
        // Set after the bytes are written: the read-only row could otherwise not be filled, and
        // the mode of a new file would depend on the umask.
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        auto written = upsert_token(tmp.path(), std::nullopt, kToken);
        ASSERT_TRUE(written) << c.label;
        // Holds for the empty file as well: a file that was there without a block is the user's,
        // whatever its size.
        EXPECT_FALSE(written->created) << c.label;
        EXPECT_EQ(mode_of(file), 0600u) << c.label;
        const std::string during = test::read_text(file);
        // One CRLF anywhere is enough for the block to use CRLF, so the row with mixed ends
        // expects it too, although its second line ends in a bare line feed.
        const std::string eol = c.bytes.find("\r\n") != std::string::npos ? "\r\n" : "\n";
        EXPECT_NE(during.find(std::string(kBeginMarker) + mode_note(c.mode) + eol + "TOLVEX_SIDECAR_TOKEN=" + kToken +
                              eol),
                  std::string::npos)
            << c.label;
        ASSERT_TRUE(remove_token(*written)) << c.label;
        EXPECT_EQ(test::read_text(file), c.bytes) << c.label;
        EXPECT_EQ(mode_of(file), c.mode) << c.label;
    }
}

// After the daemon was killed, the block is swept from every variables file
// of a project: the user's bytes stay, a file holding only the block goes.
TEST(SidecarDevVars, ASweepRemovesBlocksARunLeft) {
    TmpDir tmp;
    test::write_text(tmp / ".dev.vars", "A=1\r\n");
    ASSERT_TRUE(upsert_token(tmp.path(), std::nullopt, kToken));
    TmpDir made;
    // With `.env` present and no `.dev.vars`, the token goes into a new `.env.local`. The
    // `.dev.vars.staging` written afterwards draws the second token, which leaves this project
    // with blocks in two files.
    test::write_text(made / ".env", "B=2\n");
    auto env_local = upsert_token(made.path(), std::nullopt, kToken);
    ASSERT_TRUE(env_local);
    EXPECT_TRUE(env_local->created);
    test::write_text(made / ".dev.vars.staging", "C=3");
    ASSERT_TRUE(upsert_token(made.path(), "staging", kToken));
    // Holds a complete block under a name that is no variables file; the sweep must leave it alone
    // and not count it.
    test::write_text(made / "notes.txt", block("x"));

    auto swept = sweep_left_blocks(tmp.path());
    ASSERT_TRUE(swept);
    EXPECT_EQ(*swept, 1u);
    EXPECT_EQ(test::read_text(tmp / ".dev.vars"), "A=1\r\n");

    // The mode comes back with the bytes, and an empty file of the user's
    // stays: the run that knew them is gone, and the block's begin line kept
    // what they were.
    for (const auto& c : kUserFiles) {
        TmpDir project;
        const auto file = project / ".dev.vars";
        test::write_text(file, c.bytes);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        // The returned `TokenFile` is dropped on purpose, as it would be lost with a killed
        // daemon: the sweep gets the project path and what is on disk, nothing more.
        ASSERT_TRUE(upsert_token(project.path(), std::nullopt, kToken)) << c.label;
        ASSERT_EQ(mode_of(file), 0600u) << c.label;
        auto cleaned = sweep_left_blocks(project.path());
        ASSERT_TRUE(cleaned) << c.label;
        EXPECT_EQ(*cleaned, 1u) << c.label;
        EXPECT_EQ(test::read_text(file), c.bytes) << c.label;
        EXPECT_EQ(mode_of(file), c.mode) << c.label;
    }
    swept = sweep_left_blocks(made.path());
    ASSERT_TRUE(swept);
    // Counts files cleaned: `.env.local` and `.dev.vars.staging`.
    EXPECT_EQ(*swept, 2u);
    // Deleted because its begin line carries no mode, the sign of a file the run made. The empty
    // user file in the loop above had a mode noted and therefore stays.
    EXPECT_FALSE(fs::exists(made / ".env.local"));
    EXPECT_EQ(test::read_text(made / ".dev.vars.staging"), "C=3");
    EXPECT_EQ(test::read_text(made / "notes.txt"), block("x"));
    // A second sweep finds nothing left, so repeating it does no harm to the count or the files.
    EXPECT_EQ(*sweep_left_blocks(made.path()), 0u);
}

TEST(SidecarDevVars, UpsertKeepsUserLinesAndReplacesTheToken) {
    TmpDir tmp;
    const auto file = tmp / ".dev.vars";
    test::write_text(file, "API_KEY=abc\n\n");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_TRUE(upsert_token(tmp.path(), std::nullopt, kToken));
    EXPECT_EQ(test::read_text(file), "API_KEY=abc\n\n" + block(kToken, 0644));
    EXPECT_EQ(mode_of(file), 0600u);
    // Both tokens are 36 characters long, so an unchanged size shows that the second call replaced
    // the block and did not append another.
    const auto size = fs::file_size(file);

    // The user's mode is the one the block records, not the 0600 of the
    // file since.
    const std::string other = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    // An empty environment name selects the same file as no environment at all.
    ASSERT_TRUE(upsert_token(tmp.path(), "", other));
    EXPECT_EQ(test::read_text(file), "API_KEY=abc\n\n" + block(other, 0644));
    EXPECT_EQ(fs::file_size(file), size);

    // A new file holds only the block, owner-only from the start.
    TmpDir empty;
    // Naming an environment does not make an environment file: with nothing in the directory, the
    // token goes into plain `.dev.vars`.
    auto made = upsert_token(empty.path(), "staging", kToken);
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, (TokenFile{empty / ".dev.vars", true}));
    EXPECT_EQ(test::read_text(empty / ".dev.vars"), block(kToken));
    EXPECT_EQ(mode_of(empty / ".dev.vars"), 0600u);
}

// The block goes where Wrangler reads the run's variables: a file it would
// prefer to the user's own is never made.
TEST(SidecarDevVars, TheTokenGoesIntoTheFileWranglerReads) {
    struct Case {
        std::vector<std::string> files;
        std::optional<std::string> environment;
        std::string chosen;
    };
    // The order the rows pin down: an existing `.dev.vars.<environment>` first, then an existing
    // `.dev.vars`, then `.env.local` if some `.env` file applies to the run, and otherwise a new
    // `.dev.vars`. So `.env` alone leads to `.env.local`, since a new `.dev.vars` would hide the
    // user's `.env` from Wrangler.
    const Case cases[] = {
        {{}, std::nullopt, ".dev.vars"},
        {{}, "staging", ".dev.vars"},
        {{".dev.vars"}, "staging", ".dev.vars"},
        {{".dev.vars", ".dev.vars.staging"}, "staging", ".dev.vars.staging"},
        {{".dev.vars", ".dev.vars.staging"}, std::nullopt, ".dev.vars"},
        {{".dev.vars.staging"}, "", ".dev.vars"},
        {{".env"}, std::nullopt, ".env.local"},
        {{".env"}, "staging", ".env.local"},
        {{".env.local"}, std::nullopt, ".env.local"},
        {{".env", ".env.local"}, "staging", ".env.local"},
        {{".env.staging"}, "staging", ".env.local"},
        {{".env.staging.local"}, "staging", ".env.local"},
        // Not read for a run without that environment: nothing to keep.
        {{".env.staging"}, std::nullopt, ".dev.vars"},
        {{".env", ".dev.vars"}, std::nullopt, ".dev.vars"},
        {{".env.local", ".dev.vars"}, "staging", ".dev.vars"},
        {{".env", ".dev.vars.staging"}, "staging", ".dev.vars.staging"},
    };
    for (const auto& c : cases) {
        TmpDir tmp;
        for (const auto& name : c.files) {
            // The content follows from the length of the name, `.env` giving `USER_4=kept`, so the
            // checks below can rebuild it and notice text that landed in the wrong file.
            test::write_text(tmp / name, "USER_" + std::to_string(name.size()) + "=kept\n");
        }
        const std::string label = c.chosen + " for " + c.environment.value_or("(none)");
        // Asked before `upsert_token` runs, because the answer depends on which files exist and
        // the call may add one.
        EXPECT_EQ(token_file_path(tmp.path(), c.environment), tmp / c.chosen) << label;
        auto written = upsert_token(tmp.path(), c.environment, kToken);
        ASSERT_TRUE(written) << label;
        const bool existed = std::find(c.files.begin(), c.files.end(), c.chosen) != c.files.end();
        EXPECT_EQ(written->path, tmp / c.chosen) << label;
        EXPECT_EQ(written->created, !existed) << label;
        // No other file was made or touched.
        std::size_t entries = 0;
        for (const auto& entry : fs::directory_iterator(tmp.path())) {
            const auto name = entry.path().filename().string();
            ++entries;
            if (name != c.chosen) {
                EXPECT_EQ(test::read_text(entry.path()), "USER_" + std::to_string(name.size()) + "=kept\n") << label;
            }
        }
        // Also catches a temporary file left behind: with `.env` alone the directory must hold
        // exactly two entries, `.env` and `.env.local`.
        EXPECT_EQ(entries, c.files.size() + (existed ? 0 : 1)) << label;

        ASSERT_TRUE(remove_token(*written)) << label;
        if (existed) {
            EXPECT_EQ(test::read_text(tmp / c.chosen), "USER_" + std::to_string(c.chosen.size()) + "=kept\n") << label;
        } else {
            EXPECT_FALSE(fs::exists(tmp / c.chosen)) << label;
        }
    }
}

TEST(SidecarDevVars, OnlyAFileTheRunMadeIsDeleted) {
    TmpDir tmp;
    // The user's file, empty or blank, stays when the block leaves it.
    test::write_text(tmp / ".env.local", "\n");
    // Read before the token goes in, since the file is 0600 from then on. The value depends on the
    // umask, so it is not written as a constant.
    const unsigned mode = mode_of(tmp / ".env.local");
    auto user = upsert_token(tmp.path(), std::nullopt, kToken);
    ASSERT_TRUE(user);
    EXPECT_FALSE(user->created);
    EXPECT_EQ(test::read_text(tmp / ".env.local"), "\n" + block(kToken, mode));
    ASSERT_TRUE(remove_token(*user));
    ASSERT_TRUE(fs::exists(tmp / ".env.local"));
    EXPECT_EQ(test::read_text(tmp / ".env.local"), "\n");

    // A file holding nothing but a block an earlier run left is the system's own.
    TmpDir left;
    // No mode is given, which makes this the block of a file that a run had made.
    test::write_text(left / ".dev.vars", block("stale"));
    auto again = upsert_token(left.path(), std::nullopt, kToken);
    ASSERT_TRUE(again);
    // True although the file existed beforehand, so that removal deletes it and does not leave an
    // empty `.dev.vars` behind.
    EXPECT_TRUE(again->created);
    ASSERT_TRUE(remove_token(*again));
    EXPECT_FALSE(fs::exists(left / ".dev.vars"));
}

TEST(SidecarDevVars, LinkedFileStaysALink) {
    TmpDir tmp;
    test::write_text(tmp / "shared.vars", "A=1\n");
    fs::create_symlink(tmp / "shared.vars", tmp / ".dev.vars");
    ASSERT_EQ(::chmod((tmp / "shared.vars").c_str(), 0640), 0);
    ASSERT_TRUE(upsert_token(tmp.path(), std::nullopt, kToken));
    // Renaming a new file over the link's own path would turn it into a regular file and cut it
    // off from `shared.vars`; the target has to be the one that changes. The mode noted in the
    // block is the target's 0640 as well.
    EXPECT_TRUE(fs::is_symlink(tmp / ".dev.vars"));
    EXPECT_EQ(test::read_text(tmp / "shared.vars"), "A=1\n" + block(kToken, 0640));
    EXPECT_EQ(mode_of(tmp / "shared.vars"), 0600u);
}

TEST(SidecarDevVars, UnreadableFileIsNeverReplaced) {
    TmpDir tmp;
    // A directory where the file should be: reading fails with something
    // other than "not found".
    fs::create_directories(tmp / ".dev.vars" / "inner");
    EXPECT_FALSE(upsert_token(tmp.path(), std::nullopt, kToken));
    // `created` is true here, which would permit deletion, yet the call must fail and leave the
    // directory with its content.
    EXPECT_FALSE(remove_token(TokenFile{tmp / ".dev.vars", true}));
    EXPECT_TRUE(fs::is_directory(tmp / ".dev.vars" / "inner"));

    // Invalid UTF-8 is kept byte for byte.
    test::write_text(tmp / ".dev.vars.bin", "K=\xff\xfe\n");
    const unsigned mode = mode_of(tmp / ".dev.vars.bin");
    // The environment's file is chosen first, so the directory still standing at `.dev.vars` is
    // not in the way.
    ASSERT_TRUE(upsert_token(tmp.path(), "bin", kToken));
    EXPECT_EQ(test::read_text(tmp / ".dev.vars.bin"), "K=\xff\xfe\n" + block(kToken, mode));
}

TEST(SidecarDevVars, RemoveToken) {
    TmpDir tmp;
    // Missing: nothing to do.
    EXPECT_TRUE(remove_token(TokenFile{tmp / ".dev.vars", true}));
    EXPECT_FALSE(fs::exists(tmp / ".dev.vars"));

    auto made = upsert_token(tmp.path(), std::nullopt, kToken);
    ASSERT_TRUE(made);
    ASSERT_TRUE(remove_token(*made));
    EXPECT_FALSE(fs::exists(tmp / ".dev.vars"));

    // The file has user lines around the block, so it must outlive the removal even though
    // `created` is passed as true. Only the block's own lines go; the blank lines on both sides of
    // it meet unchanged.
    test::write_text(tmp / ".dev.vars.prod", "A=1\n\n\n" + block(kToken) + "\n  \n");
    ASSERT_TRUE(remove_token(TokenFile{tmp / ".dev.vars.prod", true}));
    EXPECT_EQ(test::read_text(tmp / ".dev.vars.prod"), "A=1\n\n\n\n  \n");
}

TEST(SidecarShim, EntrySpecifiers) {
    // The wrapper sits in `.tolvex`, one level below the project, hence the added `../`.
    // Backslashes become slashes first and one leading `./` is dropped, so `.\src\w.js` turns into
    // `../src/w.js`. A lone `.` has no slash to drop and gives `../.`, and an entry outside the
    // project climbs one level more.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"./src/index.ts", "../src/index.ts"},
        {"src\\w.js", "../src/w.js"},
        {".\\src\\w.js", "../src/w.js"},
        {"index.js", "../index.js"},
        {".", "../."},
        {"./", "../"},
        {"../shared/w.js", "../../shared/w.js"},
    };
    for (const auto& [entry, specifier] : cases) {
        EXPECT_EQ(shim::entry_specifier(entry), specifier) << entry;
    }
}

TEST(SidecarShim, WritesBothModules) {
    TmpDir tmp;
    auto rel = shim::write_shim(tmp.path(), "./src/index.ts");
    ASSERT_TRUE(rel) << rel.error().display();
    EXPECT_EQ(*rel, ".tolvex/sidecar-shim.mjs");
    const std::string wrapper = test::read_text(tmp / ".tolvex/sidecar-shim.mjs");
    // A placeholder left in the text would be an import that cannot resolve.
    EXPECT_EQ(wrapper.find(shim::kEntryPlaceholder), std::string::npos);
    EXPECT_NE(wrapper.find("from \"../src/index.ts\""), std::string::npos);
    // `export *` passes on the named exports, such as Durable Object classes, which Wrangler looks
    // for in the main module. It leaves out the default export by the rules of ES modules.
    EXPECT_NE(wrapper.find("export * from \"../src/index.ts\""), std::string::npos);
    EXPECT_EQ(test::read_text(tmp / ".tolvex/sidecar-marshal.mjs"), shim::kMarshalModule);

    // A second injection replaces the first.
    ASSERT_TRUE(shim::write_shim(tmp.path(), "worker.js"));
    EXPECT_NE(test::read_text(tmp / ".tolvex/sidecar-shim.mjs").find("from \"../worker.js\""), std::string::npos);

    TmpDir blocked;
    // A regular file with the directory's name keeps `.tolvex` from being created; the failure
    // must come back as an error value.
    test::write_text(blocked / ".tolvex", "a file");
    EXPECT_FALSE(shim::write_shim(blocked.path(), "w.js"));
}

TEST(SidecarShim, ServiceWorkerEntries) {
    EXPECT_TRUE(shim::is_service_worker_entry("addEventListener('fetch', e => e.respondWith(h(e.request)));"));
    // The words `export default` stand only in a comment here, and the source must still not be
    // taken for a service worker.
    EXPECT_FALSE(shim::is_service_worker_entry("addEventListener('x');\n// export default was here\n"));
    EXPECT_FALSE(shim::is_service_worker_entry("export default { fetch() {} }"));
    EXPECT_FALSE(shim::is_service_worker_entry(""));
}

TEST(SidecarInjectability, WireNamesAndMessages) {
    using injectability::SidecarUnavailableReason;
    // These strings are the JSON form of the reasons, checked in both directions, so renaming one
    // breaks whoever reads the old spelling.
    const std::vector<std::pair<SidecarUnavailableReason, std::string>> rows = {
        {SidecarUnavailableReason::NotCloudflareWorker, "not_cloudflare_worker"},
        {SidecarUnavailableReason::HttpsUpstream, "https_upstream"},
        {SidecarUnavailableReason::CustomDevCommand, "custom_dev_command"},
        {SidecarUnavailableReason::ExplicitEntryPinned, "explicit_entry_pinned"},
        {SidecarUnavailableReason::ServiceWorkerEntry, "service_worker_entry"},
        {SidecarUnavailableReason::ConfigUnreadable, "config_unreadable"},
    };
    for (const auto& [reason, name] : rows) {
        EXPECT_EQ(json::to_compact(json::write<json::Value>(reason)), "\"" + name + "\"");
        auto back = json::read<SidecarUnavailableReason>(json::Value(name));
        ASSERT_TRUE(back) << name;
        EXPECT_EQ(*back, reason);
    }
    // The enumerator's C++ spelling is refused: only the wire names are read.
    EXPECT_FALSE(json::read<SidecarUnavailableReason>(json::Value("NotCloudflareWorker")));
    // The three escaped bytes are an em dash in UTF-8. The space after `\x94` also ends the
    // escape, as a hex digit in its place would be read as part of it.
    EXPECT_EQ(injectability::reason_message(SidecarUnavailableReason::ServiceWorkerEntry),
              "Service-worker Workers aren't supported \xE2\x80\x94 there's no module entry to wrap.");
    EXPECT_EQ(injectability::reason_message(SidecarUnavailableReason::NotCloudflareWorker),
              "This isn't a Cloudflare Worker project.");
}

} // namespace
} // namespace tolvex::sidecar
