// Release artifacts: the download checked against the manifest's digest,
// the version comparison of the update check, and the check of a release
// already on disk.

#include "core/artifact_controllers/cancellation.hpp"
#include "core/artifact_controllers/extraction.hpp"
#include "core/base/fd.hpp"
#include "core/net/net.hpp"
#include "core/release/release.hpp"
#include "core/semver/semver.hpp"


#include <array>
#include <cerrno>
#include <chrono>
#include <compare>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace tolvex::release {

namespace {

// Bytes read per call in read_bounded, whose buffer of this size sits on the stack.
constexpr std::size_t kHashBlock = 64 * 1024;

} // namespace

// Returns the whole content or an error, never a shortened text. A file of exactly `cap` bytes is
// accepted, and an empty file gives an empty string.
Result<std::string, IoError> read_bounded(const std::filesystem::path& path, std::uint64_t cap) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the file type test
    // below then refuses. O_NOCTTY keeps a terminal device from becoming the controlling terminal.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) {
        return Err(IoError::last_os_error());
    }
    // Asks the open descriptor, not the path, so the type test and the reads concern the same file
    // even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        return Err(IoError::last_os_error());
    }
    if (!S_ISREG(st.st_mode)) {
        return Err(IoError::invalid_input(path.string() + " is not a regular file"));
    }
    std::string out;
    std::array<char, kHashBlock> buf{};
    while (true) {
        const ssize_t n = ::read(file.get(), buf.data(), buf.size());
        if (n < 0) {
            // A signal interrupted the read before any data arrived; nothing is lost by trying
            // again.
            if (errno == EINTR) {
                continue;
            }
            return Err(IoError::last_os_error());
        }
        if (n == 0) {
            return out;
        }
        // Counts the bytes really read, not the size fstat gave, so a file that grows meanwhile is
        // still bounded. With a cap of 100000, a first block of 65536 fits, and a second full one
        // would make 131072 and is refused before it is appended.
        if (out.size() + static_cast<std::size_t>(n) > cap) {
            return Err(IoError::invalid_data(path.string() + ": file exceeds " + std::to_string(cap) + " bytes"));
        }
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
}

namespace {

// A release version: strict semantic version text (no "v", no white space)
// with its build metadata kept for the last comparison step.
struct ReleaseVersion {
    semver::Version version;
    std::string build;
};

// Reports no error: text it cannot accept gives a default ReleaseVersion with an empty build, so
// two unreadable texts compare as equal.
ReleaseVersion parse_release_version(std::string_view text) {
    ReleaseVersion out;
    // Turns away a leading "v" as in "v1.2.0", and also empty text before front() could be called
    // on it.
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return out;
    }
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            return out;
        }
    }
    auto parsed = semver::Version::parse(text);
    if (!parsed) {
        return out;
    }
    out.version = std::move(*parsed);
    // For "1.2.0+7" the build is "7"; without a plus sign it stays empty.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        out.build = std::string(text.substr(plus + 1));
    }
    return out;
}

} // namespace

// The machine name comes from the running kernel, not from the build target. No value means that
// uname failed or the machine is of another kind.
std::optional<std::string> platform_key() {
    struct utsname u {};
    if (::uname(&u) != 0) {
        return std::nullopt;
    }
    const std::string_view machine(u.machine);
    if (machine == "x86_64") {
        return std::string("linux-x64");
    }
    // Both spellings of the 64-bit ARM machine name lead to the same key.
    if (machine == "aarch64" || machine == "arm64") {
        return std::string("linux-arm64");
    }
    return std::nullopt;
}

// The key "linux-x64" gives "cli-linux-x64".
std::string cli_artifact_name(std::string_view platform) {
    std::string out = "cli-";
    out.append(platform);
    return out;
}

std::string app_artifact_name(std::string_view platform) {
    std::string out = "app-";
    out.append(platform);
    return out;
}

namespace {

// The one file digest of the tree, its failure as the I/O error it was.
Result<std::string, IoError> file_sha256_hex(const std::filesystem::path& path) {
    auto digest = artifact_controllers::hash_file_sha256_blocking(path);
    if (!digest) {
        // Keeps the original I/O error when there is one; other failures are wrapped with their
        // display text.
        const auto& error = digest.error();
        return Err(error.io_error() ? *error.io_error() : IoError::other(error.display()));
    }
    return std::move(*digest);
}

} // namespace

// Writes straight to `dest`, then hashes the finished file. Success means that the file's digest
// equals `expected_sha256`. `progress` may be null; otherwise it must outlive the call.
Result<void, ReleaseError> download_artifact_blocking(const std::string& url, std::string_view expected_sha256,
                                                      const std::filesystem::path& dest, ReleaseProgress* progress) {
    using namespace std::chrono_literals;
    // Comes before the client is built, so a refused URL causes no network traffic and leaves
    // `dest` untouched.
    if (!net::enforce_https(url)) {
        return Err(ReleaseError::insecure_url(url));
    }
    auto client = net::supply_chain_builder().connect_timeout(30s).timeout(600s).build();
    if (!client) {
        return Err(ReleaseError::http(std::move(client).error()));
    }
    // Whatever ends this routine before the digest matched takes the file
    // with it, so nothing unverified is ever left to unpack.
    artifact_controllers::PartialDownloadGuard guard(dest);
    net::HttpClient::Progress report;
    if (progress != nullptr) {
        report = [progress](std::uint64_t written, std::optional<std::uint64_t> total) {
            progress->on_progress(written, total);
        };
    }
    // Only the 600 s limit bounds an artifact.
    auto got = client->download_to_file(net::HttpRequest{url, {}}, dest, UINT64_MAX, report);
    if (!got) {
        // An Io failure is reported as an I/O error instead of an HTTP one; only its message text
        // is carried over.
        if (got.error().kind() == net::HttpError::Kind::Io) {
            return Err(ReleaseError::io(IoError::other(got.error().message())));
        }
        return Err(ReleaseError::http(std::move(got).error()));
    }
    // Hashes what is on disk, so a fault in writing shows up as well as one in the transfer.
    auto actual = file_sha256_hex(dest);
    if (!actual) {
        return Err(ReleaseError::io(std::move(actual).error()));
    }
    if (!artifact_controllers::sha256_hex_eq(*actual, expected_sha256)) {
        return Err(ReleaseError::checksum_mismatch(std::string(expected_sha256), std::move(*actual)));
    }
    // From here on the file stays. Every earlier return leaves the guard armed.
    guard.disarm();
    return {};
}

rt::Awaitable<Result<void, ReleaseError>> download_artifact(rt::BlockingPool& pool, std::string url,
                                                            std::string expected_sha256, std::filesystem::path dest,
                                                            ReleaseProgress* progress) {
    // The job owns its texts because it runs on a pool thread. `progress` is a bare pointer: it
    // must stay valid until the job ends, and its callbacks arrive on that thread.
    auto job = [url = std::move(url), expected = std::move(expected_sha256), dest = std::move(dest), progress] {
        return download_artifact_blocking(url, expected, dest, progress);
    };
    co_return co_await rt::run_blocking(pool, std::move(job));
}

// Gives the newer version's text, or already_up_to_date when the running version is equal or
// ahead. Running "1.10.0" against "1.9.2" is ahead, since 10 and 9 are compared as numbers.
Result<std::string, ReleaseError> check_update(std::string_view running, const UpdateManifest& manifest) {
    const auto current = parse_release_version(running);
    const auto latest = parse_release_version(manifest.latest_version);
    auto order = current.version <=> latest.version;
    // The build text decides only between equal versions: "1.4.0+a" is offered "1.4.0+b".
    if (order == std::strong_ordering::equal) {
        order = current.build <=> latest.build;
    }
    if (order == std::strong_ordering::less) {
        return manifest.latest_version;
    }
    return Err(ReleaseError::already_up_to_date(manifest.latest_version));
}

// Builds a chain: the signature covers the manifest, and the manifest's digest covers the file.
// The manifest must therefore be verified before its entries are used.
Result<UpdateManifest, ReleaseError> verify_local_release(const std::filesystem::path& manifest_path,
                                                          const std::filesystem::path& signature_path,
                                                          std::string_view artifact_name,
                                                          const std::filesystem::path& file, UtcTime now,
                                                          std::span<const std::string> keys) {
    auto manifest_bytes = read_bounded(manifest_path, kManifestMaxBytes);
    if (!manifest_bytes) {
        return Err(ReleaseError::io(std::move(manifest_bytes).error()));
    }
    auto signature_bytes = read_bounded(signature_path, kManifestMaxBytes);
    if (!signature_bytes) {
        return Err(ReleaseError::io(std::move(signature_bytes).error()));
    }
    auto manifest = verify::verify_and_parse_manifest_with_keys(*manifest_bytes, *signature_bytes, keys, now);
    if (!manifest) {
        return Err(ReleaseError::verify(std::move(manifest).error()));
    }
    const auto entry = manifest->artifacts.find(std::string(artifact_name));
    // An artifact the manifest does not list fails here, before the file is opened.
    if (entry == manifest->artifacts.end()) {
        return Err(ReleaseError::artifact_not_found(std::string(artifact_name)));
    }
    auto actual = file_sha256_hex(file);
    if (!actual) {
        return Err(ReleaseError::io(std::move(actual).error()));
    }
    if (!artifact_controllers::sha256_hex_eq(*actual, entry->second.sha256)) {
        return Err(ReleaseError::checksum_mismatch(entry->second.sha256, std::move(*actual)));
    }
    // The caller receives the verified manifest itself and need not read it from disk again.
    return std::move(*manifest);
}

} // namespace tolvex::release
