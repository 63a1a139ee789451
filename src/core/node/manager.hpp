#pragma once

// The installed Node.js runtimes (runtimes/node in the data directory), one
// directory per version named "v{major}.{minor}.{patch}", and what the
// distribution site's release index and the end-of-life data say about
// releases. Names beginning with "." in the root are staging entries of
// installs in progress and are never runtimes.
//
// Cheap to copy: copies share the two in-memory caches (release facts by
// version, end-of-life dates by release line). Directory operations are
// blocking file calls; the operations that reach the network block on the
// HTTPS client too, so async callers run them on the blocking pool.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/node/error.hpp"
#include "core/node/records.hpp"
#include "core/node/version.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::net {
class HttpClient;
} // namespace tolvex::net

namespace tolvex::node {

namespace signing {
class Keyring;
} // namespace signing

// The progress of one install: bytes of the archive written so far with the
// announced total, and the stages
//   0 download starts        1 archive on disk, fetching the checksum list
//   2 signature verified     3 extraction starts
//   4 the runtime was moved into place by this call and its metadata written.
// Either member may be empty.
struct DownloadProgress {
    std::function<void(std::uint64_t written, std::optional<std::uint64_t> total)> on_progress;
    std::function<void(std::uint8_t stage)> on_stage;
};

// Where warnings of the manager go ("[node] ..." lines); may be empty.
using NodeLog = std::function<void(std::string)>;

inline constexpr const char* kDefaultDistBase = "https://nodejs.org/dist";
inline constexpr const char* kDefaultEolUrl = "https://endoflife.date/api/nodejs.json";

class NodeManager {
public:
    struct Origins {
        // The distribution site's "/dist" base; release files live below it.
        std::string dist_base = kDefaultDistBase;
        // The end-of-life data document.
        std::string eol_url = kDefaultEolUrl;
        // The keys whose signature a release's checksum list must carry;
        // none means the compiled-in release signers' keys. Must outlive the
        // manager.
        const signing::Keyring* keyring = nullptr;
    };

    // Creates `runtimes_dir` and its missing parents. Failure: its I/O error.
    static Result<NodeManager, IoError> create(std::filesystem::path runtimes_dir);
    static Result<NodeManager, IoError> create(std::filesystem::path runtimes_dir, Origins origins);

    const std::filesystem::path& runtimes_dir() const { return runtimes_dir_; }
    // A client of supply-chain trust with a 30 s connect and a 300 s
    // whole-request limit. Failure: DownloadError.
    Result<net::HttpClient, NodeError> http_client() const;

    // ---- installed runtimes ----

    // The root joined with the printed version.
    std::filesystem::path version_dir(const NodeVersion& v) const;
    // Something exists at its directory.
    bool is_installed(const NodeVersion& v) const;
    // The runtime when its directory exists (bin/node is not checked), with
    // its metadata.
    std::optional<InstalledNode> get_installed(const NodeVersion& v) const;
    // Every entry whose name parses as a version (hidden names skipped),
    // newest first. A missing root lists nothing; an unreadable one is
    // IoError.
    Result<std::vector<InstalledNode>, NodeError> list_installed() const;
    // Deletes the runtime's directory. VersionNotInstalled when absent.
    Result<void, NodeError> remove(const NodeVersion& v) const;
    // The first half of remove, which takes no time: the runtime's
    // directory is renamed to a hidden name beside it, so that no listing
    // or start finds it any more; answers the new path for
    // delete_set_aside. VersionNotInstalled when absent.
    Result<std::filesystem::path, NodeError> set_aside(const NodeVersion& v) const;
    // The second half, a walk of the whole tree: deletes a directory that
    // set_aside answered, with everything in it.
    static Result<void, NodeError> delete_set_aside(const std::filesystem::path& dir);
    // Bytes of the regular files below the runtime's directory (links are
    // neither followed nor counted); 0 when it does not exist.
    Result<std::uint64_t, IoError> disk_usage(const NodeVersion& v) const;
    // The average size of the installed runtimes of `major` that measure
    // above 0, or none.
    Result<std::optional<std::uint64_t>, NodeError> same_major_installed_average(std::uint32_t major) const;
    // Fills facts the index knows into runtimes that lack them, writing
    // their metadata files. A write failure ends the call.
    Result<std::vector<InstalledNode>, NodeError> apply_metadata_backfill(std::vector<InstalledNode> installed,
                                                                         const std::vector<NodeRelease>& releases) const;

    // Deletes the staging entries (".download-", ".extracting-") that were
    // last modified more than 1,800 s ago: leftovers of an install that
    // died. Younger ones may belong to an install still running in another
    // process and stay. Runtimes set aside by a removal that did not finish
    // (".<version>.removing-<uuid>") go whatever their age. A missing root is
    // nothing to do.
    Result<void, IoError> sweep_stale_staging() const;

    // ---- release index and end-of-life data (blocking network calls) ----

    // The release index, in its order (newest first); caches the facts of
    // every row whose version parses. Any failure is DownloadError and
    // leaves the cache as it was.
    Result<std::vector<NodeRelease>, NodeError> list_available() const;
    // The rows of the index that carry an LTS codename, in the same order.
    Result<std::vector<NodeRelease>, NodeError> list_available_lts() const;
    // What the last index fetch said about the version; no network.
    std::optional<NodeInstallMetadata> cached_release_info(const NodeVersion& v) const;
    // Release line -> end-of-life date, fetched once and then answered from
    // memory (an empty answer is fetched again next time).
    Result<std::map<std::string, std::string>, NodeError> fetch_eol_dates() const;
    // The disk space the release will take once installed: its archive's
    // Content-Length (one HEAD, 5 s in all) times 2.5; when that cannot be
    // learned, the average installed size of the same major version, or
    // none. Fails only when the installed runtimes cannot be listed.
    Result<std::optional<std::uint64_t>, NodeError> release_installed_size(const NodeVersion& v) const;

    const Origins& origins() const { return origins_; }

    // ---- installing (blocking: download, hashing and extraction) ----

    // The runtime of that version, downloading and installing it when its
    // directory is absent or holds no bin/node (a broken directory is moved
    // aside to a hidden ".invalid-" name just before the new one moves in).
    // When it is already there, facts missing from its metadata are filled
    // from `metadata` and nothing is downloaded.
    Result<InstalledNode, NodeError> install(const NodeVersion& v, const NodeInstallMetadata& metadata,
                                             const DownloadProgress* progress = nullptr, const NodeLog& log = {}) const;
    // Downloads the release archive to a hidden staging file in the root,
    // checks the checksum list's signature and the archive's SHA-256, and
    // returns the staging file, which the caller then owns. Nothing stays
    // behind on failure.
    Result<std::filesystem::path, NodeError> download_to_staging(const NodeVersion& v,
                                                                 const DownloadProgress* progress = nullptr) const;
    // Extracts the verified archive into a hidden staging directory and
    // renames its top directory into place. The archive is deleted whatever
    // the outcome. When another install got there first, its runtime is
    // returned.
    Result<InstalledNode, NodeError> install_from_staging(const NodeVersion& v, const std::filesystem::path& archive,
                                                          const NodeInstallMetadata& metadata,
                                                          const DownloadProgress* progress = nullptr,
                                                          const NodeLog& log = {}) const;

private:
    struct Caches;

    NodeManager(std::filesystem::path dir, Origins origins);

    std::filesystem::path runtimes_dir_;
    Origins origins_;
    std::shared_ptr<Caches> caches_;
};

// The platform a release archive is built for.
struct Platform {
    // "darwin", "linux", "win"
    std::string os;
    // "x64", "arm64"
    std::string cpu;

    // "node-v22.1.0-linux-x64.tar.gz" ("zip" on Windows).
    std::string archive_filename(const NodeVersion& v) const;
    // "{base}/{V}/{archive}", "{base}/{V}/SHASUMS256.txt", and the
    // signature's ".sig" beside it.
    std::string download_url(const std::string& base, const NodeVersion& v) const;
    std::string checksums_url(const std::string& base, const NodeVersion& v) const;
    std::string checksums_sig_url(const std::string& base, const NodeVersion& v) const;
};

// The platform this program runs on (from uname): linux or darwin, x64 or
// arm64; anything else is UnsupportedPlatform.
Result<Platform, NodeError> detect_platform();

// The checksum list: file name -> digest, from lines "{digest}  {name}"
// (the first two spaces split; both sides trimmed; lines without two spaces
// or with an empty side skipped; a later line wins).
std::map<std::string, std::string> parse_checksums(std::string_view text);

// The first directory (a link to one counts) listed in `dir`; NotFound "no
// subdirectory found in extracted archive" when there is none.
Result<std::filesystem::path, IoError> find_single_subdir(const std::filesystem::path& dir);

// The end-of-life map from one document: rows with a date text, later rows
// winning. A URL that is not https is InsecureUrl; a transport failure, an
// error status or a body that is not the expected array is DownloadError.
Result<std::map<std::string, std::string>, NodeError> fetch_eol_dates_from_url(const net::HttpClient& client,
                                                                               const std::string& url);

} // namespace tolvex::node
