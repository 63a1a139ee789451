/*
 * Turns the raw inotify stream into callbacks by keeping, in one State, which kernel descriptor
 * serves which watches. Watch::add fills these tables while walking a tree. The reader thread
 * takes events in batches, looks each one up in the tables, extends them for new directories, and
 * then runs the callbacks of the watches concerned. Destroying a Watch takes its id out again. A
 * single mutex guards the tables and is held during walks, filters and callbacks alike.
 */
#include "core/platform/tree_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace tolvex::platform {

namespace fs = std::filesystem;

namespace {

// IN_ONLYDIR is no event but a condition: adding a path that is not a directory then fails. Queue
// overflow and IN_IGNORED are delivered without being asked for, so dispatch handles them although
// they are not listed here.
constexpr std::uint32_t kTreeEvents = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE | IN_ATTRIB | IN_ONLYDIR;

// The kind of an event from its mask (one of the watched bits is set).
TreeWatcher::Event::Kind kind_of(std::uint32_t mask) {
    using Kind = TreeWatcher::Event::Kind;
    if ((mask & IN_CREATE) != 0) return Kind::Created;
    if ((mask & IN_MODIFY) != 0) return Kind::Modified;
    if ((mask & IN_CLOSE_WRITE) != 0) return Kind::ClosedAfterWrite;
    if ((mask & IN_MOVED_FROM) != 0) return Kind::MovedFrom;
    if ((mask & IN_MOVED_TO) != 0) return Kind::MovedTo;
    if ((mask & IN_DELETE) != 0) return Kind::Deleted;
    return Kind::Attributes;
}

} // namespace

// The tables refer to each other by id and descriptor, so an entry in dirs[wd].users must have its
// counterpart in wds_of[id]. add_one, remove and the IN_IGNORED branch change both sides together.
struct TreeWatcher::State {
    int fd = -1;
    mutable std::mutex mutex;
    // Ids only go up, so a destroyed watch's id is not handed to a later one.
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    // Holds an id only if its watch was given a filter; dispatch reads a missing entry as "accept
    // everything".
    std::map<std::uint64_t, EventFilter> filters;
    struct Dir {
        fs::path path;
        std::set<std::uint64_t> users;
    };
    // The kernel returns the same descriptor when a directory is added twice to one instance, so
    // overlapping trees share one entry here and users works as its reference count.
    std::map<int, Dir> dirs;
    std::map<std::uint64_t, std::set<int>> wds_of;

    // Under the lock.
    Result<void, IoError> add_one(std::uint64_t id, const fs::path& dir) {
        const int wd = ::inotify_add_watch(fd, dir.c_str(), kTreeEvents);
        if (wd < 0) {
            return Err(IoError::last_os_error());
        }
        auto& entry = dirs[wd];
        entry.path = dir;
        entry.users.insert(id);
        wds_of[id].insert(wd);
        return {};
    }

    // Under the lock: the root, then every directory below it that can be
    // watched. The root's own failure is the result.
    Result<void, IoError> add_tree(std::uint64_t id, const fs::path& root) {
        // The root is watched before its entries are listed, and each directory below before the
        // iterator steps into it. An entry made during the walk is thus either listed or reported
        // as an event.
        TRY(add_one(id, root));
        std::error_code ec;
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code type_ec;
            // is_directory follows symbolic links, so the second test keeps the watch from
            // reaching a directory the tree merely links to.
            if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
                (void)add_one(id, it->path());
            }
        }
        return {};
    }

    // Under the lock.
    void remove(std::uint64_t id) {
        callbacks.erase(id);
        filters.erase(id);
        const auto found = wds_of.find(id);
        if (found == wds_of.end()) {
            return;
        }
        for (const int wd : found->second) {
            auto dir = dirs.find(wd);
            if (dir == dirs.end()) {
                continue;
            }
            dir->second.users.erase(id);
            // The kernel watch is given up only with its last user; another watch on an
            // overlapping tree keeps it.
            if (dir->second.users.empty()) {
                ::inotify_rm_watch(fd, wd);
                dirs.erase(dir);
            }
        }
        wds_of.erase(found);
    }

    void dispatch(const char* buffer, std::size_t length) {
        const std::lock_guard lock(mutex);
        std::set<std::uint64_t> changed;
        for (std::size_t at = 0; at + sizeof(inotify_event) <= length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Records vary in length, as the name and its padding follow the header: a 16-byte
            // header with len 16 moves the offset by 32. Advancing here lets every continue below
            // go on to the next record.
            at += sizeof(inotify_event) + event->len;
            // An overflow record belongs to no directory (its descriptor is -1), so it must be
            // handled before the lookup. Filters are not asked, since what was lost is unknown.
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                for (const auto& [id, callback] : callbacks) {
                    changed.insert(id);
                }
                continue;
            }
            const auto dir = dirs.find(event->wd);
            // Events still queued for a directory that remove() has dropped end here.
            if (dir == dirs.end()) {
                continue;
            }
            // The kernel has already discarded this watch, for instance because the directory was
            // deleted, so only the tables need clearing.
            if ((event->mask & IN_IGNORED) != 0) {
                for (const auto id : dir->second.users) {
                    wds_of[id].erase(event->wd);
                }
                dirs.erase(dir);
                continue;
            }
            // A copy, because add_tree changes the tables while these users are being looped over.
            const auto users = dir->second.users;
            if ((event->mask & IN_ISDIR) != 0 && (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0 && event->len > 0) {
                const fs::path made = dir->second.path / event->name;
                for (const auto id : users) {
                    (void)add_tree(id, made);
                }
            }
            // The name is padded with NULs up to len, so the view is built from the C string and
            // stops at the first one.
            const Event seen{kind_of(event->mask), event->len > 0 ? std::string_view(event->name) : std::string_view(),
                             (event->mask & IN_ISDIR) != 0};
            for (const auto id : users) {
                const auto filter = filters.find(id);
                if (filter == filters.end() || filter->second(seen)) {
                    changed.insert(id);
                }
            }
        }
        // Callbacks run after the whole buffer is handled and ids are kept in a set, so a watch is
        // called at most once per read: ten writes in one batch give one call.
        for (const auto id : changed) {
            if (const auto callback = callbacks.find(id); callback != callbacks.end()) {
                callback->second();
            }
        }
    }

    void run() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            dispatch(buffer, static_cast<std::size_t>(n));
        }
    }
};

TreeWatcher::TreeWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here, where State is complete, as the unique_ptr needs the full type to delete it.
TreeWatcher::~TreeWatcher() = default;

Result<std::shared_ptr<TreeWatcher>, IoError> TreeWatcher::shared() {
    static std::mutex mutex;
    // Made once and kept for the process's life, like its reading thread.
    static std::shared_ptr<TreeWatcher>* instance = nullptr;
    const std::lock_guard lock(mutex);
    if (instance != nullptr) {
        return *instance;
    }
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
        return Err(IoError::last_os_error());
    }
    auto state = std::make_unique<State>();
    state->fd = fd;
    State* raw = state.get();
    // The shared_ptr itself lives on the heap and is not deleted, so no static destructor can free
    // the State that the detached thread reads through raw.
    instance = new std::shared_ptr<TreeWatcher>(std::make_shared<TreeWatcher>(std::move(state)));
    std::thread([raw] { raw->run(); }).detach();
    return *instance;
}

std::unique_ptr<TreeWatcher::Watch> TreeWatcher::watch(std::function<void()> on_change, EventFilter counts) {
    const std::lock_guard lock(state_->mutex);
    const std::uint64_t id = state_->next_id++;
    state_->callbacks.emplace(id, std::move(on_change));
    if (counts) {
        state_->filters.emplace(id, std::move(counts));
    }
    return std::unique_ptr<Watch>(new Watch(shared_from_this(), id));
}

std::size_t TreeWatcher::watch_count() const {
    const std::lock_guard lock(state_->mutex);
    return state_->callbacks.size();
}

// Shared directories count once: two watches on the same tree of five directories give 5 here and
// 2 in watch_count().
std::size_t TreeWatcher::kernel_watch_count() const {
    const std::lock_guard lock(state_->mutex);
    return state_->dirs.size();
}

// The lock is held for the whole walk, so events read meanwhile wait and find the finished tables.
Result<void, IoError> TreeWatcher::Watch::add(const fs::path& root) {
    const std::lock_guard lock(owner_->state_->mutex);
    return owner_->state_->add_tree(id_, root);
}

// Waits for a dispatch in progress, which is what guarantees that no callback runs once the
// destructor has returned.
TreeWatcher::Watch::~Watch() {
    const std::lock_guard lock(owner_->state_->mutex);
    owner_->state_->remove(id_);
}

} // namespace tolvex::platform
