#pragma once

// Who a connection speaks for, decided once when it is accepted, from what
// the caller cannot multiply: the kernel's uid of the peer read against the
// account database and root's /etc/subuid.
//
// A kernel uid alone is no person: one account with subordinate ids (every
// account `useradd` makes on Debian has 65,536 of them, usable through
// newuidmap) speaks from as many uids, and processes under them keep the
// account's supplementary groups, the helper's group included. So:
//
// - uid 0 is root;
// - a uid the account database lists as a member of the group "tolvex"
//   (its primary group, or listed in the group) is that member;
// - a uid inside a member's subordinate range (and not itself a member's,
//   as the group's list or the account file names them) is counted as that
//   member and refused, decided without a lookup of its own: nothing the
//   helper does is meant for a process outside the member's own uid (his
//   daemon runs as himself), and a request served for such a uid would act
//   on files of neither the member nor anyone the helper knows. Its
//   refusals are the member's, in his share of the log;
// - every other uid, and a connection whose credentials cannot be read, is
//   outside the group: refused, all of them sharing one share of the log.
//
// Only People::decide makes a Person, and the slots, the log's shares and
// the caller policy take nothing else: there is no other way to say who is
// calling. The account database and /etc/subuid are read once and kept
// until one of their files changes (device, inode, size, modification or
// change time), or kMaxAge passes (the database may come from elsewhere
// than the files too). /etc/subuid counts only when it is a regular file of
// root's that no one else may write.

#include "helper/system.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::helper {

class Person {
public:
    enum class Standing { Root, Member, Subordinate, Outsider };

    Standing standing() const noexcept { return standing_; }
    // Root, or a member speaking from its own uid: the callers the helper
    // serves.
    bool served() const noexcept { return standing_ == Standing::Root || standing_ == Standing::Member; }
    bool is_root() const noexcept { return standing_ == Standing::Root; }
    // The kernel's uid of the connection; nothing when it could not be read.
    std::optional<std::uint32_t> uid() const noexcept { return uid_; }
    // The account the connection counts against: root's, the member's (for
    // a subordinate uid, the member whose range holds it); nothing for a
    // caller outside the group, who shares the outsiders' counts.
    std::optional<std::uint32_t> account() const noexcept { return account_; }
    // What a caller who is not served is told.
    std::string refusal() const;

private:
    friend class People;
    Person(Standing standing, std::optional<std::uint32_t> uid, std::optional<std::uint32_t> account,
           std::string account_name)
        : standing_(standing), uid_(uid), account_(account), account_name_(std::move(account_name)) {}

    Standing standing_;
    std::optional<std::uint32_t> uid_;
    std::optional<std::uint32_t> account_;
    std::string account_name_;
};

// Thread-safe; one for the helper, shared by every connection.
class People {
public:
    static constexpr std::chrono::milliseconds kMaxAge{10'000};
    // Past this many different uids decided since the files were read, the
    // decisions kept are forgotten and made again as they come.
    static constexpr std::size_t kMaxKept = 1 << 16;

    explicit People(SystemPaths paths);

    Person decide(std::optional<std::uint32_t> uid);

private:
    struct Stamp {
        bool present = false;
        std::uint64_t dev = 0, ino = 0;
        std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };
    // One line of /etc/subuid: its owner (a login name or a uid) and range.
    struct Range {
        std::string owner;
        std::uint64_t first = 0;
        std::uint64_t count = 0;
    };

    std::vector<Stamp> stamps() const;
    // Forgets what was read when a file changed or it grew old. Under mutex_.
    void refresh_locked();
    bool member_account(const PasswdEntry& entry) const;
    // The member that the owner field `owner` of /etc/subuid names: its uid
    // and name. Under mutex_.
    std::optional<std::pair<std::uint32_t, std::string>> member_named(const std::string& owner);
    // members_, read if it was not. Under mutex_.
    const std::map<std::uint32_t, std::string>& members_locked();
    Person decide_locked(std::uint32_t uid);

    SystemPaths paths_;
    std::mutex mutex_;
    std::vector<Stamp> stamps_;
    std::chrono::steady_clock::time_point read_at_{};
    bool read_ = false;
    std::optional<GroupEntry> group_;
    // The members the account database names (listed in the group, or in
    // the account file with the group as their own), by uid; read when a
    // uid of a member's range first asks after the files were read.
    std::optional<std::map<std::uint32_t, std::string>> members_;
    std::vector<Range> ranges_;
    std::map<std::string, std::optional<std::pair<std::uint32_t, std::string>>> owners_;
    std::map<std::uint32_t, Person> decided_;
};

} // namespace tolvex::helper
