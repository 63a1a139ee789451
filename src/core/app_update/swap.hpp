#pragma once

// Replacing the installed application tree by a prepared one beside it
// without ever leaving the user without a working tree: the running
// application is got out of the way, the prepared tree's signature is
// checked again at the moment of commit, the commit is two renames, a
// failed commit is rolled back, and the outcome says exactly what is where.
// Every step writes a timestamped line to the caller's log.

#include "core/app_update/paths.hpp"
#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/codesign/codesign.hpp"
#include "core/runtime/executor.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tolvex::app_update {

// Why a tree failed the signature check: the checker's message and status
// (0 when it had none). Displays as the message.
struct CodeIdentityRejection {
    std::string message;
    std::int32_t status = 0;

    const std::string& display() const { return message; }
};

} // namespace tolvex::app_update

namespace tolvex::app_update::swap {

enum class SwapStep { PreparedMissing, AwaitQuit, Verify, ClearRetired, RetireLive, PromotePrepared };

// "prepared-missing", "await-quit", "verify", "clear-retired",
// "retire-live", "promote-prepared".
std::string_view short_name(SwapStep step);

struct SwapOutcome {
    enum class Kind { Swapped, Aborted, RolledBack, Stranded };
    Kind kind = Kind::Swapped;
    // Aborted, RolledBack.
    SwapStep at = SwapStep::PreparedMissing;
    // Every kind but Swapped.
    std::string reason;
    // Stranded: where a usable tree remains.
    std::filesystem::path recovery;

    static SwapOutcome swapped() { return {}; }
    static SwapOutcome aborted(SwapStep at, std::string reason) { return {Kind::Aborted, at, std::move(reason), {}}; }
    static SwapOutcome rolled_back(SwapStep at, std::string reason) {
        return {Kind::RolledBack, at, std::move(reason), {}};
    }
    static SwapOutcome stranded(std::string reason, std::filesystem::path recovery) {
        return {Kind::Stranded, SwapStep::PreparedMissing, std::move(reason), std::move(recovery)};
    }

    // The tree to reopen afterwards: `recovery` when stranded, else live.
    std::filesystem::path relaunch_target(const AppUpdatePaths& paths) const;
};

struct QuitPolicy {
    enum class Kind { AskToQuit, WaitForPid, NoWait };
    Kind kind = Kind::NoWait;
    std::uint32_t pid = 0;
    std::chrono::milliseconds timeout{0};

    static QuitPolicy ask_to_quit(std::chrono::milliseconds timeout) { return {Kind::AskToQuit, 0, timeout}; }
    static QuitPolicy wait_for_pid(std::uint32_t pid, std::chrono::milliseconds timeout) {
        return {Kind::WaitForPid, pid, timeout};
    }
    static QuitPolicy no_wait() { return {}; }
};

// The file-system seam of the swap.
class SwapFs {
public:
    virtual ~SwapFs() = default;
    virtual bool exists(const std::filesystem::path& path) const = 0;
    virtual bool is_dir(const std::filesystem::path& path) const = 0;
    virtual Result<void, IoError> rename(const std::filesystem::path& from, const std::filesystem::path& to) const = 0;
    // A path that does not exist counts as removed.
    virtual Result<void, IoError> remove_dir_all(const std::filesystem::path& path) const = 0;
    virtual Result<void, CodeIdentityRejection> verify_identity(const std::filesystem::path& tree) const = 0;
};

// The real file system; the identity is the signer's check of the tree
// (the release signatures with the compiled-in keys when none is given).
class RealSwapFs : public SwapFs {
public:
    explicit RealSwapFs(const codesign::CodeSigner* signer = nullptr) : signer_(signer) {}
    bool exists(const std::filesystem::path& path) const override;
    bool is_dir(const std::filesystem::path& path) const override;
    Result<void, IoError> rename(const std::filesystem::path& from, const std::filesystem::path& to) const override;
    Result<void, IoError> remove_dir_all(const std::filesystem::path& path) const override;
    Result<void, CodeIdentityRejection> verify_identity(const std::filesystem::path& tree) const override;

private:
    const codesign::CodeSigner* signer_;
};

// Where trace lines go. A failed write is ignored.
using LogSink = std::function<void(std::string_view bytes)>;

// Writes "[{now, RFC 3339 with +00:00}] {message}\n".
void trace(const LogSink& log, std::string_view message);

// Writes "aborted at {step}: {reason}", deletes the prepared tree (on
// failure "left the prepared bundle at {} ({})") and answers Aborted.
SwapOutcome abort(const SwapFs& fs, const LogSink& log, const AppUpdatePaths& paths, SwapStep step,
                  std::string reason);

// Up to 3 renames, 100 ms apart; the last attempt's error.
rt::Awaitable<Result<void, IoError>> rename_with_retry(const SwapFs& fs, std::filesystem::path from,
                                                       std::filesystem::path to);

// Promotes `paths.prepared` to `paths.live`. Never fails otherwise: the
// outcome is the whole report.
rt::Awaitable<SwapOutcome> swap_prepared_update(const SwapFs& fs, LogSink log, AppUpdatePaths paths,
                                                QuitPolicy policy);

} // namespace tolvex::app_update::swap

namespace tolvex::app_update::app_process {

// Whether a process list line (`ps -axo command=`) runs the application
// tree's executable, given by full path or relative to the tree.
bool argv_is_bundle_exec(std::string_view line, const std::filesystem::path& bundle);
// Whether any running process runs it; false when `ps` cannot tell.
bool is_bundle_running(const std::filesystem::path& bundle);

} // namespace tolvex::app_update::app_process
