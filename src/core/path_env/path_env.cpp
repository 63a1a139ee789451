#include "core/path_env/path_env.hpp"

#include "core/base/utf8.hpp"

#include <system_error>

#include <sys/stat.h>

namespace tolvex::path_env {

namespace fs = std::filesystem;

Components path_components(const fs::path& path) {
    const std::string& s = path.native();
    Components out;
    if (!s.empty() && s.front() == '/') {
        out.emplace_back("/");
    }
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string::npos) {
            j = s.size();
        }
        const std::string_view part(s.data() + i, j - i);
        if (part == ".") {
            if (i == 0) {
                out.emplace_back(part); // "./x" keeps its leading "."
            }
        } else if (!part.empty()) {
            out.emplace_back(part);
        }
        i = j + 1;
    }
    return out;
}

bool paths_equal(const fs::path& a, const fs::path& b) { return path_components(a) == path_components(b); }

fs::path expand_tilde(const fs::path& path, const std::optional<fs::path>& home) {
    if (!home || !is_valid_utf8(path.native())) {
        return path;
    }
    const std::string& s = path.native();
    if (s == "~") {
        return *home;
    }
    if (s.size() >= 2 && s[0] == '~' && s[1] == '/') {
        return *home / fs::path(s.substr(2));
    }
    return path;
}

bool is_executable_file(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

namespace {

std::optional<fs::path> canonical_of(const fs::path& path) {
    std::error_code ec;
    fs::path c = fs::canonical(path, ec);
    if (ec) {
        return std::nullopt;
    }
    return c;
}

struct DirKey {
    Components literal;
    Components expanded;
    std::optional<fs::path> canonical;
};

DirKey key_of(const fs::path& entry, const std::optional<fs::path>& home) {
    const fs::path expanded = expand_tilde(entry, home);
    return DirKey{path_components(entry), path_components(expanded), canonical_of(expanded)};
}

bool same_dir(const DirKey& a, const DirKey& b) {
    if (a.literal == b.literal || a.expanded == b.expanded) {
        return true;
    }
    return a.canonical && b.canonical && paths_equal(*a.canonical, *b.canonical);
}

} // namespace

Target::Target(const fs::path& path, std::optional<fs::path> home)
    : literal_(path_components(path)), expanded_(expand_tilde(path, home)),
      expanded_components_(path_components(expanded_)), canonical_(canonical_of(expanded_)),
      home_(std::move(home)) {}

bool Target::matches(const fs::path& entry) const {
    if (path_components(entry) == literal_) {
        return true;
    }
    const fs::path expanded = expand_tilde(entry, home_);
    if (path_components(expanded) == expanded_components_) {
        return true;
    }
    // Canonicalisation touches the file system: only after both textual
    // tests failed.
    if (!canonical_) {
        return false;
    }
    const auto other = canonical_of(expanded);
    return other && paths_equal(*other, *canonical_);
}

PathList PathList::parse_with_home(std::optional<std::string_view> text, std::optional<fs::path> home) {
    std::vector<fs::path> dirs;
    if (text) {
        std::size_t i = 0;
        while (true) {
            const std::size_t j = text->find(':', i);
            if (j == std::string_view::npos) {
                dirs.emplace_back(std::string(text->substr(i)));
                break;
            }
            dirs.emplace_back(std::string(text->substr(i, j - i)));
            i = j + 1;
        }
    }
    return PathList(std::move(dirs), std::move(home));
}

std::size_t PathList::dedupe() {
    std::vector<DirKey> keys;
    keys.reserve(dirs_.size());
    for (const auto& d : dirs_) {
        keys.push_back(key_of(d, home_));
    }
    std::vector<fs::path> kept_dirs;
    std::vector<const DirKey*> kept_keys;
    for (std::size_t i = 0; i < dirs_.size(); ++i) {
        bool duplicate = false;
        for (const DirKey* k : kept_keys) {
            if (same_dir(*k, keys[i])) {
                duplicate = true;
                break;
            }
        }
        if (!duplicate) {
            kept_dirs.push_back(std::move(dirs_[i]));
            kept_keys.push_back(&keys[i]);
        }
    }
    const std::size_t removed = dirs_.size() - kept_dirs.size();
    dirs_ = std::move(kept_dirs);
    return removed;
}

std::string PathList::render() const {
    std::string out;
    for (std::size_t i = 0; i < dirs_.size(); ++i) {
        if (i > 0) {
            out.push_back(':');
        }
        out += lossy_utf8(dirs_[i].native());
    }
    return out;
}

bool PathList::contains_dir(const fs::path& dir) const {
    const Target target(dir, home_);
    for (const auto& d : dirs_) {
        if (target.matches(d)) {
            return true;
        }
    }
    return false;
}

std::size_t PathList::remove_dir(const fs::path& dir) {
    const Target target(dir, home_);
    const std::size_t before = dirs_.size();
    std::erase_if(dirs_, [&](const fs::path& d) { return target.matches(d); });
    return before - dirs_.size();
}

std::vector<fs::path> resolve_program(const fs::path& program, const PathList& list, const fs::path& cwd) {
    std::vector<fs::path> out;
    if (program.native().find('/') != std::string::npos) {
        const fs::path candidate = program.is_absolute() ? program : cwd / program;
        if (is_executable_file(candidate)) {
            out.push_back(candidate);
        }
        return out;
    }
    for (const auto& entry : list.dirs()) {
        fs::path base;
        if (entry.empty()) {
            base = cwd;
        } else if (entry.is_absolute()) {
            base = entry;
        } else {
            base = cwd / entry;
        }
        fs::path candidate = base / program;
        if (is_executable_file(candidate)) {
            out.push_back(std::move(candidate));
        }
    }
    return out;
}

} // namespace tolvex::path_env
