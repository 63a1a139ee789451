// Installing a Node.js runtime: download, verification and the move into
// place (the NodeManager operations that write runtimes).

#include "core/artifact_controllers/cancellation.hpp"
#include "core/artifact_controllers/extraction.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/net/http_client.hpp"
#include "core/net/net.hpp"
#include "core/node/manager.hpp"
#include "core/node/signing.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

namespace tolvex::node {

namespace fs = std::filesystem;

namespace {

// Upper limits handed to the HTTP client: 1ull << 30 is 1073741824 for the archive, 1ull << 20 is
// 1048576 for each checksum or signature file.
constexpr std::uint64_t kArchiveCap = 1ull << 30;
constexpr std::uint64_t kChecksumsCap = 1ull << 20;

// Shared by all threads. Relaxed ordering is enough because only the distinctness of the numbers
// matters, not their order against other memory.
std::atomic<std::uint64_t> temp_counter{0};

// "{pid}-{counter}": unique across installs in this process and others.
std::string unique_suffix() {
    return std::to_string(::getpid()) + "-" + std::to_string(temp_counter.fetch_add(1, std::memory_order_relaxed));
}

// The stages run 0 archive download, 1 checksum and signature fetch, 2 verification, 3 extraction,
// 4 finished. A null progress or an empty callback is accepted.
void report_stage(const DownloadProgress* progress, std::uint8_t stage) {
    if (progress && progress->on_stage) {
        progress->on_stage(stage);
    }
}

void log_line(const NodeLog& log, std::string line) {
    if (log) {
        log(std::move(line));
    }
}

// Gives a refusal raised inside the HTTP client the same kind as the enforce_https() checks made
// here before a request, so callers see one InsecureUrl error for both.
NodeError http_failure(net::HttpError e) {
    if (e.kind() == net::HttpError::Kind::InsecureUrl) {
        return NodeError::insecure_url(e.url());
    }
    return NodeError::download(std::move(e));
}

// A small release file read whole; a status other than 2xx is a failure.
Result<std::string, NodeError> fetch_small(const net::HttpClient& client, const std::string& url) {
    // Checked before the request, so a refused URL causes no network traffic.
    if (!net::enforce_https(url)) {
        return Err(NodeError::insecure_url(url));
    }
    auto response = client.get(net::HttpRequest{url, {}}, kChecksumsCap);
    if (!response) {
        return Err(http_failure(std::move(response).error()));
    }
    if (response->status < 200 || response->status > 299) {
        return Err(NodeError::download(net::HttpError::make(
            net::HttpError::Kind::Status, url, "HTTP status " + std::to_string(response->status), response->status)));
    }
    return std::move(response->body);
}

// Looks at the entry itself rather than at a link's target, so a dangling symlink counts as
// present: it would still occupy the name. An error while looking counts as absent.
bool exists_at(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Follows links, unlike exists_at(), so a bin/node link pointing nowhere does not count as a
// runtime.
bool has_node(const fs::path& dir) {
    std::error_code ec;
    return fs::exists(dir / "bin" / "node", ec);
}

// Fills facts missing on disk from `given`; true when anything changed.
bool fill_missing(NodeInstallMetadata& on_disk, const NodeInstallMetadata& given) {
    bool changed = false;
    // What is on disk wins: with npm_version "10.1.0" stored and "10.2.0" given, the stored value
    // stays and changed is left alone.
    auto fill = [&](std::optional<std::string>& field, const std::optional<std::string>& from) {
        if (!field && from) {
            field = from;
            changed = true;
        }
    };
    fill(on_disk.lts_codename, given.lts_codename);
    fill(on_disk.npm_version, given.npm_version);
    fill(on_disk.release_date, given.release_date);
    // Moves only from false to true; a given false never clears a resolved state.
    if (!on_disk.lts_resolved && given.lts_resolved) {
        on_disk.lts_resolved = true;
        changed = true;
    }
    return changed;
}

InstalledNode installed_record(const NodeVersion& v, const fs::path& dir, const NodeInstallMetadata& m) {
    return InstalledNode{v, dir, m.lts_codename, m.npm_version, m.release_date, m.lts_resolved};
}

} // namespace

// The result is also the lookup key in SHASUMS256.txt, so it must match the published name
// exactly. A version printed as v20.11.0 on linux and x64 gives node-v20.11.0-linux-x64.tar.gz.
std::string Platform::archive_filename(const NodeVersion& v) const {
    return "node-" + v.to_string() + "-" + os + "-" + cpu + (os == "win" ? ".zip" : ".tar.gz");
}

// The base is joined with "/", so it should come without a trailing slash.
std::string Platform::download_url(const std::string& base, const NodeVersion& v) const {
    return base + "/" + v.to_string() + "/" + archive_filename(v);
}

std::string Platform::checksums_url(const std::string& base, const NodeVersion& v) const {
    return base + "/" + v.to_string() + "/SHASUMS256.txt";
}

std::string Platform::checksums_sig_url(const std::string& base, const NodeVersion& v) const {
    return base + "/" + v.to_string() + "/SHASUMS256.txt.sig";
}

Result<Platform, NodeError> detect_platform() {
    struct utsname u {};
    if (::uname(&u) != 0) {
        return Err(NodeError::unsupported_platform("unknown", "unknown"));
    }
    const std::string sys = u.sysname;
    const std::string machine = u.machine;
    std::string os;
    if (sys == "Linux") {
        os = "linux";
    } else if (sys == "Darwin") {
        os = "darwin";
    }
    std::string cpu;
    // Maps uname's machine names to those used in Node's archive names. Linux reports 64-bit ARM
    // as aarch64 and macOS as arm64, hence the two spellings.
    if (machine == "x86_64") {
        cpu = "x64";
    } else if (machine == "aarch64" || machine == "arm64") {
        cpu = "arm64";
    }
    if (os.empty() || cpu.empty()) {
        // Reports what uname said, not the mapped names: Linux on i686 reads "unsupported
        // platform: linux/i686".
        return Err(NodeError::unsupported_platform(ascii_lowercase(sys), machine));
    }
    return Platform{os, cpu};
}

// Returns digests keyed by file name. "abc123  node.tar.gz" splits at 6, giving digest "abc123"
// and the name from position 8. Lines without two adjacent spaces, or with an empty side, are
// skipped, and a repeated name keeps its last digest.
std::map<std::string, std::string> parse_checksums(std::string_view text) {
    std::map<std::string, std::string> out;
    for (std::string_view line : split_lines(text)) {
        const auto split = line.find("  ");
        if (split == std::string_view::npos) {
            continue;
        }
        const std::string_view digest = trim(line.substr(0, split));
        const std::string_view name = trim(line.substr(split + 2));
        if (digest.empty() || name.empty()) {
            continue;
        }
        out.insert_or_assign(std::string(name), std::string(digest));
    }
    return out;
}

// Returns the first directory the iteration meets and passes over plain files; the order is
// whatever the filesystem yields.
Result<fs::path, IoError> find_single_subdir(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return Err(IoError::from_errno(ec.value()));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code sec;
        if (fs::is_directory(it->status(sec))) {
            return it->path();
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // exhausted. This check tells a read error from a directory without subdirectories.
    if (ec) {
        return Err(IoError::from_errno(ec.value()));
    }
    return Err(IoError::other("no subdirectory found in extracted archive"));
}

Result<InstalledNode, NodeError> NodeManager::install(const NodeVersion& v, const NodeInstallMetadata& metadata,
                                                      const DownloadProgress* progress, const NodeLog& log) const {
    const fs::path dest = version_dir(v);
    // A directory without bin/node is no runtime: no resolution tier could
    // ever choose it, so it is installed again (and moved aside then).
    if (exists_at(dest) && has_node(dest)) {
        NodeInstallMetadata on_disk = read_metadata(dest);
        if (fill_missing(on_disk, metadata)) {
            // A failed save only logs a warning, since the runtime itself is usable; the returned
            // record still carries the filled-in facts.
            if (auto saved = write_metadata(dest, on_disk); !saved) {
                log_line(log, "[node] Warning: failed to save node metadata: " + NodeError::io(saved.error()).display());
            }
        }
        return installed_record(v, dest, on_disk);
    }
    auto archive = download_to_staging(v, progress);
    if (!archive) {
        return Err(std::move(archive).error());
    }
    return install_from_staging(v, *archive, metadata, progress, log);
}

// Returns the path of an archive whose digest matched a signed checksum list. The archive is
// downloaded first, but nothing is handed on until the signature, the listing and the digest have
// all been checked.
Result<fs::path, NodeError> NodeManager::download_to_staging(const NodeVersion& v,
                                                             const DownloadProgress* progress) const {
    auto platform = detect_platform();
    if (!platform) {
        return Err(std::move(platform).error());
    }
    const std::string name = platform->archive_filename(v);
    const std::string url = platform->download_url(origins_.dist_base, v);
    if (!net::enforce_https(url)) {
        return Err(NodeError::insecure_url(url));
    }
    auto client = http_client();
    if (!client) {
        return Err(std::move(client).error());
    }
    const fs::path staging = runtimes_dir_ / (".download-" + v.to_string() + "-" + unique_suffix());
    std::error_code ec;
    // A file of this name can remain from an earlier process that had the same pid. The outcome is
    // ignored because create_directories() sets ec afresh.
    fs::remove(staging, ec);
    fs::create_directories(runtimes_dir_, ec);
    if (ec) {
        return Err(NodeError::io(IoError::from_errno(ec.value())));
    }
    artifact_controllers::PartialDownloadGuard guard(staging);

    report_stage(progress, 0);
    net::HttpClient::Progress on_chunk;
    if (progress && progress->on_progress) {
        on_chunk = progress->on_progress;
    }
    auto downloaded = client->download_to_file(net::HttpRequest{url, {}}, staging, kArchiveCap, on_chunk);
    if (!downloaded) {
        // A local I/O failure during the download becomes IoError rather than DownloadError,
        // keeping only its message.
        if (downloaded.error().kind() == net::HttpError::Kind::Io) {
            return Err(NodeError::io(IoError::other(downloaded.error().message())));
        }
        return Err(http_failure(std::move(downloaded).error()));
    }

    report_stage(progress, 1);
    auto checksums = fetch_small(*client, platform->checksums_url(origins_.dist_base, v));
    if (!checksums) {
        return Err(std::move(checksums).error());
    }
    auto signature = fetch_small(*client, platform->checksums_sig_url(origins_.dist_base, v));
    if (!signature) {
        return Err(std::move(signature).error());
    }
    const signing::Keyring& keyring = origins_.keyring ? *origins_.keyring : signing::prod_keyring();
    // The signature is checked over the bytes exactly as fetched, before any of them are parsed,
    // so no digest is taken from an unverified list.
    const auto outcome = signing::verify_shasums_against_keyring(*checksums, *signature, keyring);
    if (outcome.kind != signing::VerifyOutcome::Kind::Verified) {
        return Err(NodeError::shasums_signature_invalid(signing::shasums_verify_message(v.to_string(), outcome)));
    }

    report_stage(progress, 2);
    if (!is_valid_utf8(*checksums)) {
        return Err(NodeError::checksums_not_utf8());
    }
    const auto listed = parse_checksums(*checksums);
    const auto it = listed.find(name);
    if (it == listed.end()) {
        return Err(NodeError::checksum_not_found(name));
    }
    auto digest = artifact_controllers::hash_file_sha256_blocking(staging);
    if (!digest) {
        return Err(NodeError(digest.error()));
    }
    // Digests are compared as text, so both sides need the same hex spelling.
    if (*digest != it->second) {
        return Err(NodeError::checksum_mismatch(name, it->second, *digest));
    }
    // From here the file belongs to the caller; install_from_staging() puts its own guard on it
    // first thing.
    guard.disarm();
    return staging;
}

Result<InstalledNode, NodeError> NodeManager::install_from_staging(const NodeVersion& v, const fs::path& archive,
                                                                   const NodeInstallMetadata& metadata,
                                                                   const DownloadProgress* progress,
                                                                   const NodeLog& log) const {
    // Not disarmed on any path, as the archive is of no use once this call ends.
    artifact_controllers::PartialDownloadGuard archive_guard(archive);
    const fs::path dest = version_dir(v);
    // A rename cannot carry a directory across filesystems, so this tree has to share one with
    // dest.
    const fs::path extracting = runtimes_dir_ / (".extracting-" + v.to_string() + "-" + unique_suffix());
    report_stage(progress, 3);

    std::error_code ec;
    fs::remove_all(extracting, ec);
    fs::create_directories(extracting, ec);
    if (ec) {
        return Err(NodeError::io(IoError::from_errno(ec.value())));
    }
    artifact_controllers::StagingDirGuard extract_guard(extracting);
    if (auto extracted = artifact_controllers::extract_tar_gz_blocking(archive, extracting,
                                                                       artifact_controllers::ExtractLimits::node_runtime());
        !extracted) {
        return Err(NodeError(extracted.error()));
    }
    bool installed = false;
    // Checked again because another install of the same version may have finished while this one
    // was downloading or extracting.
    if (!(exists_at(dest) && has_node(dest))) {
        auto top = find_single_subdir(extracting);
        if (!top) {
            return Err(NodeError::io(top.error()));
        }
        // A rename onto a non-empty directory fails, so an unusable dest has to be out of the way
        // first.
        if (exists_at(dest) && !has_node(dest)) {
            // Kept, not deleted: it may hold something the user wants back.
            fs::rename(dest, runtimes_dir_ / (".invalid-" + v.to_string() + "-" + unique_suffix()), ec);
            ec.clear();
        }
        // Moves the archive's top directory, not the extraction directory, so that bin/node ends
        // up directly under dest.
        fs::rename(*top, dest, ec);
        if (!ec) {
            installed = true;
        } else if (!exists_at(dest)) {
            return Err(NodeError::io(IoError::from_errno(ec.value())));
        }
    }
    if (!installed) {
        // Uses the metadata stored at dest, not the caller's, and leaves the extracted tree to
        // extract_guard. Stage 4 is not reported on this path.
        return installed_record(v, dest, read_metadata(dest));
    }
    extract_guard.disarm();
    // The runtime has already moved out, so this clears only what is left around it, and a failure
    // here does not fail the install.
    fs::remove_all(extracting, ec);
    if (auto saved = write_metadata(dest, metadata); !saved) {
        log_line(log, "[node] Warning: failed to save node metadata: " + NodeError::io(saved.error()).display());
    }
    report_stage(progress, 4);
    return installed_record(v, dest, metadata);
}

} // namespace tolvex::node
