/*
 * Holds the parts of document loading and saving that do not depend on the document type; the
 * templates in the header call them. A load parses the text, splits off the version and payload,
 * and then either decodes, migrates, or puts the file aside. A file from a newer schema is copied
 * before it is decoded, and the outcome is recorded next to that copy. Problems with the files are
 * reported as lines on standard error, while callers get an empty result or an error value.
 */
#include "core/persistence/persistence.hpp"

#include "core/base/stderr_sink.hpp"
#include "core/base/utf8.hpp"
#include "core/persistence/bounded_read.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::persistence {

namespace fs = std::filesystem;

// The pointer refers into this object, so it is valid only while the LoadError lives and is not
// reassigned.
const IoError* LoadError::read_error() const {
    const auto* r = std::get_if<ReadFailed>(&kind_);
    return r ? &r->error : nullptr;
}

const std::string* LoadError::reason() const {
    const auto* r = std::get_if<RecoveredFromCorruption>(&kind_);
    return r ? &r->reason : nullptr;
}

std::string LoadError::display() const {
    if (const IoError* e = read_error()) {
        return "read failed: " + e->display();
    }
    // The variant has two alternatives, so without a read error the reason is present and can be
    // dereferenced.
    return "recovered from corruption: " + *reason();
}

namespace {

std::uint64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Writes `bytes` to `to` (created or truncated) with `mode` as its
// permission bits, as a copy of a file keeps its mode.
Result<void, IoError> write_copy(const fs::path& to, std::string_view bytes, mode_t mode) {
    UniqueFd file(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file) {
        return Err(IoError::last_os_error());
    }
    TRY(write_all(file.get(), bytes));
    // fchmod ignores the umask, so the copy ends up with exactly the given bits, also when the
    // file already existed with others.
    if (::fchmod(file.get(), mode) != 0) {
        return Err(IoError::last_os_error());
    }
    // The result of closing is returned, so an error reported only then still fails the copy.
    return file.close();
}

// The newest "{name}.future-{secs}" beside `path`, by its seconds.
std::optional<fs::path> newest_future_copy(const fs::path& path) {
    const std::string prefix = path.filename().native() + ".future-";
    fs::path dir = path.parent_path();
    // A bare file name has an empty parent, which cannot be listed; "." stands for the current
    // directory.
    if (dir.empty()) {
        dir = ".";
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return std::nullopt;
    }
    std::optional<fs::path> best;
    std::uint64_t best_secs = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        const std::string name = it->path().filename().native();
        // Requires at least one character after the prefix.
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const char* first = name.data() + prefix.size();
        const char* last = name.data() + name.size();
        std::uint64_t secs = 0;
        auto [ptr, err] = std::from_chars(first, last, secs);
        // The whole remainder must be a decimal number that fits 64 bits.
        // "settings.json.future-1700000000" qualifies, while the same name with ".outcome"
        // appended does not, so outcome records are never taken for copies.
        if (err != std::errc() || ptr != last) {
            continue;
        }
        // Compared as numbers, since directory order is arbitrary and text order would put 9 after
        // 10.
        if (!best || secs >= best_secs) {
            best = it->path();
            best_secs = secs;
        }
    }
    return best;
}

} // namespace

// The suffix follows the full name, extension included: "settings.json" with "corrupt" at second
// 1700000000 becomes "settings.json.corrupt-1700000000". Two calls for the same path and suffix
// within one second give the same name.
fs::path sidecar_path(const fs::path& path, std::string_view suffix) {
    std::string s = path.native();
    s += '.';
    s += suffix;
    s += '-';
    s += std::to_string(unix_seconds_now());
    return fs::path(std::move(s));
}

void quarantine_corrupt(const fs::path& path, std::string_view name, std::string_view reason) {
    const fs::path aside = sidecar_path(path, "corrupt");
    std::string line = "[persistence] ";
    line += name;
    line += ": unparseable (";
    line += reason;
    // The sidecar lies in the same directory, so a rename suffices and the bytes are not copied.
    if (::rename(path.c_str(), aside.c_str()) == 0) {
        line += "); preserved at ";
        line += lossy_path(aside);
    } else {
        line += ") and failed to preserve corrupt file: ";
        line += IoError::last_os_error().display();
    }
    eprint_line(line);
}

std::optional<fs::path> backup_future(const fs::path& path, std::string_view name, std::uint32_t on_disk_version) {
    auto failed = [&](const IoError& e) {
        std::string line = "[persistence] ";
        line += name;
        line += ": failed to back up newer-schema file before salvage: ";
        line += e.display();
        eprint_line(line);
    };
    // The copy is made from these bytes in memory, so what is compared with the existing copy is
    // also what gets written.
    auto bytes = read_whole_file(path);
    if (!bytes) {
        failed(bytes.error());
        return std::nullopt;
    }
    struct stat st {};
    // Links are followed, so the mode is that of the file holding the bytes and not of a link.
    if (::stat(path.c_str(), &st) != 0) {
        failed(IoError::last_os_error());
        return std::nullopt;
    }
    fs::path copy;
    const auto existing = newest_future_copy(path);
    auto same = existing ? read_whole_file(*existing) : Result<std::string, IoError>();
    // Only the newest copy is compared. If it cannot be read or differs, a new copy is made, even
    // when an older one holds the same bytes.
    if (existing && same && *same == *bytes) {
        copy = *existing;
    } else {
        copy = sidecar_path(path, "future");
        auto written = write_copy(copy, *bytes, st.st_mode & 07777);
        if (!written) {
            failed(written.error());
            return std::nullopt;
        }
    }
    std::string line = "[persistence] ";
    line += name;
    line += ": on-disk schema ";
    line += std::to_string(on_disk_version);
    line += " is newer than supported; backed up to ";
    line += lossy_path(copy);
    line += " before salvage";
    eprint_line(line);
    return copy;
}

fs::path future_outcome_path(const fs::path& copy) {
    fs::path out = copy;
    out += ".outcome";
    return out;
}

void record_future_outcome(const fs::path& copy, const FutureOutcome& outcome) {
    json::OrderedValue record = json::OrderedValue::object();
    record["read"] = outcome.read;
    record["detail"] = outcome.detail;
    const fs::path at = future_outcome_path(copy);
    // The reason may quote the file, which may hold secrets.
    if (auto written = atomic_write_to_target(at, json::to_compact(record), FileAccess::OwnerOnly); !written) {
        eprint_line("[persistence] could not record what the load of " + lossy_path(copy) + " did: " +
                    written.error().display());
    }
    // Reported whether or not the record could be written, so a failed salvage is still seen on
    // standard error.
    if (!outcome.read) {
        eprint_line("[persistence] " + lossy_path(copy.filename()) + ": could not read the newer file (" +
                    outcome.detail + "); going on without it");
    }
}

// Requires an object with a boolean "read" and a string "detail"; anything else gives none instead
// of a half-filled outcome. Other members are ignored.
std::optional<FutureOutcome> read_future_outcome(const fs::path& copy) {
    const auto text = read_plain_file(future_outcome_path(copy));
    if (!text) {
        return std::nullopt;
    }
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const auto read = parsed->find("read");
    const auto detail = parsed->find("detail");
    if (read == parsed->end() || !read->is_boolean() || detail == parsed->end() || !detail->is_string()) {
        return std::nullopt;
    }
    return FutureOutcome{read->get<bool>(), detail->get<std::string>()};
}


std::optional<std::string> read_plain_file(const fs::path& path) {
    // A data directory's documents are small; a bigger file is no document.
    constexpr std::size_t kCap = std::size_t{64} << 20;
    struct stat st {};
    // lstat looks at the link itself, so a link to a regular file is refused too.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    auto text = bounded_read::read_file_capped(path, kCap);
    if (!text || !*text) {
        return std::nullopt;
    }
    return std::move(**text);
}

bool holds_some_document(const fs::path& path) {
    const auto text = read_plain_file(path);
    if (!text) {
        return false;
    }
    // Only the envelope's shape matters here, so repeated keys are tolerated.
    auto parsed = json::parse(*text, {json::Duplicates::LastWins});
    return parsed && detail::open_envelope(std::move(*parsed)).enveloped;
}

namespace detail {

// stat follows links, so a dangling link gives false. try_load_document asks this before reading
// and returns the default on false, unless the file is to be left in place.
bool metadata_readable(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// One common top-level key is enough, and values are not compared. An empty object shares nothing,
// so default_migrate refuses it.
bool shares_a_member(const json::Value& data, const json::Value& written) {
    if (!data.is_object() || !written.is_object()) {
        return false;
    }
    for (auto it = written.begin(); it != written.end(); ++it) {
        if (data.contains(it.key())) {
            return true;
        }
    }
    return false;
}

namespace {
// Anything but an integer, such as a string or a fraction, counts as version 0, and so does a
// negative number. 4294967297 is cut to 1.
std::uint32_t read_version(const json::Value& v) {
    if (v.is_number_unsigned()) {
        // Cut to the low 32 bits, as the version field is 32 bits wide.
        return static_cast<std::uint32_t>(v.get_ref<const json::Value::number_unsigned_t&>());
    }
    if (v.is_number_integer()) {
        const auto n = v.get_ref<const json::Value::number_integer_t&>();
        return n < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(n));
    }
    return 0;
}
} // namespace

// {"schema_version": 2, "data": X} gives version 2 and payload X. Without "data" the version is
// still taken, but the payload is the whole object, "schema_version" included. Without
// "schema_version" the version is 0, even if "data" is present.
Envelope open_envelope(json::Value value) {
    Envelope env;
    if (value.is_object()) {
        auto version = value.find("schema_version");
        auto data = value.find("data");
        if (version != value.end()) {
            env.version = read_version(*version);
            if (data != value.end()) {
                // The iterator points into value, which must stay alive and unmoved until the
                // payload has been taken out.
                env.payload = std::move(*data);
                env.enveloped = true;
                return env;
            }
        }
    }
    env.payload = std::move(value);
    return env;
}

// With {"schema_version": 1, "data": {"a": 1, "a": 2}} and Reject, the first parse fails and the
// second keeps the last "a". The caller thus gets a value whose version it can read, together with
// the duplicate error, which load_document_text turns into a decoding failure.
Result<Parsed, json::ParseError> parse_document_text(std::string_view text,
                                                     json::Duplicates duplicates) {
    auto first = json::parse(text, {duplicates});
    if (first) {
        return Parsed{std::move(*first), std::nullopt};
    }
    if (duplicates == json::Duplicates::Reject &&
        first.error().kind() == json::ParseError::Kind::DuplicateKey) {
        // The text is JSON; a repeated key is a decoding failure of the
        // document, judged at its version like any other.
        auto again = json::parse(text, {json::Duplicates::LastWins});
        if (again) {
            return Parsed{std::move(*again), json::DecodeError::from_parse_error(first.error())};
        }
        // The second parse can fail on a syntax error further on, beyond the repeated key that
        // stopped the first; that error is the one returned.
        return Err(std::move(again).error());
    }
    return Err(std::move(first).error());
}

std::string pretty_envelope(std::uint32_t version, json::OrderedValue data) {
    // The ordered object keeps insertion order, so the version is written ahead of the data.
    json::OrderedValue out = json::OrderedValue::object();
    out["schema_version"] = version;
    out["data"] = std::move(data);
    return json::to_pretty(out);
}

// Only reports; load_document supplies the default itself after this call.
void report_read_failed(std::string_view name, const IoError& error) {
    std::string line = "[persistence] ";
    line += name;
    line += ": read failed (";
    line += error.display();
    line += "); using defaults";
    eprint_line(line);
}

} // namespace detail

} // namespace tolvex::persistence
