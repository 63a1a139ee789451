#include "core/logs/pipeline.hpp"

#include "core/base/stderr_sink.hpp"

#include "core/base/text.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tolvex::logs {

namespace {

// The patterns are Perl-style with Unicode classes: `\s` is Unicode white
// space, `\S` its complement and `\d` any decimal digit (\p{Nd}); `^` and
// `$` anchor at the ends of the whole message. RE2's own `\s` and `\d` are
// ASCII, so the classes are spelled out. Original patterns:
//   wrangler_prefix_re  ^\[wrangler:(inf|info|warn|err|error|dbg|debug)\]\s*
//   http_re             ^\[info\]\s+(GET|POST|PUT|PATCH|DELETE|HEAD|OPTIONS)\s+(\S+)\s+(\d{3})
//                       (?:\s+OK)?(?:\s+\((\d+)ms\))?\s*$
//   queue_re            ^\[info\]\s+QUEUE\s+(\S+)\s+(\d+)/(\d+)(?:\s+\((\d+)ms\))?\s*$
//   bindings_header     ^Your Worker has access to the following bindings\s*:?\s*$
//   bindings_subheader  ^\s*Binding\s+Resource\s+Mode\s*$
//   bindings_decl       ^env\.([A-Z_][A-Z0-9_]*)\s+\(([^)]+)\)\s+(.+?)\s{2,}(local\s*\[not connected\]
//                       |not\s+supported(?:\s*[:\-]\s*.+)?|local)\s*$
#define S "[\\t-\\r\\x{85}\\p{Z}]"
#define NS "[^\\t-\\r\\x{85}\\p{Z}]"
#define D "\\p{Nd}"

constexpr const char* kWranglerPrefix = "^\\[wrangler:(inf|info|warn|err|error|dbg|debug)\\]" S "*";
constexpr const char* kHttp = "^\\[info\\]" S "+(GET|POST|PUT|PATCH|DELETE|HEAD|OPTIONS)" S "+(" NS
                              "+)" S "+(" D "{3})(?:" S "+OK)?(?:" S "+\\((" D "+)ms\\))?" S "*$";
constexpr const char* kQueue = "^\\[info\\]" S "+QUEUE" S "+(" NS "+)" S "+(" D "+)/(" D "+)(?:" S
                               "+\\((" D "+)ms\\))?" S "*$";
constexpr const char* kBindingsHeader =
    "^Your Worker has access to the following bindings" S "*:?" S "*$";
constexpr const char* kBindingsSubheader = "^" S "*Binding" S "+Resource" S "+Mode" S "*$";
constexpr const char* kBindingsDecl = "^env\\.([A-Z_][A-Z0-9_]*)" S "+\\(([^)]+)\\)" S "+(.+?)" S
                                      "{2,}(local" S "*\\[not connected\\]|not" S
                                      "+supported(?:" S "*[:\\-]" S "*.+)?|local)" S "*$";

#undef S
#undef NS
#undef D

std::unique_ptr<re2::RE2> compile(const char* pattern, const char* name) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<re2::RE2>(pattern, options);
    if (!re->ok()) {
        eprint_line(std::string(name) + ": " + re->error());
        std::abort();
    }
    return re;
}

std::string_view view(const re2::StringPiece& p) { return {p.data(), p.size()}; }

void raise(LogEntry& entry, LogLevel level) {
    if (entry.level < level) entry.level = level;
}

// Unicode White_Space at the start of `s`: its length in bytes, or 0.
std::size_t space_len(std::string_view s) {
    if (s.empty()) return 0;
    const auto c0 = static_cast<unsigned char>(s[0]);
    if (c0 == ' ' || (c0 >= '\t' && c0 <= '\r')) return 1;
    if (s.size() >= 2 && c0 == 0xC2) {
        const auto c1 = static_cast<unsigned char>(s[1]);
        if (c1 == 0x85 || c1 == 0xA0) return 2;
    }
    if (s.size() >= 3) {
        const auto c1 = static_cast<unsigned char>(s[1]);
        const auto c2 = static_cast<unsigned char>(s[2]);
        if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;
        if (c0 == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
            return 3;
        }
        if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;
        if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;
    }
    return 0;
}

// Unicode White_Space at the end of `s`: its length in bytes, or 0.
std::size_t trailing_space_len(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        const std::string_view tail = s.substr(s.size() - len);
        if (space_len(tail) == len) return len;
    }
    return 0;
}

std::string_view trim(std::string_view s) {
    while (std::size_t n = space_len(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_space_len(s)) s.remove_suffix(n);
    return s;
}

template <class N>
std::optional<N> parse_number(std::string_view digits) {
    N value{};
    const auto* end = digits.data() + digits.size();
    const auto r = std::from_chars(digits.data(), end, value);
    if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
    return value;
}

std::optional<HttpMethod> method_of(std::string_view word) {
    static constexpr std::pair<std::string_view, HttpMethod> kMethods[] = {
        {"GET", HttpMethod::Get},       {"POST", HttpMethod::Post}, {"PUT", HttpMethod::Put},
        {"PATCH", HttpMethod::Patch},   {"DELETE", HttpMethod::Delete},
        {"HEAD", HttpMethod::Head},     {"OPTIONS", HttpMethod::Options}};
    for (const auto& [name, method] : kMethods) {
        if (name == word) return method;
    }
    return std::nullopt;
}

BindingTypeTag binding_type_of(std::string_view trimmed) {
    using K = BindingTypeTag::Kind;
    static constexpr std::pair<std::string_view, K> kTypes[] = {
        {"durable object", K::DurableObject},
        {"workflow", K::Workflow},
        {"kv namespace", K::KvNamespace},
        {"queue", K::Queue},
        {"d1 database", K::D1Database},
        {"vectorize index", K::VectorizeIndex},
        {"r2 bucket", K::R2Bucket},
        {"secrets store secret", K::SecretsStoreSecret},
        {"service binding", K::ServiceBinding},
        {"analytics engine dataset", K::AnalyticsEngineDataset},
        {"environment variable", K::EnvironmentVariable},
        {"ai", K::Ai},
        {"hyperdrive", K::Hyperdrive},
    };
    const std::string lower = ascii_lowercase(trimmed);
    for (const auto& [name, kind] : kTypes) {
        if (name == lower) return BindingTypeTag::named(kind);
    }
    return BindingTypeTag::other_type(std::string(trimmed));
}

std::optional<BindingMode> binding_mode_of(std::string_view m) {
    const std::string l = ascii_lowercase(m);
    if (l.starts_with("local") && l.find("not connected") != std::string::npos) {
        return BindingMode::not_connected();
    }
    if (l.size() > 12 && l.starts_with("not supported")) {
        std::string_view rest = m.substr(13);
        for (;;) {
            if (std::size_t n = space_len(rest)) {
                rest.remove_prefix(n);
            } else if (!rest.empty() && (rest.front() == ':' || rest.front() == '-')) {
                rest.remove_prefix(1);
            } else {
                break;
            }
        }
        rest = trim(rest);
        return BindingMode::not_supported(rest.empty() ? std::nullopt
                                                       : std::optional<std::string>(rest));
    }
    if (l.starts_with("local")) {
        return BindingMode::local();
    }
    return std::nullopt;
}

// Step 2: the first group with a hit decides. Every marker begins with '['
// or with the byte E2 (the glyphs' UTF-8 lead byte), so only those
// positions are looked at.
std::optional<LogLevel> marker_level(std::string_view s) {
    bool warn = false;
    const char* const begin = s.data();
    const char* const end = begin + s.size();
    for (const char* p = static_cast<const char*>(std::memchr(begin, '[', s.size())); p != nullptr;
         p = static_cast<const char*>(std::memchr(p + 1, '[', static_cast<std::size_t>(end - p - 1)))) {
        const std::string_view rest(p, static_cast<std::size_t>(end - p));
        if (rest.starts_with("[ERROR]")) return LogLevel::Error;
        if (rest.starts_with("[WARNING]") || rest.starts_with("[WARN]")) warn = true;
    }
    for (const char* p = static_cast<const char*>(std::memchr(begin, 0xE2, s.size())); p != nullptr;
         p = static_cast<const char*>(std::memchr(p + 1, 0xE2, static_cast<std::size_t>(end - p - 1)))) {
        if (end - p < 3) break;
        const auto c1 = static_cast<unsigned char>(p[1]);
        const auto c2 = static_cast<unsigned char>(p[2]);
        // U+2718 E2 9C 98, U+2716 E2 9C 96, U+274C E2 9D 8C
        if ((c1 == 0x9C && (c2 == 0x98 || c2 == 0x96)) || (c1 == 0x9D && c2 == 0x8C)) {
            return LogLevel::Error;
        }
        // U+25B2 E2 96 B2, U+26A0 E2 9A A0
        if ((c1 == 0x96 && c2 == 0xB2) || (c1 == 0x9A && c2 == 0xA0)) warn = true;
    }
    if (warn) return LogLevel::Warn;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Hand matchers for the common shapes. Most lines are ASCII, where `\s` is
// one of \t..\r and the blank and `\d` one of 0-9; there the shapes are
// decided here exactly as the patterns would decide them, without an
// automaton. Text with any byte from 0x80 up goes to the patterns, which
// know the Unicode classes.

bool is_ascii(std::string_view s) {
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if ((w & kHighs) != 0) return false;
    }
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0x80) != 0) return false;
    }
    return true;
}

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over an ASCII message.
struct Scan {
    std::string_view s;
    std::size_t i = 0;

    bool at_end() const { return i == s.size(); }
    // `\s*`; true when it took at least one.
    bool spaces() {
        const std::size_t from = i;
        while (i < s.size() && ascii_space(s[i])) ++i;
        return i > from;
    }
    // `\S+` followed by `\s+`: the whole run (a shorter one would leave a
    // non-space next), and only when white space follows it.
    std::optional<std::string_view> word_then_spaces() {
        const std::size_t from = i;
        while (i < s.size() && !ascii_space(s[i])) ++i;
        const std::size_t end = i;
        if (end == from || !spaces()) return std::nullopt;
        return s.substr(from, end - from);
    }
    // `\d+` (greedy).
    std::optional<std::string_view> digits() {
        const std::size_t from = i;
        while (i < s.size() && ascii_digit(s[i])) ++i;
        if (i == from) return std::nullopt;
        return s.substr(from, i - from);
    }
    bool literal(std::string_view lit) {
        if (s.substr(i).starts_with(lit)) {
            i += lit.size();
            return true;
        }
        return false;
    }
    // `(?:\s+\((\d+)ms\))?\s*$`: false when the rest does not fit; the
    // group is left empty when it did not take part. The optional part
    // either fits as a whole or is skipped, and nothing else can consume its
    // text, so trying it once is what backtracking would find.
    bool duration_then_end(std::optional<std::string_view>& duration) {
        const std::size_t mark = i;
        std::optional<std::string_view> d;
        if (spaces() && literal("(") && (d = digits()) && literal("ms)")) {
            duration = d;
        } else {
            i = mark;
        }
        spaces();
        return at_end();
    }
};

struct HttpShape {
    std::string_view method;
    std::string_view path;
    std::string_view status;
    std::optional<std::string_view> duration;
};

// `http_re` on an ASCII message that begins with "[info]".
std::optional<HttpShape> match_http(std::string_view m) {
    Scan sc{m, 6};
    if (!sc.spaces()) return std::nullopt;
    HttpShape shape;
    auto method = sc.word_then_spaces();
    if (!method || !method_of(*method)) return std::nullopt;
    auto path = sc.word_then_spaces();
    if (!path) return std::nullopt;
    if (m.size() - sc.i < 3 || !ascii_digit(m[sc.i]) || !ascii_digit(m[sc.i + 1]) ||
        !ascii_digit(m[sc.i + 2])) {
        return std::nullopt;
    }
    shape.method = *method;
    shape.path = *path;
    shape.status = m.substr(sc.i, 3);
    sc.i += 3;
    // `(?:\s+OK)?`: taken when it fits; leaving it out could not help,
    // since nothing after it matches an "O".
    const std::size_t mark = sc.i;
    if (!(sc.spaces() && sc.literal("OK"))) sc.i = mark;
    if (!sc.duration_then_end(shape.duration)) return std::nullopt;
    return shape;
}

struct QueueShape {
    std::string_view queue;
    std::string_view acked;
    std::string_view total;
    std::optional<std::string_view> duration;
};

// `queue_re` on an ASCII message that begins with "[info]".
std::optional<QueueShape> match_queue(std::string_view m) {
    Scan sc{m, 6};
    if (!sc.spaces()) return std::nullopt;
    auto word = sc.word_then_spaces();
    if (!word || *word != "QUEUE") return std::nullopt;
    auto queue = sc.word_then_spaces();
    if (!queue) return std::nullopt;
    QueueShape shape;
    shape.queue = *queue;
    auto acked = sc.digits();
    if (!acked || !sc.literal("/")) return std::nullopt;
    auto total = sc.digits();
    if (!total) return std::nullopt;
    shape.acked = *acked;
    shape.total = *total;
    if (!sc.duration_then_end(shape.duration)) return std::nullopt;
    return shape;
}

} // namespace

std::optional<Framework> framework_from_str(std::string_view text) {
    static constexpr std::pair<std::string_view, Framework> kIds[] = {
        {"wrangler", Framework::Wrangler}, {"cloudflare-worker", Framework::Wrangler},
        {"vite", Framework::Vite},         {"next", Framework::NextJs},
        {"nextjs", Framework::NextJs},     {"astro", Framework::Astro},
        {"sveltekit", Framework::SvelteKit}, {"svelte-kit", Framework::SvelteKit},
        {"remix", Framework::Remix},       {"nuxt", Framework::Nuxt}};
    for (const auto& [id, framework] : kIds) {
        if (id == text) return framework;
    }
    return std::nullopt;
}

std::optional<LogEntry> BindingsCollector::into_synthetic() && {
    if (rows.empty()) {
        return std::nullopt;
    }
    LogEntry e;
    e.id = Uuid::new_v7();
    e.timestamp = timestamp;
    e.project_id = project_id;
    e.project_name = std::move(project_name);
    e.stream = stream;
    e.level = level;
    e.origin = origin;
    e.framework = framework;
    e.message = fmt::format("{} binding(s)", rows.size());
    e.context = LogContext{LogContext::WranglerBindings{std::move(rows)}};
    return e;
}

struct LogPipeline::Patterns {
    std::unique_ptr<re2::RE2> bindings_decl = compile(kBindingsDecl, "bindings_decl regex");
    std::unique_ptr<re2::RE2> bindings_subheader =
        compile(kBindingsSubheader, "bindings_subheader regex");
    std::unique_ptr<re2::RE2> bindings_header = compile(kBindingsHeader, "bindings_header regex");
    std::unique_ptr<re2::RE2> http_re = compile(kHttp, "http_re");
    std::unique_ptr<re2::RE2> queue_re = compile(kQueue, "queue_re");
    std::unique_ptr<re2::RE2> wrangler_prefix_re = compile(kWranglerPrefix, "wrangler_prefix_re");
};

LogPipeline::LogPipeline() : patterns_(std::make_unique<Patterns>()) {}
LogPipeline::~LogPipeline() = default;
LogPipeline::LogPipeline(LogPipeline&&) noexcept = default;
LogPipeline& LogPipeline::operator=(LogPipeline&&) noexcept = default;

std::optional<BindingRow> LogPipeline::parse_row(std::string_view message) const {
    re2::StringPiece g[5];
    if (!patterns_->bindings_decl->Match(re2::StringPiece(message.data(), message.size()), 0,
                                         message.size(), RE2::UNANCHORED, g, 5)) {
        return std::nullopt;
    }
    auto mode = binding_mode_of(trim(view(g[4])));
    if (!mode) {
        return std::nullopt;
    }
    return BindingRow{std::string(view(g[1])), std::string(trim(view(g[2]))), std::move(*mode),
                      binding_type_of(trim(view(g[3])))};
}

namespace {

template <class N>
std::optional<N> parse_group(const std::optional<std::string_view>& digits) {
    return digits ? parse_number<N>(*digits) : std::nullopt;
}

// The contexts from the groups, as the patterns or the hand matchers found
// them; nothing when a number does not fit.
std::optional<LogContext> http_context(const HttpShape& shape) {
    auto method = method_of(shape.method);
    auto status = parse_number<std::uint16_t>(shape.status);
    if (!method || !status) {
        return std::nullopt;
    }
    return LogContext{LogContext::HttpRequest{*method, std::string(shape.path), *status,
                                              parse_group<std::uint32_t>(shape.duration)}};
}

std::optional<LogContext> queue_context(const QueueShape& shape) {
    auto acked = parse_number<std::uint32_t>(shape.acked);
    auto total = parse_number<std::uint32_t>(shape.total);
    if (!acked || !total) {
        return std::nullopt;
    }
    return LogContext{LogContext::QueueDelivery{std::string(shape.queue), *acked, *total,
                                                parse_group<std::uint32_t>(shape.duration)}};
}

std::optional<std::string_view> optional_group(const re2::StringPiece& p) {
    if (p.data() == nullptr) return std::nullopt;
    return view(p);
}

} // namespace

void LogPipeline::enrich(LogEntry& entry) const {
    const std::string_view m = entry.message;
    // Both shapes begin with "[info]": most lines never reach a matcher.
    if (entry.context || !m.starts_with("[info]")) {
        return;
    }
    if (is_ascii(m)) {
        if (auto http = match_http(m)) {
            entry.context = http_context(*http);
        } else if (auto queue = match_queue(m)) {
            entry.context = queue_context(*queue);
        }
        return;
    }
    const re2::StringPiece text(m.data(), m.size());
    re2::StringPiece g[5];
    if (patterns_->http_re->Match(text, 0, m.size(), RE2::UNANCHORED, g, 5)) {
        entry.context = http_context(HttpShape{view(g[1]), view(g[2]), view(g[3]), optional_group(g[4])});
        return;
    }
    if (patterns_->queue_re->Match(text, 0, m.size(), RE2::UNANCHORED, g, 5)) {
        entry.context = queue_context(QueueShape{view(g[1]), view(g[2]), view(g[3]), optional_group(g[4])});
    }
}

std::optional<LogPipeline::Prefix> LogPipeline::wrangler_prefix(std::string_view m) const {
    // The word runs from the colon to the first ']' (none of the words holds
    // one); the blanks after it are taken here when they are ASCII.
    constexpr std::size_t kWordStart = std::string_view("[wrangler:").size();
    const std::size_t close = m.find(']', kWordStart);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view word = m.substr(kWordStart, close - kWordStart);
    static constexpr std::string_view kWords[] = {"inf", "info", "warn", "err", "error", "dbg", "debug"};
    if (std::find(std::begin(kWords), std::end(kWords), word) == std::end(kWords)) {
        return std::nullopt;
    }
    std::size_t end = close + 1;
    while (end < m.size() && ascii_space(m[end])) ++end;
    if (end == m.size() || (static_cast<unsigned char>(m[end]) & 0x80) == 0) {
        return Prefix{word, end};
    }
    // Unicode white space may follow: the pattern knows it.
    re2::StringPiece g[2];
    if (!patterns_->wrangler_prefix_re->Match(re2::StringPiece(m.data(), m.size()), 0, m.size(),
                                              RE2::UNANCHORED, g, 2)) {
        return std::nullopt;
    }
    return Prefix{word, g[0].size()};
}

void LogPipeline::process(LogEntry entry, std::vector<LogEntry>& out) {
    const bool wrangler = entry.framework == Framework::Wrangler;

    // 1. Wrangler's level prefix.
    if (wrangler && entry.message.starts_with("[wrangler:")) {
        if (auto prefix = wrangler_prefix(entry.message)) {
            std::string_view canonical;
            if (prefix->word == "error" || prefix->word == "err") {
                raise(entry, LogLevel::Error);
                canonical = "error";
            } else if (prefix->word == "warn") {
                raise(entry, LogLevel::Warn);
                canonical = "warn";
            } else if (prefix->word == "debug" || prefix->word == "dbg") {
                raise(entry, LogLevel::Debug);
                canonical = "debug";
            } else {
                raise(entry, LogLevel::Info);
                canonical = "info";
            }
            // The uniform prefix is always shorter than Wrangler's: it is
            // written over it in place.
            char head[8] = "[";
            const std::size_t head_len = canonical.size() + 3;
            std::memcpy(head + 1, canonical.data(), canonical.size());
            std::memcpy(head + 1 + canonical.size(), "] ", 2);
            entry.message.replace(0, prefix->length, head, head_len);
        }
    }

    // 2. Error and warning markers.
    if (auto level = marker_level(entry.message)) {
        raise(entry, *level);
    }

    const std::size_t first = out.size();
    // 3. The bindings table.
    if (wrangler && entry.project_id) {
        const Uuid project = *entry.project_id;
        const std::string_view m = entry.message;
        const re2::StringPiece text(m.data(), m.size());
        if (m.starts_with("Your Worker") && RE2::FullMatch(text, *patterns_->bindings_header)) {
            if (auto node = collectors_.extract(project)) {
                if (auto synthetic = std::move(node.mapped()).into_synthetic()) {
                    out.push_back(std::move(*synthetic));
                }
            }
            BindingsCollector collector;
            collector.project_id = project;
            collector.project_name = entry.project_name;
            collector.timestamp = entry.timestamp;
            collector.stream = entry.stream;
            collector.level = entry.level;
            collector.origin = entry.origin;
            collector.framework = entry.framework;
            collectors_.emplace(project, std::move(collector));
            out.push_back(std::move(entry));
        } else if (auto it = collectors_.empty() ? collectors_.end() : collectors_.find(project);
                   it != collectors_.end()) {
            if (RE2::FullMatch(text, *patterns_->bindings_subheader)) {
                return;
            }
            if (auto row = parse_row(m)) {
                it->second.rows.push_back(std::move(*row));
                return;
            }
            auto node = collectors_.extract(it);
            if (auto synthetic = std::move(node.mapped()).into_synthetic()) {
                out.push_back(std::move(*synthetic));
            }
            out.push_back(std::move(entry));
        } else {
            out.push_back(std::move(entry));
        }
    } else {
        out.push_back(std::move(entry));
    }

    // 4. Enrichment of what goes out.
    for (std::size_t i = first; i < out.size(); ++i) {
        enrich(out[i]);
    }
}

std::vector<LogEntry> LogPipeline::process(LogEntry entry) {
    std::vector<LogEntry> out;
    process(std::move(entry), out);
    return out;
}

std::vector<LogEntry> LogPipeline::flush() {
    auto collectors = std::move(collectors_);
    collectors_.clear();
    std::vector<LogEntry> out;
    for (auto& [project, collector] : collectors) {
        if (auto synthetic = std::move(collector).into_synthetic()) {
            out.push_back(std::move(*synthetic));
        }
    }
    return out;
}

} // namespace tolvex::logs
