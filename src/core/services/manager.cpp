/*
 * Orders version texts, measures the disk use of an installed service and converts two small
 * records to and from JSON. Both size functions go through one directory walk, which differs only
 * in whether a subtree is left out. The three groups share no state and can be called in any
 * order.
 */
#include "core/services/manager.hpp"

#include "core/base/text.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/services/registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

namespace tolvex::services {

namespace fs = std::filesystem;

namespace {

// An unsigned decimal number that fits 64 bits: an optional '+', then at
// least one digit and nothing else.
std::optional<std::uint64_t> version_number(std::string_view part) {
    // std::from_chars does not accept a plus sign, so it is removed first; a lone "+" is then
    // empty and rejected below.
    if (!part.empty() && part.front() == '+') {
        part.remove_prefix(1);
    }
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // With only digits left, the failure still possible is a value above 64 bits, which the caller
    // then compares as bytes.
    if (ec != std::errc() || end != part.data() + part.size()) {
        return std::nullopt;
    }
    return value;
}

// The walk shared by dir_size and the install-directory total: an explicit
// stack, entries typed without following links, `skip` never entered.
Result<std::uint64_t, IoError> walk_regular_bytes(const fs::path& root, const std::optional<fs::path>& skip) {
    std::error_code ec;
    (void)fs::status(root, ec);
    // fs::status follows links, so a top that is itself a link to a directory is walked. A missing
    // top counts as 0 bytes, while one that is a plain file fails when the iterator opens it.
    if (ec) {
        return std::uint64_t{0};
    }
    std::uint64_t total = 0;
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
        const fs::path dir = std::move(stack.back());
        stack.pop_back();
        fs::directory_iterator it(dir, ec);
        if (ec) {
            return Err(IoError::from_errno(ec.value()));
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path entry = it->path();
            struct stat st {};
            if (::lstat(entry.c_str(), &st) != 0) {
                return Err(IoError::last_os_error());
            }
            if (S_ISDIR(st.st_mode)) {
                // Entry paths are built from the root, so this matches only if root and `skip`
                // were normalised the same way. The root itself is not compared with `skip`.
                if (skip && entry.lexically_normal() == *skip) {
                    continue;
                }
                stack.push_back(entry);
            } else if (S_ISREG(st.st_mode)) {
                total += static_cast<std::uint64_t>(st.st_size);
            }
        }
        // A failed increment turns the iterator into the end iterator, so the loop stops as if
        // finished; only this check tells the two apart.
        if (ec) {
            return Err(IoError::from_errno(ec.value()));
        }
    }
    return total;
}

// The path with "." and doubled or trailing separators gone, so that
// component-wise equal paths compare equal.
fs::path normal_dir(const fs::path& p) {
    fs::path out;
    for (const auto& part : p.lexically_normal()) {
        // A trailing separator shows up as an empty last component: "/s/pg/data/" becomes
        // "/s/pg/data".
        if (!part.empty()) {
            out /= part;
        }
    }
    return out;
}

} // namespace

std::weak_ordering compare_versions_desc(std::string_view a, std::string_view b) {
    const auto left = split(a, '.');
    const auto right = split(b, '.');
    for (std::size_t i = 0;; ++i) {
        const bool a_done = i >= left.size();
        const bool b_done = i >= right.size();
        if (a_done && b_done) {
            return std::weak_ordering::equivalent;
        }
        // Here `a` is a prefix of `b`, hence the older one, and sorts after it.
        if (a_done) {
            return std::weak_ordering::greater;
        }
        if (b_done) {
            return std::weak_ordering::less;
        }
        const auto na = version_number(left[i]);
        const auto nb = version_number(right[i]);
        std::weak_ordering c = std::weak_ordering::equivalent;
        if (na && nb) {
            // The operands are swapped to put the larger first: for "1.10" and "1.9" the second
            // step compares 9 with 10, gives less, and "1.10" comes first.
            c = *nb <=> *na;
        } else {
            c = right[i].compare(left[i]) <=> 0;
        }
        if (c != std::weak_ordering::equivalent) {
            return c;
        }
    }
}

void sort_versions_desc(std::vector<std::string>& versions) {
    // Texts that differ but compare equal, such as "1.0" and "1.00", keep their input order.
    std::stable_sort(versions.begin(), versions.end(),
                     [](const std::string& a, const std::string& b) { return compare_versions_desc(a, b) < 0; });
}

template <json::JsonType J>
J to_json(const ServiceDiskUsage& usage) {
    J out = J::object();
    out["binary"] = usage.binary;
    out["data"] = usage.data;
    return out;
}

// The header only declares the template, so these instantiations are what other source files link
// against; another JSON type needs its own line.
template json::Value to_json<json::Value>(const ServiceDiskUsage&);
template json::OrderedValue to_json<json::OrderedValue>(const ServiceDiskUsage&);

Result<std::uint64_t, IoError> dir_size(const fs::path& path) {
    return walk_regular_bytes(path, std::nullopt);
}

Result<ServiceDiskUsage, IoError> compute_service_disk_usage(const fs::path& install_dir, const fs::path& data_dir) {
    ServiceDiskUsage usage;
    // Both paths are normalised so that the walk can recognise the data directory by comparison.
    usage.binary = TRY(walk_regular_bytes(normal_dir(install_dir), normal_dir(data_dir)));
    usage.data = TRY(dir_size(data_dir));
    return usage;
}

Result<EnvVar, json::DecodeError> decode_json(const json::Value& value, json::Tag<EnvVar>) {
    // Built once, on the first call, and reused afterwards.
    static const auto record = json::Record<EnvVar>("EnvVar")
                                   .required("key", &EnvVar::key)
                                   .required("value", &EnvVar::value);
    return record.read(value);
}

template <json::JsonType J>
J to_json(const EnvVar& var) {
    J out = J::object();
    out["key"] = var.key;
    out["value"] = var.value;
    return out;
}

template json::Value to_json<json::Value>(const EnvVar&);
template json::OrderedValue to_json<json::OrderedValue>(const EnvVar&);

} // namespace tolvex::services
