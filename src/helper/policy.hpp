#pragma once

// Who may ask the helper for what.
//
// The helper runs as root and any process that reaches its socket can send
// it a request, so every request passes through this one policy with the
// kernel's credentials of its connection (SO_PEERCRED) before an operation
// acts on it, and the operations ask it again wherever a decision depends on
// what they find on disk (who owns a drop-in, a home, a stored root, a log
// line). The rules:
//
// - Root is always served, and its requests are limited only by the
//   operations' own checks: root can do all of this without the helper.
// - Everyone else must be a member of the group "tolvex" (listed in the group
//   database, or having it as primary group): the users allowed to run the
//   network front. The socket itself is root:tolvex 0660, so others cannot
//   even connect; this check holds when the socket's mode was changed too.
// - Listening sockets: only ports 80 and 443, each one socket taking both
//   address families, so that one member holds the whole of a port.
// - Resolver drop-ins: exactly Tolvex's resolver address and port
//   (kResolverAddress, kResolverPort: port 53, which no user outside the
//   group can bind; none while the kernel lets every user bind it, when
//   net.ipv4.ip_unprivileged_port_start is 53 or below), and a one-label top-level domain reserved for private use that nothing
//   else on the machine answers (kPrivateUseTlds) or allowed by the administrator in
//   /etc/tolvex/helper.conf (lines "allow-tld = <label>"; the file counts only
//   when it is a regular file owned by root and writable by nobody else).
//   Each drop-in records the uid that wrote it on its second line; a member
//   replaces or removes only its own. One written before owners were
//   recorded is root's alone.
// - Ownership repair gives back what root's Caddy of an older install left
//   in a data directory, and nothing the caller could have put there
//   itself: only for uids at or above UID_MIN of etc/login.defs, only below
//   a home directory the caller owns that is not inside a system tree (/usr,
//   /bin, /sbin, /lib*, /etc, /dev, /proc, /sys, /var, /boot, /opt, /run,
//   /root), only the `caddy` directory of a Tolvex data directory there (a
//   directory of the caller's whose daemon.lock, the caller's, is locked by
//   the very process asking: the daemon running on it), on the home's own
//   file system, only to the caller's own uid. What is taken is root's own
//   tree: the `caddy` directory only while it is root's and no one else may
//   write it (no one but root can have moved such a directory there) and
//   holds nothing but the names the proxy's directory holds, its `home`
//   nothing but Caddy's own (a tree of root's copied by an administrator
//   and renamed to caddy has others), and
//   below it an entry of root's only while the directory holding it is such
//   a directory too, checked after the entry was opened; never a file with
//   more than one link, and never another user's file. An entry that is
//   already the caller's is left as it is, with all below it: what lies in
//   a directory the caller may write could be anything the caller reaches
//   (a hard link to a file outside, a file moved in from a shared
//   directory).
// - A method the policy has no rule for is refused.
// - The certificate store: a member deletes only roots that are its own: a
//   stored file whose name records its uid (as `tolvex trust` names them).
//   A file from before names recorded one is root's alone: the certificate
//   is public, so a copy of it proves nothing.
// - The system-wide command-line program is removed only by root.
// - The log: a member reads only the lines of its own requests.
//
// Who is calling is decided once per connection (People, people.hpp): a
// uid of a member's subordinate range is that member, refused. Connections
// are counted per person (ConnectionSlots), so one account's flood of
// connections, from however many uids, fills only that account's slots.

#include "core/helper_protocol/wire.hpp"
#include "core/helper_protocol/tld_policy.hpp"
#include "helper/people.hpp"
#include "helper/system.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::helper {

// The group whose members the helper serves (and that owns its socket).
inline constexpr std::string_view kHelperGroup = "tolvex";
// The administrator's additions and the reserved top-level domains: the
// rule the daemon shares (tld_policy.hpp).
using helper_protocol::kAdminConfigPath;
using helper_protocol::kPrivateUseTlds;
// The ports a member may receive a listening socket for.
inline constexpr std::uint16_t kHandedOutPorts[] = {80, 443};
// The one server a member's drop-in may name.
using helper_protocol::kResolverAddress;
using helper_protocol::kResolverPort;
// The system trees no ownership repair ever reaches into.
inline constexpr std::string_view kSystemTrees[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32",
                                                    "/etc", "/dev",  "/proc", "/sys", "/var",  "/boot", "/opt",
                                                    "/run", "/root"};

// Who is calling: the person the connection speaks for (People::decide,
// once per connection) and the connecting process, as this process's /proc
// numbers it.
class Caller {
public:
    explicit Caller(Person person, std::optional<std::uint32_t> pid = std::nullopt)
        : person_(std::move(person)), pid_(pid) {}

    const Person& person() const noexcept { return person_; }
    // The kernel's uid of the connection: for a caller the helper serves,
    // the account's own.
    std::optional<std::uint32_t> uid() const noexcept { return person_.uid(); }
    std::optional<std::uint32_t> pid() const noexcept { return pid_; }
    bool is_root() const noexcept { return person_.is_root(); }

private:
    Person person_;
    std::optional<std::uint32_t> pid_;
};

// The drop-in's owner line, written and read as the daemon reads it.
using helper_protocol::drop_in_owner_line;
using helper_protocol::recorded_owner;

// The uid a stored root's file name records ("tolvex-local-ca-<sha1>-uid<N>.crt",
// as `tolvex trust` names it), or nothing.
std::optional<std::uint32_t> store_file_owner(std::string_view file_name);

// A numeric IPv4 or IPv6 address, parsed once for both the caller policy
// and the resolver drop-in that names it.
struct NumericAddress {
    bool is_v6 = false;
    bool is_loopback = false;
};
std::optional<NumericAddress> parse_numeric_address(const std::string& text);

// The file whose flock the daemon of a Tolvex data directory holds while
// it runs on it; it creates it there and never removes it.
inline constexpr std::string_view kDataDirMarker = "daemon.lock";
// The one directory of a data directory whose ownership a member may ask to
// have repaired: the reverse proxy's, which root's Caddy of an older install
// wrote.
inline constexpr std::string_view kRepairedDir = "caddy";

// What ownership repair does with one entry of the tree: re-own it (and,
// for a directory, what lies below it first), leave it and all below it as
// they are, or refuse it (`refusal`: the repair is refused, and since the
// whole tree is checked before anything changes, nothing in it changes).
struct ReownVerdict {
    bool take = false;
    std::optional<std::string> refusal;
    // Left as it is, but what lies below it is looked at: a directory of the
    // caller's own, where what a run as root left is what the repair is for.
    bool descend = false;
};

// The one definition of a control character for everything the helper
// writes or answers: C0, DEL, C1 (U+0080 to U+009F, as UTF-8) and the
// Unicode line and paragraph separators (U+2028, U+2029). The length in
// bytes of the one that begins at `at` in `text`, 0 when none does.
std::size_t control_length(std::string_view text, std::size_t at);
// Whether `text` holds a control character anywhere.
bool has_control(std::string_view text);

// `text` with every control character and the backslash written as an
// escape ("\n", "\x1b", "\u0085", "\u2028", "\\"), so that an argument
// echoed into the log stays on its line and cannot pass for another entry.
std::string escape_controls(std::string_view text);
// The same, at most `limit` bytes long: a longer escape is cut after a
// whole character or escape and ends "…(N bytes)", N the length of `text`.
std::string escape_controls(std::string_view text, std::size_t limit);
// `text` as it is when at most `limit` bytes long, else cut after a whole
// character and ended "…(N bytes)" within the limit.
std::string shorten(std::string_view text, std::size_t limit);

class CallerPolicy {
public:
    explicit CallerPolicy(SystemPaths paths);

    // Root, or a member of the helper's group speaking from its own uid.
    static bool admits(const Caller& caller) { return caller.person().served(); }

    // The refusal of `request` by `caller` on its arguments alone (the
    // operation's reply text, errno 0), or nothing when the operation may go
    // on and apply the rules below itself.
    std::optional<std::string> refusal(const helper_protocol::Request& request, const Caller& caller) const;

    // Whether `caller` may replace or remove the drop-in whose current text is
    // `existing` (nothing when there is no file): the refusal, or nothing.
    std::optional<std::string> drop_in_refusal(std::string_view tld, const std::optional<std::string>& existing,
                                               const Caller& caller) const;

    // Whether the home `real_home` (resolved, with `st` its stat) may anchor
    // an ownership repair for `caller`: the refusal, or nothing.
    std::optional<std::string> home_refusal(const std::string& real_home, const struct stat& st,
                                            const Caller& caller) const;
    // Whether `path` lies in (or is) one of the system trees, on the machine
    // or below the system root.
    bool in_system_tree(std::string_view path) const;
    // What a repair for `caller` does with the entry `st` of the tree (the
    // stat of the open entry itself). `parent` is the stat of the directory
    // holding it, taken on that directory's descriptor after the entry was
    // opened there; nothing for the top of the tree.
    static ReownVerdict reown_verdict(const struct stat& st, const struct stat* parent, const Caller& caller);
    // Why a directory of root's in the repaired tree, at `where` below its
    // top ("" for the top, "home" for Caddy's home, "data" for its storage)
    // and holding the entries `names`, is refused to `caller`: what an older
    // install left there holds only the names Caddy's own directories hold,
    // so a tree of root's holding anything else (a copy of /etc/ssh, or of
    // /home/bob/.ssh or /data/secret with its parents, renamed) stays
    // root's. Nothing for other directories.
    static std::optional<std::string> root_dir_refusal(std::string_view where, const std::vector<std::string>& names,
                                                       const Caller& caller);
    // Whether `caller`'s repairs are limited to the caddy directory of a data
    // directory its connecting process runs on.
    static bool confined_to_data_dir(const Caller& caller);
    // Whether the directory `dir` holding the marker `marker` (both the stat
    // of open descriptors) is a data directory of `caller`'s; `held` tells
    // whether the connecting process holds the marker's flock.
    static bool is_data_dir(const struct stat& dir, const struct stat& marker, bool held, const Caller& caller);

    // Whether `caller` may delete a stored root whose file's name records
    // `file_owner` (nothing for a file from before names recorded one).
    static bool may_delete_root(std::optional<std::uint32_t> file_owner, const Caller& caller);

    // The uid whose log lines `caller` may read; nothing for all of them.
    static std::optional<std::uint32_t> log_reader(const Caller& caller);

    // The top-level domains the administrator allowed besides the reserved
    // ones (none when the configuration file is missing or not root's alone).
    std::vector<std::string> admin_tlds() const;

    // The refusal a caller outside the group receives.
    static std::string not_member_text(std::uint32_t uid);

private:
    bool tld_allowed(std::string_view tld) const;

    SystemPaths paths_;
};

// Connections being served, counted per person and in all: a person (root,
// or a member however many uids it speaks from) holds at most kPerPerson at
// once, so a flood from one account fills only that account's slots, and
// all of them together at most the total the helper's descriptors allow,
// so that it never runs out of them. Callers the helper does not serve are
// turned away before they take any.
class ConnectionSlots {
public:
    static constexpr int kPerPerson = 16;
    enum class Full {
        // The person's own share is taken.
        OwnShare,
        // Every slot is taken, by other accounts' connections.
        All,
    };

    explicit ConnectionSlots(int total) : total_(std::max(total, 1)) {}

    int total() const noexcept { return total_; }
    int per_person() const noexcept { return std::min(kPerPerson, total_); }
    // Takes a slot for the served `person`; why not when none is free.
    std::optional<Full> take(const Person& person);
    void give_back(const Person& person);

private:
    std::mutex mutex_;
    std::map<std::uint32_t, int> per_person_;
    int total_;
    int taken_ = 0;
};

} // namespace tolvex::helper
