/*
 * Installs one npm package version into its own directory and records it only after its program
 * has answered once. install_within drives the work in a fixed order: take both locks, look for a
 * valid record, stage, run npm, move the tree into place, prove it, write the record. Everything
 * up to the move happens in a sibling staging directory, so a failed npm run leaves the
 * destination as it was. The destination path ties the steps together, since the locks, the
 * staging names and the record all follow from it. File work that blocks goes to the BlockingPool,
 * while npm and the proof runs are awaited as child processes.
 */
#include "core/npm/install/install.hpp"

#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/logs/redact.hpp"
#include "core/persistence/bounded_read.hpp"
#include "core/process/capture.hpp"
#include "core/process/child.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/progress.hpp"
#include "core/runtime/runtime_thread.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

namespace tolvex::npm {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A manifest larger than this is not read by the platform-build check.
constexpr std::size_t kMaxManifestBytes = 4 * 1024 * 1024;

std::string os_text(const std::error_code& ec) {
    return IoError::from_errno(ec.value()).display();
}

// The install directory's last component as text, or "install".
std::string dir_name(const fs::path& install_dir) {
    const std::string name = install_dir.filename().native();
    if (name.empty() || !is_valid_utf8(name)) {
        return "install";
    }
    return name;
}

// Errors are dropped, and a directory that does not exist is no error for remove_all. A
// destination that could not be emptied shows up later as a failed rename in move_into_place; a
// staging directory that stays is left to a later sweep.
void remove_tree(const fs::path& dir) {
    rt::blocking_step("remove an npm install tree");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The exclusive flock of ".{name}.lock" beside the install directory, held
// while the descriptor lives. Blocks until another process lets go.
Result<UniqueFd, InstallError> lock_across_processes(const fs::path& install_dir) {
    const fs::path parent = install_dir.parent_path();
    std::error_code ec;
    if (!parent.empty()) {
        // The error is not checked because the open below fails in turn when the parent is
        // missing, and that failure is reported.
        fs::create_directories(parent, ec);
    }
    // The lock file sits beside the install directory, not in it, because move_into_place deletes
    // and replaces that directory while the lock is held.
    const fs::path lock_path = parent / fmt::format(".{}.lock", dir_name(install_dir));
    // O_CLOEXEC matters here: a child that inherited the descriptor would share the flock and
    // could keep it held after this process closed its own copy. O_NOFOLLOW makes the open fail
    // when the lock path is a symbolic link.
    UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) {
        return Err(InstallError::io(
            fmt::format("failed to lock {}: {}", lossy_path(lock_path), IoError::last_os_error().display())));
    }
    int rc = 0;
    // A signal can interrupt the wait with EINTR, which means only that the lock has not been
    // taken yet, so the call is repeated.
    do {
        rc = ::flock(fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return Err(InstallError::io(
            fmt::format("failed to lock {}: {}", lossy_path(lock_path), IoError::last_os_error().display())));
    }
    return fd;
}

// The child environment as a complete map, with `name` set to `value`.
std::map<std::string, std::string> env_with(const environment::ChildEnv& env, std::string_view name,
                                            std::string value) {
    std::map<std::string, std::string> vars(env.vars().begin(), env.vars().end());
    // insert_or_assign replaces a value the caller's environment already has; a plain insert would
    // keep the old one.
    vars.insert_or_assign(std::string(name), std::move(value));
    return vars;
}

// The two manifest fields the platform-build check needs. Both are optional, and a package that
// lacks either one is passed over by missing_platform_builds.
struct Manifest {
    std::optional<std::string> version;
    std::optional<std::map<std::string, std::string>> optionalDependencies;
};

// Every failure, from reading through parsing to a field of the wrong type, gives nullopt, so one
// odd manifest in the tree cannot fail an install. The record description is a function static,
// built on the first call and shared by later ones.
std::optional<Manifest> read_manifest(const fs::path& path) {
    static const auto record = json::Record<Manifest>("Manifest")
                                   .optional("version", &Manifest::version)
                                   .optional("optionalDependencies", &Manifest::optionalDependencies);
    auto bytes = bounded_read::read_file_capped(path, kMaxManifestBytes);
    if (!bytes || !bytes->has_value()) {
        return std::nullopt;
    }
    auto value = json::parse(**bytes);
    if (!value) {
        return std::nullopt;
    }
    auto manifest = record.read(*value);
    if (!manifest) {
        return std::nullopt;
    }
    return std::move(*manifest);
}

// The staging work before npm runs: sweep, create, write the marker.
Result<fs::path, InstallError> prepare_staging(const fs::path& install_dir) {
    // The sweep runs before the new directory exists and while install_within holds both locks for
    // this destination.
    sweep_abandoned_staging(install_dir);
    const fs::path staging = staging_dir(install_dir);
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) {
        return Err(InstallError::io(
            fmt::format("failed to create temp install dir {}: {}", lossy_path(staging), os_text(ec))));
    }
    // npm looks upwards from its working directory for a project root. A package.json in the
    // staging directory makes that directory the root, so node_modules is created there and not in
    // some parent.
    UniqueFd fd(::open((staging / "package.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    bool written = fd.valid();
    if (written) {
        const ssize_t n = ::write(fd.get(), kMarkerManifest.data(), kMarkerManifest.size());
        // A short write counts as a failure too, since npm would otherwise read a truncated
        // manifest.
        written = n == static_cast<ssize_t>(kMarkerManifest.size());
    }
    if (!written) {
        return Err(InstallError::io(
            fmt::format("failed to write package.json: {}", IoError::last_os_error().display())));
    }
    return staging;
}

// Replaces the install directory with the staging directory.
Result<void, InstallError> move_into_place(const fs::path& staging, const fs::path& install_dir) {
    // rename cannot replace a directory that has entries, so the old tree has to go first. Until
    // the rename is done the destination does not exist; the locks held by install_within keep
    // other installers out of that gap.
    remove_tree(install_dir);
    std::error_code ec;
    if (install_dir.has_parent_path()) {
        fs::create_directories(install_dir.parent_path(), ec);
    }
    // staging_dir puts the source in the same parent as the destination, so this is normally a
    // rename within one file system, with no copying of the tree.
    fs::rename(staging, install_dir, ec);
    if (ec) {
        return Err(InstallError::io(fmt::format("failed to move install dir into place: {}", os_text(ec))));
    }
    return {};
}

} // namespace

Unproved Unproved::from_shape(std::string_view tool, const InstallShape& shape) {
    Unproved out;
    out.tool = std::string(tool);
    if (const auto* p = std::get_if<InstallShape::PlatformPackage>(&shape.value)) {
        out.package = p->package;
        out.version = p->version;
        out.programs = p->binaries;
        out.integrity = p->integrity;
        out.runs_on_node = false;
        return out;
    }
    // Whatever is not a PlatformPackage must be a NodeEntry: std::get throws
    // std::bad_variant_access for another alternative, so a new shape needs its own branch above.
    const auto& n = std::get<InstallShape::NodeEntry>(shape.value);
    out.package = n.package;
    out.version = n.version;
    out.programs = {n.entry};
    out.integrity = n.integrity;
    out.engines_node = n.engines_node;
    out.runs_on_node = true;
    return out;
}

// map_mutex guards only the lookup and is released before anyone waits on the returned lock. The
// map is allocated with new and not destroyed, so it stays usable during process exit. Two
// spellings of one directory, such as /t/x and /t//x, get two locks here, but they open the same
// lock file and are kept apart by the flock.
std::shared_ptr<rt::Mutex> install_lock(const fs::path& install_dir) {
    static std::mutex map_mutex;
    static auto* locks = new std::map<std::string, std::shared_ptr<rt::Mutex>>();
    std::lock_guard guard(map_mutex);
    auto& slot = (*locks)[install_dir.native()];
    if (!slot) {
        slot = std::make_shared<rt::Mutex>();
    }
    return slot;
}

// Each call reads the clock, so two calls give different names; the path must be computed once and
// passed on, as prepare_staging does. For /t/1.2.0 in process 4321 the result looks like
// /t/1.2.0.installing.1700000000000000000.4321. A clock set before the epoch counts as 0.
fs::path staging_dir(const fs::path& install_dir) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    const std::string name = fmt::format("{}.installing.{}.{}", dir_name(install_dir), nanos, ::getpid());
    return install_dir.parent_path() / name;
}

void sweep_abandoned_staging(const fs::path& install_dir) {
    const std::string name = install_dir.filename().native();
    if (!install_dir.has_parent_path() || name.empty() || !is_valid_utf8(name)) {
        return;
    }
    // The full name plus ".installing." keeps neighbouring versions apart: the prefix
    // "1.2.installing." does not match "1.2.0.installing.5.7".
    const std::string prefix = name + ".installing.";
    std::error_code ec;
    fs::directory_iterator it(install_dir.parent_path(), ec);
    if (ec) {
        return;
    }
    const auto now = std::chrono::system_clock::now();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            return;
        }
        const std::string entry = it->path().filename().native();
        if (!entry.starts_with(prefix) || !is_valid_utf8(entry)) {
            continue;
        }
        struct stat st{};
        // lstat takes the age of the entry itself, not of a link's target. An entry that vanished
        // since it was listed is skipped.
        if (::lstat(it->path().c_str(), &st) != 0) {
            continue;
        }
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (modified > now) {
            continue;
        }
        // The age limit of 1800 seconds is twice the 900 seconds install() gives npm. Raising
        // kNpmInstallLimit towards kStagingMaxAge would bring the staging directories of slow but
        // live runs within reach of this sweep.
        if (now - modified > kStagingMaxAge) {
            remove_tree(it->path());
        }
    }
}

// "@scope/name" becomes node_modules/@scope/name. Splitting at each slash means no part can be an
// absolute path, which the /= operator would put in place of everything before it.
fs::path package_root(const fs::path& dir, std::string_view package) {
    fs::path out = dir / "node_modules";
    std::size_t start = 0;
    while (start <= package.size()) {
        const auto slash = package.find('/', start);
        const auto part = package.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        out /= std::string(part);
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return out;
}

// The comparison is lexical and by whole components, without touching the disk: with base /t/x,
// the path /t/x/node_modules/a/cli.js gives node_modules/a/cli.js, while /t/x1/a comes back
// unchanged. A path equal to the base gives an empty path.
fs::path relative(const fs::path& base, const fs::path& path) {
    auto b = base.begin();
    auto p = path.begin();
    for (; b != base.end(); ++b, ++p) {
        if (b->empty() && std::next(b) == base.end()) {
            break; // a trailing separator of the base
        }
        if (p == path.end() || *b != *p) {
            return path;
        }
    }
    fs::path out;
    for (; p != path.end(); ++p) {
        out /= *p;
    }
    return out;
}

std::vector<std::string> missing_platform_builds(const fs::path& dir) {
    rt::blocking_step("look for missing platform builds");
    // Names are collected in full before any manifest is read, because a platform build may be
    // listed after the package that needs it. If node_modules cannot be opened the set stays empty
    // and nothing is reported missing.
    std::set<std::string> installed;
    const fs::path modules = dir / "node_modules";
    std::error_code ec;
    for (fs::directory_iterator it(modules, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (!is_valid_utf8(name) || name.starts_with('.')) {
            continue;
        }
        if (!name.starts_with('@')) {
            installed.insert(name);
            continue;
        }
        std::error_code inner_ec;
        for (fs::directory_iterator inner(it->path(), inner_ec); !inner_ec && inner != fs::directory_iterator();
             inner.increment(inner_ec)) {
            const std::string sub = inner->path().filename().native();
            if (is_valid_utf8(sub) && !sub.starts_with('.')) {
                installed.insert(name + "/" + sub);
            }
        }
    }
    std::vector<std::string> missing;
    for (const auto& package : installed) {
        const auto manifest = read_manifest(package_root(dir, package) / "package.json");
        if (!manifest || !manifest->optionalDependencies || !manifest->version) {
            continue;
        }
        // Only optional dependencies pinned to the package's own version are
        // its platform builds; others (fsevents for a watcher, say) may be
        // absent on this machine by design.
        bool declares = false;
        bool has_one = false;
        for (const auto& [name, version] : *manifest->optionalDependencies) {
            if (version != *manifest->version) {
                continue;
            }
            declares = true;
            // One match is enough, since the other pinned builds are for other platforms. A
            // package at 1.4.0 that pins @x/linux-x64 and @x/darwin-arm64 to "1.4.0" is complete
            // with either one, and is reported when neither is installed.
            has_one = has_one || installed.contains(name);
        }
        if (declares && !has_one) {
            missing.push_back(package);
        }
    }
    return missing; // std::set iteration order: already sorted
}

rt::Awaitable<bool> answers(fs::path program, std::vector<std::string> args, environment::ChildEnv env,
                            std::chrono::milliseconds limit) {
    process::ChildCommand command;
    command.program = program.native();
    command.args = std::move(args);
    // Corepack's shims read this variable; with 0 they may not use the network, so a proof run
    // cannot pass by downloading what it was meant to find.
    command.env = env_with(env, "COREPACK_ENABLE_NETWORK", "0");
    process::RunLimits limits;
    limits.time_limit = limit;
    limits.collect_stderr = true;
    // Only whether something was printed matters.
    limits.max_output_bytes = 64 * 1024;
    limits.max_stderr_bytes = 64 * 1024;
    auto run = co_await process::run_to_completion(std::move(command), limits);
    // A failed start, a time-out, a non-zero exit and silence on standard output all give false.
    // Standard error is collected but does not count as an answer.
    co_return run && run->status.code == 0 && !run->stdout_text.empty();
}

rt::Awaitable<Result<void, InstallError>> run_npm_install(std::chrono::milliseconds limit, rt::BlockingPool& pool,
                                                          node::InstalledNode runtime,
                                                          environment::ChildEnv env, std::string package,
                                                          std::string version, fs::path staging) {
    process::ChildCommand command;
    command.program = runtime.npm_binary().native();
    command.args = {"install", "--ignore-scripts", fmt::format("{}@{}", package, version)};
    // npm reads npm_config_ variables as settings and child processes inherit them, so an npm
    // started further down skips lifecycle scripts as well. Since no script can fetch a binary
    // after the install, prove has to check that the platform builds arrived as packages.
    command.env = env_with(env, "npm_config_ignore_scripts", "true");
    command.cwd = staging;
    process::RunLimits limits;
    limits.time_limit = limit;
    limits.collect_stderr = true;
    auto run = co_await process::run_to_completion(std::move(command), limits);
    if (run && run->status.code == 0) {
        co_return Result<void, InstallError>{};
    }
    // A time-out also arrives as an error in run, but npm did start then, so it goes on to the
    // cleanup below. Other errors return here, and a later sweep takes the staging directory.
    if (!run && run.error().kind() != IoError::Kind::TimedOut) {
        co_return Err(InstallError::io(fmt::format("failed to spawn npm: {}", run.error().display())));
    }
    // A half-built node_modules can be thousands of files.
    auto remove = [staging] { remove_tree(staging); };
    co_await rt::run_blocking(pool, std::move(remove));
    if (!run) {
        co_return Err(InstallError(InstallError::TimedOut{std::move(package), std::move(version), limit}));
    }
    // npm's output may hold bytes that are not UTF-8, so both streams are converted before they
    // are joined, and the text is redacted before it enters the error.
    const std::string joined =
        process::join_captured_streams(lossy_utf8(run->stdout_text), lossy_utf8(run->stderr_text));
    co_return Err(InstallError(InstallError::NpmFailed{logs::redact_captured(joined), run->status.code}));
}

// What the installed tree offers: the packages without their platform build,
// and the programs of `programs` (under `root`) that are there.
struct InstalledTree {
    std::vector<std::string> missing;
    std::vector<fs::path> present;
};

InstalledTree look_at_tree(const fs::path& dir, const fs::path& root, const std::vector<std::string>& programs) {
    InstalledTree tree{missing_platform_builds(dir), {}};
    for (const auto& program : programs) {
        fs::path candidate = root / program;
        struct stat st{};
        // stat follows links, so a dangling link counts as absent. The order of programs is kept,
        // and with it the order in which prove tries them.
        if (::stat(candidate.c_str(), &st) == 0) {
            tree.present.push_back(std::move(candidate));
        }
    }
    return tree;
}

rt::Awaitable<Result<InstalledTool, InstallError>> prove(rt::BlockingPool& pool, fs::path dir,
                                                         node::InstalledNode runtime, environment::ChildEnv env,
                                                         Unproved unproved) {
    // The lambda owns copies because it runs on the pool; dir and unproved are still needed here
    // after it returns.
    auto look = [dir, root = package_root(dir, unproved.package), programs = unproved.programs] {
        return look_at_tree(dir, root, programs);
    };
    InstalledTree tree = co_await rt::run_blocking(pool, std::move(look));
    // Missing builds end the proof before any program is started, so the error names the packages
    // concerned and not merely a program that would not run.
    if (!tree.missing.empty()) {
        co_return Err(InstallError(InstallError::MissingPlatformBuild{std::move(tree.missing)}));
    }
    for (const auto& candidate : tree.present) {
        fs::path binary = candidate;
        std::vector<std::string> args{"--version"};
        if (unproved.runs_on_node) {
            binary = runtime.node_binary();
            // Node takes the script first, so the command becomes node <entry> --version; with the
            // arguments the other way round node would print its own version and every entry would
            // seem to answer.
            args.insert(args.begin(), candidate.native());
        }
        const bool answered = co_await answers(binary, std::move(args), env);
        if (answered) {
            co_return InstalledTool{unproved.tool,         unproved.package,      unproved.version,
                                    npm::relative(dir, candidate), unproved.runs_on_node, unproved.engines_node,
                                    unproved.integrity};
        }
    }
    // Reached when no listed program exists as well as when none of them answers.
    co_return Err(InstallError(InstallError::NothingRunnable{unproved.programs}));
}

rt::Awaitable<Result<InstalledTool, InstallError>> install_within(std::chrono::milliseconds limit,
                                                                  rt::BlockingPool& pool, node::InstalledNode runtime,
                                                                  environment::ChildEnv env, std::string tool,
                                                                  InstallShape shape, fs::path install_dir,
                                                                  rt::ProgressReporter& progress) {
    // Parameters are taken by value so they live in the coroutine frame across suspensions; pool
    // and progress are references and must outlive the whole install.
    auto lock = install_lock(install_dir);
    // The asynchronous lock comes first because waiting for the flock blocks a pool thread. With
    // this order, at most one task per path in this process waits there, and the others are
    // suspended without a thread. On return the flock is released before this guard, in reverse
    // order of declaration.
    auto guard = co_await lock->lock();
    auto take_flock = [install_dir] { return lock_across_processes(install_dir); };
    CO_TRY_ASSIGN(UniqueFd flock_fd, co_await rt::run_blocking(pool, std::move(take_flock)));

    // A record counts only when its program is there: a deleted program is
    // installed again rather than trusted.
    auto check_record = [install_dir] { return read_valid_record(install_dir); };
    // The check is made under both locks, so a caller that waited for another install of the same
    // destination finds its record and returns without running npm.
    auto existing = co_await rt::run_blocking(pool, std::move(check_record));
    if (existing) {
        co_return std::move(*existing);
    }

    Unproved unproved = Unproved::from_shape(tool, shape);
    auto stage = [install_dir] { return prepare_staging(install_dir); };
    CO_TRY_ASSIGN(fs::path staging, co_await rt::run_blocking(pool, std::move(stage)));

    CO_TRY(co_await run_npm_install(limit, pool, runtime, env, unproved.package, unproved.version, staging));

    // From here on the old destination is gone, which is why npm must have succeeded first.
    auto move = [staging, install_dir] { return move_into_place(staging, install_dir); };
    CO_TRY(co_await rt::run_blocking(pool, std::move(move)));

    std::string message = fmt::format("Verifying {} {} runs...", tool, unproved.version);
    co_await progress.report(std::move(message));

    // The proof runs in the final directory, so what is tested is the tree at the path where it
    // will be used.
    auto proved = co_await prove(pool, install_dir, runtime, env, std::move(unproved));
    if (!proved) {
        auto remove = [install_dir] { remove_tree(install_dir); };
        co_await rt::run_blocking(pool, std::move(remove));
        co_return Err(std::move(proved).error());
    }
    // The record is written last: if the process stops at any earlier point, the new tree has no
    // record and the next call installs again. The lambda takes a copy because proved is still
    // returned below.
    auto write = [install_dir, record = *proved] { return write_record(install_dir, record); };
    CO_TRY(co_await rt::run_blocking(pool, std::move(write)));
    co_return std::move(*proved);
}

rt::Awaitable<Result<InstalledTool, InstallError>> install(rt::BlockingPool& pool, node::InstalledNode runtime,
                                                           environment::ChildEnv env, std::string tool,
                                                           InstallShape shape, fs::path install_dir,
                                                           rt::ProgressReporter& progress) {
    auto result = co_await install_within(kNpmInstallLimit, pool, std::move(runtime), std::move(env), std::move(tool),
                                          std::move(shape), std::move(install_dir), progress);
    co_return result;
}

} // namespace tolvex::npm
