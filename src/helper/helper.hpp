#pragma once

// The privileged helper's operations: one object, shared by every connection
// (each served on its own thread); what it keeps between calls is what
// makes changes to the machine's shared files take turns.
//
// Every operation answers exactly once, in its method's reply shape, and
// never throws. Refusals of the helper's own (a bad argument, a path outside
// the caller's home, a caller without a home) answer errno 0 with a text that
// begins "Refusing to " or names the operation; failed system calls answer
// the errno read right after the call.

#include "core/base/fd.hpp"
#include "core/helper_protocol/wire.hpp"
#include "helper/log.hpp"
#include "helper/policy.hpp"
#include "helper/system.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tolvex::helper {

// What goes back on the connection: the reply packet and, for a listening
// socket, the descriptor that rides with it (closed here once sent).
struct Response {
    std::string bytes;
    UniqueFd fd;
};

struct HelperConfig {
    // Every system path the helper touches, below this prefix ("/" when
    // installed; a temporary tree in tests).
    SystemPaths paths;
    // Answered by helperVersion: the release the helper was built from.
    std::string version;
    // How long a system tool the helper runs may take before it is killed.
    std::chrono::milliseconds tool_timeout{8000};
    // How long the rebuild of the certificate bundle may take. Debian's hooks
    // (the Java keystore's among them) make it take 15 to 30 s; a rebuild cut
    // short leaves the store half-updated, so it gets a generous bound, and
    // the reply says whether it finished.
    std::chrono::milliseconds ca_rebuild_timeout{120'000};
};

// The resolver drop-in that sends the queries of `tld` to `address` (a
// numeric IPv4 or IPv6 address, `is_v6` saying which) on `port`, written for
// the user `owner` (recorded on its second line).
std::string resolver_file_content(std::string_view tld, std::string_view address, bool is_v6, std::int64_t port,
                                  std::uint32_t owner);

// The longest error text a reply carries (a longer one is cut, saying how
// long it was).
inline constexpr std::size_t kMaxReplyTextBytes = 8 * 1024;

// The bytes of a status reply, the one way the helper answers with one. Its
// error text, when it still holds a control character (an argument some
// operation echoed as it came), is escaped whole: the caller shows these
// texts, and the daemon puts them into unit failures. It is cut to
// kMaxReplyTextBytes.
std::string status_reply_bytes(helper_protocol::StatusReply reply);

// Restarts of the system's resolver, which rereads its drop-ins only then:
// each restart drops every user's lookups and cache, and too many in a row
// make systemd give up on the unit. The first change after a quiet interval
// restarts it at once; every later change within the interval is folded
// into one restart at the interval's end, so the drop-in written last is the
// one the resolver reads. At most one restart per interval, however many
// changes any caller makes.
class ResolverRestarts {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::milliseconds kInterval{5000};

    // `restart` runs on the caller's thread (the first change) or on this
    // object's own (a folded one), one at a time.
    explicit ResolverRestarts(std::function<void()> restart, Clock clock = std::chrono::steady_clock::now,
                              std::chrono::milliseconds interval = kInterval);
    // A restart still owed is run before the object goes.
    ~ResolverRestarts();
    ResolverRestarts(const ResolverRestarts&) = delete;
    ResolverRestarts& operator=(const ResolverRestarts&) = delete;

    // A drop-in changed: restart now, or owe one restart at the interval's end.
    void changed();
    // Runs the owed restart if its time has come by the clock (what the
    // object's own thread does when it wakes).
    void run_due();

private:
    void run_locked(std::unique_lock<std::mutex>& lock);
    void wait_and_run();

    std::function<void()> restart_;
    Clock clock_;
    std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    bool owed_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

class HelperImpl {
public:
    HelperImpl(HelperConfig config, HelperLog& log);

    // Serves one request: the caller policy first, then the operation.
    // Blocks for as long as the operation takes (system tools are bounded by
    // tool_timeout and ca_rebuild_timeout).
    Response handle(const helper_protocol::Request& request, const Caller& caller);

    const CallerPolicy& policy() const noexcept { return policy_; }
    // Who each connection speaks for.
    People& people() noexcept { return people_; }
    // The refusal of a caller the policy does not admit (logged, within the
    // share of the log of the person it speaks for).
    Response refuse(const Caller& caller);

    // The operations, one per protocol method.
    helper_protocol::StatusReply install_resolver(const std::string& tld, const std::string& listen_address,
                                                  std::int64_t port, const Caller& caller);
    helper_protocol::StatusReply remove_resolver(const std::string& tld, const Caller& caller);
    helper_protocol::StatusReply remove_trusted_ca_certificate(const std::string& cert_path, const Caller& caller);
    helper_protocol::StatusReply reconcile_system_ca_certificate(const std::string& cert_path, const Caller& caller);
    helper_protocol::StatusReply reconcile_installed_cli();
    helper_protocol::StatusReply remove_installed_cli();
    helper_protocol::StatusReply open_listening_socket(std::int64_t family, std::uint16_t port, UniqueFd& out);
    std::string helper_version();
    helper_protocol::StatusReply chown_tolvex_data_dir(const std::string& path, std::int64_t to_uid,
                                                       const Caller& caller);
    helper_protocol::LogReply fetch_helper_logs(const std::string& since_iso, const Caller& caller);

    // The home directory of the caller (its passwd entry), or nothing.
    std::optional<std::string> connecting_user_home(const Caller& caller) const;

private:
    // MachineTurn::take, or the failure the operation `what` answers when
    // the turn to change `thing` is not had (logged): nothing was changed.
    Result<MachineTurn, helper_protocol::StatusReply> take_turn(std::timed_mutex& mutex,
                                                                const std::filesystem::path* lock_file,
                                                                std::chrono::milliseconds wait, std::string_view thing,
                                                                std::string_view what);
    // The turn to change the system's certificate store and rebuild its
    // bundle (with every rebuild of the machine's, through
    // certs::kCaRebuildLock), for the operation `what`.
    Result<MachineTurn, helper_protocol::StatusReply> take_ca_store_turn(std::string_view what);
    // The turn to change the resolver's drop-ins, for the operation `what`.
    Result<MachineTurn, helper_protocol::StatusReply> take_resolver_turn(std::string_view what);
    // The turn to change the machine-wide command-line program, for the
    // operation `what`.
    Result<MachineTurn, helper_protocol::StatusReply> take_installed_cli_turn(std::string_view what);

    HelperConfig config_;
    HelperLog& log_;
    CallerPolicy policy_;
    People people_;
    // Changes to the system's certificate store and its bundle, one at a
    // time (with every other rebuild of the bundle, through its lock file),
    // and the roots taken out of the store whose absence from the bundle no
    // rebuild has confirmed yet: SHA-256 to the owner their file's name
    // recorded.
    std::timed_mutex ca_store_turn_;
    std::map<std::string, std::optional<std::uint32_t>> owed_removals_;
    // Changes to the machine-wide command-line program, one at a time.
    std::timed_mutex installed_cli_turn_;
    // Changes to the resolver's drop-ins, one at a time: the check of whose
    // a drop-in is and the write or removal it allows.
    std::timed_mutex resolver_turn_;
    // Last, so that it goes first: its thread runs a restart with config_.
    ResolverRestarts resolver_restarts_;
};

} // namespace tolvex::helper
