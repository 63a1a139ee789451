#include "core/dns/resolve.hpp"

#include "core/base/json.hpp"
#include "core/runtime/blocking.hpp"

#include <arpa/inet.h>
#include <ares.h>
#include <netdb.h>
#include <poll.h>

#include <chrono>
#include <mutex>

namespace tolvex::dns::resolve {

namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Trims ASCII white space and the Unicode spaces that UTF-8 names may carry
// (no-break space, the ideographic space and the U+2000 block).
std::string trim(std::string text) {
    auto strip_front = [&]() -> bool {
        if (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) {
            text.erase(0, 1);
            return true;
        }
        for (const std::string_view sp : {"\u00a0", "\u3000", "\u2028", "\u2029", "\u0085", "\u1680", "\u202f",
                                          "\u205f", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
                                          "\u2006", "\u2007", "\u2008", "\u2009", "\u200a"}) {
            if (text.starts_with(sp)) {
                text.erase(0, sp.size());
                return true;
            }
        }
        return false;
    };
    auto strip_back = [&]() -> bool {
        if (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) {
            text.pop_back();
            return true;
        }
        for (const std::string_view sp : {"\u00a0", "\u3000", "\u2028", "\u2029", "\u0085", "\u1680", "\u202f",
                                          "\u205f", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
                                          "\u2006", "\u2007", "\u2008", "\u2009", "\u200a"}) {
            if (text.ends_with(sp)) {
                text.erase(text.size() - sp.size());
                return true;
            }
        }
        return false;
    };
    while (strip_front()) {
    }
    while (strip_back()) {
    }
    return text;
}

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

bool under(const std::string& name, const std::string& label) {
    std::string n = lower(name);
    if (n.ends_with('.')) {
        n.pop_back();
    }
    return n == label || n.ends_with("." + label);
}

void library_init() {
    static std::once_flag once;
    std::call_once(once, [] { (void)ares_library_init(ARES_LIB_INIT_ALL); });
}

struct Query {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<std::string> addresses;
};

void on_host(void* arg, int status, int, hostent* host) {
    auto* q = static_cast<Query*>(arg);
    q->done = true;
    q->status = status;
    if (status != ARES_SUCCESS || host == nullptr) {
        return;
    }
    for (char** a = host->h_addr_list; a != nullptr && *a != nullptr; ++a) {
        char text[INET6_ADDRSTRLEN] = {};
        if (::inet_ntop(host->h_addrtype, *a, text, sizeof text) != nullptr) {
            q->addresses.emplace_back(text);
        }
    }
}

// Runs the channel until the query is answered (c-ares enforces the
// per-query time limit and the retries).
void wait(ares_channel channel, const Query& q) {
    while (!q.done) {
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        const int mask = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
        std::vector<pollfd> fds;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(mask, i)) {
                events |= POLLIN;
            }
            if (ARES_GETSOCK_WRITABLE(mask, i)) {
                events |= POLLOUT;
            }
            if (events != 0) {
                fds.push_back(pollfd{socks[i], events, 0});
            }
        }
        timeval tv{};
        timeval* left = ares_timeout(channel, nullptr, &tv);
        const int ms = left == nullptr ? 100 : static_cast<int>(left->tv_sec * 1000 + left->tv_usec / 1000);
        const int ready = ::poll(fds.data(), fds.size(), ms);
        if (ready <= 0) {
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            continue;
        }
        for (const auto& p : fds) {
            ares_process_fd(channel, (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
                            (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
        }
    }
}

} // namespace

std::string ServerAddress::to_string() const {
    if (ip.find(':') != std::string::npos) {
        return "[" + ip + "]:" + std::to_string(port);
    }
    return ip + ":" + std::to_string(port);
}

json::OrderedValue to_json_value(const DnsTestResult& r) {
    json::OrderedValue out = json::OrderedValue::object();
    out["hostname"] = r.hostname;
    out["server"] = r.server;
    out["resolved"] = r.resolved;
    out["rtt_ms"] = r.rtt_ms ? json::OrderedValue(*r.rtt_ms) : json::OrderedValue();
    out["error"] = r.error ? json::OrderedValue(*r.error) : json::OrderedValue();
    return out;
}

Result<std::vector<std::string>, std::string> direct_lookup_blocking(const ServerAddress& server,
                                                                     const std::string& host) {
    // Literals and the reserved names need no server.
    for (const int family : {AF_INET, AF_INET6}) {
        unsigned char buf[sizeof(in6_addr)];
        if (::inet_pton(family, host.c_str(), buf) == 1) {
            char text[INET6_ADDRSTRLEN] = {};
            ::inet_ntop(family, buf, text, sizeof text);
            return std::vector<std::string>{text};
        }
    }
    if (under(host, "localhost")) {
        return std::vector<std::string>{"127.0.0.1"};
    }
    if (under(host, "invalid")) {
        return Err(std::string(ares_strerror(ARES_ENOTFOUND)));
    }

    library_init();
    ares_options options{};
    options.flags = ARES_FLAG_NOSEARCH;
    options.timeout = 2000;
    options.tries = 2;
    std::string lookups = "b";
    options.lookups = lookups.data();
    ares_channel channel = nullptr;
    const int optmask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
    if (const int rc = ares_init_options(&channel, &options, optmask); rc != ARES_SUCCESS) {
        return Err(std::string(ares_strerror(rc)));
    }
    const std::string csv = server.to_string();
    if (const int rc = ares_set_servers_ports_csv(channel, csv.c_str()); rc != ARES_SUCCESS) {
        ares_destroy(channel);
        return Err(std::string(ares_strerror(rc)));
    }
    Query a;
    ares_gethostbyname(channel, host.c_str(), AF_INET, on_host, &a);
    wait(channel, a);
    if (a.status == ARES_SUCCESS && !a.addresses.empty()) {
        ares_destroy(channel);
        return a.addresses;
    }
    Query aaaa;
    ares_gethostbyname(channel, host.c_str(), AF_INET6, on_host, &aaaa);
    wait(channel, aaaa);
    ares_destroy(channel);
    if (aaaa.status == ARES_SUCCESS && !aaaa.addresses.empty()) {
        return aaaa.addresses;
    }
    // The IPv4 query's failure says more (a time-out, a name that does not
    // exist) than the fallback's.
    return Err(std::string(ares_strerror(a.status != ARES_SUCCESS ? a.status : aaaa.status != ARES_SUCCESS ? aaaa.status : ARES_ENODATA)));
}

rt::Awaitable<Result<std::vector<std::string>, std::string>> DirectLookup::lookup(ServerAddress server,
                                                                                 std::string host) const {
    auto job = [server = std::move(server), host = std::move(host)] { return direct_lookup_blocking(server, host); };
    co_return co_await rt::run_blocking(*pool_, std::move(job));
}

rt::Awaitable<DnsTestResult> run_dns_test(const DnsLookup& lookup, ServerAddress server, std::string host) {
    DnsTestResult result;
    result.hostname = trim(std::move(host));
    result.server = server.to_string();
    const auto start = std::chrono::steady_clock::now();
    std::string name = result.hostname;
    auto found = co_await lookup.lookup(server, std::move(name));
    if (found) {
        result.resolved = std::move(*found);
        result.rtt_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    } else {
        result.error = std::move(found).error();
    }
    co_return result;
}

} // namespace tolvex::dns::resolve
