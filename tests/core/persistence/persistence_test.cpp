#include "core/persistence/persistence.hpp"

#include "support/files.hpp"
#include "support/stderr_capture.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tolvex::persistence::testing_docs {

// A small document with a default migration.
struct Notes {
    static constexpr std::string_view NAME = "notes";
    static constexpr std::uint32_t SCHEMA_VERSION = 1;
    std::vector<std::string> items;
    std::string title = "untitled";
    friend bool operator==(const Notes&, const Notes&) = default;
};

Result<Notes, json::DecodeError> decode_json(const json::Value& v, json::Tag<Notes>) {
    static const auto record = json::Record<Notes>("Notes")
                                   .required("items", &Notes::items)
                                   .defaulted("title", &Notes::title);
    return record.read(v);
}

template <json::JsonType J>
J to_json(const Notes& n) {
    J out = J::object();
    out["items"] = json::write<J>(n.items);
    out["title"] = n.title;
    return out;
}

// A document with its own migration, its own default, a strict reading of
// repeated keys and a writer that can refuse.
struct Ledger {
    static constexpr std::string_view NAME = "ledger";
    static constexpr std::uint32_t SCHEMA_VERSION = 3;
    static constexpr bool REJECT_DUPLICATE_KEYS = true;
    std::uint32_t count = 0;
    std::uint32_t migrated_from = 99;

    static Ledger default_document() { return Ledger{7, 99}; }
    static std::optional<Ledger> migrate(std::uint32_t version, const json::Value& data) {
        if (version != 2 || !data.is_object() || !data.contains("n")) {
            return std::nullopt;
        }
        auto n = json::read<std::uint32_t>(data["n"]);
        if (!n) {
            return std::nullopt;
        }
        return Ledger{*n, version};
    }
    static Result<json::OrderedValue, std::string> encode_document(const Ledger& l) {
        if (l.count == 13) {
            return Err(std::string("unlucky count"));
        }
        json::OrderedValue out = json::OrderedValue::object();
        out["count"] = l.count;
        return out;
    }
};

Result<Ledger, json::DecodeError> decode_json(const json::Value& v, json::Tag<Ledger>) {
    static const auto record = json::Record<Ledger>("Ledger").required("count", &Ledger::count);
    return record.read(v);
}

} // namespace tolvex::persistence::testing_docs

namespace tolvex::persistence {
namespace {

namespace fs = std::filesystem;
using test::StderrCapture;
using test::TmpDir;
using testing_docs::Ledger;
using testing_docs::Notes;

// Files beside `path` whose names begin with its name plus `.{suffix}-`.
std::vector<fs::path> sidecars(const fs::path& path, std::string_view suffix) {
    std::vector<fs::path> out;
    const std::string prefix = path.filename().string() + "." + std::string(suffix) + "-";
    for (const auto& e : fs::directory_iterator(path.parent_path())) {
        const std::string name = e.path().filename().string();
        // A load's record of what it did with a copy is no copy.
        if (name.rfind(prefix, 0) == 0 && !name.ends_with(".outcome")) {
            out.push_back(e.path());
        }
    }
    return out;
}

TEST(Persistence, SaveWritesThePrettyEnvelopeWithoutTrailingNewline) {
    TmpDir tmp;
    ASSERT_TRUE(save_document(tmp / "notes.json", Notes{{"a"}, "t"}));
    EXPECT_EQ(test::read_text(tmp / "notes.json"),
              "{\n  \"schema_version\": 1,\n  \"data\": {\n    \"items\": [\n      \"a\"\n    ],\n"
              "    \"title\": \"t\"\n  }\n}");
    ASSERT_TRUE(save_document(tmp / "notes.json", Notes{}));
    EXPECT_EQ(test::read_text(tmp / "notes.json"),
              "{\n  \"schema_version\": 1,\n  \"data\": {\n    \"items\": [],\n"
              "    \"title\": \"untitled\"\n  }\n}");
    EXPECT_EQ(load_document<Notes>(tmp / "notes.json"), Notes{});
}

TEST(Persistence, SaveRefusedByTheWriterWritesNothing) {
    TmpDir tmp;
    auto r = save_document(tmp / "ledger.json", Ledger{13, 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoError::Kind::InvalidData);
    EXPECT_EQ(r.error().display(), "unlucky count");
    EXPECT_FALSE(fs::exists(tmp / "ledger.json"));
}

TEST(Persistence, MissingFileLoadsTheDefaultSilently) {
    TmpDir tmp;
    StderrCapture err;
    EXPECT_EQ(load_document<Notes>(tmp / "notes.json"), Notes{});
    EXPECT_EQ(load_document<Ledger>(tmp / "ledger.json").count, 7u);
    EXPECT_TRUE(err.lines().empty());
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(Persistence, UnreadableFileLoadsTheDefaultAndStaysInPlace) {
    TmpDir tmp;
    fs::create_directory(tmp / "notes.json");
    auto r = try_load_document<Notes>(tmp / "notes.json");
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().read_error(), nullptr);
    EXPECT_EQ(r.error().display(), "read failed: Is a directory (os error 21)");

    StderrCapture err;
    EXPECT_EQ(load_document<Notes>(tmp / "notes.json"), Notes{});
    EXPECT_EQ(err.lines(), std::vector<std::string>{
                               "[persistence] notes: read failed (Is a directory (os error 21)); using defaults"});
    EXPECT_TRUE(fs::is_directory(tmp / "notes.json"));
    EXPECT_TRUE(sidecars(tmp / "notes.json", "corrupt").empty());
}

TEST(Persistence, DamagedFilesAreQuarantinedWithTheirReason) {
    struct Case {
        const char* text;
        const char* reason_prefix;
    };
    const Case cases[] = {
        {"", "unparseable JSON: "},
        {"{\"schema_version\": 1, \"data\": {", "unparseable JSON: "},
        {"{\"schema_version\": 1, \"data\": {\"items\": 5}}",
         "schema 1 but data undecodable: invalid type: integer `5`, expected a sequence"},
        {"{\"title\": \"no items\"}", "no migration from schema 0 to 1"},
        {"{\"schema_version\": 0, \"data\": {\"items\": {}}}", "no migration from schema 0 to 1"},
    };
    for (const auto& c : cases) {
        TmpDir tmp;
        const fs::path path = tmp / "notes.json";
        test::write_text(path, c.text);
        StderrCapture err;
        auto r = try_load_document<Notes>(path);
        ASSERT_FALSE(r) << c.text;
        ASSERT_NE(r.error().reason(), nullptr);
        const std::string reason = *r.error().reason();
        EXPECT_EQ(reason.rfind(c.reason_prefix, 0), 0u) << reason;
        EXPECT_EQ(r.error().display(), "recovered from corruption: " + reason);

        EXPECT_FALSE(fs::exists(path)) << c.text;
        const auto aside = sidecars(path, "corrupt");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(test::read_text(aside[0]), c.text);
        EXPECT_EQ(err.lines(), std::vector<std::string>{"[persistence] notes: unparseable (" + reason +
                                                        "); preserved at " + aside[0].string()});
    }
}

TEST(Persistence, LoadDocumentOfAQuarantinedFileGivesTheDefaultWithOneLine) {
    TmpDir tmp;
    test::write_text(tmp / "notes.json", "");
    StderrCapture err;
    EXPECT_EQ(load_document<Notes>(tmp / "notes.json"), Notes{});
    ASSERT_EQ(err.lines().size(), 1u);
    EXPECT_EQ(err.lines()[0].rfind("[persistence] notes: unparseable (unparseable JSON: ", 0), 0u);
    // The next save creates a fresh file.
    ASSERT_TRUE(save_document(tmp / "notes.json", Notes{{"x"}, "y"}));
    EXPECT_EQ(load_document<Notes>(tmp / "notes.json"), (Notes{{"x"}, "y"}));
}

TEST(Persistence, FailedQuarantineLeavesTheFileWhereItIs) {
    TmpDir tmp;
    const fs::path path = tmp / "notes.json";
    test::write_text(path, "garbage");
    // Non-empty directories squat on every sidecar name the next seconds can
    // produce, so the rename fails.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (long long s = now; s < now + 5; ++s) {
        const fs::path squat = tmp / ("notes.json.corrupt-" + std::to_string(s));
        fs::create_directory(squat);
        test::write_text(squat / "keep", "");
    }
    StderrCapture err;
    EXPECT_EQ(load_document<Notes>(path), Notes{});
    EXPECT_EQ(test::read_text(path), "garbage");
    ASSERT_EQ(err.lines().size(), 1u);
    const std::string line = err.lines()[0];
    EXPECT_EQ(line.rfind("[persistence] notes: unparseable (unparseable JSON: ", 0), 0u) << line;
    EXPECT_NE(line.find(") and failed to preserve corrupt file: Is a directory (os error 21)"),
              std::string::npos)
        << line;
}

TEST(Persistence, EnvelopeVersionsAndBareDocuments) {
    struct Case {
        const char* text;
        bool loads;
    };
    // Only a well-formed version-2 envelope reaches the ledger's own
    // migration; everything else reads as version 0, which it refuses.
    const Case cases[] = {
        {R"({"schema_version": 2, "data": {"n": 5}})", true},
        {R"({"schema_version": 4294967298, "data": {"n": 5}})", true}, // low 32 bits: 2
        {R"({"schema_version": "2", "data": {"n": 5}})", false},
        {R"({"schema_version": -1, "data": {"n": 5}})", false},
        {R"({"schema_version": 2.0, "data": {"n": 5}})", false},
        // A bare document at its own top-level version: the whole value.
        {R"({"schema_version": 2, "n": 5})", true},
        // "data" without "schema_version" is not unwrapped.
        {R"({"data": {"n": 5}})", false},
        {R"([1, 2])", false},
    };
    for (const auto& c : cases) {
        TmpDir tmp;
        test::write_text(tmp / "ledger.json", c.text);
        StderrCapture err;
        auto r = try_load_document<Ledger>(tmp / "ledger.json");
        if (c.loads) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().display();
            EXPECT_EQ(r->count, 5u);
            EXPECT_EQ(r->migrated_from, 2u);
            EXPECT_TRUE(err.lines().empty());
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(*r.error().reason(), "no migration from schema 0 to 3") << c.text;
        }
    }
}

TEST(Persistence, DefaultMigrationReadsVersionZeroWithTheCurrentShape) {
    TmpDir tmp;
    test::write_text(tmp / "notes.json", "{\"items\": [\"a\"]}");
    auto bare = try_load_document<Notes>(tmp / "notes.json");
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, (Notes{{"a"}, "untitled"}));

    test::write_text(tmp / "notes.json", "{\"schema_version\": 0, \"data\": {\"items\": []}}");
    EXPECT_TRUE(try_load_document<Notes>(tmp / "notes.json"));
    // The loader never writes back: the file keeps its old form.
    EXPECT_EQ(test::read_text(tmp / "notes.json"), "{\"schema_version\": 0, \"data\": {\"items\": []}}");
}

TEST(Persistence, RepeatedKeysMakeAStrictDocumentUndecodable) {
    TmpDir tmp;
    test::write_text(tmp / "ledger.json", R"({"schema_version": 3, "data": {"count": 1, "count": 2}})");
    StderrCapture err;
    auto r = try_load_document<Ledger>(tmp / "ledger.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error().reason(), "schema 3 but data undecodable: duplicate field `count`");
    EXPECT_EQ(sidecars(tmp / "ledger.json", "corrupt").size(), 1u);

    // The same text in a document that keeps the last key loads.
    test::write_text(tmp / "notes.json", R"({"schema_version": 1, "data": {"items": [], "title": "a", "title": "b"}})");
    auto notes = try_load_document<Notes>(tmp / "notes.json");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->title, "b");
}

TEST(Persistence, NewerFileIsBackedUpOnceAndReadLeniently) {
    TmpDir tmp;
    const fs::path path = tmp / "projects.json";
    const std::string text =
        R"({"schema_version": 2, "data": {"items": ["a"], "added_later": true}})";
    test::write_text(path, text);
    StderrCapture err;
    auto first = try_load_document<Notes>(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->items, std::vector<std::string>{"a"});
    EXPECT_EQ(test::read_text(path), text);
    auto copies = sidecars(path, "future");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(test::read_text(copies[0]), text);
    EXPECT_EQ(err.lines(),
              std::vector<std::string>{"[persistence] notes: on-disk schema 2 is newer than supported; backed up to " +
                                       copies[0].string() + " before salvage"});
    // The load recorded that it read the file.
    EXPECT_EQ(read_future_outcome(copies[0]), (FutureOutcome{true, ""}));

    // Loading the same newer file again adds no copy, whatever the clock says.
    const fs::path older = tmp / "projects.json.future-1000";
    fs::rename(copies[0], older);
    err.clear();
    ASSERT_TRUE(try_load_document<Notes>(path));
    EXPECT_EQ(sidecars(path, "future"), std::vector<fs::path>{older});
    EXPECT_EQ(err.lines(),
              std::vector<std::string>{"[persistence] notes: on-disk schema 2 is newer than supported; backed up to " +
                                       older.string() + " before salvage"});

    // Different bytes get a copy of their own.
    test::write_text(path, R"({"schema_version": 2, "data": {"items": ["b"]}})");
    ASSERT_TRUE(try_load_document<Notes>(path));
    EXPECT_EQ(sidecars(path, "future").size(), 2u);
}

TEST(Persistence, NewerFileThatNoLongerDecodesStaysInPlace) {
    TmpDir tmp;
    const fs::path path = tmp / "projects.json";
    const std::string text = R"({"schema_version": 2, "data": {"items": "changed shape"}})";
    test::write_text(path, text);
    StderrCapture err;
    auto r = try_load_document<Notes>(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error().reason(),
              "schema 2 newer than supported 1; salvage failed: invalid type: string \"changed shape\", "
              "expected a sequence (backup preserved)");
    EXPECT_EQ(test::read_text(path), text);
    EXPECT_TRUE(sidecars(path, "corrupt").empty());
    const auto copies = sidecars(path, "future");
    ASSERT_EQ(copies.size(), 1u);
    // The backup, then what the load did: recorded beside the copy too.
    const std::string why = "schema 2 newer than supported 1; salvage failed: invalid type: string \"changed "
                            "shape\", expected a sequence";
    EXPECT_EQ(err.lines(), (std::vector<std::string>{
                               "[persistence] notes: on-disk schema 2 is newer than supported; backed up to " +
                                   copies[0].string() + " before salvage",
                               "[persistence] " + copies[0].filename().string() + ": could not read the newer file (" +
                                   why + "); going on without it"}));
    EXPECT_EQ(read_future_outcome(copies[0]), (FutureOutcome{false, why}));

    err.clear();
    EXPECT_EQ(load_document<Notes>(path), Notes{});
    EXPECT_EQ(err.lines().size(), 2u);
}

TEST(Persistence, LoadingInPlaceMovesCopiesAndDefaultsNothing) {
    struct Case {
        const char* text; // nullptr: no file
        const char* reason_or_read_error; // empty: loads
    };
    const Case cases[] = {
        {nullptr, "read failed: No such file or directory (os error 2)"},
        {"{\"schema_version\": 1, \"data\": {", "unparseable JSON: "},
        {"{\"schema_version\": 1, \"data\": {\"items\": 5}}",
         "schema 1 but data undecodable: invalid type: integer `5`, expected a sequence"},
        {"{\"schema_version\": 0, \"data\": {\"items\": {}}}", "no migration from schema 0 to 1"},
        {R"({"schema_version": 2, "data": {"items": "changed shape"}})",
         "schema 2 newer than supported 1; salvage failed: invalid type: string \"changed shape\", expected a "
         "sequence"},
        {R"({"schema_version": 2, "data": {"items": ["a"], "added_later": true}})", ""},
    };
    for (const auto& c : cases) {
        TmpDir tmp;
        const fs::path path = tmp / "notes.json";
        if (c.text != nullptr) {
            test::write_text(path, c.text);
        }
        StderrCapture err;
        auto r = try_load_document<Notes>(path, OnDamage::LeaveInPlace);
        const std::string want = c.reason_or_read_error;
        if (want.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().display();
            EXPECT_EQ(r->items, std::vector<std::string>{"a"});
        } else {
            ASSERT_FALSE(r) << want;
            const std::string got = r.error().reason() != nullptr ? *r.error().reason() : r.error().display();
            EXPECT_EQ(got.substr(0, want.size()), want);
            EXPECT_EQ(got.find("backup"), std::string::npos) << got;
        }
        EXPECT_TRUE(err.lines().empty()) << want;
        const auto left = std::vector<fs::path>(fs::directory_iterator(tmp.path()), fs::directory_iterator());
        EXPECT_EQ(left, c.text != nullptr ? std::vector<fs::path>{path} : std::vector<fs::path>{}) << want;
        if (c.text != nullptr) {
            EXPECT_EQ(test::read_text(path), c.text);
        }
    }
}

TEST(Persistence, FailedFutureBackupIsReportedAndLoadingGoesOn) {
    TmpDir tmp;
    const fs::path path = tmp / "notes.json";
    test::write_text(path, R"({"schema_version": 9, "data": {"items": []}})");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Squat on the names with directories; the newest "copy" (a directory)
    // cannot be read, so a new copy is attempted and fails.
    for (long long s = now; s < now + 5; ++s) {
        fs::create_directory(tmp / ("notes.json.future-" + std::to_string(s)));
    }
    StderrCapture err;
    auto r = try_load_document<Notes>(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(err.lines(),
              std::vector<std::string>{"[persistence] notes: failed to back up newer-schema file before "
                                       "salvage: Is a directory (os error 21)"});
}

TEST(Persistence, SidecarPathAppendsSuffixAndSeconds) {
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string p = sidecar_path("/home/u/.tolvex/projects.json", "corrupt").string();
    const std::string prefix = "/home/u/.tolvex/projects.json.corrupt-";
    ASSERT_EQ(p.rfind(prefix, 0), 0u);
    const long long secs = std::stoll(p.substr(prefix.size()));
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, before + 2);
}

} // namespace
} // namespace tolvex::persistence
