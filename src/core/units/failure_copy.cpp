/*
 * Turns a structured unit failure into English: a full sentence from render_long, a brief title
 * from render_short, plus texts for pending units, durations and output excerpts. Both failure
 * renderers dispatch on the variant inside FailureKind at compile time, and hand a port conflict
 * to helpers that can also be called directly. Text taken from a failure's fields passes through
 * into_lossy_utf8 as a finished string, while fixed titles are returned as they are. Wording that
 * depends on the operating system comes from platform::instructions(). The code keeps no state,
 * but the long port text depends on the USER environment variable.
 */
#include "core/units/failure_copy.hpp"

#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/platform/instructions.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <type_traits>

namespace tolvex::units {

namespace {

using K = FailureKind;

// The reason with every trailing "." removed and exactly one added (only
// periods are removed: "disk full. " keeps its space).
std::string period_normalised(std::string_view reason) {
    // Only the local view shrinks here, so the caller's text is untouched. "disk full..." becomes
    // "disk full" and leaves the function as "disk full."; an empty reason, or one made only of
    // periods, comes out as a single ".".
    while (!reason.empty() && reason.back() == '.') {
        reason.remove_suffix(1);
    }
    std::string out(reason);
    out += '.';
    return out;
}

std::string duration_text(const WireDuration& d) { return format_duration(d.secs); }

// Integer division rounds down: 1,572,864 bytes gives 1, and anything below 1,048,576 bytes gives
// 0.
std::uint64_t whole_mib(std::uint64_t bytes) { return bytes / (1024u * 1024u); }

// Unknown, and any value outside the enumerators, leaves the switch and reaches the last return.
// render_port_in_use_long tests for Unknown before it calls this, so that label doesn't appear in
// its sentence.
std::string_view source_hint_label(PortHolderSourceHint hint) {
    switch (hint) {
    case PortHolderSourceHint::Homebrew: return "Homebrew";
    case PortHolderSourceHint::DockerDesktop: return "Docker Desktop";
    case PortHolderSourceHint::Unknown: break;
    }
    return "Unknown";
}

// Unicode scalar values in valid UTF-8 text (every byte that is not a
// continuation byte starts one).
std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        // The top two bits of a continuation byte are 10. For "é", stored as C3 A9, C3 masks to C0
        // and is counted, A9 masks to 80 and is skipped, so the result is 1. On invalid UTF-8 the
        // count means little, so callers repair the text first.
        if ((static_cast<unsigned char>(c) & 0xC0u) != 0x80u) {
            ++n;
        }
    }
    return n;
}

} // namespace

// Picks the sentence by how much is known about the holder. A unit in `by` wins over `holder`, so
// process details are ignored when both are set. The id itself is never printed: the reader sees
// the display name or a generic phrase, and a display name without `by` has no effect.
std::string render_port_in_use_long(std::string_view role, std::uint16_t port,
                                    const std::optional<UnitId>& by,
                                    const std::optional<PortHolder>& holder,
                                    std::optional<std::string_view> by_display_name) {
    std::string out;
    if (by) {
        if (by_display_name) {
            out = fmt::format("{} port {} is in use by {} (already running).", role, port,
                              *by_display_name);
        } else {
            out = fmt::format("{} port {} is in use by another Tolvex unit (already running).",
                              role, port);
        }
    } else if (holder) {
        // getenv returns null when USER is unset, and a string_view must not be built from a null
        // pointer, hence the switch to an empty view.
        const char* user = std::getenv("USER");
        const std::string_view me = user != nullptr ? std::string_view(user) : std::string_view();
        // The holder is said to belong to someone else only when both user names are known and
        // differ. An unset, empty or invalid UTF-8 USER, or a holder without a user, falls through
        // to the neutral sentences below.
        if (!me.empty() && is_valid_utf8(me) && !holder->user.empty() && holder->user != me) {
            const auto& words = platform::instructions();
            // The user name sits between two platform phrases, so each platform can word the end
            // of the sentence its own way. The source hint is left out here, even when it is
            // known.
            out = fmt::format("{} port {} is in use by {} (PID {}), {}{}{}", role, port, holder->command, holder->pid,
                              words.other_user_holder_before_user, holder->user, words.other_user_holder_after_user);
        } else if (holder->source_hint == PortHolderSourceHint::Unknown) {
            // Where the program comes from is said only when it is known.
            out = fmt::format("{} port {} is in use by {} (PID {}).", role, port, holder->command, holder->pid);
        } else {
            // With role "Web", port 3000, command "node", PID 412 and the Homebrew hint this gives
            // "Web port 3000 is in use by node (Homebrew, PID 412)."
            out = fmt::format("{} port {} is in use by {} ({}, PID {}).", role, port,
                              holder->command, source_hint_label(holder->source_hint), holder->pid);
        }
    } else {
        out = fmt::format("{} port {} is already in use. Couldn't identify the holder process.", role,
                          port);
    }
    // Converting the finished sentence once covers the role, display name, command and user
    // together, whichever branch produced it.
    return into_lossy_utf8(std::move(out));
}

// Names the role only when another unit holds the port and the title stays within 30 characters;
// otherwise it falls back to the port number.
std::string render_port_in_use_short(std::string_view role, std::uint16_t port, bool has_by) {
    if (has_by) {
        // The repair comes before the count because scalar_count expects valid UTF-8, and because
        // a repair can change the length. " port in use" takes 12 characters, so a role of up to
        // 18 fits and one of 19 gets the port title.
        std::string title = into_lossy_utf8(fmt::format("{} port in use", role));
        if (scalar_count(title) <= 30) {
            return title;
        }
    }
    // This holds only ASCII and at most 17 characters ("Port 65535 in use"), so it needs neither
    // repair nor a length check.
    return fmt::format("Port {} in use", port);
}

std::string render_long(const FailureKind& kind) {
    // The lambda is compiled once per alternative and keeps just the matching branch. Its explicit
    // std::string return type is needed because the branches return literals as well as strings,
    // and std::visit requires one common type.
    std::string out = std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::same_as<V, K::PortInUse>) {
                // No display name is passed, so a port held by another unit gets the generic
                // wording. A caller that knows the name can call render_port_in_use_long itself.
                return render_port_in_use_long(v.role, v.port, v.by, v.holder);
            } else if constexpr (std::same_as<V, K::ReadinessTimeout>) {
                return fmt::format("Didn't pass {} after {}.", v.check, duration_text(v.elapsed));
            } else if constexpr (std::same_as<V, K::InitFailed>) {
                if (v.exit_code) {
                    return fmt::format("Setup failed at step \"{}\" (exit code {}).", v.phase,
                                       *v.exit_code);
                }
                return fmt::format("Setup failed at step \"{}\".", v.phase);
            } else if constexpr (std::same_as<V, K::BinaryMissing>) {
                return fmt::format("Couldn't find {}.", v.path);
            } else if constexpr (std::same_as<V, K::ConfigInvalid>) {
                // The reason ends the sentence, so its own periods are evened out: "bad key" and
                // "bad key.." both give "Configuration invalid: bad key."
                return "Configuration invalid: " + period_normalised(v.reason);
            } else if constexpr (std::same_as<V, K::Crashed>) {
                // A signal takes precedence: when one is recorded, the exit code isn't shown.
                if (v.signal) {
                    return fmt::format("Crashed after {} (signal {}).", duration_text(v.runtime),
                                       *v.signal);
                }
                return fmt::format("Crashed after {} (exit code {}).", duration_text(v.runtime),
                                   v.exit_code);
            } else if constexpr (std::same_as<V, K::DependencyDown>) {
                return "Stopped because a dependency is down.";
            } else if constexpr (std::same_as<V, K::NetworkFailure>) {
                if (v.status) {
                    return fmt::format("Couldn't reach {} ({}).", v.url, *v.status);
                }
                return fmt::format("Couldn't reach {}.", v.url);
            } else if constexpr (std::same_as<V, K::ChecksumMismatch>) {
                return "Downloaded file failed integrity check.";
            } else if constexpr (std::same_as<V, K::ExtractionFailed>) {
                return "Couldn't extract download: " + period_normalised(v.reason);
            } else if constexpr (std::same_as<V, K::InstallFailed>) {
                if (v.exit_code) {
                    return fmt::format("Install failed at step \"{}\" (exit code {}).", v.phase,
                                       *v.exit_code);
                }
                return fmt::format("Install failed at step \"{}\".", v.phase);
            } else if constexpr (std::same_as<V, K::HelperUnavailable>) {
                return "System helper isn't available.";
            } else if constexpr (std::same_as<V, K::PrivilegedWriteDenied>) {
                return fmt::format("Couldn't write to {}.", v.path);
            } else if constexpr (std::same_as<V, K::AuthorizationDenied>) {
                return "Permission denied.";
            } else if constexpr (std::same_as<V, K::HelperVersionMismatch>) {
                return fmt::format(
                    "System helper is version {}; expected {}. Reinstall the helper to match.",
                    v.actual, v.expected);
            } else if constexpr (std::same_as<V, K::DependencyCycle>) {
                return "This dependency would create a cycle.";
            } else if constexpr (std::same_as<V, K::SubdomainTaken>) {
                return fmt::format(
                    "The subdomain \"{}\" is already used by another project. Pick a different one.",
                    v.subdomain);
            } else if constexpr (std::same_as<V, K::InvalidStackMembership>) {
                // Passed on as written, without period_normalised, so whoever sets this reason
                // must supply a complete sentence with its punctuation.
                return v.reason;
            } else if constexpr (std::same_as<V, K::InsufficientDiskSpace>) {
                // Both figures are rounded down to whole units of 1,048,576 bytes before printing.
                return fmt::format("Needs {} MB free; only {} MB available.",
                                   whole_mib(v.required_bytes), whole_mib(v.available_bytes));
            } else if constexpr (std::same_as<V, K::SignatureInvalid>) {
                return "Couldn't verify the release signature: " + period_normalised(v.reason);
            } else if constexpr (std::same_as<V, K::CodeIdentityRejected>) {
                return fmt::format("The downloaded software isn't signed by Tolvex and was rejected. "
                                   "Re-download from {}.",
                                   kProductWebsiteHost);
            } else if constexpr (std::same_as<V, K::Other>) {
                return period_normalised(v.reason);
            } else if constexpr (std::same_as<V, K::PathTraversal>) {
                return "The downloaded archive contained an unsafe file path (possible tampering) "
                       "and was refused.";
            } else if constexpr (std::same_as<V, K::ExitedBeforeReady>) {
                // Checked from most to least specific: the signal, then the exit code, then a
                // sentence for when neither was recorded. Both are optional, so each is tested
                // before it is dereferenced.
                if (v.signal) {
                    return fmt::format("The dev server was signalled ({}) before it served.",
                                       *v.signal);
                }
                if (v.exit_code) {
                    return fmt::format("The dev server exited (code {}) without ever serving.",
                                       *v.exit_code);
                }
                return "The dev server exited without ever serving.";
            } else if constexpr (std::same_as<V, K::HelperNotInstalled>) {
                return std::string(platform::instructions().helper_not_installed);
            } else {
                // The last alternative is asserted rather than assumed. A kind added to the
                // variant without a branch above stops the build here instead of silently getting
                // the helper approval text.
                static_assert(std::same_as<V, K::HelperNotApproved>);
                return std::string(platform::instructions().helper_awaiting_approval);
            }
        },
        kind.variant());
    return into_lossy_utf8(std::move(out));
}

std::string render_short(const FailureKind& kind) {
    // A port conflict is the one title built from the failure's own fields, so it is answered
    // before the visit. get_if yields null for the other kinds, which go on to the fixed titles.
    if (const auto* p = kind.get_if<K::PortInUse>()) {
        return render_port_in_use_short(p->role, p->port, p->by.has_value());
    }
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::same_as<V, K::ReadinessTimeout>) {
                return "Didn't get ready";
            } else if constexpr (std::same_as<V, K::InitFailed>) {
                return "Setup failed";
            } else if constexpr (std::same_as<V, K::BinaryMissing>) {
                return "Binary missing";
            } else if constexpr (std::same_as<V, K::ConfigInvalid>) {
                return "Bad configuration";
            } else if constexpr (std::same_as<V, K::Crashed>) {
                return "Crashed";
            } else if constexpr (std::same_as<V, K::DependencyDown>) {
                return "Dependency down";
            } else if constexpr (std::same_as<V, K::NetworkFailure>) {
                return "Network failure";
            } else if constexpr (std::same_as<V, K::ChecksumMismatch>) {
                return "Bad download";
            } else if constexpr (std::same_as<V, K::ExtractionFailed>) {
                return "Extract failed";
            } else if constexpr (std::same_as<V, K::InstallFailed>) {
                return "Install failed";
            } else if constexpr (std::same_as<V, K::HelperUnavailable>) {
                return "Helper unavailable";
            } else if constexpr (std::same_as<V, K::PrivilegedWriteDenied> ||
                                 std::same_as<V, K::AuthorizationDenied>) {
                // Two kinds share this title; render_long tells them apart, since only the denied
                // write names a path.
                return "Permission denied";
            } else if constexpr (std::same_as<V, K::HelperVersionMismatch>) {
                return "Helper out of date";
            } else if constexpr (std::same_as<V, K::DependencyCycle>) {
                return "Would create cycle";
            } else if constexpr (std::same_as<V, K::SubdomainTaken>) {
                return "Subdomain taken";
            } else if constexpr (std::same_as<V, K::InvalidStackMembership>) {
                return "Invalid membership";
            } else if constexpr (std::same_as<V, K::InsufficientDiskSpace>) {
                return "Low disk space";
            } else if constexpr (std::same_as<V, K::SignatureInvalid>) {
                return "Unverified download";
            } else if constexpr (std::same_as<V, K::CodeIdentityRejected>) {
                return "Untrusted code";
            } else if constexpr (std::same_as<V, K::Other>) {
                return "Failed";
            } else if constexpr (std::same_as<V, K::PathTraversal>) {
                return "Unsafe archive";
            } else if constexpr (std::same_as<V, K::ExitedBeforeReady>) {
                return "Exited early";
            } else if constexpr (std::same_as<V, K::HelperNotInstalled>) {
                return "Helper not installed";
            } else if constexpr (std::same_as<V, K::HelperNotApproved>) {
                return "Helper needs approval";
            } else {
                // The visitor must compile for every alternative, including the one already
                // answered. The assertion also makes a new kind without a title a build error, so
                // it can't end up with an empty one.
                static_assert(std::same_as<V, K::PortInUse>);
                return {}; // handled above
            }
        },
        kind.variant());
}

std::string render_pending_long(PendingReason reason) {
    // Unknown, and any value that matches no enumerator, reaches the general sentence after the
    // switch, so the result is never empty.
    switch (reason) {
    case PendingReason::NotStarted: return "Not started yet.";
    case PendingReason::NotInstalled: return "Not installed yet.";
    case PendingReason::AwaitingHelperApproval:
        return std::string(platform::instructions().pending_awaiting_approval);
    case PendingReason::Unknown: break;
    }
    return "This unit is waiting on a setup step this version doesn't recognise.";
}

// Shows at most two units and drops a zero second unit: 59 gives "59s", 60 gives "1m" and 125
// gives "2m 5s". From one hour on, seconds are cut off, not rounded, so 3659 gives "1h". Hours
// don't roll over into days: 90000 gives "25h".
std::string format_duration(std::uint64_t s) {
    if (s < 60) {
        return fmt::format("{}s", s);
    }
    if (s < 3600) {
        const std::uint64_t m = s / 60;
        const std::uint64_t r = s % 60;
        return r == 0 ? fmt::format("{}m", m) : fmt::format("{}m {}s", m, r);
    }
    const std::uint64_t h = s / 3600;
    // Total minutes less the full hours: 3725 seconds is 62 minutes, which leaves 2 and prints "1h
    // 2m".
    const std::uint64_t m = (s / 60) % 60;
    return m == 0 ? fmt::format("{}h", h) : fmt::format("{}h {}m", h, m);
}

// Keeps the last three lines in their original order. The result holds views, not copies, so the
// buffer behind `text` must outlive it.
std::vector<std::string_view> output_excerpt(std::string_view text) {
    std::vector<std::string_view> lines = split_lines(text);
    if (lines.size() > 3) {
        // The size check keeps end() - 3 inside the vector. With five lines the first two are
        // erased; with three or fewer nothing is.
        lines.erase(lines.begin(), lines.end() - 3);
    }
    return lines;
}

} // namespace tolvex::units
