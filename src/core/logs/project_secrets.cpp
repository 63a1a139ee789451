#include "core/logs/project_secrets.hpp"

#include "core/base/text.hpp"
#include "core/logs/redact.hpp"
#include "core/persistence/bounded_read.hpp"
#include "core/wrangler/config.hpp"

#include <algorithm>
#include <system_error>

namespace tolvex::logs {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxVariablesFileBytes = 1024 * 1024;

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool is_variables_file_name(std::string_view name) {
    return name == ".dev.vars" || name.starts_with(".dev.vars.") || name == ".env" || name.starts_with(".env.");
}

void add_maskable(std::vector<std::string>& out, std::string value) {
    if (is_maskable_value(value) && std::find(out.begin(), out.end(), value) == out.end()) {
        out.push_back(std::move(value));
    }
}

} // namespace

std::vector<std::string> dotenv_values(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t nl = text.find('\n', start);
        std::string_view line =
            trim_blanks(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.starts_with("export ")) {
            line.remove_prefix(7);
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        std::string_view value = trim_blanks(line.substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        out.emplace_back(value);
    }
    return out;
}

bool is_maskable_value(std::string_view value) {
    if (value.size() < kMinKnownSecretLength) {
        return false;
    }
    return !std::all_of(value.begin(), value.end(),
                        [](char c) { return (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.'; });
}

std::vector<std::string> project_secret_values(const fs::path& project_dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(project_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code sec;
        if (!is_variables_file_name(name) || !it->is_regular_file(sec)) {
            continue;
        }
        auto text = bounded_read::read_file_capped(it->path(), kMaxVariablesFileBytes);
        if (!text || !*text) {
            continue;
        }
        for (auto& value : dotenv_values(**text)) {
            add_maskable(out, std::move(value));
        }
    }
    if (const auto config = wrangler::find_config_file(project_dir)) {
        if (auto parsed = wrangler::parse_wrangler_config(*config)) {
            auto add_vars = [&](const std::optional<std::map<std::string, std::string>>& vars) {
                if (!vars) return;
                for (const auto& [name, value] : *vars) {
                    add_maskable(out, value);
                }
            };
            add_vars(parsed->vars);
            for (const auto& [env_name, env] : parsed->env) {
                add_vars(env.vars);
            }
        }
    }
    return out;
}

void remember_project_secrets(const fs::path& project_dir) {
    remember_secret_values(project_secret_values(project_dir));
}

} // namespace tolvex::logs
