#include "core/reports/bundle.hpp"

#include "core/base/time.hpp"
#include "core/logs/snapshots.hpp"
#include "core/reports/system_info.hpp"
#include "support/report_service.hpp"
#include "support/scoped_env.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace tolvex::reports {
namespace {

namespace fs = std::filesystem;
using bundle::assemble_sync;

void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void set_age(const fs::path& path, std::chrono::seconds age) {
    const auto t = fs::file_time_type::clock::now() - age;
    fs::last_write_time(path, t);
}

const SystemInfo kInfo{"Linux", "12", "x64", "0.11.1"};

// Secrets of every kind the redaction knows, each inside the line a log or
// document would carry it in: (line, the secret itself).
const std::vector<std::pair<std::string, std::string>> kSecrets = {
    {"DB_PASSWORD: hunter2-very-secret", "hunter2-very-secret"},
    {"id AKIA" "QWERTYUIOPASDFGH ok", "AKIA" "QWERTYUIOPASDFGH"},
    {"token ghs" "_aB3aB3aB3aB3aB3aB3aB3aB3aB3aB3aB3aB3", "ghs" "_aB3aB3aB3aB3aB3aB3aB3aB3aB3aB3aB3aB3"},
    {"xox" "b-1234567890-abcdefghij", "xox" "b-1234567890-abcdefghij"},
    {"use AIza" "Sy-_ASy-_ASy-_ASy-_ASy-_ASy-_ASy-_A.", "AIza" "Sy-_ASy-_ASy-_ASy-_ASy-_ASy-_ASy-_A"},
    {"got eyJ" "hbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig done", "eyJ" "hbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0"},
    {"sent Bearer abc.def~ghi" "+jkl/mno-p", "abc.def~ghi" "+jkl/mno-p"},
    {"postgres://user:" "pa55w0rd-x@db:5432/app", "pa55w0rd-x"},
    {"sk-" "Ab1Ab1Ab1Ab1Ab1Ab1Ab1Ab1", "sk-" "Ab1Ab1Ab1Ab1Ab1Ab1Ab1Ab1"},
    {"k sk-" "proj-a_-9a_-9a_-9a_-9a_-9a_-9", "proj-a_-9a_-9a_-9a_-9a_-9a_-9"},
    {"[rk" "_test_A1b2C3d4E5f6G7h8]", "rk" "_test_A1b2C3d4E5f6G7h8"},
    {"whsec" "_A1b2C3d4E5f6G7h8", "whsec" "_A1b2C3d4E5f6G7h8"},
    {"Authorization:   Basic  dXNlcjpwYXNzd29yZA==", "dXNlcjpwYXNzd29yZA=="},
    {"\x1b[31mAPI_KEY=\x1b[0mcoloured-secret-value", "coloured-secret-value"},
};

std::string secret_lines(std::string_view prefix) {
    std::string out;
    for (const auto& [line, secret] : kSecrets) {
        out += std::string(prefix) + line + "\n";
    }
    return out;
}

struct Assembled {
    fs::path path;
    ReportManifest manifest;
    std::vector<test::BundleEntry> entries;
};

Assembled assemble(const fs::path& data, std::optional<std::uint64_t> budget = std::nullopt,
                   const bundle::SnapshotFiles& snapshots = {}, const std::vector<ExtraArtifact>& extras = {}) {
    auto made = assemble_sync(data, kInfo, extras, budget, snapshots);
    if (!made) {
        ADD_FAILURE() << made.error().display();
        return {};
    }
    return {made->first, made->second, test::read_tar_gz(slurp(made->first))};
}

std::vector<std::string> names_of(const std::vector<test::BundleEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        out.push_back(e.name);
    }
    return out;
}

const test::BundleEntry* entry(const Assembled& a, std::string_view name) {
    for (const auto& e : a.entries) {
        if (e.name == name) {
            return &e;
        }
    }
    return nullptr;
}

class ReportsBundle : public ::testing::Test {
protected:
    test::TmpDir tmp;
    fs::path data = tmp / "data";
    // Crash reports are looked for under the state home; keep the
    // developer's own out of the test.
    test::ScopedEnv state_home{"XDG_STATE_HOME", (tmp / "state").string()};
};

TEST_F(ReportsBundle, NoSecretOfAnySourceReachesTheBundle) {
    const Uuid unit = Uuid::new_v4();
    put(data / "units" / "registry.json",
        "{\"units\":{\"env\":{\"DATABASE_URL\":\"postgres://app:" "pa55w0rd-x@db/app\"}},\n" + secret_lines("  "));
    put(data / "units" / "failures.jsonl", secret_lines("{\"reason\":\"") );
    put(data / "units" / unit.to_string() / "failures.jsonl", secret_lines("ledger "));
    const auto snap = logs::snapshot_path(data / "logs", unit, UtcTime::now(), "Crashed", Uuid::new_v4());
    put(snap, secret_lines("{\"line\":\""));
    put(tmp / "state" / "tolvex" / "crashes" / "tolvex-1.ips", secret_lines("frame "));
    put(data / "daemon.log", secret_lines("[tolvex-daemon] child said: "));
    // Never part of a bundle at all.
    put(data / "settings.json", "{\"github_token\":\"" + kSecrets[2].second + "\"}");

    const auto a = assemble(data, std::nullopt, bundle::choose_snapshot_files(data, std::nullopt));
    EXPECT_EQ(names_of(a.entries),
              (std::vector<std::string>{"system.json", "units/registry.json", "units/failures.jsonl",
                                        "units/" + unit.to_string() + "/failures.jsonl",
                                        "snapshots/" + snap.filename().string(), "crashes/tolvex-1.ips",
                                        "daemon.log"}));
    std::string everything;
    for (const auto& e : a.entries) {
        if (e.name != "system.json") {
            EXPECT_NE(e.data.find("***REDACTED***"), std::string::npos) << e.name;
        }
        everything += e.data;
    }
    for (const auto& [line, secret] : kSecrets) {
        EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
    }
    // The file on disk, decompressed, holds none of them either.
    std::string raw;
    for (const auto& e : test::read_tar_gz(slurp(a.path))) {
        raw += e.name + e.data;
    }
    for (const auto& [line, secret] : kSecrets) {
        EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
    }
}

// The JSON the bundle ships stays JSON where something is masked: each
// secret of kSecrets in a member of a record, as the snapshot, the ledgers,
// the registry and an extra document carry it, and a record whose message
// the daemon already masked when it stored it.
TEST_F(ReportsBundle, EveryJsonMemberStaysJsonWithItsSecretsMasked) {
    const std::string stored_masked =
        R"({"message":"//registry.npmjs.org/:_authToken=***REDACTED***","repeat_count":null,"framework":null})";
    const std::string plain = R"({"message":"listening on \u001b[1m3000\u001b[0m \"ok\"","repeat_count":2})";
    std::string lines = stored_masked + "\n" + plain + "\n";
    nlohmann::ordered_json env = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < kSecrets.size(); ++i) {
        nlohmann::ordered_json record = {{"message", kSecrets[i].first}, {"repeat_count", nullptr}, {"n", i}};
        lines += record.dump() + "\n";
        env["CFG_" + std::to_string(i)] = kSecrets[i].first;
    }
    env["DB_PASSWORD"] = "hunter2-very-secret";
    env["HOST"] = "127.0.0.1";
    const nlohmann::ordered_json registry = {{"units", {{"env", env}, {"secret_count", 3}}}};
    const Uuid unit = Uuid::new_v4();
    const auto snap = logs::snapshot_path(data / "logs", unit, UtcTime::now(), "Crashed", Uuid::new_v4());
    put(snap, lines);
    put(data / "units" / "failures.jsonl", lines);
    put(data / "units" / "registry.json", registry.dump(2));
    put(tmp / "doctor.txt", registry.dump());

    const auto a = assemble(data, std::nullopt, bundle::choose_snapshot_files(data, std::nullopt),
                            {ExtraArtifact{"doctor", tmp / "doctor.txt", "extra/doctor.json", true}});
    std::size_t json_members = 0;
    for (const auto& e : a.entries) {
        for (const auto& [line, secret] : kSecrets) {
            EXPECT_EQ(e.data.find(secret), std::string::npos) << secret << " in " << e.name;
        }
        EXPECT_EQ(e.data.find("hunter2-very-secret"), std::string::npos) << e.name;
        if (e.name.ends_with(".json") && e.name != "system.json") {
            ++json_members;
            const auto doc = nlohmann::ordered_json::parse(e.data, nullptr, false);
            ASSERT_FALSE(doc.is_discarded()) << e.name << "\n" << e.data;
            EXPECT_EQ(doc["units"]["env"]["HOST"], "127.0.0.1") << e.name;
            EXPECT_EQ(doc["units"]["env"]["DB_PASSWORD"], "***REDACTED***") << e.name;
            EXPECT_EQ(doc["units"]["secret_count"], 3) << e.name;
        } else if (e.name.ends_with(".jsonl")) {
            ++json_members;
            std::istringstream in(e.data);
            std::vector<std::string> got;
            for (std::string line; std::getline(in, line);) {
                got.push_back(line);
                const auto record = nlohmann::json::parse(line, nullptr, false);
                ASSERT_FALSE(record.is_discarded()) << e.name << ": " << line;
                EXPECT_TRUE(record.contains("repeat_count")) << e.name << ": " << line;
            }
            ASSERT_EQ(got.size(), kSecrets.size() + 2) << e.data;
            // What holds nothing more to mask is kept byte for byte.
            EXPECT_EQ(got[0], stored_masked);
            EXPECT_EQ(got[1], plain);
        }
    }
    EXPECT_EQ(json_members, 4U) << testing::PrintToString(names_of(a.entries));
}

TEST_F(ReportsBundle, TailsKeepTheMostRecentWholeLines) {
    // 5 MiB of numbered lines: the tail starts at the first whole line of
    // its last 2 MiB.
    std::string log;
    for (int i = 0; log.size() < 5u * 1024 * 1024; ++i) {
        log += "line " + std::to_string(i) + " of the daemon's output\n";
    }
    put(data / "daemon.log", log);
    auto a = assemble(data);
    const auto* d = entry(a, "daemon.log");
    ASSERT_NE(d, nullptr);
    std::string slice = log.substr(log.size() - bundle::kDaemonLogTailBytes);
    slice.erase(0, slice.find('\n') + 1);
    EXPECT_EQ(d->data, slice);
    EXPECT_EQ(a.manifest.notes, std::vector<std::string>{"daemon.log included as its most recent slice"});

    // Exactly at the cap: whole, no note.
    put(data / "daemon.log", std::string(bundle::kDaemonLogTailBytes - 1, 'x') + "\n");
    a = assemble(data);
    EXPECT_EQ(entry(a, "daemon.log")->data.size(), bundle::kDaemonLogTailBytes);
    EXPECT_TRUE(a.manifest.notes.empty());

    // A ledger over its cap behaves the same way.
    put(data / "units" / "failures.jsonl", std::string(100, 'a') + "\n" + std::string(bundle::kLedgerTailBytes, 'b'));
    a = assemble(data);
    EXPECT_EQ(entry(a, "units/failures.jsonl")->data, std::string(bundle::kLedgerTailBytes, 'b').substr(0));
    EXPECT_EQ(a.manifest.notes.front(), "units/failures.jsonl included as its most recent slice");

    // A tail without any line feed is kept whole.
    put(tmp / "noline", std::string(5000, 'z'));
    const auto t = bundle::read_text_tail(tmp / "noline", true, 100, false);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text, std::string(100, 'z'));
    EXPECT_TRUE(t->truncated);
    // A FIFO in place of a file is unreadable, not a hang.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(bundle::read_text_tail(tmp / "fifo", true, 100, false));
}

TEST_F(ReportsBundle, BudgetTrimsAtLinesAndLeavesOutOnceNearlyFull) {
    EXPECT_EQ(bundle::format_size(4500), "4 KB");
    EXPECT_EQ(bundle::format_size(1572864), "1.5 MB");
    EXPECT_EQ(bundle::format_size(1023), "1023 B");

    // The registry document is never trimmed, even past the budget.
    const std::string registry(6000, 'r');
    put(data / "units" / "registry.json", registry);
    // "é" lines: a cut falling inside a character moves past it, then to
    // the next line.
    std::string log;
    for (int i = 0; i < 2000; ++i) {
        log += "é line " + std::to_string(i) + "\n";
    }
    put(data / "daemon.log", log);
    auto a = assemble(data, 5000);
    EXPECT_EQ(entry(a, "units/registry.json")->data, registry);
    EXPECT_EQ(entry(a, "daemon.log"), nullptr);
    EXPECT_EQ(a.manifest.notes, std::vector<std::string>{"daemon.log omitted — bundle size budget reached"});

    // Room enough: the log is trimmed to what remains, starting at a line.
    const std::uint64_t budget = entry(a, "system.json")->data.size() + registry.size() + 4500;
    a = assemble(data, budget);
    const auto* d = entry(a, "daemon.log");
    ASSERT_NE(d, nullptr);
    EXPECT_LE(d->data.size(), 4500u);
    EXPECT_TRUE(d->data.starts_with("é line "));
    EXPECT_TRUE(log.ends_with(d->data));
    ASSERT_EQ(a.manifest.notes.size(), 1u);
    EXPECT_EQ(a.manifest.notes[0],
              "daemon.log trimmed to " + bundle::format_size(d->data.size()) + " to fit the bundle size budget");

    // Below 4 KiB left, an entry that does not fit is left out while a
    // later one that fits is still included.
    fs::remove(data / "units" / "registry.json");
    const std::string snap_big(8000, 's');
    put(tmp / "big.jsonl", snap_big);
    put(tmp / "small.jsonl", "small\n");
    const std::uint64_t sys = entry(a, "system.json")->data.size();
    a = assemble(data, sys + 3000,
                 {{"snapshots/big.jsonl", tmp / "big.jsonl"}, {"snapshots/small.jsonl", tmp / "small.jsonl"}});
    EXPECT_EQ(names_of(a.entries), (std::vector<std::string>{"system.json", "snapshots/small.jsonl"}));
    EXPECT_EQ(a.manifest.notes, (std::vector<std::string>{"snapshots/big.jsonl omitted — bundle size budget reached",
                                                          "daemon.log omitted — bundle size budget reached"}));
}

TEST_F(ReportsBundle, ArchiveFormatNameAndReuse) {
    put(data / "daemon.log", "hello\n");
    const std::string long_name = "extra/" + std::string(120, 'n') + ".txt";
    put(tmp / "artifact", "artifact body\n");
    const std::vector<ExtraArtifact> extras = {{"long", tmp / "artifact", long_name, true},
                                               {"escape", tmp / "artifact", "../x", true},
                                               {"rooted", tmp / "artifact", "/etc/x", true}};
    const auto a = assemble(data, std::nullopt, {}, extras);
    EXPECT_EQ(names_of(a.entries), (std::vector<std::string>{"system.json", long_name, "daemon.log"}));
    EXPECT_EQ(a.manifest.notes, (std::vector<std::string>{"skipped extra artifact escape: unsafe archive path ../x",
                                                          "skipped extra artifact rooted: unsafe archive path /etc/x"}));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (const auto& e : a.entries) {
        EXPECT_EQ(e.mode, 0600u) << e.name;
        EXPECT_LE(std::llabs(e.mtime - now), 5) << e.name;
    }
    EXPECT_EQ(entry(a, "system.json")->data,
              "{\n  \"os\": \"Linux\",\n  \"os_version\": \"12\",\n  \"arch\": \"x64\",\n  \"tolvex_version\": \"0.11.1\"\n}");
    EXPECT_TRUE(a.manifest.included_diagnostics);
    EXPECT_EQ(a.manifest.bundle_bytes, fs::file_size(a.path));

    // gzip header: no file name flag, modification time zero.
    const std::string bytes = slurp(a.path);
    ASSERT_GE(bytes.size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8b);
    EXPECT_EQ(bytes[3] & 0x08, 0);
    EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0'));

    // GNU tar reads it: modes and the long name.
    const std::string cmd = "tar -tzvf '" + a.path.string() + "'";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string listing;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) {
        listing += buf;
    }
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_NE(listing.find("-rw------- 0/0"), std::string::npos) << listing;
    EXPECT_NE(listing.find(long_name), std::string::npos) << listing;

    struct stat st {};
    ASSERT_EQ(::stat((data / "reports").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // The name is the first 16 hex digits of SHA-256 over (u64 LE name
    // length, name, u64 LE data length, data) of the entries in order.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    auto le = [&](std::uint64_t n) {
        unsigned char b[8];
        for (int i = 0; i < 8; ++i) {
            b[i] = static_cast<unsigned char>(n >> (8 * i));
        }
        EVP_DigestUpdate(ctx.get(), b, 8);
    };
    for (const auto& e : a.entries) {
        le(e.name.size());
        EVP_DigestUpdate(ctx.get(), e.name.data(), e.name.size());
        le(e.data.size());
        EVP_DigestUpdate(ctx.get(), e.data.data(), e.data.size());
    }
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    char hex[17];
    for (int i = 0; i < 8; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
    }
    EXPECT_EQ(a.path.filename(), "tolvex-report-" + std::string(hex, 16) + ".tar.gz");

    // The same content again: the same file, not rewritten, made newest.
    set_age(a.path, std::chrono::hours(2));
    struct stat before {};
    ::stat(a.path.c_str(), &before);
    const auto again = assemble(data, std::nullopt, {}, extras);
    EXPECT_EQ(again.path, a.path);
    struct stat after {};
    ::stat(a.path.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_GT(after.st_mtime, before.st_mtime + 3600);
}

TEST_F(ReportsBundle, KeepsTheTenNewestAndNeverAPartialFile) {
    const fs::path reports = data / "reports";
    for (int i = 0; i < 12; ++i) {
        const auto p = reports / ("tolvex-report-" + std::to_string(1000 + i) + ".tar.gz");
        put(p, "old");
        set_age(p, std::chrono::hours(100 - i)); // 1011 is the newest of them
    }
    put(reports / "notes.txt", "mine");
    // Temporary files of interrupted assemblies: an old one is cleared away,
    // a fresh one (another assembly at work) is left alone.
    put(reports / ".tolvex-report-0011223344556677.abc.partial", "half");
    set_age(reports / ".tolvex-report-0011223344556677.abc.partial", std::chrono::hours(2));
    put(reports / ".tolvex-report-0011223344556677.def.partial", "busy");
    put(data / "daemon.log", "x\n");
    const auto a = assemble(data);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(reports)) {
        left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {"notes.txt", a.path.filename().string(),
                                         ".tolvex-report-0011223344556677.def.partial"};
    for (int i = 3; i < 12; ++i) {
        expected.push_back("tolvex-report-" + std::to_string(1000 + i) + ".tar.gz");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);

    // A write that fails half-way leaves neither the bundle nor its
    // temporary file.
    fs::remove_all(reports);
    put(data / "units" / "registry.json", "{}");
    put(data / "units" / "failures.jsonl", "f\n");
    auto failed = assemble_sync(data, kInfo, {}, std::nullopt, {}, bundle::AssembleHooks{2});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "archive error: injected write failure");
    EXPECT_TRUE(fs::is_empty(reports));

    // Two equal assemblies at once leave one whole file.
    std::vector<std::thread> threads;
    std::array<std::optional<fs::path>, 4> made;
    for (std::size_t i = 0; i < made.size(); ++i) {
        threads.emplace_back([&, i] {
            if (auto r = assemble_sync(data, kInfo, {}, std::nullopt, {})) {
                made[i] = r->first;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(reports)) {
        files.push_back(e.path());
    }
    ASSERT_EQ(files.size(), 1u);
    for (const auto& m : made) {
        EXPECT_EQ(m, files[0]);
    }
    EXPECT_EQ(test::read_tar_gz(slurp(files[0])).size(), 4u);
}

TEST_F(ReportsBundle, ChoosesSnapshotsAndCrashReports) {
    const fs::path logs = data / "logs";
    const Uuid named = Uuid::new_v4();
    const Uuid other = Uuid::new_v4();
    const Uuid dependent = Uuid::new_v4();
    const auto base = UtcTime::now();
    const auto old_snap = logs::snapshot_path(logs, named, base - std::chrono::hours(10), "Crashed", Uuid::new_v4());
    put(old_snap, "named\n");
    std::vector<fs::path> newer;
    for (int i = 0; i < 6; ++i) {
        newer.push_back(logs::snapshot_path(logs, other, base - std::chrono::minutes(i), "Crashed", Uuid::new_v4()));
        put(newer.back(), "other\n");
    }
    // The newest snapshot's copy held by a dependent counts once.
    const auto copy_id = logs::parse_snapshot_filename(newer[0].filename().string())->snapshot_id;
    put(logs / logs::root_cause_relative_path(dependent, base, "Crashed", copy_id), "copy\n");

    const auto chosen = bundle::choose_snapshot_files(data, named);
    ASSERT_EQ(chosen.size(), 5u);
    EXPECT_EQ(chosen[0].second, old_snap);
    EXPECT_EQ(chosen[0].first, "snapshots/" + old_snap.filename().string());
    std::set<std::string> names;
    for (const auto& [name, path] : chosen) {
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 5u);

    // Crash reports: the program's only (any letter case), three newest.
    const fs::path crashes = tmp / "state" / "tolvex" / "crashes";
    const std::vector<std::string> ours = {"TOLVEX-a.IPS", "tolvex-b.crash", "tolvex-c.ips", "tolvex-d.ips"};
    for (std::size_t i = 0; i < ours.size(); ++i) {
        put(crashes / ours[i], "crash " + ours[i] + "\n");
        set_age(crashes / ours[i], std::chrono::minutes(10 * static_cast<int>(i)));
    }
    put(crashes / "other.ips", "not ours\n");
    put(crashes / "tolvex-e.txt", "not a report\n");
    const auto a = assemble(data);
    std::vector<std::string> crash_entries;
    for (const auto& item : a.manifest.items) {
        if (item.category == ManifestCategory::Crashes) {
            crash_entries.push_back(item.label);
        }
    }
    EXPECT_EQ(crash_entries, (std::vector<std::string>{"crash report TOLVEX-a.IPS", "crash report tolvex-b.crash",
                                                       "crash report tolvex-c.ips"}));
}

TEST(ReportsSystemInfo, ReadsTheDistributionVersionAndMachine) {
    test::TmpDir tmp;
    put(tmp / "os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    system_info::Sources sources{{tmp / "missing", tmp / "os-release"}, "6.1.0", "x86_64"};
    EXPECT_EQ(system_info::gather(sources), (SystemInfo{"Linux", "12", "x64", TOLVEX_VERSION}));
    sources = {{tmp / "missing"}, "6.1.0", "aarch64"};
    EXPECT_EQ(system_info::gather(sources), (SystemInfo{"Linux", "6.1.0", "arm64", TOLVEX_VERSION}));
    sources.machine = "riscv64";
    EXPECT_EQ(system_info::gather(sources).arch, "riscv64");
}

} // namespace
} // namespace tolvex::reports
