#include "helper/policy.hpp"

#include "core/base/fd.hpp"
#include "core/base/text.hpp"
#include "core/persistence/atomic.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <iterator>
#include <span>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

namespace tolvex::helper {

using helper_protocol::Method;

namespace {

// The first port the kernel lets any user bind in this network namespace
// (1024, the kernel's own rule, when it does not say).
int lowest_unprivileged_port() {
    constexpr int kKernelDefault = 1024;
    const UniqueFd fd(::open("/proc/sys/net/ipv4/ip_unprivileged_port_start", O_RDONLY | O_CLOEXEC));
    char text[16] = {};
    const ssize_t n = fd ? ::read(fd.get(), text, sizeof text - 1) : -1;
    int value = 0;
    if (n <= 0 || std::from_chars(text, text + n, value).ec != std::errc()) {
        return kKernelDefault;
    }
    return value;
}

// The first component of the absolute `path` ("" for "/" itself).
std::string_view first_component(std::string_view path) {
    while (path.starts_with('/')) {
        path.remove_prefix(1);
    }
    return path.substr(0, path.find('/'));
}

bool top_is_system(std::string_view path) {
    const std::string_view top = first_component(path);
    if (top.empty()) {
        return true; // the root directory itself
    }
    for (std::string_view tree : kSystemTrees) {
        const std::string_view name = tree.substr(1);
        if (top == name || (name == "lib" && top.starts_with("lib"))) {
            return true;
        }
    }
    return false;
}

} // namespace

std::optional<NumericAddress> parse_numeric_address(const std::string& text) {
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return NumericAddress{false, (ntohl(v4.s_addr) >> 24) == 127};
    }
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        return NumericAddress{true, IN6_IS_ADDR_LOOPBACK(&v6) != 0};
    }
    return std::nullopt;
}

std::optional<std::uint32_t> store_file_owner(std::string_view name) {
    if (!name.ends_with(".crt")) {
        return std::nullopt;
    }
    name.remove_suffix(4);
    const auto at = name.rfind("-uid");
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(at + 4);
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const std::uint64_t value = std::stoull(std::string(digits));
    if (value > 0xFFFFFFFFULL) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::size_t control_length(std::string_view text, std::size_t at) {
    if (at >= text.size()) {
        return 0;
    }
    const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
    const unsigned char b = byte(at);
    if (b < 0x20 || b == 0x7F) {
        return 1;
    }
    if (b == 0xC2 && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9F) {
        return 2;
    }
    if (b == 0xE2 && byte(at + 1) == 0x80 && (byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9)) {
        return 3;
    }
    return 0;
}

bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (control_length(text, i) != 0) {
            return true;
        }
    }
    return false;
}

namespace {

// What marks a text cut short: the length it had.
std::string cut_mark(std::size_t whole) { return fmt::format("\u2026({} bytes)", whole); }

// Drops the last character of `out` when its UTF-8 sequence is incomplete
// (a cut fell inside it).
void drop_partial_char(std::string& out) {
    for (std::size_t back = 1; back <= 4 && back <= out.size(); ++back) {
        const auto b = static_cast<unsigned char>(out[out.size() - back]);
        if ((b & 0xC0) == 0x80) {
            continue; // a continuation byte: the lead is further back
        }
        const std::size_t length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
        if (back < length) {
            out.resize(out.size() - back);
        }
        return;
    }
}

// The escape of the control character or backslash that begins at `at`
// in `text`, or an empty view for any other byte; `length` gets how many
// bytes of `text` it stands for. The view lives in `buffer`.
std::string_view escape_at(std::string_view text, std::size_t at, std::size_t& length, std::array<char, 6>& buffer) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    const auto hex = [&](std::string_view prefix, unsigned char b) {
        std::copy(prefix.begin(), prefix.end(), buffer.begin());
        buffer[prefix.size()] = kDigits[b >> 4];
        buffer[prefix.size() + 1] = kDigits[b & 0xF];
        return std::string_view(buffer.data(), prefix.size() + 2);
    };
    length = control_length(text, at);
    const auto b = static_cast<unsigned char>(text[at]);
    switch (length) {
    case 0: length = 1; return b == '\\' ? std::string_view("\\\\") : std::string_view();
    case 1:
        switch (b) {
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: return hex("\\x", b);
        }
    case 2: return hex("\\u00", static_cast<unsigned char>(text[at + 1]));
    default: return static_cast<unsigned char>(text[at + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    }
}

// escape_controls within `budget` bytes; `complete` says whether all of
// `text` fitted.
std::string escape_within(std::string_view text, std::size_t budget, bool& complete) {
    std::string out;
    out.reserve(std::min(text.size() + 16, budget));
    complete = false;
    std::array<char, 6> buffer{};
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        const std::string_view escaped = escape_at(text, i, length, buffer);
        const std::size_t adds = escaped.empty() ? 1 : escaped.size();
        if (out.size() + adds > budget) {
            drop_partial_char(out);
            return out;
        }
        if (escaped.empty()) {
            out += text[i];
        } else {
            out += escaped;
        }
        i += length;
    }
    complete = true;
    return out;
}

} // namespace

std::string escape_controls(std::string_view text) {
    return escape_controls(text, std::string::npos);
}

std::string escape_controls(std::string_view text, std::size_t limit) {
    bool complete = false;
    std::string out = escape_within(text, limit, complete);
    if (complete) {
        return out;
    }
    const std::string mark = cut_mark(text.size());
    out = escape_within(text, limit > mark.size() ? limit - mark.size() : 0, complete);
    return out + mark;
}

std::string shorten(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    const std::string mark = cut_mark(text.size());
    std::string out(text.substr(0, limit > mark.size() ? limit - mark.size() : 0));
    drop_partial_char(out);
    return out + mark;
}

CallerPolicy::CallerPolicy(SystemPaths paths) : paths_(std::move(paths)) {}

std::string CallerPolicy::not_member_text(std::uint32_t uid) {
    return fmt::format("Refusing to serve uid {}: the system helper serves only root and members of the group "
                       "`{}` (an administrator adds a user with `sudo usermod -aG {} <user>`; the user then logs "
                       "in again)",
                       uid, kHelperGroup, kHelperGroup);
}

std::vector<std::string> CallerPolicy::admin_tlds() const {
    return helper_protocol::admin_allowed_tlds(paths_.at(kAdminConfigPath));
}

bool CallerPolicy::tld_allowed(std::string_view tld) const {
    return helper_protocol::member_may_route_tld(tld, admin_tlds());
}

std::optional<std::string> CallerPolicy::refusal(const helper_protocol::Request& r, const Caller& caller) const {
    if (!caller.person().served()) {
        return caller.person().refusal();
    }
    if (caller.is_root()) {
        return std::nullopt;
    }
    const std::uint32_t uid = *caller.uid();
    switch (r.method) {
    case Method::OpenListeningSocket:
        if (std::find(std::begin(kHandedOutPorts), std::end(kHandedOutPorts), r.socket_port) ==
            std::end(kHandedOutPorts)) {
            return fmt::format("Refusing to open a listening socket on port {}: only ports 80 and 443 are handed out",
                               r.socket_port);
        }
        return std::nullopt;
    case Method::InstallResolver:
        if (!tld_allowed(r.tld)) {
            return fmt::format("Refusing to write resolver file: {} is not a top-level domain reserved for private "
                               "use that members may route ({}) nor one the administrator allowed in {}",
                               escape_controls(r.tld), fmt::join(kPrivateUseTlds, ", "), kAdminConfigPath);
        }
        // Every user's lookups under the domain go where the drop-in says: only
        // to the server no one outside the group can stand in for.
        if (r.listen_address != kResolverAddress || r.port != kResolverPort) {
            return fmt::format("Refusing to write resolver file: {} port {} is not Tolvex's resolver address: a "
                               "member's drop-in names {} port {}, which no other user can listen on (the system "
                               "install's copy of dnsmasq serves it: run `sudo ./scripts/install-system` again)",
                               escape_controls(r.listen_address), r.port, kResolverAddress, kResolverPort);
        }
        // Port 53 is root's only while the kernel keeps it below the first
        // port it lets anyone bind; a machine (a container, say) that lowered
        // that lets every user listen there.
        if (const int lowest = lowest_unprivileged_port(); lowest <= kResolverPort) {
            return fmt::format("Refusing to write resolver file: any user of this machine can listen on port {} "
                               "(net.ipv4.ip_unprivileged_port_start is {}), so every user's .{} names would go to "
                               "whoever answers on {} first; the administrator can raise it above {} (`sudo sysctl "
                               "-w net.ipv4.ip_unprivileged_port_start=1024`)",
                               kResolverPort, lowest, escape_controls(r.tld), kResolverAddress, kResolverPort);
        }
        return std::nullopt;
    case Method::ChownTolvexDataDir: {
        const std::uint32_t uid_min = login_uid_min(paths_);
        if (uid < uid_min) {
            return fmt::format("chownTolvexDataDir: uid {} is a system account (below UID_MIN {}); only ordinary "
                               "users' data directories are repaired",
                               uid, uid_min);
        }
        if (r.to_uid != static_cast<std::int64_t>(uid)) {
            return fmt::format("chownTolvexDataDir: toUid {} is not the caller's own uid {}", r.to_uid, uid);
        }
        return std::nullopt;
    }
    case Method::RemoveInstalledCLI:
        return std::string("Refusing to remove the installed command-line program: it serves every user of the "
                           "machine, so only root removes it");
    case Method::RemoveResolver:
    case Method::RemoveTrustedCACertificate:
    case Method::ReconcileSystemCACertificate:
    case Method::ReconcileInstalledCLI:
    case Method::HelperVersion:
    case Method::FetchHelperLogs:
    case Method::Ping: return std::nullopt;
    }
    // A method without a rule above is refused: one added later is served
    // to members only once the policy says how.
    return fmt::format("Refusing to serve method {}: the caller policy has no rule for it",
                       static_cast<int>(r.method));
}

std::optional<std::string> CallerPolicy::drop_in_refusal(std::string_view tld,
                                                         const std::optional<std::string>& existing,
                                                         const Caller& caller) const {
    if (!existing || (caller.uid() && helper_protocol::drop_in_yields_to(*existing, *caller.uid()))) {
        return std::nullopt;
    }
    // Why not, for the refusal's text.
    const std::string name = fmt::format("tolvex-{}.conf", tld);
    if (!existing->starts_with(helper_protocol::kDropInMarker)) {
        return name + " was not written by the helper";
    }
    const auto owner = recorded_owner(*existing);
    // A drop-in from before owners were recorded names no one a member could
    // prove to be: it stays root's, or the first member to ask would take
    // over a name another user (or the administrator) routes.
    if (!owner) {
        return name + " was written before drop-ins recorded their owner, so only root replaces or removes it";
    }
    return fmt::format("{} belongs to {}", name, user_name(paths_, *owner));
}

bool CallerPolicy::in_system_tree(std::string_view path) const {
    if (top_is_system(path)) {
        return true;
    }
    if (paths_.is_system_root()) {
        return false;
    }
    // The same trees below the system root of a test tree.
    const std::string root = paths_.root().string();
    const std::string_view prefix = std::string_view(root).ends_with('/') ? std::string_view(root).substr(0, root.size() - 1)
                                                                         : std::string_view(root);
    if (path == prefix) {
        return true;
    }
    if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/') {
        return top_is_system(path.substr(prefix.size()));
    }
    return false;
}

std::optional<std::string> CallerPolicy::home_refusal(const std::string& real_home, const struct stat& st,
                                                      const Caller& caller) const {
    if (caller.is_root()) {
        return std::nullopt;
    }
    if (in_system_tree(real_home)) {
        return fmt::format("chownTolvexDataDir: the connecting user's home {} is a system directory",
                           escape_controls(real_home));
    }
    if (!S_ISDIR(st.st_mode) || !caller.uid() || st.st_uid != *caller.uid()) {
        return fmt::format("chownTolvexDataDir: the connecting user's home {} is not a directory it owns",
                           escape_controls(real_home));
    }
    return std::nullopt;
}

namespace {

// A directory of root's that no one else may write (an ACL granting a user
// or group write shows in the group bits): only root can have put an entry
// there, and only root can move it elsewhere, since moving a directory to
// another parent needs write access to the directory itself.
bool sealed_by_root(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Caddy's tree holds directories, regular files and the admin socket (and
// a link is re-owned itself, never followed). Nothing else is ever Caddy's:
// a device node of root's handed to a user is the disk or the memory behind
// it, whoever asks, so it is refused for every caller.
std::optional<std::string> kind_refusal(const struct stat& st) {
    const auto refused = [](std::string_view kind) {
        return fmt::format("refusing a {}: only directories, regular files, sockets and links change owner", kind);
    };
    switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
    case S_IFREG:
    case S_IFSOCK:
    case S_IFLNK: return std::nullopt;
    case S_IFBLK: return refused("block device node");
    case S_IFCHR: return refused("character device node");
    case S_IFIFO: return refused("FIFO");
    default: return refused("file of an unknown kind");
    }
}

} // namespace

ReownVerdict CallerPolicy::reown_verdict(const struct stat& st, const struct stat* parent, const Caller& caller) {
    const auto refused = [](std::string why) { return ReownVerdict{false, std::move(why)}; };
    if (caller.uid() && !caller.is_root() && st.st_uid == *caller.uid()) {
        return ReownVerdict{false, std::nullopt, S_ISDIR(st.st_mode)};
    }
    if (auto kind = kind_refusal(st)) {
        return refused(std::move(*kind));
    }
    if (caller.is_root()) {
        return ReownVerdict{true, std::nullopt};
    }
    // Another user's file is that user's.
    if (st.st_uid != 0) {
        return refused(fmt::format("refusing a file of uid {}", st.st_uid));
    }
    if (parent == nullptr) {
        // The top lies in the caller's own directory: only a directory that
        // no one but root may write cannot have been moved there by the
        // caller (a file of root's can, from a shared directory).
        if (!S_ISDIR(st.st_mode)) {
            return refused("refusing a file of root's where a directory is repaired");
        }
        if (!sealed_by_root(st)) {
            return refused("refusing a directory of root's that others may write");
        }
        return ReownVerdict{true, std::nullopt};
    }
    if (caller.uid() && parent->st_uid == *caller.uid()) {
        // The caller can have moved it there (a file from any directory it
        // may write, a tree of root's from one of its own): it stays root's.
        return refused("refusing a file of root's in a directory of the connecting user's, where it stays root's");
    }
    if (!sealed_by_root(*parent)) {
        return refused("refusing a file of root's in a directory that others may write");
    }
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
        return refused("refusing a file with more than one link");
    }
    return ReownVerdict{true, std::nullopt};
}

std::optional<std::string> CallerPolicy::root_dir_refusal(std::string_view where,
                                                          const std::vector<std::string>& names, const Caller& caller) {
    if (caller.is_root()) {
        return std::nullopt;
    }
    // What the daemon and its Caddy have ever put in the caddy directory
    // (the data directory layout's row for it): the configuration documents,
    // the admin socket, Caddy's storage and home, the exported root; and a
    // document's temporary file that a write cut short left. In Caddy's home
    // (HOME and the XDG directories the daemon points there) Caddy and its
    // certificate library keep only their own directories; a home holding
    // anything else is a copy of someone's (`cp -a --parents
    // /home/bob/.ssh`, renamed), not what an older install left. Caddy's
    // storage is `data` itself, where its file storage keeps only its own
    // prefixes and files (no document of ours is written there, so no
    // temporary file of ours is either): a `data` holding anything else is
    // a copy of someone's `/data`, not Caddy's certificates.
    static constexpr std::array<std::string_view, 7> kCaddyNames = {
        "config.json", "config.last_good.json", "bootstrap.json", "admin.sock", "data", "home", "root-ca.crt"};
    static constexpr std::array<std::string_view, 4> kHomeNames = {".config", ".local", ".cache", ".step"};
    static constexpr std::array<std::string_view, 8> kStorageNames = {
        "certificates", "pki", "locks", "acme", "ocsp", "challenge_tokens", "last_clean.json", "instance.uuid"};
    std::span<const std::string_view> allowed;
    bool documents = false;
    if (where.empty()) {
        allowed = kCaddyNames;
        documents = true;
    } else if (where == "home") {
        allowed = kHomeNames;
    } else if (where == "data") {
        allowed = kStorageNames;
    } else {
        return std::nullopt;
    }
    const auto listed = [&](std::string_view name) {
        return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
    };
    for (const std::string& name : names) {
        const auto target = documents ? persistence::temp_file_target(name) : std::nullopt;
        if (!listed(name) && !(target && listed(*target))) {
            return fmt::format("refusing a directory of root's holding {}, which is none of the {} directory's "
                               "own names, so it stays root's",
                               escape_controls(name), where.empty() ? "caddy" : "caddy/" + std::string(where));
        }
    }
    return std::nullopt;
}

bool CallerPolicy::confined_to_data_dir(const Caller& caller) {
    return !caller.is_root();
}

bool CallerPolicy::is_data_dir(const struct stat& dir, const struct stat& marker, bool held, const Caller& caller) {
    if (!S_ISDIR(dir.st_mode) || !S_ISREG(marker.st_mode) || dir.st_dev != marker.st_dev) {
        return false;
    }
    if (caller.is_root()) {
        return true;
    }
    return held && caller.uid() && dir.st_uid == *caller.uid() && marker.st_uid == *caller.uid();
}

bool CallerPolicy::may_delete_root(std::optional<std::uint32_t> file_owner, const Caller& caller) {
    if (caller.is_root()) {
        return true;
    }
    // A file whose name records no owner proves no one's claim: the
    // certificate in it is public, so holding a copy is no sign of owning it,
    // and every store file is root's (`tolvex trust` installs it with sudo).
    return caller.uid() && file_owner && *file_owner == *caller.uid();
}

std::optional<std::uint32_t> CallerPolicy::log_reader(const Caller& caller) {
    if (caller.is_root()) {
        return std::nullopt;
    }
    return caller.person().account().value_or(0xFFFFFFFFu);
}

std::optional<ConnectionSlots::Full> ConnectionSlots::take(const Person& person) {
    std::lock_guard lock(mutex_);
    int& held = per_person_[person.account().value_or(0xFFFFFFFFu)];
    if (held >= per_person()) {
        return Full::OwnShare;
    }
    if (taken_ >= total_) {
        if (held == 0) {
            per_person_.erase(person.account().value_or(0xFFFFFFFFu));
        }
        return Full::All;
    }
    ++held;
    ++taken_;
    return std::nullopt;
}

void ConnectionSlots::give_back(const Person& person) {
    std::lock_guard lock(mutex_);
    auto it = per_person_.find(person.account().value_or(0xFFFFFFFFu));
    if (it == per_person_.end()) {
        return;
    }
    --taken_;
    if (--it->second <= 0) {
        per_person_.erase(it);
    }
}

} // namespace tolvex::helper
