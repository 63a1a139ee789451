/*
 * Builds the answer to which top-level domains a member may route from a fixed list plus the
 * labels in an administrator's file. admin_allowed_tlds checks the opened file, parses it line by
 * line and keeps values that pass is_valid_dns_label; member_may_route_tld then looks for an exact
 * match in either list. A file that fails a check gives an empty list, not an error, so the fixed
 * list still applies.
 */
#include "core/helper_protocol/tld_policy.hpp"

#include "core/base/fd.hpp"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>

namespace tolvex::helper_protocol {

namespace {

constexpr std::size_t kMaxAdminConfigBytes = 64 * 1024;

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

} // namespace

bool is_valid_dns_label(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
        return false;
    }
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::vector<std::string> admin_allowed_tlds(const std::filesystem::path& path) {
    std::vector<std::string> out;
    // O_NONBLOCK keeps the open from hanging on a FIFO at this path, which S_ISREG then refuses.
    // Checking the descriptor rather than the path ties the checks to the file that is read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return out;
    }
    struct stat st {};
    // Only a file root alone could have written widens the policy.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || static_cast<std::size_t>(st.st_size) > kMaxAdminConfigBytes) {
        return out;
    }
    auto text = read_all(fd.get());
    // The file may have grown since fstat, so the bound is tested again on what was read.
    if (!text || text->size() > kMaxAdminConfigBytes) {
        return out;
    }
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // The comment goes first: `allow-tld = internal # cloud` is cut to `allow-tld = internal `
        // and trimmed to `internal`.
        if (const auto hash = line.find('#'); hash != std::string_view::npos) {
            line = line.substr(0, hash);
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || trim(line.substr(0, eq)) != "allow-tld") {
            continue;
        }
        const std::string_view value = trim(line.substr(eq + 1));
        if (is_valid_dns_label(value)) {
            out.emplace_back(value);
        }
    }
    return out;
}

bool member_may_route_tld(std::string_view tld, const std::vector<std::string>& admin) {
    return std::find(std::begin(kPrivateUseTlds), std::end(kPrivateUseTlds), tld) != std::end(kPrivateUseTlds) ||
           std::find(admin.begin(), admin.end(), tld) != admin.end();
}

} // namespace tolvex::helper_protocol
