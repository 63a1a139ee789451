/*
 * Keeps Node.js runtimes as directories under one root and reads their state from disk on each
 * call, so no list of installed runtimes is held in memory. Removal renames a directory to a
 * hidden name and then deletes it; the sweep collects what an interrupted deletion leaves. The
 * network half checks the URL and the HTTP status before it decodes a body, and stores results in
 * two mutex-guarded caches only after the whole body has decoded. The backfill joins both halves
 * by copying facts from release rows into the metadata files of runtimes that lack them.
 */
#include "core/node/manager.hpp"

#include "core/base/json.hpp"
#include "core/base/uuid.hpp"
#include "core/base/utf8.hpp"
#include "core/net/http_client.hpp"
#include "core/net/net.hpp"
#include "core/persistence/dir_walk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_map>

namespace tolvex::node {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The release index lists every release ever made; a few MiB today.
constexpr std::uint64_t kIndexCap = 64ull << 20;
// The cap handed to the end-of-life request: 8 << 20 is 8,388,608 bytes.
constexpr std::uint64_t kEolCap = 8ull << 20;
// Staging older than this belongs to no running install.
constexpr auto kStaleAfter = std::chrono::seconds(1800);

// Wraps a message in the same error type that a failed transfer gives, so callers handle an
// undecodable body and a broken connection alike.
NodeError download_failed(const std::string& url, std::string message) {
    return NodeError::download(net::HttpError::make(net::HttpError::Kind::Transport, url, std::move(message)));
}

// Works in two steps, text to JSON value and then value to T, and either failure becomes a
// download error that carries the URL.
template <class T>
Result<T, NodeError> decode_body(const std::string& url, const std::string& body) {
    auto parsed = json::parse(body);
    if (!parsed) {
        return Err(download_failed(url, parsed.error().display()));
    }
    auto read = json::read<T>(*parsed);
    if (!read) {
        return Err(download_failed(url, read.error().display()));
    }
    return std::move(*read);
}

} // namespace

// Each mutex guards the map declared after it. No method here holds both at once, so there is no
// lock order to keep; a change that nests them must choose one.
struct NodeManager::Caches {
    std::mutex release_mutex;
    std::unordered_map<NodeVersion, NodeInstallMetadata> releases;
    std::mutex eol_mutex;
    std::map<std::string, std::string> eol;
};

// The header only declares Caches, so the shared state has to be allocated here, where the type is
// complete.
NodeManager::NodeManager(fs::path dir, Origins origins)
    : runtimes_dir_(std::move(dir)), origins_(std::move(origins)), caches_(std::make_shared<Caches>()) {}

Result<NodeManager, IoError> NodeManager::create(fs::path runtimes_dir) {
    return create(std::move(runtimes_dir), Origins{});
}

Result<NodeManager, IoError> NodeManager::create(fs::path runtimes_dir, Origins origins) {
    std::error_code ec;
    // A directory that already exists is not an error, so creating a manager again over the same
    // root works.
    fs::create_directories(runtimes_dir, ec);
    if (ec) {
        return Err(IoError::from_errno(ec.value()));
    }
    return NodeManager(std::move(runtimes_dir), std::move(origins));
}

// Each call builds a new client; nothing is kept in the manager.
Result<net::HttpClient, NodeError> NodeManager::http_client() const {
    auto client = net::supply_chain_builder().connect_timeout(30s).timeout(300s).build();
    if (!client) {
        return Err(NodeError::download(std::move(client).error()));
    }
    return std::move(*client);
}

// Only computes the path and touches no disk. The other methods rely on it for the one mapping
// from version to directory.
fs::path NodeManager::version_dir(const NodeVersion& v) const { return runtimes_dir_ / v.to_string(); }

bool NodeManager::is_installed(const NodeVersion& v) const {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link counts as installed even when its target
    // is gone.
    return fs::exists(fs::symlink_status(version_dir(v), ec));
}

std::optional<InstalledNode> NodeManager::get_installed(const NodeVersion& v) const {
    if (!is_installed(v)) {
        return std::nullopt;
    }
    const fs::path dir = version_dir(v);
    // Reading metadata cannot fail, so a runtime without a usable metadata file is still returned,
    // with its facts absent and lts_resolved false.
    const NodeInstallMetadata m = read_metadata(dir);
    return InstalledNode{v, dir, m.lts_codename, m.npm_version, m.release_date, m.lts_resolved};
}

Result<std::vector<InstalledNode>, NodeError> NodeManager::list_installed() const {
    std::error_code ec;
    if (!fs::exists(fs::status(runtimes_dir_, ec))) {
        return std::vector<InstalledNode>{};
    }
    std::vector<InstalledNode> out;
    fs::directory_iterator it(runtimes_dir_, ec);
    if (ec) {
        return Err(NodeError::io(IoError::from_errno(ec.value())));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = lossy_path(it->path().filename());
        // The empty test comes first because front() on an empty string is undefined. Skipping dot
        // names keeps staging and set-aside directories out of the list.
        if (name.empty() || name.front() == '.') {
            continue;
        }
        auto v = NodeVersion::from_str(name);
        if (!v) {
            continue;
        }
        const NodeInstallMetadata m = read_metadata(it->path());
        // The path is the entry's own, as found in the directory, not one rebuilt from the parsed
        // version.
        out.push_back(InstalledNode{*v, it->path(), m.lts_codename, m.npm_version, m.release_date, m.lts_resolved});
    }
    // A failed increment turns the iterator into the end iterator and so ends the loop quietly.
    // Without this test a partial list would pass for a complete one.
    if (ec) {
        return Err(NodeError::io(IoError::from_errno(ec.value())));
    }
    // Compares parsed versions, not names: as text, "v9.0.0" would sort above "v10.0.0".
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.version > b.version; });
    return out;
}

// Once the rename has succeeded the version is no longer installed, even if the deletion then
// fails and an error is returned. The hidden remainder is left for sweep_stale_staging.
Result<void, NodeError> NodeManager::remove(const NodeVersion& v) const {
    auto aside = set_aside(v);
    if (!aside) {
        return Err(std::move(aside).error());
    }
    return delete_set_aside(*aside);
}

Result<fs::path, NodeError> NodeManager::set_aside(const NodeVersion& v) const {
    if (!is_installed(v)) {
        return Err(NodeError::version_not_installed(v.to_string()));
    }
    const fs::path dir = version_dir(v);
    // Hidden, and unique, so that an earlier removal of the same version
    // that is still being deleted is no obstacle.
    const fs::path aside = runtimes_dir_ / ("." + v.to_string() + ".removing-" + Uuid::new_v4().to_string());
    std::error_code ec;
    // Both names lie in the same root, so this is a plain rename and no files are copied. If the
    // directory vanishes after the check above, the result is an I/O error and not
    // VersionNotInstalled.
    fs::rename(dir, aside, ec);
    if (ec) {
        return Err(NodeError::io(IoError::from_errno(ec.value())));
    }
    return aside;
}

Result<void, NodeError> NodeManager::delete_set_aside(const fs::path& dir) {
    std::error_code ec;
    // remove_all reports no error for a path that does not exist, so deleting the same directory
    // twice succeeds.
    fs::remove_all(dir, ec);
    if (ec) {
        return Err(NodeError::io(IoError::from_errno(ec.value())));
    }
    return {};
}

Result<std::uint64_t, IoError> NodeManager::disk_usage(const NodeVersion& v) const {
    const fs::path dir = version_dir(v);
    std::error_code ec;
    // A link in place of the version directory is not a directory by this test, so it measures 0
    // and its target is not walked.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) {
        return std::uint64_t{0};
    }
    std::uint64_t total = 0;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
    if (ec) {
        return Err(IoError::from_errno(ec.value()));
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Looks at the entry without following it, so a link to a regular file fails the
        // is_regular_file test below and adds nothing.
        const auto status = it->symlink_status(ec);
        if (ec) {
            return Err(IoError::from_errno(ec.value()));
        }
        if (fs::is_regular_file(status)) {
            const auto size = it->file_size(ec);
            if (ec) {
                return Err(IoError::from_errno(ec.value()));
            }
            total += size;
        }
    }
    // Catches a failed increment, which ends the loop early; the partial total is dropped and not
    // returned as the size.
    if (ec) {
        return Err(IoError::from_errno(ec.value()));
    }
    return total;
}

Result<void, IoError> NodeManager::sweep_stale_staging() const {
    return persistence::for_each_entry(runtimes_dir_, [](const fs::directory_entry& entry) -> Result<void, IoError> {
        const std::string name = lossy_path(entry.path().filename());
        std::error_code ec;
        // A runtime set aside for removal is garbage whatever its age: only
        // the daemon removes runtimes, and this one has not begun yet.
        if (name.starts_with(".") && name.find(".removing-") != std::string::npos) {
            // The error code is ignored on purpose of the sweep's flow: an entry that cannot be
            // deleted does not turn into a failure, and it still matches on the next sweep.
            fs::remove_all(entry.path(), ec);
            return {};
        }
        if (!name.starts_with(".download-") && !name.starts_with(".extracting-")) {
            return {};
        }
        const auto modified = fs::last_write_time(entry.path(), ec);
        // The error is tested first because a failed last_write_time returns no usable time. An
        // age of exactly 1,800 s stays and 1,801 s goes; a modification time in the future gives a
        // negative age and stays too.
        if (ec || fs::file_time_type::clock::now() - modified <= kStaleAfter) {
            return {};
        }
        fs::remove_all(entry.path(), ec);
        return {};
    });
}

Result<std::optional<std::uint64_t>, NodeError> NodeManager::same_major_installed_average(std::uint32_t major) const {
    auto installed = list_installed();
    if (!installed) {
        return Err(std::move(installed).error());
    }
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
    for (const auto& node : *installed) {
        if (node.version.major != major) {
            continue;
        }
        auto size = disk_usage(node.version);
        // A runtime that cannot be measured is left out of both sum and count, so it neither fails
        // the call nor pulls the average down.
        if (!size || *size == 0) {
            continue;
        }
        // Adds without wrapping: with sum 10 below the maximum and a size of 25, 25 > 10 holds and
        // the sum stays at the maximum.
        sum = *size > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                       : sum + *size;
        ++count;
    }
    if (count == 0) {
        return std::optional<std::uint64_t>{};
    }
    // Whole-number division, rounded down: sizes 100 and 201 give 301 / 2 = 150. The count is
    // above 0 here because of the return above.
    return std::optional<std::uint64_t>(sum / count);
}

Result<std::vector<InstalledNode>, NodeError>
NodeManager::apply_metadata_backfill(std::vector<InstalledNode> installed, const std::vector<NodeRelease>& releases) const {
    for (auto& node : installed) {
        // A missing codename is not a reason to look further, since a release outside an LTS line
        // has none; lts_resolved tells that case from one never looked up.
        if (node.npm_version && node.release_date && node.lts_resolved) {
            continue;
        }
        const NodeRelease* row = nullptr;
        for (const auto& r : releases) {
            // Versions are compared after parsing, rows that do not parse are passed over, and the
            // first match wins.
            auto v = NodeVersion::from_str(r.version);
            if (v && *v == node.version) {
                row = &r;
                break;
            }
        }
        if (!row) {
            continue;
        }
        // Starts from the file on disk, not from the passed-in node, so facts already recorded
        // there survive and only absent ones are filled.
        NodeInstallMetadata m = read_metadata(node.path);
        const NodeInstallMetadata before = m;
        const NodeInstallMetadata facts = NodeInstallMetadata::from_release(*row);
        if (!m.lts_codename) {
            m.lts_codename = facts.lts_codename;
        }
        if (!m.npm_version) {
            m.npm_version = facts.npm_version;
        }
        if (!m.release_date) {
            m.release_date = facts.release_date;
        }
        m.lts_resolved = true;
        // Nothing new was learned, so the file is not rewritten.
        if (m == before) {
            continue;
        }
        // The file is written before the node is updated, so the returned list shows no new fact
        // that failed to reach disk. On failure the files of earlier nodes stay written, though
        // the list is not returned.
        auto saved = write_metadata(node.path, m);
        if (!saved) {
            return Err(NodeError::io(saved.error()));
        }
        node.lts_codename = m.lts_codename;
        node.npm_version = m.npm_version;
        node.release_date = m.release_date;
        node.lts_resolved = true;
    }
    return installed;
}

Result<std::vector<NodeRelease>, NodeError> NodeManager::list_available() const {
    const std::string url = origins_.dist_base + "/index.json";
    if (!net::enforce_https(url)) {
        return Err(NodeError::insecure_url(url));
    }
    auto client = http_client();
    if (!client) {
        return Err(std::move(client).error());
    }
    auto response = client->get(net::HttpRequest{url, {}}, kIndexCap);
    if (!response) {
        return Err(NodeError::download(std::move(response).error()));
    }
    // An error page is never read as the release index.
    if (response->status < 200 || response->status > 299) {
        return Err(NodeError::download(net::HttpError::make(net::HttpError::Kind::Status, url,
                                                            "HTTP status " + std::to_string(response->status),
                                                            response->status)));
    }
    auto rows = decode_body<std::vector<NodeRelease>>(url, response->body);
    if (!rows) {
        return rows;
    }
    {
        // Locked only after the fetch and decoding, so readers of the cache do not wait on the
        // network. Rows overwrite entries of the same version, and versions absent from this index
        // keep their old entry.
        std::lock_guard lock(caches_->release_mutex);
        for (const auto& row : *rows) {
            if (auto v = NodeVersion::from_str(row.version)) {
                caches_->releases.insert_or_assign(*v, NodeInstallMetadata::from_release(row));
            }
        }
    }
    return rows;
}

Result<std::vector<NodeRelease>, NodeError> NodeManager::list_available_lts() const {
    auto rows = list_available();
    if (!rows) {
        return rows;
    }
    // codename() is null for both false and true, so a bare true is dropped as well.
    std::erase_if(*rows, [](const NodeRelease& r) { return r.lts.codename() == nullptr; });
    return rows;
}

std::optional<NodeInstallMetadata> NodeManager::cached_release_info(const NodeVersion& v) const {
    std::lock_guard lock(caches_->release_mutex);
    auto it = caches_->releases.find(v);
    if (it == caches_->releases.end()) {
        return std::nullopt;
    }
    // Returns a copy made under the lock, so a later index fetch cannot change what the caller
    // holds.
    return it->second;
}

Result<std::map<std::string, std::string>, NodeError> NodeManager::fetch_eol_dates() const {
    {
        // The lock ends with this block and is not held during the request. Two callers that both
        // find the map empty may therefore both fetch, and the later one to finish sets the cache.
        std::lock_guard lock(caches_->eol_mutex);
        if (!caches_->eol.empty()) {
            return caches_->eol;
        }
    }
    auto client = http_client();
    if (!client) {
        return Err(std::move(client).error());
    }
    auto dates = fetch_eol_dates_from_url(*client, origins_.eol_url);
    if (!dates) {
        return dates;
    }
    std::lock_guard lock(caches_->eol_mutex);
    caches_->eol = *dates;
    return dates;
}

Result<std::map<std::string, std::string>, NodeError> fetch_eol_dates_from_url(const net::HttpClient& client,
                                                                               const std::string& url) {
    if (!net::enforce_https(url)) {
        return Err(NodeError::insecure_url(url));
    }
    auto response = client.get(net::HttpRequest{url, {}}, kEolCap);
    if (!response) {
        return Err(NodeError::download(std::move(response).error()));
    }
    if (response->status < 200 || response->status > 299) {
        return Err(NodeError::download(
            net::HttpError::make(net::HttpError::Kind::Status, url, "HTTP status " + std::to_string(response->status),
                                 response->status)));
    }
    auto rows = decode_body<std::vector<NodeEolEntry>>(url, response->body);
    if (!rows) {
        return Err(std::move(rows).error());
    }
    std::map<std::string, std::string> out;
    for (const auto& row : *rows) {
        // Rows with a boolean are skipped: cycle "22" with eol false leaves no "22" in the map.
        // Such a row does not erase a date that an earlier row gave for the same cycle.
        if (const auto* date = std::get_if<std::string>(&row.eol.value)) {
            out.insert_or_assign(row.cycle, *date);
        }
    }
    return out;
}

} // namespace tolvex::node
