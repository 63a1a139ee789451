#include "core/daemon/data_dir_layout.hpp"

#include "core/base/fd.hpp"
#include "core/base/utf8.hpp"
#include "core/daemon/lifecycle.hpp"
#include "core/environment/store.hpp"
#include "core/persistence/atomic.hpp"
#include "core/persistence/persistence.hpp"
#include "core/projects/registry.hpp"
#include "core/proxy/files.hpp"
#include "core/services/registry.hpp"
#include "core/settings/settings.hpp"
#include "core/shims/recognition.hpp"
#include "core/units/registry/persistence.hpp"
#include "core/units/selector.hpp"
#include "core/wrangler/catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::daemon {

namespace fs = std::filesystem;

namespace {

// What Tolvex writes under one name at the top of a data directory.
enum class Holds {
    Settings,        // its settings document
    ProjectRegistry, // its project registry document
    Document,        // another of its documents, in the documents' envelope
    Json,            // a small JSON file of the daemon's
    EmptyFile,       // the daemon's lock
    ProcessId,       // the daemon's pid file: a process id
    Socket,          // the daemon's socket
    DaemonLog,       // the daemon's log: whatever it printed
    Certificates,    // PEM certificates
    Directory,       // a directory whose children are judged one by one
};

// What the children of one of Tolvex's directories are, beside the names a
// row lists.
enum class Children {
    None,
    ProgramAndShims, // the program's copy and the command shims
    Shims,           // the command shims and their fallback script
    IdNamed,         // one entry per unit or project, named by its id
    Releases,        // one directory per release ("v22.1.0"), and staging
    ServiceInstalls, // one directory per service, holding its versions
    Reports,         // report bundles
};

struct Row {
    std::string_view name;
    Holds holds;
    Children children = Children::None;
    std::vector<std::string_view> names = {};
};

// Every entry Tolvex writes at the top of a data directory, including the
// names of older layouts that a migration moves on the next daemon start.
const std::vector<Row>& layout() {
    static const std::vector<Row> rows = {
        {"config.json", Holds::Settings},
        {"projects.json", Holds::ProjectRegistry},
        {"environment.json", Holds::Document},
        {"wrangler-catalog.json", Holds::Document},
        {"pending-restart-units.json", Holds::Json},
        {"running-pgids.json", Holds::Json},
        {kLockFileName, Holds::EmptyFile},
        {kPidFileName, Holds::ProcessId},
        {kSocketFileName, Holds::Socket},
        {kLogFileName, Holds::DaemonLog},
        {kOldLogFileName, Holds::DaemonLog},
        {"ca-certificates.pem", Holds::Certificates},
        {"bin", Holds::Directory, Children::ProgramAndShims},
        {"shims", Holds::Directory, Children::Shims},
        {"libexec", Holds::Directory, Children::Shims},
        {"logs", Holds::Directory, Children::IdNamed},
        {"projects", Holds::Directory, Children::IdNamed},
        {"units", Holds::Directory, Children::IdNamed, {"registry.json", "failures.jsonl"}},
        {"runtimes", Holds::Directory, Children::None, {"node"}},
        {"node", Holds::Directory, Children::Releases},
        {"tools", Holds::Directory, Children::None, {"node", "wrangler-catalog.json"}},
        {"wrangler", Holds::Directory, Children::Releases},
        {"apps", Holds::Directory, Children::None, {"cloudflared"}},
        {"cloudflared", Holds::Directory, Children::None, {"cloudflared", "metadata.json"}},
        {"caddy",
         Holds::Directory,
         Children::None,
         {proxy::kDesiredConfigFile, proxy::kLastGoodConfigFile, proxy::kBootstrapConfigFile, proxy::kAdminSocketFile,
          "data", "home", "root-ca.crt"}},
        {"dnsmasq", Holds::Directory, Children::None, {"dnsmasq.conf"}},
        {"services", Holds::Directory, Children::ServiceInstalls, {"registry.json"}},
        {"reports", Holds::Directory, Children::Reports},
    };
    return rows;
}

const Row* row_named(std::string_view name) {
    const auto& rows = layout();
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const Row& row) { return row.name == name; });
    return found == rows.end() ? nullptr : &*found;
}

bool digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A document set aside by the loader: "{name}.corrupt-{secs}" or
// "{name}.future-{secs}".
std::optional<std::string_view> set_aside_of(std::string_view name) {
    for (const std::string_view suffix : {".corrupt-", ".future-"}) {
        const auto at = name.rfind(suffix);
        if (at != std::string_view::npos && digits(name.substr(at + suffix.size()))) {
            return name.substr(0, at);
        }
    }
    return std::nullopt;
}

// A set-aside copy, or the record of what the load of a newer file did
// ("{name}.future-{secs}.outcome"): the document it belongs to.
std::optional<std::string_view> set_aside_or_record_of(std::string_view name) {
    constexpr std::string_view kRecord = ".outcome";
    if (name.ends_with(kRecord)) {
        const std::string_view copy = name.substr(0, name.size() - kRecord.size());
        const auto base = set_aside_of(copy);
        return base && copy.find(".future-", base->size()) == base->size() ? base : std::nullopt;
    }
    return set_aside_of(name);
}

std::optional<struct stat> link_status(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return st;
}

// The first bytes of a regular file (never waiting on a FIFO).
std::string head_of(const fs::path& path, std::size_t bytes) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!file) {
        return {};
    }
    std::string head(bytes, '\0');
    const ssize_t n = ::read(file.get(), head.data(), head.size());
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return head;
}

bool is_id(std::string_view name) {
    const auto id = Uuid::parse(name);
    return id && id->to_string() == name;
}

// "v1.2.3": the directory of one release.
bool is_release_name(std::string_view name) {
    return name.size() > 1 && name.front() == 'v' && name[1] >= '0' && name[1] <= '9';
}

bool is_staging_name(std::string_view name) {
    return name.starts_with(".download-") || name.starts_with(".extracting-") || name.starts_with(".old-");
}

// The program's copy: the program itself, or the link or "#!" wrapper of an
// older layout that starts it.
bool is_program_copy(const fs::path& path, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        return fs::read_symlink(path, ec).filename() == "tolvex";
    }
    if (!S_ISREG(st.st_mode)) {
        return false;
    }
    const std::string head = head_of(path, 512);
    return head.starts_with("\x7f" "ELF") || (head.starts_with("#!") && head.find("tolvex") != std::string::npos);
}

bool file_holds(const fs::path& path, Holds holds, const struct stat& st) {
    switch (holds) {
    case Holds::Settings:
        return persistence::holds_document<settings::AppSettings>(path);
    case Holds::ProjectRegistry:
        return persistence::holds_document<projects::ProjectRegistry>(path);
    case Holds::Document:
        return persistence::holds_some_document(path);
    case Holds::Json: {
        const auto text = persistence::read_plain_file(path);
        return text && json::parse(*text).has_value();
    }
    case Holds::EmptyFile:
        return S_ISREG(st.st_mode) && st.st_size == 0;
    case Holds::ProcessId: {
        if (!S_ISREG(st.st_mode)) {
            return false;
        }
        std::string text = head_of(path, 32);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return digits(text);
    }
    case Holds::Socket:
        return S_ISSOCK(st.st_mode);
    case Holds::DaemonLog:
        // Whatever the daemon printed: a first start that failed before the
        // daemon's own log opened leaves its error there, in no set form.
        return S_ISREG(st.st_mode);
    case Holds::Certificates:
        return S_ISREG(st.st_mode) &&
               (st.st_size == 0 || head_of(path, 27) == "-----BEGIN CERTIFICATE-----");
    case Holds::Directory:
        break;
    }
    return S_ISDIR(st.st_mode);
}

bool child_holds(const Row& row, const fs::path& child) {
    const auto st = link_status(child);
    if (!st) {
        return false;
    }
    const std::string name = lossy_path(child.filename());
    if (std::find(row.names.begin(), row.names.end(), name) != row.names.end()) {
        return true;
    }
    if (persistence::temp_file_target(name) && S_ISREG(st->st_mode)) {
        return true;
    }
    switch (row.children) {
    case Children::ProgramAndShims:
        return (name == "tolvex" && is_program_copy(child, *st)) || shims::is_tolvex_shim(child) ||
               (name == ".tolvex.incoming" && S_ISREG(st->st_mode));
    case Children::Shims:
        return shims::is_tolvex_shim(child);
    case Children::IdNamed:
        return is_id(name);
    case Children::Releases:
        return is_staging_name(name) || (S_ISDIR(st->st_mode) && is_release_name(name));
    case Children::ServiceInstalls: {
        if (!S_ISDIR(st->st_mode)) {
            return false;
        }
        // services/{name}/{version} and services/{name}/data, with the
        // install's staging beside.
        std::error_code ec;
        for (fs::directory_iterator it(child, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string version = lossy_path(it->path().filename());
            if (!is_staging_name(version) && version != "data" && !(version.front() >= '0' && version.front() <= '9')) {
                return false;
            }
        }
        return !ec;
    }
    case Children::Reports:
        return S_ISREG(st->st_mode) && ((name.starts_with("tolvex-report-") && name.ends_with(".tar.gz")) ||
                                        (name.starts_with(".tolvex-report-") && name.ends_with(".partial")));
    case Children::None:
        break;
    }
    return false;
}

// Judges `entry` (below `root`) into `out`.
void judge(const fs::path& root, const fs::path& entry, DataDirContents& out) {
    const auto relative = [&](const fs::path& path) { return lossy_path(path.lexically_relative(root)); };
    const auto st = link_status(entry);
    if (!st) {
        return;
    }
    const std::string name = lossy_path(entry.filename());
    const Row* row = row_named(name);
    if (row == nullptr) {
        // A temporary or set-aside copy of one of Tolvex's files.
        auto base = persistence::temp_file_target(name);
        if (!base) {
            base = set_aside_or_record_of(name);
        }
        const Row* of = base ? row_named(*base) : nullptr;
        if (of != nullptr && of->holds != Holds::Directory && S_ISREG(st->st_mode)) {
            out.tolvex.push_back(entry);
        } else {
            out.other.push_back(relative(entry));
        }
        return;
    }
    if (row->holds != Holds::Directory || !S_ISDIR(st->st_mode)) {
        if (row->holds != Holds::Directory && file_holds(entry, row->holds, *st)) {
            out.tolvex.push_back(entry);
        } else {
            out.other.push_back(relative(entry));
        }
        return;
    }
    std::vector<fs::path> ours;
    std::vector<std::string> others;
    std::error_code ec;
    for (fs::directory_iterator it(entry, ec), end; !ec && it != end; it.increment(ec)) {
        if (child_holds(*row, it->path())) {
            ours.push_back(it->path());
        } else {
            others.push_back(relative(it->path()));
        }
    }
    if (ec) {
        // What cannot be listed cannot be told apart: it stays.
        out.other.push_back(relative(entry));
    } else if (others.empty()) {
        out.tolvex.push_back(entry);
    } else {
        out.tolvex.insert(out.tolvex.end(), ours.begin(), ours.end());
        out.other.insert(out.other.end(), others.begin(), others.end());
    }
}

void sort(DataDirContents& contents) {
    std::sort(contents.tolvex.begin(), contents.tolvex.end());
    std::sort(contents.other.begin(), contents.other.end());
}

} // namespace

std::string DataDirContents::listed(std::size_t named) const {
    std::string names;
    for (std::size_t i = 0; i < other.size() && i < named; ++i) {
        names += (i == 0 ? "" : ", ") + other[i];
    }
    if (other.size() > named) {
        names += fmt::format(" and {} more", other.size() - named);
    }
    return names;
}

bool is_data_dir(const fs::path& root) {
    const auto units = link_status(root / "units");
    return persistence::holds_document<settings::AppSettings>(root / "config.json") ||
           persistence::holds_document<projects::ProjectRegistry>(root / "projects.json") ||
           (units && S_ISDIR(units->st_mode) &&
            persistence::holds_document<units::RegistrySnapshot>(root / "units" / "registry.json"));
}

DataDirContents data_dir_contents(const fs::path& root_) {
    DataDirContents out;
    std::error_code ec;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
        judge(root_, it->path(), out);
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
        // What cannot be listed cannot be told apart: the root stays.
        out.other.push_back(fmt::format("(what could not be listed: {})", ec.message()));
    }
    sort(out);
    return out;
}

DataDirContents data_dir_contents_of(const fs::path& root_, const fs::path& relative) {
    DataDirContents out;
    const fs::path path = root_ / relative;
    auto part = relative.begin();
    if (part == relative.end()) {
        return out;
    }
    if (std::next(part) == relative.end()) {
        judge(root_, path, out);
    } else if (const Row* row = row_named(lossy_path(*part));
               row != nullptr && row->holds == Holds::Directory && std::next(part, 2) == relative.end() &&
               link_status(path)) {
        if (child_holds(*row, path)) {
            out.tolvex.push_back(path);
        } else {
            out.other.push_back(lossy_path(relative));
        }
    } else if (link_status(path)) {
        out.other.push_back(lossy_path(relative));
    }
    sort(out);
    return out;
}

namespace {

// Why the directory's config.json does not parse, as the settings' loader
// says it; empty when it parses or is no plain file.
std::string settings_unparseable(const fs::path& root_) {
    const fs::path config = root_ / "config.json";
    const auto st = link_status(config);
    if (!st || !S_ISREG(st->st_mode)) {
        return {};
    }
    const auto text = persistence::read_plain_file(config);
    if (!text) {
        return {};
    }
    auto parsed = persistence::detail::parse_document_text(*text, json::Duplicates::LastWins);
    return parsed ? std::string() : "unparseable JSON: " + parsed.error().display();
}

} // namespace

std::optional<std::string> adoption_refusal(const fs::path& root_) {
    std::error_code ec;
    if (!fs::is_directory(root_, ec) || is_data_dir(root_)) {
        return std::nullopt;
    }
    const DataDirContents found = data_dir_contents(root_);
    if (found.other.empty()) {
        return std::nullopt;
    }
    // Settings written by hand with comments cannot be told apart from
    // another program's file: the directory stays refused and untouched, and
    // the refusal says what would have to change for it to be read.
    if (const std::string why = settings_unparseable(root_); !why.empty()) {
        return fmt::format("{} is not a Tolvex data directory, and it holds files Tolvex did not write ({}). If {} "
                           "holds your Tolvex settings, it does not parse ({}): Tolvex reads it as plain JSON, "
                           "without a byte order mark, comments or trailing commas. Mend it, or choose a new or empty directory for "
                           "Tolvex's data",
                           lossy_path(root_), found.listed(5), lossy_path(root_ / "config.json"), why);
    }
    return fmt::format("{} is not a Tolvex data directory, and it holds files Tolvex did not write ({}): choose a "
                       "new or empty directory for Tolvex's data",
                       lossy_path(root_), found.listed(5));
}

namespace {

// " (in `member`)": the first member of the copy's data that does not
// decode alone; empty when none is found.
template <class D>
std::string member_at_fault(const fs::path& copy) {
    const auto text = persistence::read_plain_file(copy);
    if (!text) {
        return {};
    }
    auto parsed = persistence::detail::parse_document_text(*text, json::Duplicates::LastWins);
    if (!parsed) {
        return {};
    }
    const auto env = persistence::detail::open_envelope(std::move(parsed->value));
    if (!env.payload.is_object()) {
        return {};
    }
    for (auto it = env.payload.begin(); it != env.payload.end(); ++it) {
        if (D::reads_member(it.key()) && !json::read<D>(json::Value::object({{it.key(), it.value()}}))) {
            return " (in `" + it.key() + "`)";
        }
    }
    return {};
}

// Why the copy of a document of type D cannot be used, judged as the
// loader judges the document itself; empty when it can.
template <class D>
std::string why_unusable(const fs::path& copy) {
    auto loaded = persistence::try_load_document<D>(copy, persistence::OnDamage::LeaveInPlace);
    if (loaded) {
        return {};
    }
    const std::string* reason = loaded.error().reason();
    std::string why = reason != nullptr ? *reason : loaded.error().display();
    // The decoder names the value, not where it is: the member is found by
    // reading each one alone.
    if constexpr (persistence::detail::NamesItsMembers<D>) {
        return why + member_at_fault<D>(copy);
    } else {
        return why;
    }
}

struct Kept {
    std::string_view name;
    std::string (*why)(const fs::path&);
    // What the load goes on with when it cannot read the document.
    std::string_view without;
};

// The documents whose copies are looked for, in each directory.
const std::vector<Kept>& kept_at_top() {
    static const std::vector<Kept> kept = {
        {"config.json", why_unusable<settings::AppSettings>, "the default settings"},
        {"projects.json", why_unusable<projects::ProjectRegistry>, "no projects"},
        {"environment.json", why_unusable<environment::EnvironmentDoc>, "no environment values"},
        // Where an older layout kept the catalogue.
        {"wrangler-catalog.json", why_unusable<wrangler::CatalogDoc>, "an empty catalogue"},
    };
    return kept;
}

const std::vector<Kept>& kept_in_units() {
    static const std::vector<Kept> kept = {{"registry.json", why_unusable<units::RegistrySnapshot>, "no units"}};
    return kept;
}

const std::vector<Kept>& kept_in_tools() {
    static const std::vector<Kept> kept = {
        {"wrangler-catalog.json", why_unusable<wrangler::CatalogDoc>, "an empty catalogue"}};
    return kept;
}

// The services' registry is no document of the envelope: its own reader
// judges the copy.
std::string why_services_unusable(const fs::path& copy) {
    const auto text = persistence::read_plain_file(copy);
    return text ? services::ServiceRegistry::why_unusable(*text).value_or(std::string()) : std::string();
}

const std::vector<Kept>& kept_in_services() {
    static const std::vector<Kept> kept = {{"registry.json", why_services_unusable, "no services"}};
    return kept;
}

std::uint64_t seconds_of(const fs::path& copy) {
    const std::string name = lossy_path(copy.filename());
    const auto dash = name.rfind('-');
    return dash == std::string::npos ? 0 : std::strtoull(name.c_str() + dash + 1, nullptr, 10);
}

void find_copies(const fs::path& dir, const std::vector<Kept>& kept, std::vector<SetAsideDocument>& out) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = lossy_path(it->path().filename());
        const auto base = set_aside_of(name);
        if (!base) {
            continue;
        }
        const auto of = std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.name == *base; });
        const auto st = link_status(it->path());
        if (of == kept.end() || !st || !S_ISREG(st->st_mode)) {
            continue;
        }
        SetAsideDocument found;
        found.document = dir / std::string(*base);
        found.copy = it->path();
        found.newer = name.find(".future-", base->size()) == base->size();
        found.without = std::string(of->without);
        if (!found.newer) {
            found.reason = of->why(found.copy);
        } else if (auto outcome = persistence::read_future_outcome(found.copy)) {
            // What the load did, as it recorded it.
            found.read = outcome->read;
            (outcome->read ? found.kept : found.reason) = std::move(outcome->detail);
        }
        out.push_back(std::move(found));
    }
}

} // namespace

std::vector<SetAsideDocument> set_aside_documents(const fs::path& root) {
    std::vector<SetAsideDocument> out;
    find_copies(root, kept_at_top(), out);
    find_copies(root / "units", kept_in_units(), out);
    find_copies(root / "tools", kept_in_tools(), out);
    find_copies(root / "services", kept_in_services(), out);
    std::stable_sort(out.begin(), out.end(), [](const SetAsideDocument& a, const SetAsideDocument& b) {
        return seconds_of(a.copy) != seconds_of(b.copy) ? seconds_of(a.copy) < seconds_of(b.copy) : a.copy < b.copy;
    });
    return out;
}

std::string set_aside_notice(const std::vector<SetAsideDocument>& found) {
    std::string out;
    for (const SetAsideDocument& doc : found) {
        const std::string document = lossy_path(doc.document);
        const std::string copy = lossy_path(doc.copy);
        const std::string put_back = fmt::format("tolvex daemon stop; cp {} {}", units::quote_for_shell(copy),
                                                 units::quote_for_shell(document));
        if (doc.newer && doc.read == true) {
            out += fmt::format("! {} was written by a newer Tolvex: this one read what it knows of it{} and kept the "
                               "file as it was at {}.\n"
                               "  Its next save writes only what it knows; to go back to the newer file: {}\n",
                               document, doc.kept.empty() ? std::string() : " (" + doc.kept + ")", copy, put_back);
        } else if (doc.newer && doc.read == false) {
            out += fmt::format("! {} was written by a newer Tolvex, and this one could not read it ({}): Tolvex went "
                               "on with {}. The file is kept as it was at {}.\n"
                               "  Its next save replaces the file; to go back to the newer file: {}\n",
                               document, doc.reason, doc.without, copy, put_back);
        } else if (doc.newer) {
            // A copy no load of this release recorded (an older one made it).
            out += fmt::format("! {} was written by a newer Tolvex; the file is kept as it was at {}.\n"
                               "  To go back to the newer file: {}\n",
                               document, copy, put_back);
        } else {
            out += fmt::format("! {} was set aside and Tolvex went on without it: {}.\n"
                               "  The file is kept at {}. To put it back, mend it if needed, then: {}\n",
                               document, doc.reason.empty() ? std::string("it reads well now") : doc.reason, copy,
                               put_back);
        }
        out += "  Remove the copy once it is no longer wanted; until then this note is shown.\n";
    }
    return out;
}

} // namespace tolvex::daemon
