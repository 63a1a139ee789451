/*
 * Gives environment tests a throwaway home, shell scripts that stand in for login shells, and an
 * EnvironmentSource built from both. A test writes its startup files and script first, then hands
 * source() to a store. The files live in the TmpDir held by ShellHome, so that object has to
 * outlast the stores and shells that read them.
 */
#pragma once

// Login shells run against a temporary home: never the real user's files.

#include "core/environment/environment.hpp"
#include "support/tmp_dir.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tolvex::test {

namespace fs = std::filesystem;

// Looks in two fixed directories and ignores PATH, so nullopt means that neither holds an
// executable of that name.
inline std::optional<fs::path> find_shell(const char* name) {
    for (const char* dir : {"/usr/bin", "/bin"}) {
        fs::path p = fs::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) {
            return p;
        }
    }
    return std::nullopt;
}

class ShellHome {
public:
    ShellHome() { fs::create_directories(home()); }

    fs::path home() const { return tmp_ / "home"; }
    fs::path dir() const { return tmp_.path(); }

    // A relative path lands in the home; an absolute one is used as it is, which lets script()
    // write outside the home. An existing file is truncated.
    fs::path write(const fs::path& rel, const std::string& text) const {
        const fs::path p = rel.is_absolute() ? rel : home() / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        return p;
    }

    // An executable script in the temporary directory.
    fs::path script(const std::string& name, const std::string& body) const {
        const fs::path p = write(dir() / "bin" / name, "#!/bin/sh\n" + body);
        ::chmod(p.c_str(), 0755);
        return p;
    }

    environment::EnvironmentSource source(const fs::path& shell,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        environment::EnvironmentSource s;
        s.login_shell_provider = [shell] { return std::optional<fs::path>(shell); };
        // Both providers own copies of what they return and hold no reference to this object.
        s.daemon_environment_provider = [h = home()] {
            return environment::VarMap{
                {"HOME", h.string()}, {"PATH", "/usr/local/bin:/usr/bin"}, {"TOLVEX_DAEMON_ONLY", "1"}};
        };
        s.capture_timeout = timeout;
        return s;
    }

private:
    TmpDir tmp_;
};

} // namespace tolvex::test
