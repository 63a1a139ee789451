/*
 * Shows progress as a single line on standard error, either a spinner with a text or a bar,
 * redrawn in place and cleared at the end; off a terminal nothing is drawn. handle unpacks a
 * daemon notification, render_progress chooses spinner or percentage from its stage, and BarSlot
 * replaces the element on screen only when something different is asked for. A Spinner redraws
 * from a thread of its own, which is joined before the next element appears. CliReleaseProgress
 * bypasses the slot and keeps one byte-counting Bar for its whole life. Both owners hold their
 * mutex while they touch their element.
 */
#include "cli/progress.hpp"

#include "cli/sink.hpp"

#include "core/base/fd.hpp"
#include "core/base/json.hpp"
#include "core/base/terminal_text.hpp"
#include "core/daemon/protocol.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <thread>

namespace tolvex::progress {

namespace {

// Back to the first column, then erase the whole line, so a shorter text leaves no tail of a
// longer one behind.
constexpr std::string_view kClearLine = "\r\x1b[2K";

class StderrTarget final : public DrawTarget {
public:
    StderrTarget() : terminal_(::isatty(STDERR_FILENO) == 1) {}
    bool is_terminal() const override { return terminal_; }
    // The line clear that starts a redraw is the drawing's own; what follows
    // is shown as the command line shows every text. A failed write (a
    // closed terminal) only loses the drawing.
    void write(std::string_view text) override { output::write_redraw(stderr, text); }

private:
    bool terminal_;
};
constexpr std::array<std::string_view, 8> kFrames{"⠁", "⠂", "⠄", "⡀", "⢀", "⠠", "⠐", "⠈"};

} // namespace

std::shared_ptr<DrawTarget> stderr_target() {
    // Made on first use and then shared, so whether standard error is a terminal is decided once
    // for the process.
    static const auto target = std::make_shared<StderrTarget>();
    return target;
}

std::string format_bytes(std::uint64_t bytes) {
    static constexpr std::array<std::string_view, 6> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) {
        return fmt::format("{} B", bytes);
    }
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // 1536 bytes start as 1.5 and print "1.50 KiB"; 1048576 start as 1024.0, are divided once more
    // and print "1.00 MiB". The bound on `unit` stops at EiB, which is enough for the largest
    // 64-bit count, about 16 EiB.
    while (value >= 1024.0 && unit + 1 < kUnits.size()) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

std::string render_bar(std::uint64_t position, std::uint64_t length) {
    constexpr std::uint64_t kWidth = 30;
    // Position 50 of 100 gives 50 * 30 / 100 = 15: fifteen '=', the '>' and 14 blanks, 30 columns
    // in all. A position beyond the length counts as full, and a length of 0, not known yet, draws
    // an empty bar instead of dividing by zero.
    const std::uint64_t filled =
        length == 0 ? 0 : std::min<std::uint64_t>(kWidth, (std::min(position, length) * kWidth) / length);
    std::string done(filled, '=');
    std::string rest;
    // The arrow takes one of the remaining columns, so a full bar has none and the width stays 30.
    if (filled < kWidth) {
        done += '>';
        rest.assign(kWidth - filled - 1, ' ');
    }
    using terminal::Style;
    using terminal::style;
    return fmt::format("{}{}{}{}{}{}", style(Style::Cyan), done, style(Style::DefaultColour), style(Style::Dim), rest,
                       style(Style::Reset));
}

// One thing on screen. Draws only on a terminal.
class Element {
public:
    virtual ~Element() = default;
    // Stops any redrawing and clears the line.
    virtual void finish_and_clear() = 0;
};

namespace {

// mutex_ guards stopped_ and frame_, which the ticker thread shares with the owner; the target and
// the text do not change after construction. Off a terminal no thread is started.
class Spinner final : public Element {
public:
    Spinner(std::shared_ptr<DrawTarget> target, std::string text, std::chrono::milliseconds tick)
        : target_(std::move(target)), text_(std::move(text)) {
        if (!target_->is_terminal()) {
            return;
        }
        // Drawn before the thread exists, so no lock is needed and the text appears at once
        // instead of after the first tick.
        draw_locked();
        ticker_ = std::thread([this, tick] {
            std::unique_lock lock(mutex_);
            while (!stopped_) {
                // wait_for gives false when a tick has passed without a stop, which is the moment
                // to redraw. The mutex is released while waiting, so finish_and_clear can set the
                // flag and end the wait early.
                if (!wake_.wait_for(lock, tick, [this] { return stopped_; })) {
                    draw_locked();
                }
            }
        });
    }
    ~Spinner() override { finish_and_clear(); }

    void finish_and_clear() override {
        {
            // The lock covers only the flag. Joining while holding it would deadlock, because the
            // ticker needs the mutex to leave its wait. A second call, such as the destructor's
            // after an explicit finish, returns here.
            std::lock_guard lock(mutex_);
            if (stopped_) {
                return;
            }
            stopped_ = true;
        }
        wake_.notify_all();
        if (ticker_.joinable()) {
            ticker_.join();
        }
        // Cleared only after the join, so no late frame can bring the line back.
        if (target_->is_terminal()) {
            target_->write(kClearLine);
        }
    }

private:
    void draw_locked() {
        target_->write(fmt::format("{}{} {}", kClearLine, kFrames[frame_++ % kFrames.size()], text_));
    }

    std::shared_ptr<DrawTarget> target_;
    std::string text_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::size_t frame_ = 0;
    std::thread ticker_;
};

// Has no lock and no thread: it redraws only when a position is set, and its owner must serialise
// the calls.
class Bar final : public Element {
public:
    enum class Style { Percent, Bytes };

    Bar(std::shared_ptr<DrawTarget> target, Style style, std::uint64_t length, std::uint64_t position)
        : target_(std::move(target)), style_(style), length_(length), position_(position),
          started_(std::chrono::steady_clock::now()) {
        draw();
    }
    ~Bar() override { finish_and_clear(); }

    // Does not redraw; the set_position that follows shows both new values in one go.
    void set_length(std::uint64_t length) { length_ = length; }
    void set_position(std::uint64_t position) {
        // Stored even when nothing is drawn, so the position can be read back without a terminal
        // or after the end.
        position_ = position;
        draw();
    }
    std::uint64_t length() const { return length_; }
    std::uint64_t position() const { return position_; }

    void finish_and_clear() override {
        if (!finished_ && target_->is_terminal()) {
            target_->write(kClearLine);
        }
        finished_ = true;
    }

private:
    void draw() {
        if (finished_ || !target_->is_terminal()) {
            return;
        }
        std::string line;
        if (style_ == Style::Percent) {
            line = fmt::format("  Downloading  [{}] {}/{} %", render_bar(position_, length_), position_, length_);
        } else {
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
            // The average since the bar was made, not the current speed: 3 MiB after 2 seconds
            // show as 1.50 MiB/s. It is 0 while the clock has not advanced, which avoids a
            // division by zero.
            const auto rate = seconds > 0 ? static_cast<std::uint64_t>(static_cast<double>(position_) / seconds) : 0;
            line = fmt::format("  Downloading  [{}] {}/{} ({}/s)", render_bar(position_, length_),
                               format_bytes(position_), format_bytes(length_), format_bytes(rate));
        }
        target_->write(std::string(kClearLine) + line);
    }

    std::shared_ptr<DrawTarget> target_;
    Style style_;
    std::uint64_t length_;
    std::uint64_t position_;
    std::chrono::steady_clock::time_point started_;
    bool finished_ = false;
};

} // namespace

// --- BarSlot ------------------------------------------------------------------

BarSlot::BarSlot(std::shared_ptr<DrawTarget> target, std::chrono::milliseconds tick)
    : target_(std::move(target)), tick_(tick) {}

BarSlot::~BarSlot() {
    finish();
}

// Empties the slot; the caller holds mutex_. The three fields must change together, since
// percentage_shown_ promises that element_ is a Bar.
void BarSlot::clear_locked() {
    if (element_) {
        element_->finish_and_clear();
        element_.reset();
    }
    spinner_text_.reset();
    percentage_shown_ = false;
}

void BarSlot::install_spinner_locked(std::string_view text) {
    // The same text again keeps the running spinner, so repeated notifications neither restart its
    // animation nor raise created_.
    if (spinner_text_ && *spinner_text_ == text) {
        return;
    }
    // The old element must go first. The assignment below builds the new one, which draws at once,
    // before it destroys the old one, whose clearing would then wipe the new line.
    clear_locked();
    element_ = std::make_unique<Spinner>(target_, std::string(text), tick_);
    spinner_text_ = std::string(text);
    ++created_;
}

void BarSlot::install_spinner(std::string_view text) {
    std::lock_guard lock(mutex_);
    install_spinner_locked(text);
}

void BarSlot::show_percentage(std::uint64_t percent) {
    std::lock_guard lock(mutex_);
    if (percentage_shown_) {
        // The cast holds because percentage_shown_ is set only where a Bar is installed and is
        // reset by clear_locked.
        static_cast<Bar*>(element_.get())->set_position(percent);
        return;
    }
    clear_locked();
    element_ = std::make_unique<Bar>(target_, Bar::Style::Percent, 100, percent);
    percentage_shown_ = true;
    ++created_;
}

void BarSlot::finish() {
    std::lock_guard lock(mutex_);
    clear_locked();
}

std::optional<std::string> BarSlot::spinner_text() const {
    std::lock_guard lock(mutex_);
    return spinner_text_;
}

std::optional<std::uint64_t> BarSlot::percentage() const {
    std::lock_guard lock(mutex_);
    if (!percentage_shown_) {
        return std::nullopt;
    }
    return static_cast<const Bar*>(element_.get())->position();
}

std::uint64_t BarSlot::elements_created() const {
    std::lock_guard lock(mutex_);
    return created_;
}

void phase(BarSlot& slot, const terminal::Outside& unit_name, std::string_view label) {
    slot.install_spinner(fmt::format("{} — {}", unit_name, label));
}

void render_progress(BarSlot& slot, std::optional<std::string_view> stage, std::optional<double> fraction,
                     std::optional<std::string_view> message, const InstallTexts& texts) {
    // A known stage wins over the message, which is used only for other stages or none, and only
    // if `texts` allows it. When no branch applies, the line on screen stays as it is.
    if (stage == "init") {
        slot.install_spinner("  Initializing…");
    } else if (stage == "extract") {
        slot.install_spinner("  Extracting…");
    } else if (stage == "download") {
        if (fraction) {
            // NaN counts as nothing done.
            const double clamped = std::isnan(*fraction) ? 0.0 : std::clamp(*fraction, 0.0, 1.0);
            // The fraction is cut, not rounded: 0.999 shows 99, and 100 appears only at 1.0.
            // Clamping first keeps the conversion to an unsigned number in range, so -0.5 shows 0
            // and 1.7 shows 100.
            slot.show_percentage(static_cast<std::uint64_t>(clamped * 100.0));
        } else {
            slot.install_spinner("  Downloading…");
        }
    } else if (stage == "catalog_fetch") {
        slot.install_spinner(texts.catalog_fetch);
    } else if (message && texts.shows_messages) {
        slot.install_spinner(*message);
    }
}

void handle(BarSlot& slot, const daemon::RpcNotification& notification, const InstallTexts& texts) {
    const auto& params = notification.params;
    std::optional<double> fraction;
    std::optional<std::string_view> stage;
    std::optional<std::string_view> message;
    if (params.is_object()) {
        // A field that is missing or of the wrong type counts as not sent, so an odd notification
        // does not make the typed reads throw.
        if (auto it = params.find("fraction"); it != params.end() && it->is_number()) {
            fraction = it->get<double>();
        }
        if (auto it = params.find("stage"); it != params.end() && it->is_string()) {
            // A view into the notification's own string. That is enough here, as the notification
            // outlives the call and the spinner keeps a copy of its text.
            stage = it->get_ref<const std::string&>();
        }
        if (auto it = params.find("message"); it != params.end() && it->is_string()) {
            message = it->get_ref<const std::string&>();
        }
    }
    render_progress(slot, stage, fraction, message, texts);
}

// --- CliReleaseProgress -------------------------------------------------------

CliReleaseProgress::CliReleaseProgress(std::shared_ptr<DrawTarget> target)
    : bar_(std::make_unique<Bar>(std::move(target), Bar::Style::Bytes, 0, 0)) {}

CliReleaseProgress::~CliReleaseProgress() {
    finish();
}

void CliReleaseProgress::on_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    std::lock_guard lock(mutex_);
    auto* bar = static_cast<Bar*>(bar_.get());
    // Without a total the last known length stays. It starts at 0, so the bar is empty until a
    // total arrives.
    if (total) {
        bar->set_length(*total);
    }
    bar->set_position(downloaded);
}

void CliReleaseProgress::finish() {
    std::lock_guard lock(mutex_);
    // The bar is finished but not destroyed, so length and position can still be read and a late
    // on_progress draws nothing.
    bar_->finish_and_clear();
}

std::uint64_t CliReleaseProgress::length() const {
    std::lock_guard lock(mutex_);
    return static_cast<const Bar*>(bar_.get())->length();
}

std::uint64_t CliReleaseProgress::position() const {
    std::lock_guard lock(mutex_);
    return static_cast<const Bar*>(bar_.get())->position();
}

} // namespace tolvex::progress
