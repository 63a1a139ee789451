/*
 * Turns the uid of a connection into a Person by matching it against the helper's group, the
 * account records and the ranges of /etc/subuid. Every decision other than root's or one without a
 * uid runs under one mutex: refresh_locked first drops whatever is out of date, then a kept
 * decision is returned or decide_locked makes a new one. The group and the ranges are read at each
 * refresh, while range owners and the member list are filled in when first needed. All of these
 * are cleared together, so no decision outlives the data it was made from.
 */
#include "helper/people.hpp"

#include "core/base/fd.hpp"
#include "helper/policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

namespace tolvex::helper {

namespace {

constexpr std::string_view kFiles[] = {"/etc/passwd", "/etc/group", "/etc/subuid"};
constexpr std::string_view kSubuid = "/etc/subuid";
// Far more than any /etc/subuid holds; a larger one is not read.
constexpr std::size_t kMaxSubuidBytes = 4 * 1024 * 1024;

// Takes the whole field or nothing: an empty text, a sign, a space, trailing characters as in
// "12a" or a value past 64 bits all give no number.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// The text of root's /etc/subuid below the system root, or nothing when it
// is missing, not a regular file, not root's or writable by anyone else.
std::optional<std::string> roots_subuid(const SystemPaths& paths) {
    // Opening without blocking keeps a FIFO at this path from stalling the caller, who holds the
    // mutex. The checks then run on the descriptor, so they describe the very file that is read.
    UniqueFd fd(::open(paths.at(kSubuid).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || static_cast<std::size_t>(st.st_size) > kMaxSubuidBytes) {
        return std::nullopt;
    }
    auto text = read_all(fd.get());
    if (!text) {
        return std::nullopt;
    }
    return std::move(*text);
}

// The accounts of the account file whose own group is `gid`, by uid.
std::map<std::uint32_t, std::string> accounts_of_group(const SystemPaths& paths, gid_t gid) {
    std::map<std::uint32_t, std::string> out;
    std::FILE* f = std::fopen(paths.at("/etc/passwd").c_str(), "re");
    if (f == nullptr) {
        return out;
    }
    std::vector<char> buffer(16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    while (::fgetpwent_r(f, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        if (found->pw_gid == gid && found->pw_uid != 0) {
            // Where two lines share a uid, the first one's name is kept.
            out.emplace(static_cast<std::uint32_t>(found->pw_uid), found->pw_name != nullptr ? found->pw_name : "");
        }
    }
    std::fclose(f);
    return out;
}

} // namespace

std::string Person::refusal() const {
    // This test comes first because both texts below dereference the uid.
    if (!uid_) {
        return "Refusing to serve a caller whose credentials could not be read";
    }
    if (standing_ == Standing::Subordinate) {
        return fmt::format("Refusing to serve uid {}: it is a subordinate uid of {} (/etc/subuid), and the system "
                           "helper serves members of the group `{}` from their own uid only",
                           *uid_, account_name_, kHelperGroup);
    }
    return CallerPolicy::not_member_text(*uid_);
}

People::People(SystemPaths paths) : paths_(std::move(paths)) {}

std::vector<People::Stamp> People::stamps() const {
    std::vector<Stamp> out;
    for (std::string_view file : kFiles) {
        struct stat st {};
        Stamp stamp;
        // A file that cannot be examined keeps the default stamp, so its appearing or vanishing
        // also counts as a change.
        if (::stat(paths_.at(file).c_str(), &st) == 0) {
            stamp = Stamp{true,
                          static_cast<std::uint64_t>(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino),
                          static_cast<std::int64_t>(st.st_size),
                          st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
        }
        out.push_back(stamp);
    }
    return out;
}

void People::refresh_locked() {
    const auto now = std::chrono::steady_clock::now();
    // The stamps are taken before the files are read: a file that changes during the read is kept
    // under its older stamp, and the next call reads it again.
    auto current = stamps();
    if (read_ && current == stamps_ && now - read_at_ < kMaxAge && decided_.size() < kMaxKept) {
        return;
    }
    stamps_ = std::move(current);
    read_at_ = now;
    read_ = true;
    decided_.clear();
    owners_.clear();
    ranges_.clear();
    // Reset rather than emptied: an empty map would mean the members were read and there are none.
    members_.reset();
    group_ = group_entry(paths_, std::string(kHelperGroup));
    const auto text = roots_subuid(paths_);
    if (!text) {
        return;
    }
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // "owner:first:count"; anything else is passed over.
        const auto a = line.find(':');
        // In "alice:100000:65536" the colons are at 5 and 12, giving first 100000 and count 65536.
        // A further field would end up in the count, which then fails to parse, and the line is
        // dropped.
        const auto b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos || a == 0) {
            continue;
        }
        const auto first = number(line.substr(a + 1, b - a - 1));
        const auto count = number(line.substr(b + 1));
        if (first && count && *count > 0) {
            ranges_.push_back(Range{std::string(line.substr(0, a)), *first, *count});
        }
    }
}

// Without a group entry nobody is a member.
bool People::member_account(const PasswdEntry& entry) const {
    return group_ && (entry.gid == group_->gid ||
                      (!entry.name.empty() &&
                       std::find(group_->members.begin(), group_->members.end(), entry.name) != group_->members.end()));
}

std::optional<std::pair<std::uint32_t, std::string>> People::member_named(const std::string& owner) {
    // An owner who turned out to be no member is kept as well, so his ranges cost one lookup per
    // refresh.
    if (const auto it = owners_.find(owner); it != owners_.end()) {
        return it->second;
    }
    // The owner field holds a login name or, as newuidmap accepts, a uid.
    std::optional<PasswdEntry> entry = passwd_record_named(paths_, owner);
    if (!entry) {
        // The bound must come before the cast, which would otherwise wrap 4294967296 to uid 0.
        if (const auto uid = number(owner); uid && *uid <= 0xFFFFFFFFULL) {
            entry = passwd_record(paths_, static_cast<std::uint32_t>(*uid));
        }
    }
    std::optional<std::pair<std::uint32_t, std::string>> found;
    if (entry && entry->uid != 0 && member_account(*entry)) {
        found = std::pair<std::uint32_t, std::string>(static_cast<std::uint32_t>(entry->uid), entry->name);
    }
    owners_.emplace(owner, found);
    return found;
}

const std::map<std::uint32_t, std::string>& People::members_locked() {
    if (!members_) {
        members_.emplace();
        if (group_) {
            *members_ = accounts_of_group(paths_, group_->gid);
            for (const std::string& name : group_->members) {
                // A name listed in the group without an account record is passed over.
                if (const auto entry = passwd_record_named(paths_, name); entry && entry->uid != 0) {
                    members_->emplace(static_cast<std::uint32_t>(entry->uid), entry->name);
                }
            }
        }
    }
    return *members_;
}

Person People::decide_locked(std::uint32_t uid) {
    // A uid of a member's range is decided from what was read with the
    // files, never by a lookup of its own: the member connects from every
    // uid of the range, and each lookup would hold the accepting thread
    // while every other caller waits behind him in the backlog. A member
    // whose own uid lies in the range is among the members read then.
    for (const Range& range : ranges_) {
        // Subtracting avoids the overflow that first + count could bring. With first 100000 and
        // count 65536, uid 165535 is inside (65535 < 65536) and 165536 is not.
        if (uid < range.first || uid - range.first >= range.count) {
            continue;
        }
        // A range whose owner is no member decides nothing; the search goes on to later ranges and
        // then to the uid's own record.
        if (const auto member = member_named(range.owner)) {
            const auto& members = members_locked();
            if (const auto it = members.find(uid); it != members.end()) {
                return Person(Person::Standing::Member, uid, uid, it->second);
            }
            return Person(Person::Standing::Subordinate, uid, member->first, member->second);
        }
    }
    if (const auto record = passwd_record(paths_, uid); record && member_account(*record)) {
        return Person(Person::Standing::Member, uid, uid, record->name);
    }
    return Person(Person::Standing::Outsider, uid, std::nullopt, {});
}

Person People::decide(std::optional<std::uint32_t> uid) {
    if (!uid) {
        return Person(Person::Standing::Outsider, std::nullopt, std::nullopt, {});
    }
    // Root is answered before the lock and the files, so it neither waits for another caller's
    // lookup nor depends on what the files hold.
    if (*uid == 0) {
        return Person(Person::Standing::Root, 0, 0, "root");
    }
    const std::lock_guard lock(mutex_);
    refresh_locked();
    // Looked up only after the refresh, which may just have cleared the map.
    if (const auto it = decided_.find(*uid); it != decided_.end()) {
        return it->second;
    }
    Person person = decide_locked(*uid);
    // Outsiders are kept too, so a repeated connection from one costs no new account lookup until
    // the next refresh.
    decided_.emplace(*uid, person);
    return person;
}

} // namespace tolvex::helper
