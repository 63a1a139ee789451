#pragma once

// Capture of a managed child's output: one pump per output stream turns the
// child's bytes into lines, and every line into a LogEntry of the daemon's
// log channel, after
//   1. lossy UTF-8 decoding (invalid bytes become U+FFFD; capture goes on),
//   2. escape-sequence stripping,
//   3. the ready-pattern match (on the stripped but unredacted line),
//   4. detection of the local URL the child announces (same line),
//   5. secret redaction,
// and keeps the last lines of each stream in a bounded tail for failure
// reports. A line ends at a line feed (a carriage return before it is
// dropped); a line is redacted whole (up to kMaxHeldLineBytes), then a
// redacted line longer than kMaxLineBytes is cut into further lines, so that
// a child can never make the daemon hold unbounded memory and no cut splits
// a secret the redaction saw.
//
// The pumps wait for room in the bounded log channel: a slow log pipeline
// slows the child's output down instead of losing it.

#include "core/logs/redact.hpp"
#include "core/logs/types.hpp"
#include "core/process/child.hpp"
#include "core/process/types.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/watch.hpp"
#include "core/units/id.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace re2 {
class RE2;
} // namespace re2

namespace tolvex::process {

// The sending side of the daemon's bounded log channel.
using LogSender = rt::Sender<logs::LogEntry>;

// A watch sender shared by several publishers (the process and its tasks):
// the channel counts as closed once the last holder is gone.
template <class T>
using SharedWatchSender = std::shared_ptr<rt::WatchSender<T>>;

// Lines kept per stream.
inline constexpr std::size_t kTailLines = 50;
// Bytes kept per stream at most: a failure report needs the last lines, not
// megabytes of one of them.
inline constexpr std::size_t kTailBytes = 64 * 1024;
// What replaces the end of a line too long for the tail.
inline constexpr std::string_view kTailCutMarker = " [\xE2\x80\xA6 line cut]";
// The longest line a tail keeps, the marker included: small enough that
// kTailLines of them fit in kTailBytes, so the byte bound never costs a line.
inline constexpr std::size_t kTailLineBytes = kTailBytes / kTailLines;
// Longest line a pump delivers; longer lines are cut into further lines.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;
// Longest line a pump holds and redacts as one before it cuts the redacted
// text into lines of kMaxLineBytes, so that no cut can split what the
// redaction saw; a line longer still is cut first (after a blank near the
// bound when there is one).
inline constexpr std::size_t kMaxHeldLineBytes = 8 * kMaxLineBytes;
// The URL a child announces: http or https on a loopback or unspecified
// address with an explicit port.
inline constexpr std::string_view kUpstreamPattern =
    R"((https?)://(?:localhost|127\.0\.0\.1|0\.0\.0\.0|\[::1?\]):(\d+))";

// The kept lines of one stream: (sequence number, line), oldest first.
struct TailQueue {
    std::mutex mutex;
    std::deque<std::pair<std::uint64_t, std::string>> lines;
};

// One stream's tail and the sequence counter shared with the other stream.
struct TailRing {
    std::shared_ptr<TailQueue> ring;
    std::shared_ptr<std::atomic<std::uint64_t>> seq;

    // Takes the next sequence number, drops the oldest line when 50 are
    // kept, appends `line` (cut to kTailLineBytes by cut_for_tail).
    void push(std::string line) const;
};

// The tails of one ManagedProcess: both streams and their one counter.
class CaptureTails {
public:
    CaptureTails();

    TailRing stdout_ring() const { return {out_, seq_}; }
    TailRing stderr_ring() const { return {err_, seq_}; }

    // Empties both queues and sets the counter to 0 (before each run).
    void reset() const;

    // The kept lines of both streams in the order they were taken in,
    // joined with "\n" ("" when nothing was kept). Locks stdout, then stderr.
    std::string output_tail() const;
    // The kept standard-error lines in order, joined with "\n".
    std::string stderr_tail() const;

private:
    std::shared_ptr<TailQueue> out_;
    std::shared_ptr<TailQueue> err_;
    std::shared_ptr<std::atomic<std::uint64_t>> seq_;
};

// `line` when it fits kTailLineBytes; otherwise its beginning, ended at a
// character boundary, and kTailCutMarker, together at most kTailLineBytes.
std::string cut_for_tail(std::string line);

// The one-shot fired by the first line that matches the ready pattern.
// Whichever pump matches first takes the sender and fires it; when both
// pumps are gone without a match, the holder and with it the sender go,
// and the receiver sees the channel closed (which is not a readiness).
struct ReadySignal {
    explicit ReadySignal(rt::OneshotSender<std::monostate> tx) : sender(std::move(tx)) {}

    // Fires the sender if it is still there.
    void fire();

    std::mutex mutex;
    std::optional<rt::OneshotSender<std::monostate>> sender;
};

// Raised when the run a pump belongs to has ended. The pump goes on reading
// what the child wrote to the end of its stream, and stores it, but from
// then on touches no tail, ready signal or watch: a later run owns them.
// Every touch is made under the mutex, so none follows `release()`.
struct CaptureRelease {
    std::mutex mutex;
    bool released = false;

    void release() {
        std::lock_guard lock(mutex);
        released = true;
    }
};

// What the two pumps of one run share; each pump has its own copy.
struct CaptureCtx {
    LogSender log_tx;
    std::string label;
    std::shared_ptr<ReadySignal> ready_signal;
    std::shared_ptr<const re2::RE2> ready_regex;
    SharedWatchSender<std::optional<std::string>> ready_line_tx;
    std::shared_ptr<const re2::RE2> upstream_regex;
    SharedWatchSender<std::optional<DetectedUpstream>> upstream_tx;
    units::UnitId unit_id;
    logs::LogOrigin origin = logs::LogOrigin::Process;
    std::optional<logs::Framework> framework;
    // Null for a pump that is never released (then it always owns them).
    std::shared_ptr<CaptureRelease> release;
};

// `pattern` compiled as a regular expression; nullptr when it does not
// compile. Thread-safe to use once built.
std::shared_ptr<const re2::RE2> compile_pattern(std::string_view pattern);

// Splits a byte stream into lines by the pump's rules, each at most
// `max_line` bytes (a longer one leaves in pieces, cut after a blank near
// the bound when there is one, else at the bound, not inside a character).
class LineSplitter {
public:
    explicit LineSplitter(std::size_t max_line = kMaxHeldLineBytes) : max_line_(max_line) {}

    // Appends `bytes` and moves every complete line (and every cut piece of
    // an overlong one) to `out`, as raw bytes without the line ending.
    void feed(std::string_view bytes, std::vector<std::string>& out);
    // The last line without a line feed, at the end of the stream; nothing
    // when there is none.
    std::vector<std::string> finish();

private:
    std::string pending_;
    std::size_t max_line_;
};

// A redacted line in pieces of at most `max_line` bytes, in order (the
// line itself when it fits): each cut is at the bound, not inside a UTF-8
// character, and before a redaction marker it would split.
std::vector<std::string> cut_redacted_line(std::string line, std::size_t max_line = kMaxLineBytes);

// What the pump stores of one held line (escape sequences already
// stripped): the line redacted whole, private-key blocks and announced
// secrets by `blocks`, then cut (cut_redacted_line).
std::vector<std::string> redacted_pieces(std::string line, logs::KeyBlockMasker& blocks,
                                         std::size_t max_line = kMaxLineBytes);

// Publishes the address of the first upstream URL in `line` (when `pattern`
// is given and the port fits 16 bits).
void try_detect_upstream(std::string_view line, const re2::RE2* pattern,
                         rt::WatchSender<std::optional<DetectedUpstream>>& upstream_tx);

// One line through the pump's steps 1 to 5, into the tail and the log
// channel (waiting for room). False when the log channel is closed.
rt::Awaitable<bool> capture_line(std::string raw, logs::LogStream stream, const CaptureCtx& ctx,
                                 logs::KeyBlockMasker& key_blocks,
                                 const TailRing& tail);

// Starts the pump of one stream on `ex`: reads `reader` until end of stream
// or a read error, capture_line for each line, then drops the reader, its
// senders and `settle`. The handle goes into the process's task list.
rt::JoinHandle<void> spawn_capture_pump(const rt::Executor& ex, UniqueFd reader, logs::LogStream stream,
                                        CaptureCtx ctx, TailRing tail, rt::Sender<std::monostate> settle);

// Waits at most 300 ms for the capture-settled flag: true when it was raised
// or its sender went away, false when the time ran out.
rt::Awaitable<bool> await_capture_settled(rt::WatchReceiver<bool> settled);
rt::Awaitable<bool> await_capture_settled(rt::WatchReceiver<bool> settled, const rt::Clock& clock);

// A line about the process itself (stream Stderr, origin Tolvex) built for
// the unit; sent waiting for room, dropped only when the channel is closed.
logs::LogEntry process_line(logs::LogLevel level, units::UnitId unit_id, const std::string& label,
                            std::string text);
rt::Awaitable<void> send_process_line(const LogSender& log_tx, logs::LogLevel level, units::UnitId unit_id,
                                      const std::string& label, std::string text);

// Standard output and standard error of a finished tool as one text: joined
// with "\n" when both are non-empty and the first does not end in one.
std::string join_captured_streams(std::string_view out, std::string_view err);

} // namespace tolvex::process
