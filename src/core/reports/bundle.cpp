/*
 * Gathers diagnostic files from the data directory, masks secrets in them, and packs them into a
 * gzip-compressed tar in the reports folder. assemble_sync drives the work in a fixed order:
 * collect reads candidates into memory, apply_budget trims or drops them, content_id hashes what
 * is left into the file name, write_archive streams it to a temporary file, and prune clears old
 * bundles. Because the name comes from the content, an equal report finds the existing file and
 * reuses it. The manifest is filled along the way with the items packed and notes on what was cut
 * or left out. build runs the same work on a blocking pool for coroutine callers.
 */
#include "core/reports/bundle.hpp"

#include "core/base/fd.hpp"
#include "core/base/json.hpp"
#include "core/base/shared_library.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/logs/project_secrets.hpp"
#include "core/logs/redact.hpp"
#include "core/persistence/bounded_read.hpp"
#include "core/logs/snapshots.hpp"
#include "generated/sonames.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>

namespace tolvex::reports::bundle {

namespace fs = std::filesystem;

namespace {

// A truncatable member that no longer fits is trimmed when at least this many bytes of budget
// remain, and dropped with a note below that. Exactly 4096 remaining bytes still allow a trim.
constexpr std::uint64_t kTrimFloor = 4096;
constexpr std::size_t kMaxSnapshots = 5;
constexpr std::size_t kMaxCrashReports = 3;
constexpr std::size_t kKeptBundles = 10;
constexpr std::string_view kBundlePrefix = "tolvex-report-";
constexpr std::string_view kBundleSuffix = ".tar.gz";
// The leading dot keeps temporary names from matching kBundlePrefix, so prune can tell the two
// kinds apart. assemble_sync builds names from these four constants and prune recognises them by
// the same ones.
constexpr std::string_view kPartialPrefix = ".tolvex-report-";
constexpr std::string_view kPartialSuffix = ".partial";

// libarchive's writer, loaded when the first bundle is written.
struct ArchiveWriteLibrary {
    // Taking the types with decltype from the libarchive headers keeps each pointer's signature in
    // step with the real function, although the functions are looked up at run time.
    decltype(&::archive_write_new) archive_write_new = nullptr;
    decltype(&::archive_write_set_format_gnutar) archive_write_set_format_gnutar = nullptr;
    decltype(&::archive_write_add_filter_gzip) archive_write_add_filter_gzip = nullptr;
    decltype(&::archive_write_set_filter_option) archive_write_set_filter_option = nullptr;
    decltype(&::archive_write_open_fd) archive_write_open_fd = nullptr;
    decltype(&::archive_write_header) archive_write_header = nullptr;
    decltype(&::archive_write_data) archive_write_data = nullptr;
    decltype(&::archive_write_close) archive_write_close = nullptr;
    decltype(&::archive_write_free) archive_write_free = nullptr;
    decltype(&::archive_error_string) archive_error_string = nullptr;
    decltype(&::archive_errno) archive_errno = nullptr;
    decltype(&::archive_entry_new) archive_entry_new = nullptr;
    decltype(&::archive_entry_free) archive_entry_free = nullptr;
    decltype(&::archive_entry_set_pathname) archive_entry_set_pathname = nullptr;
    decltype(&::archive_entry_set_size) archive_entry_set_size = nullptr;
    decltype(&::archive_entry_set_filetype) archive_entry_set_filetype = nullptr;
    decltype(&::archive_entry_set_perm) archive_entry_set_perm = nullptr;
    decltype(&::archive_entry_set_mtime) archive_entry_set_mtime = nullptr;
};

// Fills the table by symbol name. A function added to the struct needs a binding here too,
// otherwise its pointer stays null and the first call through it crashes.
Result<const ArchiveWriteLibrary*, std::string> archive_write_library() {
    return library_table<ArchiveWriteLibrary>(kArchiveSoname, [](SharedLibrary& lib, ArchiveWriteLibrary& t) {
        TOLVEX_BIND(lib, t, archive_write_new);
        TOLVEX_BIND(lib, t, archive_write_set_format_gnutar);
        TOLVEX_BIND(lib, t, archive_write_add_filter_gzip);
        TOLVEX_BIND(lib, t, archive_write_set_filter_option);
        TOLVEX_BIND(lib, t, archive_write_open_fd);
        TOLVEX_BIND(lib, t, archive_write_header);
        TOLVEX_BIND(lib, t, archive_write_data);
        TOLVEX_BIND(lib, t, archive_write_close);
        TOLVEX_BIND(lib, t, archive_write_free);
        TOLVEX_BIND(lib, t, archive_error_string);
        TOLVEX_BIND(lib, t, archive_errno);
        TOLVEX_BIND(lib, t, archive_entry_new);
        TOLVEX_BIND(lib, t, archive_entry_free);
        TOLVEX_BIND(lib, t, archive_entry_set_pathname);
        TOLVEX_BIND(lib, t, archive_entry_set_size);
        TOLVEX_BIND(lib, t, archive_entry_set_filetype);
        TOLVEX_BIND(lib, t, archive_entry_set_perm);
        TOLVEX_BIND(lib, t, archive_entry_set_mtime);
    });
}

// A regular file opened for reading without blocking (a FIFO or device in
// its place counts as unreadable), with its length at opening.
struct OpenedFile {
    UniqueFd fd;
    std::uint64_t length = 0;
};

// O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a terminal
// from becoming the controlling one. The type is checked with fstat on the open descriptor, so the
// file checked is the very file read later, even if the path is replaced in between.
std::optional<OpenedFile> open_regular(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return std::nullopt;
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// Up to `count` bytes from `offset`; none on a read error.
std::optional<std::string> read_range(int fd, std::uint64_t offset, std::uint64_t count) {
    // The whole buffer is allocated before reading, so the caller has to bound `count`. A file
    // that shrank since its length was taken reaches end of file early, and the result is then
    // shorter than asked for rather than an error.
    std::string out;
    out.resize(static_cast<std::size_t>(count));
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// With tail_only false the limit of 0 is ignored and the file is read up to its length at opening.
std::optional<std::string> read_whole(const fs::path& path, bool redact) {
    auto read = read_text_tail(path, false, 0, redact);
    if (!read) {
        return std::nullopt;
    }
    return std::move(read->text);
}

// An archive name made only of plain names: no root, ".", ".." or empty
// step, so that unpacking it can never write outside the unpacking folder.
bool is_plain_relative(std::string_view name) {
    // For example "units/registry.json" passes, while "/etc/x" fails on its first character and
    // "logs/../x" on its second step. collect asks this for the extras, whose archive names come
    // from the caller.
    if (name.empty() || name.front() == '/') {
        return false;
    }
    for (auto part : split(name, '/')) {
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
    }
    return true;
}

// Where the program's crash reports are kept.
std::optional<fs::path> crash_dir() {
    // A variable that is set but empty counts as unset. With neither variable usable there is no
    // directory, and the bundle simply carries no crash reports.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) {
        return fs::path(state) / "tolvex" / "crashes";
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        return fs::path(home) / ".local" / "state" / "tolvex" / "crashes";
    }
    return std::nullopt;
}

// Picks the newest reports by modification time, at most kMaxCrashReports. Names are compared in
// lower case, so "Tolvex-1.IPS" matches. A directory that is missing or cannot be listed sets
// `ec`, which ends the loop without an error for the caller.
std::vector<fs::path> newest_crash_reports() {
    const auto dir = crash_dir();
    if (!dir) {
        return {};
    }
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    std::error_code ec;
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_valid_utf8(name)) {
            continue;
        }
        const std::string lower = ascii_lowercase(name);
        if (!lower.starts_with("tolvex") || !(lower.ends_with(".ips") || lower.ends_with(".crash"))) {
            continue;
        }
        std::error_code mec;
        auto mtime = fs::last_write_time(it->path(), mec);
        if (mec) {
            // A report whose time cannot be read gets the 1970 epoch, so it sorts behind recently
            // dated ones but can still fill a free place.
            mtime = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
        }
        found.emplace_back(mtime, it->path());
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> out;
    for (std::size_t i = 0; i < found.size() && i < kMaxCrashReports; ++i) {
        out.push_back(found[i].second);
    }
    return out;
}

// The directories of the projects registered in the data directory's
// projects.json, read leniently: any "projects" list of objects with a
// "path" text, at any depth (the document may sit in an envelope).
std::vector<fs::path> registered_project_dirs(const fs::path& data_dir) {
    std::vector<fs::path> out;
    auto text = bounded_read::read_file_capped(data_dir / "projects.json", 64 * 1024 * 1024);
    // Both a failed read and a read that yields no text end in an empty list: a bundle can be made
    // without the project list.
    if (!text || !*text) {
        return out;
    }
    auto parsed = json::parse(**text);
    if (!parsed) {
        return out;
    }
    // An explicit stack takes the place of recursion, so deep nesting in the file cannot exhaust
    // the call stack. The pointers refer into `parsed`, which must stay unchanged while the walk
    // runs.
    std::vector<const json::Value*> pending{&*parsed};
    while (!pending.empty()) {
        const json::Value* v = pending.back();
        pending.pop_back();
        if (v->is_object()) {
            for (auto it = v->begin(); it != v->end(); ++it) {
                // A "projects" array is harvested here and not walked further. A "projects" value
                // that is an object goes on the stack like other nested values, so
                // {"projects":{"projects":[{"path":"/a"}]}} still yields "/a".
                if (it.key() == "projects" && it->is_array()) {
                    for (const auto& p : *it) {
                        if (p.is_object() && p.contains("path") && p["path"].is_string()) {
                            out.emplace_back(p["path"].get<std::string>());
                        }
                    }
                } else if (it->is_structured()) {
                    pending.push_back(&*it);
                }
            }
        } else if (v->is_array()) {
            for (const auto& item : *v) {
                if (item.is_structured()) pending.push_back(&item);
            }
        }
    }
    return out;
}

// The order of the pushes is the order of priority, since apply_budget spends the budget from the
// front. Unreadable files are left out without a note. In the braces, the first flag says whether
// the member may be trimmed and the second whether it was already shortened when read.
std::vector<PendingMember> collect(const fs::path& data_dir, const SystemInfo& info,
                                   const std::vector<ExtraArtifact>& extras, const SnapshotFiles& snapshots,
                                   std::vector<std::string>& notes) {
    // What the registered projects declare as their variables is masked
    // in every member, as the daemon masks it in what it stores.
    for (const auto& dir : registered_project_dirs(data_dir)) {
        // This has to come before the reads below, because they redact the text as they load it
        // and a secret remembered later would miss the members already collected.
        logs::remember_project_secrets(dir);
    }
    std::vector<PendingMember> out;
    json::OrderedValue sys = json::OrderedValue::object();
    sys["os"] = info.os;
    sys["os_version"] = info.os_version;
    sys["arch"] = info.arch;
    sys["tolvex_version"] = info.tolvex_version;
    // This member and the unit registry are marked as not truncatable. Cutting off the start would
    // leave broken JSON, so they go in whole even when that exceeds the budget.
    out.push_back({"system info", "system.json", json::to_pretty(sys), false, false, ManifestCategory::System});

    const fs::path units = data_dir / "units";
    if (auto text = read_whole(units / "registry.json", true)) {
        out.push_back({"unit registry", "units/registry.json", std::move(*text), false, false,
                       ManifestCategory::State});
    }
    auto add_ledger = [&](const fs::path& path, std::string name) {
        // Only a regular file is read (read_text_tail refuses anything else).
        if (auto tail = read_text_tail(path, true, kLedgerTailBytes, true)) {
            out.push_back({name, name, std::move(tail->text), true, tail->truncated, ManifestCategory::State});
        }
    };
    add_ledger(units / "failures.jsonl", "units/failures.jsonl");
    std::error_code ec;
    // Each unit directory may hold its own ledger. A missing units directory or a unit without a
    // ledger just adds nothing.
    for (fs::directory_iterator it(units, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code dec;
        if (!it->is_directory(dec)) {
            continue;
        }
        // The directory name is made valid UTF-8 for the archive and the manifest, while the file
        // itself is opened by its original path.
        add_ledger(it->path() / "failures.jsonl",
                   "units/" + lossy_utf8(it->path().filename().string()) + "/failures.jsonl");
    }

    for (const auto& [name, path] : snapshots) {
        if (auto text = read_whole(path, true)) {
            out.push_back({name, name, std::move(*text), true, false, ManifestCategory::Logs});
        }
    }

    for (const auto& path : newest_crash_reports()) {
        if (auto text = read_whole(path, true)) {
            const std::string name = file_name(path, "crash.ips");
            out.push_back({"crash report " + name, "crashes/" + name, std::move(*text), true, false,
                           ManifestCategory::Crashes});
        }
    }

    for (const auto& extra : extras) {
        // A refused name costs only this one artifact: the reason goes into the notes and the rest
        // of the report goes on.
        if (!is_plain_relative(extra.archive_name)) {
            notes.push_back(
                fmt::format("skipped extra artifact {}: unsafe archive path {}", extra.label, extra.archive_name));
            continue;
        }
        // Read without redaction at first, because read_text_tail would choose the redactor by the
        // source file's name. The archive name decides instead, so a temporary file packed as
        // "state.json" is handled as JSON. An extra with `redact` unset goes in without masking.
        if (auto text = read_whole(extra.path, false)) {
            if (extra.redact) {
                *text = redact_member_text(extra.archive_name, std::move(*text));
            }
            out.push_back({extra.label, extra.archive_name, std::move(*text), true, false, ManifestCategory::Extra});
        }
    }

    // The daemon log comes last, so it is the first to be trimmed or dropped when the other
    // members have used up the budget.
    if (auto tail = read_text_tail(data_dir / "daemon.log", true, kDaemonLogTailBytes, true)) {
        out.push_back({"daemon.log", "daemon.log", std::move(tail->text), true, tail->truncated,
                       ManifestCategory::Logs});
    }
    return out;
}

struct Entry {
    std::string name;
    std::string data;
};

// Applies the size budget to the candidates, in order.
std::vector<Entry> apply_budget(std::vector<PendingMember> candidates, std::uint64_t budget,
                                std::vector<ManifestItem>& items, std::vector<std::string>& notes) {
    std::vector<Entry> entries;
    std::uint64_t used = 0;
    for (auto& c : candidates) {
        // Members that cannot be trimmed may push `used` past the budget. Without the clamp the
        // unsigned subtraction would wrap to a huge remainder.
        const std::uint64_t remaining = used > budget ? 0 : budget - used;
        const std::uint64_t size = c.data.size();
        const bool fits = used + size <= budget;
        std::optional<std::string> trim_note;
        if (c.truncatable && !fits) {
            if (remaining < kTrimFloor) {
                notes.push_back(fmt::format("{} omitted — bundle size budget reached", c.label));
                continue;
            }
            // The front is cut and the end kept, as the newest lines stand last in a log. With a
            // budget of 10000, 4000 used and a member of 8000 bytes, 6000 remain and the cut
            // starts at byte 2000.
            std::size_t cut = static_cast<std::size_t>(size - remaining);
            // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves on to the
            // start of the next one. A cut between C3 and A9 of "é" would move past A9.
            while (cut < c.data.size() && (static_cast<unsigned char>(c.data[cut]) & 0xC0) == 0x80) {
                ++cut;
            }
            // Moving behind the next line feed makes the member start with a whole line, which
            // keeps JSON Lines readable. The line at the cut is dropped even if the cut fell
            // exactly on its start. Text without a further line feed keeps the character boundary
            // found above.
            if (const auto lf = c.data.find('\n', cut); lf != std::string::npos) {
                cut = lf + 1;
            }
            c.data.erase(0, cut);
            trim_note = fmt::format("{} trimmed to {} to fit the bundle size budget", c.label,
                                    format_size(c.data.size()));
        }
        if (c.truncated) {
            notes.push_back(fmt::format("{} included as its most recent slice", c.label));
        }
        if (trim_note) {
            notes.push_back(std::move(*trim_note));
        }
        // The size listed is the one after trimming and before compression, and `used` counts the
        // same bytes. The budget therefore bounds the uncompressed content, not the size of the
        // archive file.
        items.push_back(ManifestItem{c.label, c.data.size(), c.category});
        used += c.data.size();
        entries.push_back(Entry{std::move(c.archive_name), std::move(c.data)});
    }
    return entries;
}

// Hashes names and contents in archive order and keeps the first 8 bytes of the SHA-256 as 16 hex
// digits. Times are not part of it, so the same content collected later gets the same name.
// Changing what is fed here changes the names and ends the reuse of existing bundles.
std::string content_id(const std::vector<Entry>& entries) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    // A length goes before each string so that boundaries count: name "ab" with data "c" must not
    // hash like name "a" with data "bc". The bytes are laid out lowest first whatever the machine,
    // so 258 is fed as 02 01 followed by six zeros.
    auto feed_len = [&](std::uint64_t n) {
        std::array<unsigned char, 8> le{};
        for (std::size_t i = 0; i < 8; ++i) {
            le[i] = static_cast<unsigned char>(n >> (8 * i));
        }
        EVP_DigestUpdate(ctx.get(), le.data(), le.size());
    };
    for (const auto& e : entries) {
        feed_len(e.name.size());
        EVP_DigestUpdate(ctx.get(), e.name.data(), e.name.size());
        feed_len(e.data.size());
        EVP_DigestUpdate(ctx.get(), e.data.data(), e.data.size());
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
    std::string hex;
    for (unsigned int i = 0; i < len && hex.size() < 16; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex.substr(0, 16);
}

// Keeps two assemblies of the same content from sharing a temporary name. The array size includes
// the closing NUL, hence the minus one.
std::string random_suffix() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 10; ++i) {
        s += kAlphabet[rd() % (sizeof kAlphabet - 1)];
    }
    return s;
}

// Writes the archive to the open descriptor `fd`. Archive errors for the
// entries and the tar end, Io for finishing the compressed stream.
Result<void, ReportError> write_archive(int fd, const std::vector<Entry>& entries, const AssembleHooks& hooks) {
    auto loaded = archive_write_library();
    if (!loaded) {
        return Err(ReportError::archive(loaded.error()));
    }
    const ArchiveWriteLibrary& a = **loaded;
    // The deleter frees the writer on every return path below. The descriptor stays with the
    // caller, who still has to sync and close it.
    std::unique_ptr<archive, decltype(a.archive_write_free)> ar(a.archive_write_new(), a.archive_write_free);
    if (!ar) {
        return Err(ReportError::archive("cannot create the archive writer"));
    }
    auto archive_error = [&]() {
        const char* text = a.archive_error_string(ar.get());
        return ReportError::archive(text ? text : "unknown archive error");
    };
    if (a.archive_write_set_format_gnutar(ar.get()) != ARCHIVE_OK ||
        a.archive_write_add_filter_gzip(ar.get()) != ARCHIVE_OK ||
        a.archive_write_set_filter_option(ar.get(), "gzip", "compression-level", "6") != ARCHIVE_OK ||
        // No time in the gzip header: equal content gives equal bytes.
        a.archive_write_set_filter_option(ar.get(), "gzip", "timestamp", nullptr) != ARCHIVE_OK ||
        a.archive_write_open_fd(ar.get(), fd) != ARCHIVE_OK) {
        return Err(archive_error());
    }
    // One timestamp serves for all entries. A clock set before 1970 would give a negative time,
    // which is raised to 0.
    const auto now = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Lets a caller force a failure part way through: 0 fails before the first entry, and an
        // index equal to the number of entries has no effect.
        if (hooks.fail_before_entry && *hooks.fail_before_entry == i) {
            return Err(ReportError::archive("injected write failure"));
        }
        const auto& e = entries[i];
        std::unique_ptr<archive_entry, decltype(a.archive_entry_free)> entry(a.archive_entry_new(),
                                                                            a.archive_entry_free);
        a.archive_entry_set_pathname(entry.get(), e.name.c_str());
        a.archive_entry_set_filetype(entry.get(), AE_IFREG);
        a.archive_entry_set_perm(entry.get(), 0600);
        // A tar header stands before its data and carries the length, so the size must be set
        // before the header is written and match the bytes that follow.
        a.archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        a.archive_entry_set_mtime(entry.get(), static_cast<time_t>(now), 0);
        if (a.archive_write_header(ar.get(), entry.get()) != ARCHIVE_OK) {
            return Err(archive_error());
        }
        if (!e.data.empty() &&
            a.archive_write_data(ar.get(), e.data.data(), e.data.size()) != static_cast<la_ssize_t>(e.data.size())) {
            return Err(archive_error());
        }
    }
    // Closing writes the tar end and flushes the compressor, so a full disk may show up only here.
    // libarchive gives a positive errno for system errors and a negative code for its own, which
    // decides between Io and an archive error.
    if (a.archive_write_close(ar.get()) != ARCHIVE_OK) {
        const int err = a.archive_errno(ar.get());
        if (err > 0) {
            return Err(ReportError::io(IoError::from_errno(err)));
        }
        return Err(archive_error());
    }
    return {};
}

// Removes the temporary file unless released.
struct PartialGuard {
    fs::path path;
    bool armed = true;
    ~PartialGuard() {
        if (armed) {
            ::unlink(path.c_str());
        }
    }
};

// Keeps the ten newest bundles (never deleting `current`) and clears away
// temporary files that an interrupted assembly left over an hour ago.
void prune(const fs::path& reports, const fs::path& current) {
    std::vector<std::pair<fs::file_time_type, fs::path>> bundles;
    const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::error_code ec;
    for (fs::directory_iterator it(reports, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_valid_utf8(name)) {
            continue;
        }
        std::error_code mec;
        const auto mtime = fs::last_write_time(it->path(), mec);
        if (mec) {
            continue;
        }
        if (name.starts_with(kPartialPrefix) && name.ends_with(kPartialSuffix)) {
            // A younger temporary file may belong to an assembly that is still running, so it is
            // left alone. These files are cleared even when there are too few bundles to prune.
            if (mtime < hour_ago) {
                fs::remove(it->path(), mec);
            }
            continue;
        }
        if (name.starts_with(kBundlePrefix) && name.ends_with(kBundleSuffix)) {
            bundles.emplace_back(mtime, it->path());
        }
    }
    if (bundles.size() <= kKeptBundles) {
        return;
    }
    std::stable_sort(bundles.begin(), bundles.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    // With twelve bundles sorted newest first, indexes 10 and 11 are removed. If `current` is one
    // of them it is skipped, and eleven remain. A failed removal is ignored, as the finished
    // report does not depend on it.
    for (std::size_t i = kKeptBundles; i < bundles.size(); ++i) {
        if (bundles[i].second.lexically_normal() == current.lexically_normal()) {
            continue;
        }
        std::error_code rec;
        fs::remove(bundles[i].second, rec);
    }
}

} // namespace

// Returns nothing for a file that cannot be read, but an empty text for an empty one. The steps
// build on each other: the broken first line is dropped, the bytes are made valid UTF-8, and only
// then is the text redacted, so the redactor sees whole lines.
std::optional<TailText> read_text_tail(const fs::path& path, bool tail_only, std::uint64_t max_bytes, bool redact) {
    auto file = open_regular(path);
    if (!file) {
        return std::nullopt;
    }
    TailText out;
    // A file exactly `max_bytes` long is read whole and not marked as truncated.
    out.truncated = tail_only && file->length > max_bytes;
    std::optional<std::string> bytes;
    if (out.truncated) {
        bytes = read_range(file->fd.get(), file->length - max_bytes, max_bytes);
        if (bytes) {
            // The slice most likely starts inside a line, so everything up to the first line feed
            // goes. A slice without one is kept as it is.
            if (const auto lf = bytes->find('\n'); lf != std::string::npos) {
                bytes->erase(0, lf + 1);
            }
        }
    } else {
        // The length seen at opening bounds the read of a file that keeps
        // growing while it is read.
        bytes = read_range(file->fd.get(), 0, file->length);
    }
    if (!bytes) {
        return std::nullopt;
    }
    out.text = into_lossy_utf8(std::move(*bytes));
    if (redact) {
        out.text = redact_member_text(file_name(path, ""), std::move(out.text));
    }
    return out;
}

std::string redact_member_text(std::string_view name, std::string text) {
    // The suffix is matched with case, so "A.JSON" is redacted as plain text.
    if (name.ends_with(".json") || name.ends_with(".jsonl")) {
        return logs::redact_json_text(text);
    }
    return logs::redact_text(text);
}

std::string file_name(const fs::path& path, std::string_view fallback) {
    const auto name = path.filename();
    // A path ending in a slash has an empty file name and gets the fallback, like "." and "..".
    // The result can therefore serve as one step of an archive name.
    if (name.empty() || name == "." || name == "..") {
        return std::string(fallback);
    }
    return lossy_utf8(name.string());
}

// Puts the newest snapshot of `unit` first, if it has one, then fills up with the newest of all
// units to kMaxSnapshots. If the unit's newest is seventh overall, the result is that one and the
// four newest. A failed listing gives an empty selection.
SnapshotFiles choose_snapshot_files(const fs::path& data_dir, const std::optional<Uuid>& unit) {
    auto listed = logs::list_all_snapshots(data_dir / "logs");
    std::vector<logs::SnapshotListing> all = listed ? std::move(*listed) : std::vector<logs::SnapshotListing>{};
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.captured_at > b.captured_at; });
    // These pointers refer into `all`, which must not be resized or sorted again after this point.
    std::vector<const logs::SnapshotListing*> taken;
    std::set<Uuid> ids;
    if (unit) {
        for (const auto& s : all) {
            if (s.unit_id == *unit) {
                taken.push_back(&s);
                ids.insert(s.snapshot_id);
                break;
            }
        }
    }
    for (const auto& s : all) {
        if (taken.size() >= kMaxSnapshots) {
            break;
        }
        // insert reports false for an id already taken, so the unit's snapshot chosen above does
        // not appear twice.
        if (ids.insert(s.snapshot_id).second) {
            taken.push_back(&s);
        }
    }
    SnapshotFiles out;
    for (const auto* s : taken) {
        out.emplace_back("snapshots/" + file_name(s->path, "snapshot.jsonl"), s->path);
    }
    return out;
}

// Kilobytes are rounded down and megabytes get one decimal: 1536 gives "1 KB" and 1572864 gives
// "1.5 MB".
std::string format_size(std::uint64_t bytes) {
    if (bytes >= 1024ull * 1024) {
        return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    }
    if (bytes >= 1024) {
        return fmt::format("{} KB", bytes / 1024);
    }
    return fmt::format("{} B", bytes);
}

Result<std::pair<fs::path, ReportManifest>, ReportError> assemble_sync(const fs::path& data_dir,
                                                                      const SystemInfo& system_info,
                                                                      const std::vector<ExtraArtifact>& extras,
                                                                      std::optional<std::uint64_t> max_bundle_bytes,
                                                                      const SnapshotFiles& snapshots,
                                                                      const AssembleHooks& hooks) {
    ReportManifest manifest;
    auto candidates = collect(data_dir, system_info, extras, snapshots, manifest.notes);
    const auto entries =
        apply_budget(std::move(candidates), max_bundle_bytes.value_or(kDefaultBudget), manifest.items, manifest.notes);

    const fs::path reports = data_dir / "reports";
    std::error_code ec;
    fs::create_directories(reports, ec);
    if (ec) {
        return Err(ReportError::io(IoError::from_errno(ec.value())));
    }
    // create_directories leaves the mode of an existing folder as it was and applies the umask to
    // a new one, so owner-only access is set explicitly on each run.
    if (::chmod(reports.c_str(), 0700) != 0) {
        return Err(ReportError::io(IoError::last_os_error()));
    }

    const fs::path final_path = reports / (std::string(kBundlePrefix) + content_id(entries) + std::string(kBundleSuffix));
    auto reuse = [&]() -> Result<std::uint64_t, ReportError> {
        // Touching the file makes it the newest, so pruning keeps it.
        if (UniqueFd fd(::open(final_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)); fd) {
            ::futimens(fd.get(), nullptr);
        }
        struct stat st{};
        if (::stat(final_path.c_str(), &st) != 0) {
            return Err(ReportError::io(IoError::last_os_error()));
        }
        return static_cast<std::uint64_t>(st.st_size);
    };

    if (::access(final_path.c_str(), F_OK) == 0) {
        manifest.bundle_bytes = TRY(reuse());
    } else {
        // Written under a temporary name and linked into place only when
        // whole, so a later report never reuses a half-written file, and
        // two equal reports at once leave one whole file.
        PartialGuard partial{reports / (std::string(kPartialPrefix) + content_id(entries) + "." + random_suffix() +
                                        std::string(kPartialSuffix))};
        UniqueFd fd(::open(partial.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) {
            // Disarmed because the failed open created nothing. If the name was already taken, the
            // file belongs to someone else and must not be unlinked.
            partial.armed = false;
            return Err(ReportError::io(IoError::last_os_error()));
        }
        TRY(write_archive(fd.get(), entries, hooks));
        // The data is synced before the final name exists, so a system crash should not leave an
        // incomplete bundle that a later report would reuse.
        if (::fsync(fd.get()) != 0) {
            return Err(ReportError::io(IoError::last_os_error()));
        }
        if (auto closed = fd.close(); !closed) {
            return Err(ReportError::io(std::move(closed).error()));
        }
        // link fails with EEXIST when the target exists, whereas rename would replace it. That
        // error means an equal report was finished first, and its file is used instead.
        if (::link(partial.path.c_str(), final_path.c_str()) != 0) {
            if (errno != EEXIST) {
                return Err(ReportError::io(IoError::last_os_error()));
            }
            manifest.bundle_bytes = TRY(reuse());
        } else {
            struct stat st{};
            if (::stat(final_path.c_str(), &st) != 0) {
                return Err(ReportError::io(IoError::last_os_error()));
            }
            manifest.bundle_bytes = static_cast<std::uint64_t>(st.st_size);
        }
    }
    // Runs last, when the bundle has its final name and can be counted and spared.
    prune(reports, final_path);
    manifest.included_diagnostics = true;
    return std::pair{final_path, std::move(manifest)};
}

rt::Awaitable<Result<std::pair<fs::path, ReportManifest>, ReportError>> build(
    rt::BlockingPool& pool, fs::path data_dir, SystemInfo system_info, std::vector<ExtraArtifact> extras,
    std::optional<std::uint64_t> max_bundle_bytes, SnapshotFiles snapshots) {
    // The job owns its inputs by moving them in, so the worker thread does not depend on the
    // coroutine's parameters. `pool` is held by reference and has to outlive the call.
    auto job = [data_dir = std::move(data_dir), system_info = std::move(system_info), extras = std::move(extras),
                max_bundle_bytes, snapshots = std::move(snapshots)]()
        -> Result<std::pair<fs::path, ReportManifest>, ReportError> {
        try {
            return assemble_sync(data_dir, system_info, extras, max_bundle_bytes, snapshots);
        } catch (const std::exception& e) {
            return Err(ReportError::archive(std::string("bundle assembly task panicked: ") + e.what()));
        }
    };
    co_return co_await rt::run_blocking(pool, std::move(job));
}

} // namespace tolvex::reports::bundle
