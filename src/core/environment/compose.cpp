/*
 * Turns a ResolvedEnvironment into the variables a child starts with. Each factory ends in
 * compose_with_path, which copies env.daemon and replaces PATH, so what the login shell exported
 * reaches a child just as far as env.path() draws on it. The Node.js factories reorder that list
 * before it is rendered, and the certificate variable is set last, on the finished map.
 */
#include "core/environment/compose.hpp"

#include "core/base/utf8.hpp"
#include "core/certs/certs.hpp"

#include <vector>

namespace tolvex::environment {

namespace fs = std::filesystem;

namespace {

// `dir` first, then the entries of `list` that are not the same directory.
path_env::PathList put_first(path_env::PathList list, const fs::path& dir) {
    list.remove_dir(dir);
    std::vector<fs::path> dirs{dir};
    dirs.insert(dirs.end(), list.dirs().begin(), list.dirs().end());
    return path_env::PathList(std::move(dirs), list.home());
}

} // namespace

ChildEnv compose_with_path(const ResolvedEnvironment& env, std::string path_text) {
    VarMap vars = env.daemon;
    vars.erase(std::string(kExecDepthVar));
    vars.insert_or_assign("PATH", std::move(path_text));
    return ChildEnv(std::move(vars));
}

ChildEnv ChildEnv::from_resolved(const ResolvedEnvironment& env) { return compose_with_path(env, env.path().render()); }

ChildEnv ChildEnv::for_node(const ResolvedEnvironment& env, const fs::path& node_install_dir,
                            const std::optional<fs::path>& tool_dir, const std::optional<fs::path>& ca_bundle) {
    path_env::PathList list = env.path();
    if (tool_dir) {
        list = put_first(std::move(list), *tool_dir);
    }
    // Whatever is put first last ends up in front, so the runtime's bin follows the tool directory
    // here. With PATH /usr/bin, tool /t and runtime /n the result is /n/bin, /t, /usr/bin; in the
    // other order a `node` in /t would shadow the chosen runtime.
    list = put_first(std::move(list), node_install_dir / "bin");
    ChildEnv out = compose_with_path(env, list.render());
    if (ca_bundle) {
        out.set("NODE_EXTRA_CA_CERTS", lossy_path(*ca_bundle));
    }
    return out;
}

ChildEnv ChildEnv::for_node_with_active_ca(const ResolvedEnvironment& env, const fs::path& node_install_dir,
                                           const std::optional<fs::path>& tool_dir) {
    return for_node(env, node_install_dir, tool_dir, certs::active_bundle());
}

ChildEnv& ChildEnv::set(std::string_view name, std::string value) {
    vars_.insert_or_assign(std::string(name), std::move(value));
    return *this;
}

std::optional<std::string> ChildEnv::home() const {
    auto it = vars_.find("HOME");
    if (it == vars_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Rvalue-qualified because the map is moved out into the result: a named ChildEnv needs std::move
// and must not be relied on afterwards.
ChildEnv ChildEnv::without(std::initializer_list<std::string_view> names) && {
    for (auto name : names) {
        vars_.erase(std::string(name));
    }
    return std::move(*this);
}

} // namespace tolvex::environment
