/*
 * Estimates the disk space a release will take before it is downloaded, from the archive's
 * Content-Length or, failing that, from the average of installed runtimes of the same major
 * version.
 */
#include "core/node/manager.hpp"

#include "core/net/net.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

namespace tolvex::node {

namespace {

// The archive's declared length, when the answer is a success carrying a
// readable Content-Length.
std::optional<std::uint64_t> archive_length(const std::string& url) {
    using namespace std::chrono_literals;
    // Short limits keep the caller from waiting long for a mere estimate; a timeout just leads to
    // the fallback.
    auto client = net::supply_chain_builder().connect_timeout(5s).timeout(5s).build();
    if (!client) {
        return std::nullopt;
    }
    // HEAD asks for the headers alone, so the archive is not transferred.
    auto response = client->head(net::HttpRequest{url, {}});
    if (!response || response->status < 200 || response->status > 299) {
        return std::nullopt;
    }
    const auto header = response->header("content-length");
    if (!header || header->empty()) {
        return std::nullopt;
    }
    for (char c : *header) {
        if (c < 0x21 || c > 0x7e) {
            return std::nullopt;
        }
    }
    std::uint64_t length = 0;
    const auto* end = header->data() + header->size();
    const auto [ptr, ec] = std::from_chars(header->data(), end, length);
    // The whole value must be digits: "123abc" stops early and a number beyond 64 bits sets ec.
    if (ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return length;
}

} // namespace

Result<std::optional<std::uint64_t>, NodeError> NodeManager::release_installed_size(const NodeVersion& v) const {
    if (auto platform = detect_platform()) {
        if (auto length = archive_length(platform->download_url(origins_.dist_base, v))) {
            // An unpacked runtime takes about two and a half times its archive.
            const double estimate = static_cast<double>(*length) * 2.5;
            constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
            // As a double kMax rounds up to 2^64, which no longer fits the integer, hence >= and
            // not >. An archive of 30,000,000 bytes gives 75,000,000.
            if (estimate >= static_cast<double>(kMax)) {
                return std::optional<std::uint64_t>(kMax);
            }
            return std::optional<std::uint64_t>(static_cast<std::uint64_t>(estimate));
        }
    }
    return same_major_installed_average(v.major);
}

} // namespace tolvex::node
