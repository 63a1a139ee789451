#include "core/units/registry/persist.hpp"

#include "core/base/fd.hpp"
#include "core/base/stderr_sink.hpp"
#include "core/persistence/atomic.hpp"
#include "core/persistence/persistence.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace tolvex::units {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBufferBytes = 8192;

// How far a ledger read got.
struct LedgerRead {
    std::vector<LedgerEntry> entries;
    // Set when reading stopped at a read error before the end of the file.
    std::optional<IoError> stopped_by;
};

Result<void, IoError> create_parent_dirs(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) {
        return {};
    }
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
        return Err(IoError::from_errno(ec.value()));
    }
    return {};
}

// Reads the ledger line by line. With `unit`, lines that do not contain its
// id text are skipped undecoded and entries of other units discarded.
Result<LedgerRead, PersistenceError> read_ledger_lines(const fs::path& path, const UnitId* unit) {
    LedgerRead out;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return out;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Err(PersistenceError::io(IoError::last_os_error()));
    }
    const std::string needle = unit ? unit->to_string() : std::string();
    std::size_t line_no = 0;
    auto take_line = [&](std::string_view line) {
        ++line_no;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            return;
        }
        if (unit && line.find(needle) == std::string_view::npos) {
            return;
        }
        auto entry = parse_ledger_line(line);
        if (!entry) {
            eprint_line(fmt::format("[tolvex-units] skipping malformed failures.jsonl line {}: {}", line_no,
                                    entry.error().display()));
            return;
        }
        if (unit && entry->unit_id != *unit) {
            return;
        }
        out.entries.push_back(std::move(*entry));
    };

    std::string pending;
    char buffer[kReadBufferBytes];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            IoError error = IoError::last_os_error();
            eprint_line(fmt::format("[tolvex-units] failures.jsonl read error at line {} ({}); keeping {} prior entries",
                                    line_no + 1, error.display(), out.entries.size()));
            out.stopped_by = std::move(error);
            pending.clear();
            break;
        }
        if (n == 0) {
            break;
        }
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        while (true) {
            const std::size_t lf = chunk.find('\n');
            if (lf == std::string_view::npos) {
                pending.append(chunk);
                break;
            }
            if (pending.empty()) {
                take_line(chunk.substr(0, lf));
            } else {
                pending.append(chunk.substr(0, lf));
                take_line(pending);
                pending.clear();
            }
            chunk.remove_prefix(lf + 1);
        }
    }
    ::close(fd);
    if (!pending.empty()) {
        take_line(pending);
    }
    return out;
}

// The whole ledger for a rewrite: a read that stopped early is an error, so
// that the entries after the failed read are never lost by the rewrite.
Result<std::vector<LedgerEntry>, PersistenceError> read_whole_ledger(const fs::path& path) {
    auto read = read_ledger_lines(path, nullptr);
    if (!read) {
        return Err(std::move(read).error());
    }
    if (read->stopped_by) {
        return Err(PersistenceError::io(std::move(*read->stopped_by)));
    }
    return std::move(read->entries);
}

std::string ledger_text(const LedgerEntry* first, const LedgerEntry* last) {
    std::string text;
    text.reserve(static_cast<std::size_t>(last - first) * 256);
    for (const LedgerEntry* e = first; e != last; ++e) {
        text += to_ledger_line(*e);
        text += '\n';
    }
    return text;
}

void offer_warning(const std::optional<LogEntrySender>& log, std::string text) {
    if (log) {
        auto entry = logs::LogEntry::infra(logs::LogLevel::Warn, logs::LogStream::Stderr,
                                           logs::LogOrigin::Tolvex, std::move(text));
        (void)log->try_send(std::move(entry));
    } else {
        eprint_line(text);
    }
}

// What one batch collected, in the order the writer works through it.
struct Batch {
    std::vector<std::unique_ptr<LedgerEntry>> appends;
    std::unique_ptr<RegistrySnapshot> snapshot;
    std::vector<PersistRequest::RewriteWithoutUnit> rewrites;
    std::vector<rt::OneshotSender<Result<void, std::string>>> flushes;

    void add(PersistRequest request) {
        std::visit(
            [this](auto& r) {
                using R = std::decay_t<decltype(r)>;
                if constexpr (std::is_same_v<R, PersistRequest::Append>) {
                    appends.push_back(std::move(r.entry));
                } else if constexpr (std::is_same_v<R, PersistRequest::Snapshot>) {
                    snapshot = std::move(r.snapshot);
                } else if constexpr (std::is_same_v<R, PersistRequest::Flush>) {
                    flushes.push_back(std::move(r.ack));
                } else {
                    rewrites.push_back(std::move(r));
                }
            },
            request.value);
    }
};

struct WriteOutcome {
    bool any_success = false;
    std::optional<std::string> last_error;
    // The snapshot's own write, when the batch held one.
    std::optional<Result<void, std::string>> snapshot;
};

// Appends, then the snapshot. Runs on the blocking pool.
WriteOutcome write_batch(FailureLedger& ledger, const fs::path& snapshot_file, const Batch& batch) {
    WriteOutcome outcome;
    for (const auto& entry : batch.appends) {
        auto r = ledger.append(*entry);
        if (r) {
            outcome.any_success = true;
        } else {
            const std::string error = r.error().display();
            eprint_line("[tolvex-units] failed to append failure to ledger: " + error);
            outcome.last_error = "failure-ledger append: " + error;
        }
    }
    if (batch.snapshot) {
        auto r = persistence::save_document(snapshot_file, *batch.snapshot);
        if (r) {
            outcome.any_success = true;
            outcome.snapshot = Result<void, std::string>{};
        } else {
            const std::string error = PersistenceError::io(std::move(r).error()).display();
            eprint_line("[tolvex-units] failed to write registry snapshot: " + error);
            outcome.last_error = "registry-snapshot write: " + error;
            outcome.snapshot = Err("registry snapshot not written: " + error);
        }
    }
    return outcome;
}

// The health streak the writer keeps between batches.
struct Streak {
    std::uint32_t consecutive_failures = 0;
    UtcTime since;
};

void publish_health(Streak& streak, const WriteOutcome& outcome, const rt::Clock& clock,
                    rt::WatchSender<PersistenceHealth>& health) {
    if (outcome.last_error) {
        if (streak.consecutive_failures == 0) {
            streak.since = clock.utc_now();
        }
        if (streak.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) {
            ++streak.consecutive_failures;
        }
        health.send(PersistenceHealth{
            PersistenceHealth::Failing{*outcome.last_error, streak.since, streak.consecutive_failures}});
    } else if (outcome.any_success && streak.consecutive_failures != 0) {
        streak = Streak{};
        health.send(PersistenceHealth{PersistenceHealth::Healthy{}});
    }
}

} // namespace

std::string PersistenceError::display() const {
    if (kind_ == Kind::Io) {
        return "I/O error: " + io_.display();
    }
    return "serialization error: " + message_;
}

fs::path ledger_path(const fs::path& units_dir) {
    return units_dir / "failures.jsonl";
}

fs::path snapshot_path(const fs::path& units_dir) {
    return units_dir / "registry.json";
}

// ---- FailureLedger ----

FailureLedger::FailureLedger(fs::path path, std::uint64_t cap_bytes)
    : path_(std::move(path)), cap_bytes_(cap_bytes) {}

FailureLedger::~FailureLedger() {
    close();
}

FailureLedger::FailureLedger(FailureLedger&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      cap_bytes_(other.cap_bytes_),
      cap_warned_(other.cap_warned_),
      unterminated_(other.unterminated_) {}

void FailureLedger::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    cap_warned_ = false;
}

Result<void, PersistenceError> FailureLedger::append(const LedgerEntry& entry) {
    if (fd_ < 0) {
        if (auto r = create_parent_dirs(path_); !r) {
            return Err(PersistenceError::io(std::move(r).error()));
        }
        const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            return Err(PersistenceError::io(IoError::last_os_error()));
        }
        fd_ = fd;
    }
    std::string line = to_ledger_line(entry);
    line += '\n';
    // A write that fails half-way leaves a fragment without a line feed,
    // and the next entry would be glued to it (both lost to readers). The
    // fragment is cut off again; when even that fails, the next entry
    // starts on a line of its own.
    if (unterminated_) {
        line.insert(line.begin(), '\n');
    }
    struct stat before {};
    const bool sized = ::fstat(fd_, &before) == 0;
    if (auto r = write_all(fd_, line); !r) {
        const bool cut = sized && ::ftruncate(fd_, before.st_size) == 0;
        unterminated_ = unterminated_ || !cut;
        return Err(PersistenceError::io(std::move(r).error()));
    }
    unterminated_ = false;
    if (!cap_warned_) {
        struct stat st {};
        if (::fstat(fd_, &st) == 0) {
            const auto size = static_cast<std::uint64_t>(st.st_size);
            const auto threshold =
                static_cast<std::uint64_t>(static_cast<double>(cap_bytes_) * kLedgerWarnShareOfCap);
            if (size >= threshold) {
                eprint_line(fmt::format(
                    "[tolvex-units] WARNING: failures.jsonl is {:.1f} MB ({:.0f}% of {} MB cap). Truncation runs "
                    "only on daemon restart; consider scheduling one.",
                    static_cast<double>(size) / 1048576.0,
                    static_cast<double>(size) * 100.0 / static_cast<double>(cap_bytes_), cap_bytes_ / 1048576));
                cap_warned_ = true;
            }
        }
    }
    return {};
}

// ---- reading and rewriting the ledger ----

Result<std::vector<LedgerEntry>, PersistenceError> read_ledger(const fs::path& path) {
    auto read = read_ledger_lines(path, nullptr);
    if (!read) {
        return Err(std::move(read).error());
    }
    return std::move(read->entries);
}

Result<std::vector<LedgerEntry>, PersistenceError> read_ledger_filtered(const fs::path& path, const UnitId& unit) {
    auto read = read_ledger_lines(path, &unit);
    if (!read) {
        return Err(std::move(read).error());
    }
    return std::move(read->entries);
}

std::map<UnitId, UnitFailure> build_latest_index(const std::vector<LedgerEntry>& entries) {
    std::map<UnitId, UnitFailure> latest;
    for (const auto& entry : entries) {
        auto it = latest.find(entry.unit_id);
        if (it == latest.end()) {
            latest.emplace(entry.unit_id, entry.failure);
        } else if (!(entry.failure.occurred_at < it->second.occurred_at)) {
            it->second = entry.failure;
        }
    }
    return latest;
}

RewriteReply rewrite_ledger_without_unit(const fs::path& path, const UnitId& unit) {
    auto entries = read_whole_ledger(path);
    if (!entries) {
        return Err(std::move(entries).error());
    }
    std::vector<LedgerEntry> kept;
    kept.reserve(entries->size());
    std::uint64_t removed = 0;
    for (auto& entry : *entries) {
        if (entry.unit_id == unit) {
            ++removed;
        } else {
            kept.push_back(std::move(entry));
        }
    }
    if (removed == 0) {
        return std::uint64_t{0};
    }
    const std::string text = ledger_text(kept.data(), kept.data() + kept.size());
    if (auto r = persistence::atomic_write_to_target(path, text); !r) {
        return Err(PersistenceError::io(std::move(r).error()));
    }
    return removed;
}

Result<void, PersistenceError> truncate_ledger_if_needed_with_cap(const fs::path& path, std::uint64_t cap,
                                                                  std::size_t keep) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        return Err(PersistenceError::io(IoError::last_os_error()));
    }
    if (static_cast<std::uint64_t>(st.st_size) <= cap) {
        return {};
    }
    auto entries = read_whole_ledger(path);
    if (!entries) {
        return Err(std::move(entries).error());
    }
    const std::size_t from = entries->size() > keep ? entries->size() - keep : 0;
    const std::string text = ledger_text(entries->data() + from, entries->data() + entries->size());
    if (auto r = persistence::atomic_write_to_target(path, text); !r) {
        return Err(PersistenceError::io(std::move(r).error()));
    }
    return {};
}

std::map<UnitId, UnitFailure> read_latest_failures(const fs::path& ledger) {
    auto entries = read_ledger(ledger);
    if (!entries) {
        eprint_line("[tolvex-units] failed to read failure ledger: " + entries.error().display());
        return {};
    }
    return build_latest_index(*entries);
}

namespace {

// An edge whose target is not among the stored units cannot be followed:
// it is dropped (the next snapshot no longer has it) with one line each.
void drop_dangling_edges(RegistrySnapshot& snapshot) {
    std::vector<UnitId> holding;
    for (const auto& [id, unit] : snapshot.units) {
        for (const auto& edge : unit.depends_on) {
            if (!snapshot.units.contains(edge.target)) {
                eprint_line("[tolvex-units] dropping dependency of " + id.debug() + " on unregistered " +
                            edge.target.debug() + " from registry.json");
                holding.push_back(id);
            }
        }
    }
    for (const auto& id : holding) {
        std::erase_if(snapshot.units.edit(id)->depends_on,
                      [&](const DependencyEdge& edge) { return !snapshot.units.contains(edge.target); });
    }
}

} // namespace

StoredRegistry load_stored_registry(const fs::path& units_dir) {
    const fs::path ledger = ledger_path(units_dir);
    if (auto r = truncate_ledger_if_needed_with_cap(ledger, kLedgerCapBytes, kLedgerKeepEntries); !r) {
        eprint_line("[tolvex-units] startup truncation failed: " + r.error().display());
    }
    StoredRegistry stored;
    stored.snapshot = read_registry_snapshot(snapshot_path(units_dir));
    drop_dangling_edges(stored.snapshot);
    stored.latest_failures = read_latest_failures(ledger);
    return stored;
}

// ---- the writer ----

rt::Awaitable<void> run_persistence_writer(rt::BlockingPool& pool, const rt::Clock& clock, fs::path snapshot_file,
                                           fs::path ledger_file, PersistReceiver requests,
                                           rt::WatchSender<PersistenceHealth> health) {
    FailureLedger ledger(std::move(ledger_file));
    Streak streak;
    // Whether the latest snapshot is on disk: what a flush answers.
    Result<void, std::string> latest_snapshot = {};
    bool closed = false;
    while (!closed) {
        auto first = co_await requests.recv();
        if (!first) {
            break;
        }
        Batch batch;
        batch.add(std::move(*first));
        while (true) {
            auto next = requests.try_recv();
            if (!next) {
                closed = next.error().is_disconnected();
                break;
            }
            batch.add(std::move(*next));
        }

        if (!batch.appends.empty() || batch.snapshot) {
            auto job = [&ledger, &snapshot_file, &batch] { return write_batch(ledger, snapshot_file, batch); };
            const WriteOutcome outcome = co_await rt::run_blocking(pool, std::move(job));
            publish_health(streak, outcome, clock, health);
            if (outcome.snapshot) {
                latest_snapshot = *outcome.snapshot;
            }
            // Free the written requests now rather than with the batch.
            batch.appends.clear();
            batch.snapshot.reset();
        }

        if (!batch.rewrites.empty()) {
            auto job = [&ledger, &batch] {
                std::vector<RewriteReply> answers;
                answers.reserve(batch.rewrites.size());
                for (const auto& rewrite : batch.rewrites) {
                    // The rewrite replaces the file: the next append opens
                    // the new one.
                    ledger.close();
                    answers.push_back(rewrite_ledger_without_unit(ledger.path(), rewrite.unit));
                }
                return answers;
            };
            auto answers = co_await rt::run_blocking(pool, std::move(job));
            for (std::size_t i = 0; i < answers.size(); ++i) {
                // A caller that stopped waiting is simply not answered.
                (void)batch.rewrites[i].reply.send(std::move(answers[i]));
            }
        }

        for (auto& ack : batch.flushes) {
            (void)ack.send(latest_snapshot);
        }
    }
    // The ledger's handle closes and the health sender goes with the frame.
}

rt::JoinHandle<void> spawn_persistence_writer(const rt::Executor& ex, rt::BlockingPool& pool, const rt::Clock& clock,
                                              fs::path snapshot_file, fs::path ledger_file, PersistReceiver requests,
                                              rt::WatchSender<PersistenceHealth> health) {
    return rt::spawn(ex, run_persistence_writer(pool, clock, std::move(snapshot_file), std::move(ledger_file),
                                                std::move(requests), std::move(health)));
}

// ---- what the actor queues ----

rt::Awaitable<void> append_failure_lossless(LedgerEntry entry, PersistSender queue, std::optional<LogEntrySender> log) {
    PersistRequest request(PersistRequest::Append(std::move(entry)));
    auto sent = co_await queue.send(std::move(request));
    if (sent) {
        co_return;
    }
    std::string text =
        "[registry/persistence] persistence task gone; failure entry not durable. Daemon is shutting down.";
    if (log) {
        auto line = logs::LogEntry::infra(logs::LogLevel::Warn, logs::LogStream::Stderr, logs::LogOrigin::Tolvex,
                                          std::move(text));
        (void)co_await log->send(std::move(line));
    } else {
        eprint_line(text);
    }
}

bool offer_snapshot(const PersistSender& queue, RegistrySnapshot snapshot, const std::optional<LogEntrySender>& log) {
    auto r = queue.try_send(PersistRequest(PersistRequest::Snapshot(std::move(snapshot))));
    if (r) {
        return true;
    }
    if (r.error().is_full()) {
        offer_warning(log, "[registry/persistence] WARNING: persistence queue full; dropped registry snapshot. The "
                           "disk is unable to keep up with snapshot emission.");
    }
    return false;
}

void offer_ledger_rewrite(const PersistSender& queue, const UnitId& unit) {
    // The receiving side goes at once: nobody learns the count.
    auto [reply, answer] = rt::oneshot<RewriteReply>();
    (void)queue.try_send(PersistRequest(PersistRequest::RewriteWithoutUnit(unit, std::move(reply))));
}

rt::Awaitable<void> forward_rewrite_reply(rt::OneshotReceiver<RewriteReply> answer, Reply<RegistryResult<>> reply) {
    auto got = co_await answer.recv();
    if (!got) {
        reply.send(Err(RegistryError::unavailable()));
    } else if (!*got) {
        reply.send(Err(RegistryError::persistence(got->error().display())));
    } else {
        reply.send(RegistryResult<>{});
    }
}

} // namespace tolvex::units
