#include "core/logs/project_secrets.hpp"

#include "core/base/text.hpp"
#include "core/logs/redact.hpp"
#include "core/persistence/bounded_read.hpp"
#include "core/wrangler/config.hpp"

#include <re2/re2.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <system_error>

namespace tolvex::logs {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxVariablesFileBytes = 1024 * 1024;

bool is_variables_file_name(std::string_view name) {
    return name == ".dev.vars" || name.starts_with(".dev.vars.") || name == ".env" || name.starts_with(".env.");
}

// Each line of a variable's value that is worth masking, once.
void add_maskable(std::vector<std::string>& out, std::string_view name, std::string_view value) {
    for (const std::string_view line : split(value, '\n')) {
        if (is_maskable_variable(name, line) && std::find(out.begin(), out.end(), line) == out.end()) {
            out.emplace_back(line);
        }
    }
}

// The values of one file's (or one environment's) variables that are
// remembered and masked wherever they stand whole: in a .dev.vars file,
// which holds a Worker's secrets by Wrangler's convention, every value that
// states no ordinary fact; in a .env file and the Wrangler configuration's
// [vars], which hold a project's settings beside its secrets, a value whose
// name says secret or that looks generated, so that hosts, regions, bucket
// and database names stay readable. Never a plain word (plain_word), nor a
// value that the same variables also give a name that says no secret
// ("POSTGRES_USER=postgres" beside "POSTGRES_PASSWORD=postgres"): those are
// masked only where they stand as a value, after a secret's name or as a
// URL's password, which the redaction's own rules find.
enum class Convention { EveryValueSecret, NamedOrGenerated };

// Whether a setting's value looks generated: as a value under any name
// does (value_looks_generated), or holding a word of twelve letters and
// digits or more of both letter cases whose letters and digits alternate at
// least twice ("cfgValue4Jk8Lp2"). Judged more widely than text of a log
// line, since a remembered value is masked only where it stands whole.
bool looks_generated_setting(std::string_view value) {
    if (value_looks_generated(value)) return true;
    std::size_t start = 0;
    while (start < value.size()) {
        std::size_t end = start;
        int changes = 0;
        bool lower = false;
        bool upper = false;
        bool digit = false;
        while (end < value.size() && std::isalnum(static_cast<unsigned char>(value[end])) != 0) {
            const char c = value[end];
            lower = lower || (c >= 'a' && c <= 'z');
            upper = upper || (c >= 'A' && c <= 'Z');
            digit = digit || (c >= '0' && c <= '9');
            if (end > start && ((c >= '0' && c <= '9') != (value[end - 1] >= '0' && value[end - 1] <= '9'))) ++changes;
            ++end;
        }
        if (end - start >= 12 && lower && upper && digit && changes >= 2) return true;
        start = end + 1;
    }
    return false;
}

void add_variables(std::vector<std::string>& out, const std::map<std::string, std::string>& vars,
                   Convention convention) {
    std::vector<std::string_view> open;
    for (const auto& [name, value] : vars) {
        if (!name_says_secret(name)) open.push_back(value);
    }
    std::vector<std::string_view> secret;
    for (const auto& [name, value] : vars) {
        if (name_says_secret(name)) secret.push_back(value);
    }
    const auto both = [&](std::string_view value) {
        return std::find(open.begin(), open.end(), value) != open.end() &&
               std::find(secret.begin(), secret.end(), value) != secret.end();
    };
    for (const auto& [name, value] : vars) {
        if (plain_word(value) != PlainWord::None || both(value)) continue;
        if (convention == Convention::NamedOrGenerated && !name_says_secret(name) && !looks_generated_setting(value)) {
            continue;
        }
        add_maskable(out, name, value);
    }
}

// White space as the dotenv parser's JavaScript means it (`\s`, and what
// String.prototype.trim drops), spelled in UTF-8 bytes: the text is matched
// byte by byte, so that bytes that are no UTF-8 stay in a value.
#define JS_WS                                                                                                  \
    "(?:[\\t\\n\\x0B\\f\\r ]|\\xC2\\xA0|\\xE1\\x9A\\x80|\\xE2\\x80[\\x80-\\x8A\\xA8\\xA9\\xAF]|\\xE2\\x81\\x9F|" \
    "\\xE3\\x80\\x80|\\xEF\\xBB\\xBF)"

RE2::Options dotenv_options() {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_longest_match(false);
    options.set_dot_nl(false);
    return options;
}

// One line of the parser, over the whole text (with its line ends made LF),
// matched leftmost-first from where the last match ended: a line that is no
// variable is passed over. Groups: the name and the raw value.
const RE2& dotenv_line() {
    static const RE2 re("(?m)^" JS_WS "*(?:export" JS_WS "+)?([\\w.-]+)(?:" JS_WS "*=" JS_WS "*?|:" JS_WS
                        "+?)(" JS_WS "*'(?:\\\\'|[^'])*'|" JS_WS "*\"(?:\\\\\"|[^\"])*\"|" JS_WS
                        "*`(?:\\\\`|[^`])*`|[^#\\r\\n]+)?" JS_WS "*(?:#.*)?$",
                        dotenv_options());
    return re;
}

const RE2& js_trimmed() {
    static const RE2 re("(?s)" JS_WS "*(.*?)" JS_WS "*", dotenv_options());
    return re;
}

#undef JS_WS

std::string with_line_feeds(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        out += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
        }
    }
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, copied)) {
        out.append(text, copied, at - copied);
        out.append(to);
        copied = at + from.size();
    }
    if (copied == 0) return;
    out.append(text, copied);
    text = std::move(out);
}

bool is_number(std::string_view v) {
    static const RE2 re("[+-]?[0-9]+(?:\\.[0-9]+)?");
    return RE2::FullMatch(v, re);
}

bool is_ip_address(std::string_view v) {
    const auto parses = [](std::string_view text, int family) {
        const std::string host(text);
        unsigned char buffer[sizeof(in6_addr)];
        return ::inet_pton(family, host.c_str(), buffer) == 1;
    };
    if (parses(v, AF_INET) || parses(v, AF_INET6)) return true;
    // With a port: 127.0.0.1:8787, [::1]:8787.
    const std::size_t colon = v.rfind(':');
    if (colon == std::string_view::npos || !parse_u32(v.substr(colon + 1))) return false;
    const std::string_view host = v.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        return parses(host.substr(1, host.size() - 2), AF_INET6);
    }
    return parses(host, AF_INET);
}

bool is_time_zone(std::string_view v) {
    static const RE2 re(
        "(?:Africa|America|Antarctica|Arctic|Asia|Atlantic|Australia|Europe|Indian|Pacific|Etc)"
        "(?:/[A-Za-z][A-Za-z_-]*(?:[+-][0-9]{1,2})?){1,2}");
    return RE2::FullMatch(v, re);
}

bool is_plain_path(std::string_view v) {
    if (!v.starts_with('/') && !v.starts_with("./") && !v.starts_with("../") && !v.starts_with("~/")) return false;
    return named_pieces_only(v, "/.");
}

bool is_plain_url(std::string_view v) {
    static const RE2 scheme("[A-Za-z][A-Za-z0-9+.-]*://");
    re2::StringPiece rest(v.data(), v.size());
    if (!RE2::Consume(&rest, scheme)) return false;
    const std::string_view after(rest.data(), rest.size());
    const std::string_view authority = after.substr(0, after.find_first_of("/?#"));
    return authority.find('@') == std::string_view::npos && named_pieces_only(after, "/?&=#;.:");
}

} // namespace

std::map<std::string, std::string> parse_dotenv(std::string_view source) {
    std::map<std::string, std::string> out;
    const std::string text = with_line_feeds(source);
    const RE2& line = dotenv_line();
    re2::StringPiece sub[3];
    std::size_t pos = 0;
    while (pos < text.size() &&
           line.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, sub, 3)) {
        const std::string_view raw = sub[2].data() != nullptr ? std::string_view(sub[2].data(), sub[2].size()) : "";
        re2::StringPiece trimmed;
        RE2::FullMatch(re2::StringPiece(raw.data(), raw.size()), js_trimmed(), &trimmed);
        std::string value(trimmed.data(), trimmed.size());
        const char quote = value.empty() ? '\0' : value.front();
        if (value.size() >= 2 && (quote == '\'' || quote == '"' || quote == '`') && value.back() == quote) {
            value = value.substr(1, value.size() - 2);
        }
        if (quote == '"') {
            replace_all(value, "\\n", "\n");
            replace_all(value, "\\r", "\r");
        }
        out[std::string(sub[1].data(), sub[1].size())] = std::move(value);
        const auto end = static_cast<std::size_t>(sub[0].data() + sub[0].size() - text.data());
        // A match is never empty (a name has a character), but guard the loop.
        pos = end > pos ? end : pos + 1;
    }
    return out;
}

bool is_ordinary_value(std::string_view value) {
    return is_number(value) || is_ip_address(value) || is_time_zone(value) || is_plain_path(value) ||
           is_plain_url(value);
}

bool is_maskable_value(std::string_view value) { return is_maskable_variable("", value); }

bool is_maskable_variable(std::string_view name, std::string_view value) {
    static constexpr std::string_view kModeWords[] = {"development", "production", "localhost"};
    return value.size() >= kMinKnownSecretLength && (name_says_secret(name) || !is_ordinary_value(value)) &&
           plain_word(value) != PlainWord::State &&
           std::find(std::begin(kModeWords), std::end(kModeWords), value) == std::end(kModeWords);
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
        add_variables(out, parse_dotenv(**text),
                      name.starts_with(".dev.vars") ? Convention::EveryValueSecret : Convention::NamedOrGenerated);
    }
    if (const auto config = wrangler::find_config_file(project_dir)) {
        if (auto parsed = wrangler::parse_wrangler_config(*config)) {
            auto add_vars = [&](const std::optional<std::map<std::string, std::string>>& vars) {
                if (!vars) return;
                add_variables(out, *vars, Convention::NamedOrGenerated);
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

namespace {

// The user information of the URL in `value` (what stands before the last
// "@" of its authority), if it has any. The web's schemes end the authority
// at '/', '?' or '#', as browsers do; the drivers of databases, queues and
// caches at '/' alone, so a password there may hold '#' and '?'.
std::optional<std::string_view> url_userinfo(std::string_view value) {
    const std::size_t scheme_end = value.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::string scheme = ascii_lowercase(value.substr(0, scheme_end));
    const bool web = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
    std::string_view authority = value.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of(web ? "/?#" : "/"));
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    return authority.substr(0, at);
}

// The password of the user information of the URL in `value`, if any.
std::optional<std::string_view> url_password(std::string_view value) {
    const auto userinfo = url_userinfo(value);
    if (!userinfo) return std::nullopt;
    const std::size_t colon = userinfo->find(':');
    if (colon == std::string_view::npos || colon + 1 == userinfo->size()) return std::nullopt;
    return userinfo->substr(colon + 1);
}

// The key given as the user name of the URL in `value`, without a password
// (an error tracker's DSN: "https://<key>@o4504.ingest.example.io/42"): as
// the URL shape of the redaction reads one, sixteen letters and digits or
// more, here with a digit among them, so that a plain user name
// ("deploybotforreleases") is not remembered.
std::optional<std::string_view> url_user_key(std::string_view value) {
    const auto user = url_userinfo(value);
    if (!user || user->size() < 16) return std::nullopt;
    const auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!std::all_of(user->begin(), user->end(), alnum) ||
        std::none_of(user->begin(), user->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return *user;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

std::vector<std::string> environment_secret_values(const std::map<std::string, std::string>& env) {
    std::vector<std::string> out;
    std::vector<std::string_view> open;
    for (const auto& [name, value] : env) {
        if (!name_says_secret(name)) open.push_back(value);
    }
    for (const auto& [name, value] : env) {
        if (name_says_secret(name) && plain_word(value) == PlainWord::None &&
            std::find(open.begin(), open.end(), value) == open.end()) {
            add_maskable(out, name, value);
        }
        if (const auto password = url_password(value); password && plain_word(*password) == PlainWord::None) {
            add_maskable(out, "password", *password);
            add_maskable(out, "password", percent_decoded(*password));
        }
        if (const auto key = url_user_key(value)) {
            add_maskable(out, "dsn_key", *key);
        }
    }
    return out;
}

void remember_environment_secrets(const std::map<std::string, std::string>& env) {
    remember_secret_values(environment_secret_values(env));
}

} // namespace tolvex::logs
