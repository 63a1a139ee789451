/*
 * Drives dnsmasq as a managed unit and ties it to the resolver drop-in that the privileged helper
 * writes, so the drop-in goes in only after dnsmasq has been given time to bind. Control runs from
 * start through await_dnsmasq_bind to reconcile_resolver, and a failure in either of those two
 * stops dnsmasq again. The shared manager, reached under its mutex, carries the configuration and
 * the child process between steps, while the TLD has a mutex of its own. Free functions scan the
 * drop-in directory to learn which files belong to this user and which to another, and turn errors
 * into unit failures.
 */
#include "core/dns/controller.hpp"

#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/helper_bridge/bootstrap.hpp"
#include "core/helper_bridge/group_standing.hpp"
#include "core/helper_protocol/wire.hpp"
#include "core/platform/accounts.hpp"
#include "core/process/capture.hpp"
#include "core/process/port_probe.hpp"
#include "core/runtime/select.hpp"
#include "core/settings/validation.hpp"
#include "core/units/remediation.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace tolvex::dns::controller {

namespace fs = std::filesystem;
using process::ProcessState;
using units::ControllerResult;
using units::FailureKind;
using units::Remediation;
using units::UnitFailure;

namespace {

// Applied twice by read_small_regular_file: to the size fstat reports and to the bytes actually
// read.
constexpr std::size_t kMaxResolverFileBytes = 64 * 1024;
// Running out of this time is not a failure: await_dnsmasq_bind then goes on as if dnsmasq were
// up.
constexpr auto kBindWait = std::chrono::seconds(5);

// Offered where the same start may succeed later without a reinstall: no free port, or a
// configuration that dnsmasq's own test rejects.
Remediation retry() {
    units::InternalAction action(units::InternalAction::RetryUnit{kDnsUnitId});
    return Remediation::Action{Remediation::default_label_for(action), action, false};
}

// The whole file when it is a regular file of at most the cap, read without
// following a link (the helper does not follow one either) and without
// blocking on a FIFO or device; none otherwise.
std::optional<std::string> read_small_regular_file(const fs::path& path) {
    // O_CLOEXEC keeps the descriptor out of processes spawned meanwhile, dnsmasq among them. With
    // O_NOFOLLOW a link as the last path component makes the open fail, which callers see as no
    // file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    std::optional<std::string> out;
    // The checks use the open descriptor, not the path, so type and size belong to the very file
    // that is read even if the name is replaced in between.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxResolverFileBytes) {
        std::string text;
        char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            // A failed read discards what was gathered: callers decide ownership from this text,
            // and a partial one could lack the owner record.
            if (n < 0) {
                text.clear();
                ::close(fd);
                return std::nullopt;
            }
            if (n == 0) {
                break;
            }
            text.append(buf, static_cast<std::size_t>(n));
            // The file can grow after fstat, so the cap is enforced on the bytes as well. With
            // 8192-byte reads the text holds at most 65536 + 8192 bytes before this gives up.
            if (text.size() > kMaxResolverFileBytes) {
                ::close(fd);
                return std::nullopt;
            }
        }
        // An empty regular file yields an empty string, not none, so a caller that cares has to
        // test for it.
        out = std::move(text);
    }
    ::close(fd);
    return out;
}

// Without an exit status the code and signal keep their defaults and only the two output tails are
// filled in. Both the death monitor's source and await_dnsmasq_bind convert through here.
units::InfraExitReport to_report(DnsExitOutput out) {
    units::InfraExitReport report;
    report.stderr_text = std::move(out.stderr_tail);
    report.output = std::move(out.merged_tail);
    if (out.exit) {
        report.exit_code = out.exit->code;
        report.signal = out.exit->signal;
    }
    return report;
}

} // namespace

// `tld` becomes part of a file name, so callers check it with invalid_tld first: a valid label has
// no dot or slash and cannot lead out of `dir`.
std::optional<std::uint32_t> foreign_drop_in_owner(const fs::path& dir, const std::string& tld, std::uint32_t own_uid) {
    const auto text = read_small_regular_file(dir / ("tolvex-" + tld + ".conf"));
    // Three cases count as not foreign: no readable file, a file without the marker, and one that
    // the helper would let `own_uid` replace.
    if (!text || !text->starts_with(helper_protocol::kDropInMarker) ||
        helper_protocol::drop_in_yields_to(*text, own_uid)) {
        return std::nullopt;
    }
    // Can still be none when the drop-in records no owner; start then carries on, and any refusal
    // comes from the helper at install time.
    return helper_protocol::recorded_owner(*text);
}

// Shared by start and dry_run_start, so the preview and the real refusal read the same. The only
// remedy offered is waiting for the other member.
UnitFailure front_taken_failure(const std::string& tld, std::uint32_t owner) {
    const std::string name = platform::account_name(owner);
    UnitFailure failure(FailureKind::other(fmt::format("the .{} names are served by {}'s Tolvex", tld, name)));
    failure.user_message =
        fmt::format("The .{} names are served by {}'s Tolvex: one member of this machine at a time has them, with "
                    "ports 80 and 443.",
                    tld, name);
    failure.remediations.push_back(units::wait_for_member(name));
    return failure;
}

std::vector<std::string> stale_tolvex_resolver_tlds(const fs::path& dir, const std::string& current,
                                                    std::uint32_t own_uid) {
    std::vector<std::string> out;
    // A directory that cannot be opened counts as one without drop-ins, so a missing directory
    // does not fail a start.
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return out;
    }
    while (const dirent* entry = ::readdir(d)) {
        // The view points into the directory entry, which the next readdir may overwrite; whatever
        // outlives this pass, such as `tld`, has to be a copy.
        const std::string_view name(entry->d_name);
        // The prefix takes 7 characters and the suffix 5, so a name of 12 or fewer has no TLD
        // between them. "tolvex-test.conf" has 16, and substr(7, 4) gives "test"; "tolvex-.conf"
        // has exactly 12 and is skipped.
        if (!name.starts_with("tolvex-") || !name.ends_with(".conf") || name.size() <= 12) {
            continue;
        }
        const std::string tld(name.substr(7, name.size() - 12));
        // The current TLD's own file is left out because reconcile_resolver is about to install
        // it, and removing it first would interrupt those names.
        if (!is_valid_utf8(name) || tld == current) {
            continue;
        }
        auto text = read_small_regular_file(dir / std::string(name));
        if (!text || text->empty() || !is_valid_utf8(*text)) {
            continue;
        }
        std::string_view first(*text);
        if (const auto nl = first.find('\n'); nl != std::string_view::npos) {
            // Only the first line is searched for the marker. A file without a newline is treated
            // as a single line.
            first = first.substr(0, nl);
            if (first.ends_with('\r')) {
                first.remove_suffix(1);
            }
        }
        if (first.starts_with(helper_protocol::kDropInMarker)) {
            // Only what the helper removes for this user is asked for, so
            // that a start asks for nothing it is refused. Another user's
            // drop-in is that user's, stale or not, even for root.
            if (!helper_protocol::drop_in_yields_to(*text, own_uid)) {
                continue;
            }
            if (const auto owner = helper_protocol::recorded_owner(*text); owner && *owner != own_uid) {
                continue;
            }
            out.push_back(tld);
        }
    }
    ::closedir(d);
    return out;
}

// Judges by the recorded owner alone, unlike stale_tolvex_resolver_tlds, which also asks what the
// helper would remove. A drop-in with no recorded owner is passed over, since it could not name a
// member.
std::optional<DropInOwner> other_users_drop_in(const fs::path& dir, std::uint32_t own_uid) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return std::nullopt;
    }
    std::optional<DropInOwner> out;
    while (const dirent* entry = ::readdir(d)) {
        const std::string_view name(entry->d_name);
        if (!name.starts_with("tolvex-") || !name.ends_with(".conf") || name.size() <= 12 || !is_valid_utf8(name)) {
            continue;
        }
        const auto text = read_small_regular_file(dir / std::string(name));
        if (!text || !text->starts_with(helper_protocol::kDropInMarker)) {
            continue;
        }
        if (const auto owner = helper_protocol::recorded_owner(*text); owner && *owner != own_uid) {
            // Copies the TLD out of the directory entry before closedir invalidates it. One match
            // is enough, as the message names a single member.
            out = DropInOwner{std::string(name.substr(7, name.size() - 12)), *owner};
            break;
        }
    }
    ::closedir(d);
    return out;
}

// Builds text only: the caller has already looked up the holder and the member. If both are given,
// the holder wins, because it is an observed process while the member is inferred from a file.
std::string resolver_address_taken_message(const std::string& address, std::uint16_t port, const std::string& tld,
                                           const std::optional<units::PortHolder>& holder,
                                           const std::optional<DropInOwner>& member) {
    // An unfinished sentence that each of the three endings below completes, so it has to end in
    // "is held by".
    const std::string taken = fmt::format(
        "{} port {}, where Tolvex's resolver answers the .{} names of every user of this machine, is held by", address,
        port, tld);
    if (holder) {
        return fmt::format("{} {} (PID {}, user {}). Stop it, then run `tolvex up` again.", taken, holder->command,
                           holder->pid, holder->user);
    }
    if (member) {
        return fmt::format("{} {}'s Tolvex, whose resolver answers the .{} names there: one member of this machine "
                           "at a time has it.",
                           taken, platform::account_name(member->owner), member->tld);
    }
    // The suggested command lists listening UDP sockets with their processes. It uses sudo because
    // an ordinary user is not shown the processes behind other users' sockets.
    return fmt::format("{} another program (`sudo ss -lunp 'sport = :{}'` names it). Stop it, then run `tolvex up` "
                       "again.",
                       taken, port);
}

// Used for errors from the manager's own start and stop. Errors from the helper go through
// helper_err_to_resolver_failure instead.
UnitFailure map_dns_error(const DnsError& error) {
    switch (error.kind()) {
    case DnsError::Kind::DnsmasqNotFound: return UnitFailure(FailureKind(FailureKind::BinaryMissing{"dnsmasq"}));
    case DnsError::Kind::ConfigValidation:
        return UnitFailure(FailureKind(FailureKind::ConfigInvalid{error.message()}));
    case DnsError::Kind::ResolverWriteError: {
        UnitFailure f(FailureKind(FailureKind::PrivilegedWriteDenied{"/etc/resolver/<tld>"}));
        f.user_message = error.message();
        return f;
    }
    // No exit was observed here, so -1 and a zero duration only fill the fields; the useful part
    // is the source's text. The source is dereferenced unchecked, so an error of this kind has to
    // carry one, and the same holds for IoError below.
    case DnsError::Kind::ProcessError:
        return UnitFailure(FailureKind::crashed(-1, units::WireDuration::from_chrono(std::chrono::nanoseconds(0)),
                                                error.process_source()->display()));
    case DnsError::Kind::IoError: return UnitFailure(FailureKind::other("io error: " + error.io_source()->display()));
    }
    // Reached only if the kind matches none of the cases above.
    return UnitFailure(FailureKind::other(error.display()));
}

DnsController::DnsController(std::shared_ptr<SharedDnsManager> manager,
                             std::shared_ptr<const helper_bridge::HelperBridge> bridge, units::RegistryHandle registry,
                             std::string tld, units::InfraMonitorContext monitor, fs::path resolver_dir)
    : manager_(std::move(manager)), bridge_(std::move(bridge)), registry_(std::move(registry)), tld_(std::move(tld)),
      monitor_(std::move(monitor)), resolver_dir_(std::move(resolver_dir)) {}

// Returns a copy, so a caller can keep it across co_await without holding the lock. A start takes
// one copy and uses it throughout, even if set_tld runs meanwhile.
std::string DnsController::current_tld() const {
    std::lock_guard lock(tld_mutex_);
    return tld_;
}

// Replaces the text and nothing more: dnsmasq and the drop-ins stay as they are until the next
// start, whose reconcile_resolver also clears the old TLD's drop-in as stale.
void DnsController::set_tld(std::string tld) const {
    std::lock_guard lock(tld_mutex_);
    tld_ = std::move(tld);
}

// Builds the initial record without touching the disk; the data directory is only a path here.
units::Unit DnsController::unit_for(const fs::path& units_dir) {
    units::Unit u;
    u.id = kDnsUnitId;
    u.kind = units::UnitKind::InfraDns;
    u.display_name = "DNS resolver";
    u.scope = units::Scope::global();
    u.lifecycle = units::Lifecycle::idle();
    u.health = units::Health::nominal();
    u.data_dir = units_dir / kDnsUnitId.to_string();
    return u;
}

// Besides failed installs, dry_run_start sends an unavailable helper through here, so the preview
// and the start give the same advice.
UnitFailure DnsController::helper_err_to_resolver_failure(const helper_bridge::HelperBridgeError& error,
                                                          const std::string& tld) {
    using K = helper_bridge::HelperBridgeError::Kind;
    switch (error.kind()) {
    case K::Unavailable: {
        // A busy helper is also reported as Unavailable, so that case is ruled out first;
        // otherwise the user would be told to reinstall a helper that is there.
        if (auto busy = helper_bridge::helper_busy_failure(error)) {
            return std::move(*busy);
        }
        units::InternalAction action(units::InternalAction::ReinstallHelper{});
        return UnitFailure(FailureKind(FailureKind::HelperUnavailable{}))
            .with_remediations({Remediation::Action{Remediation::default_label_for(action), action, false}});
    }
    case K::AuthorizationDenied: {
        UnitFailure f(FailureKind(FailureKind::AuthorizationDenied{}));
        f.user_message = "Couldn't write resolver file: " + error.message();
        return f;
    }
    // Installing a drop-in asks for no port, so this answer is reported as unexpected and not as a
    // port conflict with a holder.
    case K::PortInUse: return UnitFailure(FailureKind::other("unexpected PortInUse from install_resolver"));
    case K::PrivilegedWriteDenied: {
        UnitFailure f(
            FailureKind(FailureKind::PrivilegedWriteDenied{lossy_path(helper_bridge::resolver_drop_in_path(tld))}));
        f.user_message = "Helper refused to write resolver file for ." + tld + ": " + error.message();
        return f;
    }
    case K::RequestFailed:
        return UnitFailure(FailureKind::other("install_resolver(" + tld + "): " + error.message()));
    }
    return UnitFailure(FailureKind::other(error.display()));
}

namespace {

// The failure of a TLD that is no DNS label; none for a valid one.
std::optional<UnitFailure> invalid_tld(const std::string& tld) {
    // Runs before the TLD is used in a file name, in the dnsmasq configuration or in a helper
    // request, all of which take it as it stands.
    auto valid = validation::validate_dns_label(tld);
    if (valid) {
        return std::nullopt;
    }
    return UnitFailure(FailureKind(FailureKind::ConfigInvalid{
        "TLD " + debug_quote(tld) + " is not a valid DNS label (" + valid.error().display() +
        "); set a valid TLD in Settings \u2014 lowercase letters, digits, and hyphens only, no dots"}));
}

} // namespace

rt::Awaitable<ControllerResult> DnsController::start(units::UnitId) const {
    // 1. The TLD.
    const std::string tld = current_tld();
    if (auto invalid = invalid_tld(tld)) {
        co_return Err(std::move(*invalid));
    }
    // Checked before anything is written or spawned: installing the drop-in would come last and be
    // refused, after dnsmasq had been started for nothing.
    if (const auto owner = foreign_drop_in_owner(resolver_dir_, tld, static_cast<std::uint32_t>(::geteuid()))) {
        co_return Err(front_taken_failure(tld, *owner));
    }

    // 2. The port.
    std::uint16_t port = 0;
    {
        auto guard = co_await manager_->mutex.lock();
        DnsConfig& config = manager_->manager->config();
        // The system install's address is the one the helper names for every
        // user: another port would be one anyone could take, so it is never
        // moved, and a holder of it is named when dnsmasq cannot bind it.
        const std::uint16_t first = config.port;
        // Computed in 32 bits so that adding to a high port cannot wrap to 0. A configured port of
        // 5353 gives the candidates 5353 to 5362; a fixed address at 53 gives an end of 54, so 53
        // is the only one.
        const std::uint32_t end = config.fixed_address ? std::uint32_t{first} + 1
                                                       : std::min<std::uint32_t>(std::uint32_t{first} + 10, 65535);
        std::optional<std::uint16_t> picked;
        for (std::uint32_t p = first; p < end; ++p) {
            // A fixed address skips the probe and is always picked. For the others the answer may
            // be outdated by the time dnsmasq binds; await_dnsmasq_bind then finds the process
            // dead and classifies why.
            if (config.fixed_address || process::is_dns_port_free(static_cast<std::uint16_t>(p))) {
                picked = static_cast<std::uint16_t>(p);
                break;
            }
        }
        if (!picked) {
            UnitFailure f(FailureKind(FailureKind::PortInUse{"DNS", first, std::nullopt, std::nullopt}));
            f.user_message = "No free DNS port available near " + std::to_string(first) +
                             ". Stop whatever is holding these ports and retry.";
            co_return Err(std::move(f).with_remediations({retry()}));
        }
        // Stored in the shared configuration because both the written file and reconcile_resolver
        // read the port from there, so dnsmasq and the drop-in agree. The choice persists: a later
        // start counts from it unless the configuration is changed.
        config.port = *picked;
        // The configuration names the TLD this start checked, whatever an
        // earlier settings update left in it.
        config.tld = tld;
        port = *picked;
    }

    // 3. Paths; 4. the configuration test.
    fs::path config_path;
    // Copied out under the lock because the configuration test runs without it.
    fs::path binary;
    std::map<std::string, std::string> env;
    {
        auto guard = co_await manager_->mutex.lock();
        config_path = manager_->manager->config_path();
        binary = manager_->manager->binary_path();
    }
    {
        auto guard = co_await manager_->mutex.lock();
        if (auto written = manager_->manager->write_config_to_disk(); !written) {
            co_return Err(UnitFailure(FailureKind::other("dnsmasq config write: " + written.error().display())));
        }
        // Taken from the manager so that the test runs with the environment it gives for its
        // child.
        env = manager_->manager->child_environment();
    }
    // Tests the file just written, so a bad configuration is reported with dnsmasq's complaint and
    // not as a process that died early.
    if (auto tested = co_await validate_dnsmasq_config(binary, config_path, std::move(env)); !tested) {
        co_return Err(UnitFailure(FailureKind(FailureKind::ConfigInvalid{tested.error().display()}))
                          .with_remediations({retry()}));
    }

    // 5. The spawn.
    const rt::MonoTime t0 = monitor_.clock->monotonic_now();
    {
        auto guard = co_await manager_->mutex.lock();
        if (auto started = co_await manager_->manager->start(); !started) {
            co_return Err(map_dns_error(started.error()));
        }
    }

    // 6. dnsmasq comes up; 7. the resolver.
    if (auto up = co_await await_dnsmasq_bind(port, t0); !up) {
        co_return up;
    }
    if (auto resolved = co_await reconcile_resolver(tld); !resolved) {
        co_return resolved;
    }

    // 8. The death monitor of this run.
    std::optional<rt::WatchReceiver<ProcessState>> state;
    // Both receivers are taken under one lock so that they describe the same child. They are
    // optional because the manager may have no child, in which case no run is opened.
    std::optional<rt::WatchReceiver<bool>> settled;
    {
        auto guard = co_await manager_->mutex.lock();
        if (const auto* child = manager_->manager->child()) {
            state.emplace(child->subscribe_state());
            settled.emplace(child->subscribe_settled());
        }
    }
    if (state && settled) {
        auto run = co_await registry_.begin_run(kDnsUnitId);
        // Without a run from the registry the monitor is still started, with generation 0.
        const std::uint64_t generation = run ? *run : 0;
        std::shared_ptr<SharedDnsManager> manager = manager_;
        // Captures the shared manager and not `this`, so the monitor can read the exit after this
        // controller is gone. A lambda coroutine keeps its captures in the closure, not in its
        // frame, so the closure has to outlive each awaited call.
        units::InfraExitReportSource source = [manager]() -> rt::Awaitable<std::optional<units::InfraExitReport>> {
            auto guard = co_await manager->mutex.lock();
            auto out = manager->manager->exit_info_and_output();
            if (!out) {
                co_return std::nullopt;
            }
            co_return to_report(std::move(*out));
        };
        // The hint carries the port actually picked, which may differ from the one first
        // configured.
        units::spawn_infra_death_monitor(monitor_, kDnsUnitId, registry_, generation, std::move(*state),
                                         std::move(*settled), units::InfraPortHint{"DNS", port, process::PortProtocol::Udp},
                                         std::move(source));
    }
    co_return ControllerResult{};
}

rt::Awaitable<ControllerResult> DnsController::await_dnsmasq_bind(std::uint16_t port, rt::MonoTime t0) const {
    std::optional<rt::WatchReceiver<ProcessState>> state;
    {
        auto guard = co_await manager_->mutex.lock();
        if (const auto* child = manager_->manager->child()) {
            state.emplace(child->subscribe_state());
        }
    }
    // With no child there is nothing to wait for, so it counts as already dead and goes straight
    // to classification.
    bool died = !state.has_value();
    if (state) {
        // One fixed deadline for the whole loop: a state change that is neither Running nor final
        // does not extend the wait.
        const rt::MonoTime deadline = monitor_.clock->monotonic_now() + kBindWait;
        for (;;) {
            // The state is looked at before waiting, so a dnsmasq that is already Running or dead
            // is noticed without another change.
            const ProcessState now = state->borrow_and_update();
            if (now == ProcessState::Running) {
                break;
            }
            if (now == ProcessState::Stopped || now == ProcessState::Errored) {
                died = true;
                break;
            }
            auto woke = co_await rt::select(state->changed(), monitor_.clock->sleep_until(deadline));
            if (woke.index() == 1) {
                break; // still starting: go on as if it were up
            }
            // A false result means that no further state will come, which is treated as death.
            if (!std::get<0>(woke)) {
                died = true;
                break;
            }
        }
    }
    if (!died) {
        co_return ControllerResult{};
    }

    // dnsmasq died while starting: classify from what it left.
    {
        // The last lines dnsmasq printed often hold the reason, so its output has to settle before
        // the report is read. The manager's mutex stays held during this wait.
        auto guard = co_await manager_->mutex.lock();
        if (const auto* child = manager_->manager->child()) {
            rt::WatchReceiver<bool> settled = child->subscribe_settled();
            (void)co_await process::await_capture_settled(std::move(settled), *monitor_.clock);
        }
    }
    std::optional<units::InfraExitReport> report;
    {
        auto guard = co_await manager_->mutex.lock();
        // Read before the stop at the end of this function, while the manager still has the dead
        // child's exit and output.
        if (auto out = manager_->manager->exit_info_and_output()) {
            report = to_report(std::move(*out));
        }
    }
    const rt::Duration runtime = monitor_.clock->monotonic_now() - t0;
    // Named first: g++ 12 destroys an aggregate temporary of a co_await
    // expression twice.
    units::InfraPortHint hint{"DNS", port, process::PortProtocol::Udp};
    UnitFailure failure = co_await units::classify_infra_failure(kDnsUnitId, std::move(report), runtime,
                                                                 std::move(hint), *monitor_.pool, monitor_.lsof);
    {
        auto guard = co_await manager_->mutex.lock();
        const DnsConfig& config = manager_->manager->config();
        // Only a port conflict at the fixed address gets this message. With a movable port the
        // classifier's own text stands, since a retry may pick another port.
        if (const auto* taken = failure.kind.get_if<FailureKind::PortInUse>(); taken && config.fixed_address) {
            // Another member's processes are not this user's to see: that
            // member's drop-in says whose Tolvex it most likely is.
            const auto member = taken->holder ? std::nullopt
                                              : other_users_drop_in(resolver_dir_, static_cast<std::uint32_t>(::geteuid()));
            failure.user_message =
                resolver_address_taken_message(config.listen_addr, config.port, config.tld, taken->holder, member);
            // Replaces the classifier's remedies instead of adding to them: this user cannot stop
            // another member's process, so waiting is the one that applies.
            if (member) {
                failure.remediations = {units::wait_for_member(platform::account_name(member->owner))};
            }
        }
        (void)co_await manager_->manager->stop();
    }
    // The result of the stop above is ignored so that the cause of death is what the caller sees.
    co_return Err(std::move(failure));
}

rt::Awaitable<ControllerResult> DnsController::reconcile_resolver(const std::string& tld) const {
    // Stale drop-ins go first, so names of an earlier TLD are no longer sent to this resolver. A
    // failed removal does not fail the start, and the file is found again next time.
    for (const std::string& stale :
         stale_tolvex_resolver_tlds(resolver_dir_, tld, static_cast<std::uint32_t>(::geteuid()))) {
        (void)co_await bridge_->remove_resolver(stale);
    }
    std::string addr;
    std::uint16_t port = 0;
    {
        auto guard = co_await manager_->mutex.lock();
        // Address and port are copied together under the lock, then used after it is released,
        // because the helper call may take long.
        addr = manager_->manager->config().listen_addr;
        port = manager_->manager->config().port;
    }
    auto installed = co_await bridge_->install_resolver(tld, addr, port);
    if (installed) {
        co_return ControllerResult{};
    }
    // A resolver that no drop-in points to serves no names, so dnsmasq is stopped again. The
    // install error is returned whatever that stop gives.
    UnitFailure failure = helper_err_to_resolver_failure(installed.error(), tld);
    {
        auto guard = co_await manager_->mutex.lock();
        (void)co_await manager_->manager->stop();
    }
    co_return Err(std::move(failure));
}

// The unit argument is ignored: this controller runs a single DNS unit, so both ways to stop share
// stop_dns.
rt::Awaitable<ControllerResult> DnsController::stop(units::UnitId) const { return stop_dns(); }

rt::Awaitable<ControllerResult> DnsController::stop_dns() const {
    // The drop-in goes before dnsmasq, so that names are not sent to a resolver that has already
    // stopped. After a set_tld this is the new TLD, and the old one's drop-in is left for the next
    // start to clear.
    const std::string tld = current_tld();
    (void)co_await bridge_->remove_resolver(tld);
    auto guard = co_await manager_->mutex.lock();
    // This is the only failure a stop reports; a helper that does not answer cannot keep dnsmasq
    // running.
    if (auto stopped = co_await manager_->manager->stop(); !stopped) {
        co_return Err(map_dns_error(stopped.error()));
    }
    co_return ControllerResult{};
}

rt::Awaitable<std::vector<UnitFailure>> DnsController::dry_run_start(units::UnitId) const {
    // What start refuses before it spawns anything: a TLD that is no DNS
    // label, and a helper that is not there to install the resolver (start
    // would stop dnsmasq again and fail).
    std::vector<UnitFailure> findings;
    // The TLD findings exclude each other, because the drop-in lookup needs a valid label. The
    // helper is asked either way, so one call can return two findings.
    const std::string tld = current_tld();
    if (auto invalid = invalid_tld(tld)) {
        findings.push_back(std::move(*invalid));
    } else if (const auto owner =
                   foreign_drop_in_owner(resolver_dir_, tld, static_cast<std::uint32_t>(::geteuid()))) {
        findings.push_back(front_taken_failure(tld, *owner));
    }
    auto helper = co_await bridge_->ping();
    // Only an absent helper and a refused user become findings; other ping errors are left for the
    // start itself to report.
    if (!helper && helper.error().kind() == helper_bridge::HelperBridgeError::Kind::Unavailable) {
        findings.push_back(helper_err_to_resolver_failure(helper.error(), tld));
    } else if (!helper && helper.error().kind() == helper_bridge::HelperBridgeError::Kind::AuthorizationDenied) {
        findings.push_back(helper_bridge::helper_refused_failure(helper_bridge::helper_group_standing()));
    }
    co_return findings;
}

// No change is refused in advance. A new TLD comes in through set_tld, not through this pair of
// methods.
rt::Awaitable<std::vector<UnitFailure>> DnsController::dry_run_change(units::UnitId, units::ConfigChange) const {
    co_return std::vector<UnitFailure>{};
}

// Succeeds without reading the change or touching dnsmasq; a running resolver keeps its settings
// until it is started again.
rt::Awaitable<ControllerResult> DnsController::apply_change(units::UnitId, units::ConfigChange) const {
    co_return ControllerResult{};
}

} // namespace tolvex::dns::controller
