/*
 * Reads a child process's output, cuts it into lines and passes each one on to the log, the tails
 * and the watchers for readiness and upstream address. run_pump handles one stream: LineSplitter
 * turns reads into lines, and capture_line cleans each line, matches the patterns, redacts it,
 * then stores and sends the pieces. The order inside capture_line matters, because patterns need
 * the text before redaction and cutting must come after it. Tails live behind shared pointers with
 * a mutex for each queue, and sequence numbers let output_tail put the two streams back in order.
 * Once a run is released, its lines still reach the log but no longer touch its tails or signals.
 */
#include "core/process/capture.hpp"

#include "core/base/utf8.hpp"
#include "core/logs/redact.hpp"
#include "core/runtime/select.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

namespace tolvex::process {

namespace asio = boost::asio;

// ---- tails ----

std::string cut_for_tail(std::string line) {
    // A line of exactly kTailLineBytes stays whole. A longer one gives up room for the marker too,
    // so the result never exceeds that limit.
    if (line.size() <= kTailLineBytes) {
        return line;
    }
    std::size_t keep = kTailLineBytes - kTailCutMarker.size();
    // Not inside a character: continuation bytes are 10xxxxxx.
    while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) {
        // If a two-byte character starts at keep - 1, line[keep] is its second byte; one step back
        // drops the whole character instead of leaving half of it.
        --keep;
    }
    line.resize(keep);
    line += kTailCutMarker;
    return line;
}

// The number is taken before the lock, and relaxed order is enough because it serves only as a
// sort key. A full queue drops its oldest line first, so it never grows past kTailLines.
void TailRing::push(std::string line) const {
    line = cut_for_tail(std::move(line));
    const std::uint64_t n = seq->fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(ring->mutex);
    if (ring->lines.size() >= kTailLines) {
        ring->lines.pop_front();
    }
    ring->lines.emplace_back(n, std::move(line));
}

CaptureTails::CaptureTails()
    : out_(std::make_shared<TailQueue>()),
      err_(std::make_shared<TailQueue>()),
      seq_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

// Empties the shared queues in place instead of replacing them, so whoever holds them goes on
// writing to the same ones.
void CaptureTails::reset() const {
    {
        std::lock_guard lock(out_->mutex);
        out_->lines.clear();
    }
    {
        std::lock_guard lock(err_->mutex);
        err_->lines.clear();
    }
    seq_->store(0, std::memory_order_relaxed);
}

namespace {

std::string join_lines(const std::vector<std::pair<std::uint64_t, std::string>>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += '\n';
        }
        out += lines[i].second;
    }
    return out;
}

} // namespace

std::string CaptureTails::output_tail() const {
    std::vector<std::pair<std::uint64_t, std::string>> all;
    {
        std::lock_guard out_lock(out_->mutex);
        std::lock_guard err_lock(err_->mutex);
        all.assign(out_->lines.begin(), out_->lines.end());
        all.insert(all.end(), err_->lines.begin(), err_->lines.end());
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return join_lines(all);
}

std::string CaptureTails::stderr_tail() const {
    std::vector<std::pair<std::uint64_t, std::string>> lines;
    {
        std::lock_guard lock(err_->mutex);
        lines.assign(err_->lines.begin(), err_->lines.end());
    }
    return join_lines(lines);
}

// Fires at most once: the first call takes the sender out under the lock, and later calls find
// none. Sending happens outside the lock, so nothing the send sets off runs while the mutex is
// held.
void ReadySignal::fire() {
    std::optional<rt::OneshotSender<std::monostate>> taken;
    {
        std::lock_guard lock(mutex);
        taken.swap(sender);
    }
    if (taken) {
        taken->send(std::monostate{});
    }
}

// Null for a pattern that does not compile, with RE2's own error logging turned off. capture_line
// and try_detect_upstream treat a null pattern as nothing to look for.
std::shared_ptr<const re2::RE2> compile_pattern(std::string_view pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!re->ok()) {
        return nullptr;
    }
    return re;
}

// ---- lines ----

namespace {

// The longest run of bytes before the hold bound that a held line is cut
// after a blank within, rather than at the bound.
constexpr std::size_t kHoldCutReach = 64 * 1024;

// `at` stepped back to the start of the UTF-8 character it falls in, when
// one starts within three bytes; `at` itself otherwise.
std::size_t character_start(std::string_view text, std::size_t at) {
    std::size_t cut = at;
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) {
        --cut;
    }
    return cut == 0 ? at : cut;
}

// Where a held line longer than `max_line` is cut: after the last blank
// within reach of the bound (a secret without blanks keeps its name), else
// at the bound, not inside a character.
std::size_t hold_cut(std::string_view text, std::size_t max_line) {
    // At most half the line is searched, so a piece keeps at least half of max_line. With a bound
    // of 100 and a blank at index 79, the cut is 80 and the blank stays with the first piece.
    const std::size_t reach = std::min(kHoldCutReach, max_line / 2);
    for (std::size_t c = max_line; c > max_line - reach; --c) {
        if (text[c - 1] == ' ' || text[c - 1] == '\t') return c;
    }
    return character_start(text, max_line);
}

} // namespace

// Joined together, the pieces give back the line unchanged. An empty line gives one empty piece,
// so blank output lines still reach the log.
std::vector<std::string> cut_redacted_line(std::string line, std::size_t max_line) {
    std::vector<std::string> pieces;
    const std::string_view marker = logs::kRedactedMarker;
    std::size_t start = 0;
    while (line.size() - start > max_line) {
        std::size_t cut = start + character_start(std::string_view(line).substr(start), max_line);
        // A marker stays whole: it says what was there.
        const std::size_t from = cut - std::min(cut - start, marker.size() - 1);
        const std::size_t near = std::string_view(line).substr(from, cut - from + marker.size() - 1).find(marker);
        if (near != std::string_view::npos && from + near < cut && from + near > start) cut = from + near;
        pieces.emplace_back(line, start, cut - start);
        start = cut;
    }
    if (start == 0) {
        pieces.push_back(std::move(line));
    } else {
        pieces.emplace_back(line, start);
    }
    return pieces;
}

std::vector<std::string> redacted_pieces(std::string line, logs::KeyBlockMasker& blocks, std::size_t max_line) {
    // The whole line is redacted before it is cut: a cut cannot split a
    // secret the rules see only whole.
    return cut_redacted_line(logs::redact_owned(blocks.mask(std::move(line))), max_line);
}

// Appends finished lines to out and keeps the unfinished rest for the next call: "a\r\nb" then
// "c\n" gives "a" and "bc". The caller has to empty out between calls.
void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& out) {
    while (!bytes.empty()) {
        auto nl = bytes.find('\n');
        std::string_view chunk = nl == std::string_view::npos ? bytes : bytes.substr(0, nl);
        pending_.append(chunk);
        // Limits what is held when no newline comes. The cut is never past max_line_, so at least
        // one byte stays pending.
        while (pending_.size() > max_line_) {
            const std::size_t cut = hold_cut(pending_, max_line_);
            out.emplace_back(pending_, 0, cut);
            pending_.erase(0, cut);
        }
        if (nl == std::string_view::npos) {
            return;
        }
        // Checked on the held text rather than on the chunk, so a line ending split between two
        // reads is still removed whole.
        if (!pending_.empty() && pending_.back() == '\r') {
            pending_.pop_back();
        }
        out.push_back(std::move(pending_));
        pending_.clear();
        bytes.remove_prefix(nl + 1);
    }
}

// Hands over a last line that had no newline. Output that ended with one gives nothing, not an
// extra empty line.
std::vector<std::string> LineSplitter::finish() {
    std::vector<std::string> out;
    if (!pending_.empty()) {
        out.push_back(std::move(pending_));
    }
    pending_.clear();
    return out;
}

void try_detect_upstream(std::string_view line, const re2::RE2* pattern,
                         rt::WatchSender<std::optional<DetectedUpstream>>& upstream_tx) {
    if (pattern == nullptr) {
        return;
    }
    re2::StringPiece scheme;
    re2::StringPiece port_text;
    // The pattern must have two groups, scheme then port; with fewer, PartialMatch fails and
    // nothing is detected.
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *pattern, &scheme, &port_text)) {
        return;
    }
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole group must be a number that fits 16 bits: "3000" passes, while "70000" overflows
    // and "3000a" leaves a rest, and both are ignored.
    if (ec != std::errc() || end != port_text.data() + port_text.size()) {
        return;
    }
    upstream_tx.send(DetectedUpstream{port, scheme == "https"});
}

// Returns false when the log no longer takes entries, which tells the pump to stop. key_blocks
// must be the same object for all lines of a stream, passed in order.
rt::Awaitable<bool> capture_line(std::string raw, logs::LogStream stream, const CaptureCtx& ctx,
                                 logs::KeyBlockMasker& key_blocks,
                                 const TailRing& tail) {
    std::string line = logs::strip_ansi_owned(into_lossy_utf8(std::move(raw)));

    // The lock is held from reading released until the signals are sent, so a release under this
    // mutex cannot slip in between. Without a release object, the run counts as owning the output
    // throughout.
    std::unique_lock<std::mutex> owned;
    if (ctx.release) {
        owned = std::unique_lock(ctx.release->mutex);
    }
    const bool run_owned = !ctx.release || !ctx.release->released;
    // The patterns look at the line before redaction: a ready line or URL
    // must not depend on what the redaction rules consider a secret.
    if (run_owned && ctx.ready_regex) {
        re2::StringPiece match;
        if (ctx.ready_regex->Match(re2::StringPiece(line), 0, line.size(), RE2::UNANCHORED, &match, 1)) {
            if (ctx.ready_line_tx) {
                ctx.ready_line_tx->send(std::string(match.data(), match.size()));
            }
            if (ctx.ready_signal) {
                ctx.ready_signal->fire();
            }
        }
    }
    // The first address found stays; later lines are not searched once a value is there.
    if (run_owned && ctx.upstream_tx && !ctx.upstream_tx->borrow().has_value()) {
        try_detect_upstream(line, ctx.upstream_regex.get(), *ctx.upstream_tx);
    }
    // Freed before redaction and before the co_await below: a coroutine may resume on another
    // thread, and a mutex must be unlocked by the thread that locked it.
    if (owned) {
        owned.unlock();
    }

    std::vector<std::string> pieces = redacted_pieces(std::move(line), key_blocks);
    for (std::string& piece : pieces) {
        // Asked again for each piece, because the run may be released while an earlier piece is
        // being sent. The tail takes its copy before the piece is moved into the log entry.
        if (ctx.release) {
            owned.lock();
        }
        if (!ctx.release || !ctx.release->released) {
            tail.push(piece);
        }
        if (owned) {
            owned.unlock();
        }
        auto entry = logs::LogEntry::make(logs::LogLevel::Info, ctx.unit_id.uuid(), ctx.label, stream,
                                          ctx.origin, std::move(piece));
        entry.framework = ctx.framework;
        auto sent = co_await ctx.log_tx.send(std::move(entry));
        if (!sent.has_value()) co_return false;
    }
    co_return true;
}

namespace {

// Takes its arguments by value, because the coroutine outlives the call that starts it and
// capture_line borrows ctx and tail from its frame.
rt::Awaitable<void> run_pump(UniqueFd reader, logs::LogStream stream, CaptureCtx ctx, TailRing tail,
                             rt::Sender<std::monostate> settle) {
    auto ex = co_await asio::this_coro::executor;
    // The descriptor passes from reader to input, which closes it when the frame goes; release()
    // keeps it from being closed twice.
    asio::posix::stream_descriptor input(ex, reader.release());
    LineSplitter splitter;
    logs::KeyBlockMasker key_blocks;
    std::vector<std::string> lines;
    std::vector<char> buf(8192);
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await input.async_read_some(asio::buffer(buf),
                                                       asio::redirect_error(asio::use_awaitable, ec));
        // Bytes are handled before the error is looked at. Text is decoded by line, not by read,
        // so a character split between two reads is whole again by then.
        if (n > 0) {
            splitter.feed(std::string_view(buf.data(), n), lines);
            for (auto& line : lines) {
                const bool sent = co_await capture_line(std::move(line), stream, ctx, key_blocks, tail);
                if (!sent) {
                    co_return;
                }
            }
            // feed only appends, so without this the next read would send these lines again.
            lines.clear();
        }
        if (ec) {
            // The unfinished last line is sent at a regular end of stream, but not after another
            // read error. The result no longer matters, since the pump ends either way.
            if (ec == asio::error::eof) {
                for (std::string& last : splitter.finish()) {
                    co_await capture_line(std::move(last), stream, ctx, key_blocks, tail);
                }
            }
            // End of stream or a read error: this stream's capture ends; the
            // reader, the senders and the settle sender go with the frame.
            (void)settle;
            co_return;
        }
    }
}

} // namespace

rt::JoinHandle<void> spawn_capture_pump(const rt::Executor& ex, UniqueFd reader, logs::LogStream stream,
                                        CaptureCtx ctx, TailRing tail, rt::Sender<std::monostate> settle) {
    return rt::spawn(ex, run_pump(std::move(reader), stream, std::move(ctx), std::move(tail),
                                  std::move(settle)));
}

rt::Awaitable<bool> await_capture_settled(rt::WatchReceiver<bool> settled) {
    co_return co_await await_capture_settled(std::move(settled), rt::real_clock());
}

namespace {

// The flag is read before waiting, so one that is already set returns at once.
rt::Awaitable<void> wait_flag(rt::WatchReceiver<bool> rx) {
    for (;;) {
        if (rx.borrow_and_update()) {
            co_return;
        }
        auto changed = co_await rx.changed();
        if (!changed) {
            co_return; // the sender is gone: nothing more will come
        }
    }
}

} // namespace

// True when the flag was set, or its sender went away, within 300 ms; false when the time ran out
// first. Index 0 is the first argument of select, so the order of the two matters.
rt::Awaitable<bool> await_capture_settled(rt::WatchReceiver<bool> settled, const rt::Clock& clock) {
    auto r = co_await rt::select(wait_flag(std::move(settled)),
                                 clock.sleep_for(std::chrono::milliseconds(300)));
    co_return r.index() == 0;
}

// Builds an entry for Tolvex's own messages about a unit. They show up on the stderr stream but do
// not pass through capture_line, so they enter no tail and cannot trigger a ready pattern.
logs::LogEntry process_line(logs::LogLevel level, units::UnitId unit_id, const std::string& label,
                            std::string text) {
    return logs::LogEntry::make(level, unit_id.uuid(), label, logs::LogStream::Stderr,
                                logs::LogOrigin::Tolvex, std::move(text));
}

// The result of the send is dropped: a closed log does not stop the caller.
rt::Awaitable<void> send_process_line(const LogSender& log_tx, logs::LogLevel level, units::UnitId unit_id,
                                      const std::string& label, std::string text) {
    co_await log_tx.send(process_line(level, unit_id, label, std::move(text)));
}

// Puts stderr after stdout without mixing them by time. "a" and "b" give "a\nb", and so do "a\n"
// and "b"; if either is empty, no newline is added.
std::string join_captured_streams(std::string_view out, std::string_view err) {
    std::string joined(out);
    if (!out.empty() && !err.empty() && out.back() != '\n') {
        joined += '\n';
    }
    joined.append(err);
    return joined;
}

} // namespace tolvex::process
