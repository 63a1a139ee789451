#pragma once

// The registry's durable side: the persistence writer and the failure ledger.
//
// Files, both in the registry's units directory:
//   registry.json   the RegistrySnapshot document (units/persistence.hpp),
//                   replaced whole and atomically
//   failures.jsonl  the failure ledger: one compact LedgerEntry per line, in
//                   the order the failures were recorded; only appended to
//                   while the daemon runs
//
// At spawn the registry's task runs load_stored_registry(units_dir) once on
// the blocking pool: it trims an oversized ledger (over 10 MiB: only the
// newest 1000 entries stay), loads the snapshot (dropping edges to units it
// does not hold), and indexes the newest failure of each unit. Then it
// creates the queue, rt::channel<PersistRequest>(capacity) (1024 unless a
// test says otherwise), and the health watch,
// rt::watch(PersistenceHealth{}), and starts the writer with
// spawn_persistence_writer.
//
// The writer is the only task that writes either file. It wakes for a
// request, takes every request already queued with it as one batch and
// then, in this order: appends the ledger entries, writes only the newest
// snapshot of the batch, publishes its health, rewrites the ledger for each
// RewriteWithoutUnit (answering with the count removed), and acknowledges
// every Flush. It ends once every sender of the queue is gone and the queue
// is empty. File work runs on the blocking pool.
//
// What the actor uses to queue work:
//   append_failure_lossless   a recorded failure; waits for room, never drops
//   offer_snapshot            after a change of durable state; never waits,
//                             a full queue drops it with a warning
//   offer_ledger_rewrite      after a unit was deleted; never waits, nobody
//                             learns the count
//   PersistRequest::Flush / RewriteWithoutUnit with an awaited send, and
//   forward_rewrite_reply as the task that answers a purge.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/logs/types.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/watch.hpp"
#include "core/units/failure.hpp"
#include "core/units/id.hpp"
#include "core/units/registry/persistence.hpp"
#include "core/units/registry/command.hpp"
#include "core/units/registry/error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvex::units {

// Capacity of the persistence queue.
inline constexpr std::size_t kPersistQueueCapacity = 1024;
// The ledger's size cap: the 80 % warning while running, the trim at start.
inline constexpr std::uint64_t kLedgerCapBytes = 10'485'760;
// Entries the start-up trim keeps.
inline constexpr std::size_t kLedgerKeepEntries = 1000;
// The share of the cap at which a running writer warns about the ledger.
inline constexpr double kLedgerWarnShareOfCap = 0.8;

// The error of every ledger and snapshot read or write.
class PersistenceError {
public:
    enum class Kind { Io, Serialization };

    static PersistenceError io(IoError error) { return PersistenceError(Kind::Io, std::move(error), {}); }
    static PersistenceError serialization(std::string message) {
        return PersistenceError(Kind::Serialization, IoError::other({}), std::move(message));
    }

    Kind kind() const { return kind_; }
    // For Io.
    const IoError& io_error() const { return io_; }

    // "I/O error: {}" or "serialization error: {}".
    std::string display() const;

    friend bool operator==(const PersistenceError&, const PersistenceError&) = default;

private:
    PersistenceError(Kind kind, IoError io, std::string message)
        : kind_(kind), io_(std::move(io)), message_(std::move(message)) {}

    Kind kind_;
    IoError io_;
    std::string message_;
};

// The answer to a ledger rewrite: how many entries were removed.
using RewriteReply = Result<std::uint64_t, PersistenceError>;

// An item of the persistence queue.
struct PersistRequest {
    // Append the entry to the ledger.
    struct Append {
        explicit Append(LedgerEntry e) : entry(std::make_unique<LedgerEntry>(std::move(e))) {}
        std::unique_ptr<LedgerEntry> entry;
    };
    // Write the snapshot as registry.json; a newer one in the same batch
    // replaces it.
    struct Snapshot {
        explicit Snapshot(RegistrySnapshot s) : snapshot(std::make_unique<RegistrySnapshot>(std::move(s))) {}
        std::unique_ptr<RegistrySnapshot> snapshot;
    };
    // Answered once the batch holding it has been written: an error when
    // the latest snapshot the writer was given is not on disk (its write
    // failed), so that a change answered as stored is stored.
    struct Flush {
        explicit Flush(rt::OneshotSender<Result<void, std::string>> a) : ack(std::move(a)) {}
        rt::OneshotSender<Result<void, std::string>> ack;
    };
    // Rewrite the ledger without the unit's entries; answered with the count.
    struct RewriteWithoutUnit {
        RewriteWithoutUnit(UnitId u, rt::OneshotSender<RewriteReply> r) : unit(u), reply(std::move(r)) {}
        UnitId unit;
        rt::OneshotSender<RewriteReply> reply;
    };

    explicit PersistRequest(Append a) : value(std::move(a)) {}
    explicit PersistRequest(Snapshot s) : value(std::move(s)) {}
    explicit PersistRequest(Flush f) : value(std::move(f)) {}
    explicit PersistRequest(RewriteWithoutUnit r) : value(std::move(r)) {}

    std::variant<Append, Snapshot, Flush, RewriteWithoutUnit> value;
};

using PersistSender = rt::Sender<PersistRequest>;
using PersistReceiver = rt::Receiver<PersistRequest>;
using LogEntrySender = rt::Sender<logs::LogEntry>;

// "{units_dir}/failures.jsonl" and "{units_dir}/registry.json".
std::filesystem::path ledger_path(const std::filesystem::path& units_dir);
std::filesystem::path snapshot_path(const std::filesystem::path& units_dir);

// The writer's append handle on the ledger. The file is opened (parent
// directories and file created as needed) by the first append and kept
// open; close() drops the handle so the next append reopens the file (after
// a rewrite replaced it). The first append of each handle that finds the
// file at 80 % of the cap or more prints the cap warning, once per handle.
class FailureLedger {
public:
    explicit FailureLedger(std::filesystem::path path, std::uint64_t cap_bytes = kLedgerCapBytes);
    ~FailureLedger();
    FailureLedger(FailureLedger&& other) noexcept;
    FailureLedger& operator=(FailureLedger&&) = delete;
    FailureLedger(const FailureLedger&) = delete;
    FailureLedger& operator=(const FailureLedger&) = delete;

    // Writes the entry as one line with a single write; not synced to disk.
    // A failed write leaves the handle open and the file as it was before
    // (a partly written line is cut off again; should that fail too, the
    // next append begins with a line feed so that its line stays whole).
    Result<void, PersistenceError> append(const LedgerEntry& entry);

    // Closes the handle (if open) and re-arms the cap warning.
    void close();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t cap_bytes_;
    bool cap_warned_ = false;
    // The file may end in a fragment of a failed write.
    bool unterminated_ = false;
};

// Every decodable entry of the ledger, in file order. A missing file (or one
// whose metadata cannot be read) is an empty list; a file that exists but
// cannot be opened is Io. Bad lines never fail the read; each is reported:
//   [tolvex-units] skipping malformed failures.jsonl line {n}: {error}
//   [tolvex-units] failures.jsonl read error at line {n} ({error}); keeping {k} prior entries
// (after a read error nothing further is read). Empty lines are skipped.
Result<std::vector<LedgerEntry>, PersistenceError> read_ledger(const std::filesystem::path& path);

// The same, only the entries of `unit`; lines that do not mention the unit's
// id text are skipped without being decoded. Safe to run while the writer
// appends (a half-written last line is reported as malformed).
Result<std::vector<LedgerEntry>, PersistenceError> read_ledger_filtered(const std::filesystem::path& path,
                                                                        const UnitId& unit);

// The newest failure of each unit: a later line replaces an earlier one
// unless the earlier one occurred strictly later.
std::map<UnitId, UnitFailure> build_latest_index(const std::vector<LedgerEntry>& entries);

// Replaces the ledger (atomically) by its entries of other units, malformed
// lines dropped, and returns how many entries were removed. When the unit
// has no entry the file is left untouched and the answer is 0. A ledger
// that cannot be read to its end is left untouched and the read error
// returned.
RewriteReply rewrite_ledger_without_unit(const std::filesystem::path& path, const UnitId& unit);

// When the ledger is larger than `cap` bytes, replaces it (atomically) by
// its newest `keep` entries. A missing file, or one of at most `cap` bytes,
// is left alone. A ledger that cannot be read to its end is left untouched
// and the read error returned.
Result<void, PersistenceError> truncate_ledger_if_needed_with_cap(const std::filesystem::path& path,
                                                                  std::uint64_t cap, std::size_t keep);

// The ledger's newest failure per unit; an unreadable ledger is reported
// ("[tolvex-units] failed to read failure ledger: {}") and gives none.
std::map<UnitId, UnitFailure> read_latest_failures(const std::filesystem::path& ledger);

// What the registry starts from.
struct StoredRegistry {
    RegistrySnapshot snapshot;
    std::map<UnitId, UnitFailure> latest_failures;
};

// The start-up reading, in order: trim the ledger (10 MiB cap, newest 1000
// kept; a failure is reported as "[tolvex-units] startup truncation failed:
// {}" and ignored), load registry.json with the document loader, drop every
// dependency edge whose target is not among the stored units ("[tolvex-units]
// dropping dependency of UnitId(…) on unregistered UnitId(…) from
// registry.json"), and index the ledger (read_latest_failures). Synchronous
// file work: run it on the blocking pool.
StoredRegistry load_stored_registry(const std::filesystem::path& units_dir);

// The writer task; see the top of this file. `pool` and `clock` (which
// dates the start of a failure streak) must outlive it.
rt::Awaitable<void> run_persistence_writer(rt::BlockingPool& pool, const rt::Clock& clock,
                                           std::filesystem::path snapshot_path,
                                           std::filesystem::path ledger_path, PersistReceiver requests,
                                           rt::WatchSender<PersistenceHealth> health);

// Spawns run_persistence_writer on `ex`.
rt::JoinHandle<void> spawn_persistence_writer(const rt::Executor& ex, rt::BlockingPool& pool,
                                              const rt::Clock& clock, std::filesystem::path snapshot_path,
                                              std::filesystem::path ledger_path, PersistReceiver requests,
                                              rt::WatchSender<PersistenceHealth> health);

// Queues the entry, waiting for room. When the writer has ended the entry is
// lost and "[registry/persistence] persistence task gone; failure entry not
// durable. Daemon is shutting down." goes to the log channel (Warn, Stderr,
// origin Tolvex; waiting for room) or, without one, to standard error.
rt::Awaitable<void> append_failure_lossless(LedgerEntry entry, PersistSender queue,
                                            std::optional<LogEntrySender> log);

// Queues the snapshot without waiting. A full queue drops it with "[registry/
// persistence] WARNING: persistence queue full; dropped registry snapshot.
// The disk is unable to keep up with snapshot emission." (offered to the log
// channel as above without waiting, or to standard error without one); a
// closed queue drops it silently. Returns whether it was queued.
bool offer_snapshot(const PersistSender& queue, RegistrySnapshot snapshot,
                    const std::optional<LogEntrySender>& log);

// Queues a ledger rewrite without the unit, without waiting and without
// anyone to answer; a full or closed queue drops it silently.
void offer_ledger_rewrite(const PersistSender& queue, const UnitId& unit);

// Waits for the writer's answer to a rewrite and answers a purge: success for
// any count, Persistence with the error's text, Unavailable when the writer
// dropped the reply.
rt::Awaitable<void> forward_rewrite_reply(rt::OneshotReceiver<RewriteReply> answer,
                                          Reply<RegistryResult<>> reply);

} // namespace tolvex::units
