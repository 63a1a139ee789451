#pragma once

// Transient progress on standard error: a spinner naming a unit and its
// phase while a start is followed, a spinner or percentage bar while the
// daemon installs a Node.js runtime or a service, and a byte-count bar while
// the command line downloads a release. Nothing is drawn when the target is
// not a terminal; callers decide beforehand whether progress is wanted at
// all (never under --json).
//
// Drawing: every redraw is "\r\x1b[2K" followed by the element's line; a
// spinner turns every 100 ms on a thread of its own until it is finished;
// finishing clears the line. Bars are "[" + 30 cells of "=" with a ">" head
// + "]", the done part cyan and the rest dim.
//
// Thread-safe: a slot and a release bar each lock for their whole operation.

#include "core/base/outside_text.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::daemon {
struct RpcNotification;
} // namespace tolvex::daemon

namespace tolvex::progress {

// Where progress is drawn.
class DrawTarget {
public:
    virtual ~DrawTarget() = default;
    virtual bool is_terminal() const = 0;
    virtual void write(std::string_view text) = 0;
};

// Standard error, drawn on only when it is a terminal (checked once).
std::shared_ptr<DrawTarget> stderr_target();

class Element;

// The one progress element a command shows: a spinner, a percentage bar,
// or nothing.
class BarSlot {
public:
    explicit BarSlot(std::shared_ptr<DrawTarget> target = stderr_target(),
                     std::chrono::milliseconds tick = std::chrono::milliseconds(100));
    ~BarSlot();
    BarSlot(const BarSlot&) = delete;
    BarSlot& operator=(const BarSlot&) = delete;

    // Shows a spinner with `text`. The same text as the spinner already
    // shown changes nothing (it keeps turning); otherwise the element shown
    // is finished and cleared first.
    void install_spinner(std::string_view text);

    // The percentage bar at `percent` (0..100): only moved when already
    // shown, else it replaces the element shown.
    void show_percentage(std::uint64_t percent);

    // Finishes and clears the element shown, if any.
    void finish();

    // What is shown, for tests and callers that branch on it.
    std::optional<std::string> spinner_text() const;
    std::optional<std::uint64_t> percentage() const;
    // How many elements this slot has created so far.
    std::uint64_t elements_created() const;

private:
    void install_spinner_locked(std::string_view text);
    void clear_locked();

    std::shared_ptr<DrawTarget> target_;
    std::chrono::milliseconds tick_;
    mutable std::mutex mutex_;
    std::optional<std::string> spinner_text_;
    bool percentage_shown_ = false;
    std::unique_ptr<Element> element_;
    std::uint64_t created_ = 0;
};

// The unit-start spinner: "{name} — {label}", the unit's name (a project's
// comes from its package.json) shown as one field of the line, the label
// being the program's own word for the phase.
void phase(BarSlot& slot, const terminal::Outside& unit_name, std::string_view label);

// The fixed texts of an install display.
struct InstallTexts {
    // The spinner for stage "catalog_fetch".
    std::string_view catalog_fetch;
    // Whether other stages that carry a message show it as a spinner.
    bool shows_messages = false;
};
inline constexpr InstallTexts kNodeInstall{"  Looking up release…", false};
inline constexpr InstallTexts kServiceInstall{"  Looking up service in catalog…", true};

// One install progress step: "init", "extract", "download" (a bar when a
// fraction is given, clamped to 0..1, else a spinner), "catalog_fetch", or a
// message of another stage where the kind shows messages.
void render_progress(BarSlot& slot, std::optional<std::string_view> stage, std::optional<double> fraction,
                     std::optional<std::string_view> message, const InstallTexts& texts);

// render_progress with `fraction`, `stage` and `message` read from the
// notification's params (a key of another JSON type counts as absent).
void handle(BarSlot& slot, const daemon::RpcNotification& notification, const InstallTexts& texts);

// The byte-count bar of a release download:
// "  Downloading  [{bar}] {bytes}/{total_bytes} ({bytes_per_sec})".
class CliReleaseProgress {
public:
    explicit CliReleaseProgress(std::shared_ptr<DrawTarget> target = stderr_target());
    ~CliReleaseProgress();
    CliReleaseProgress(const CliReleaseProgress&) = delete;
    CliReleaseProgress& operator=(const CliReleaseProgress&) = delete;

    // The total becomes the bar's length when known; the position is set.
    void on_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total);
    void finish();

    std::uint64_t length() const;
    std::uint64_t position() const;

private:
    mutable std::mutex mutex_;
    std::unique_ptr<Element> bar_;
};

// "512 B", "1.50 KiB", "2.00 MiB", ...
std::string format_bytes(std::uint64_t bytes);

// The 30-cell bar for `position` of `length` (an empty bar when the length
// is 0), with its colours.
std::string render_bar(std::uint64_t position, std::uint64_t length);

} // namespace tolvex::progress
