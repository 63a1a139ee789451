// test_child: the one real program that the process tests start. It runs the
// actions given as its arguments, in order, and exits 0 after the last one:
//
//   test_child out:hello err:oops sleep:200 out:ready exit:3
//
// Every argument is one action, `name` or `name:argument`. Output goes out
// with write(2) and no buffering, one call per line where the line fits in a
// pipe, so every line is visible to the reader as soon as the action ran.
//
// Output
//   out:TEXT          TEXT and a line feed on stdout (TEXT may be empty)
//   err:TEXT          the same on stderr
//   outraw:TEXT       TEXT on stdout without a line feed (errraw: on stderr)
//   outrep:B:COUNT    COUNT copies of the byte B and a line feed on stdout
//                     (errrep: on stderr); `outrep:x:2097152` is a 2 MiB line
//   TEXT and B take escapes: \n \r \t \\, \e (ESC, for ANSI sequences),
//   \0 and \xHH (any byte, so invalid UTF-8 is `\xff`). B must be one byte.
//
// Time and ending
//   sleep:MS          sleep MS milliseconds (trapped signals do not shorten it)
//   hang              wait forever, until a signal ends the process
//   exit:N            exit at once with status N (0-255)
//   leader-exit:MS    the first thread ends at once while a second one goes on
//                     for MS milliseconds and then ends the process with 0:
//                     the moment of a long exit, when /proc reads the
//                     process's state as "Z" although it still runs
//   raise:SIG         die by SIG: its disposition is reset to the default and
//                     it is unblocked first (a non-fatal SIG just continues)
//
// Signals (SIG is a Linux name, with or without "SIG", or a number)
//   ignore:SIG        ignore SIG; `ignore-term` is `ignore:TERM`
//   block:SIG         add SIG to the signal mask
//   trap:SIG          catch SIG: each delivery prints `trapped=SIGNAME`
//   await-trap        wait until a trapped signal arrives that no earlier
//                     await-trap consumed (returns at once if one is pending)
//
// Processes and descriptors
//   fork[:KEY] ACTIONS... end
//                     fork a grandchild that runs ACTIONS and then exits 0;
//                     the blocks nest. With KEY the parent prints `KEY=<pid>`.
//                     The grandchild shares stdout and stderr; the parent does
//                     not wait for it.
//   close:FD          close descriptor FD (`close:1` releases stdout)
//   write:PATH:TEXT   write TEXT (escapes as above) to the file PATH, replaced
//                     atomically, so a reader never sees a half-written file
//   write-pid:PATH    write "<pid>\n" to PATH in the same way
//   echo-stdin        read stdin until end of file and copy it to stdout
//
// Network (127.0.0.1 only)
//   listen:PORT       listen on TCP 127.0.0.1:PORT (0: any free port) and
//                     print `port=NNNN`; a background thread answers every
//                     connection with one HTTP/1.1 response and closes it
//   http:STATUS       the status of later responses (default 200), also for
//                     servers already listening; `http:silent` accepts and
//                     reads but never answers
//   bind:PORT         bind 127.0.0.1:PORT without listening and print
//                     `port=NNNN`: the port is taken but refuses connections
//   unix-line:PATH:TEXT
//                     connect to the Unix stream socket PATH, send TEXT
//                     (escapes as above) and a line feed, and copy the first
//                     line of the answer, with its line feed, to stdout
//   admin-until-load:PATH
//                     listen on the Unix stream socket PATH and answer each
//                     request with an empty 200, as Caddy's admin API does,
//                     until a `POST /load`: that one is dropped unanswered and
//                     the program ends with Caddy's error for a port in use
//
// Reports: one line `key=value` each, on stdout
//   pid ppid pgid sid `pid=123` and so on
//   sigmask           `sigmask=SIGUSR1,SIGTERM`: blocked signals, by number
//   sigign            `sigign=SIGPIPE`: ignored signals, by number
//   sigdisp:SIG       `sigdisp:SIGPIPE=default` (or `ignore`, `handler`)
//   fds               `fds=0,1,2`: open descriptors, ascending (the one used
//                     to read /proc/self/fd is left out)
//   env               `env:NAME=VALUE` per variable, in environment order,
//                     then `envcount=N`
//   env:NAME          `env:NAME=VALUE`, or the bare line `env:NAME` when unset
//   cwd               `cwd=/path`
//   stdin             `stdin=<target of /proc/self/fd/0>` (`/dev/null`,
//                     `pipe:[...]`, ...), or `stdin=closed`
//   prefix:TEXT       put TEXT before the key of every later report line of
//                     this process (`prefix:gc.` then `pid` prints
//                     `gc.pid=...`), so a grandchild's reports stand apart
//
// A malformed argument or a failing action (a port in use, an unwritable
// path) prints "test_child: ..." on stderr and exits 125 before or at that
// action; arguments are all checked before the first action runs.
//
// Signal dispositions and the mask are left exactly as inherited until an
// action changes them: reporting what the parent set up is the point. The
// HTTP threads block every signal, so process-directed signals always reach
// the main thread, where trap handlers and await-trap expect them.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kOwnFailure = 125;

// ---------------------------------------------------------------- output

// Writes everything, retrying after signals and short writes. A closed
// reader (EPIPE with SIGPIPE ignored) ends the attempt quietly: the test
// decides what that means.
void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void write_all(int fd, std::string_view text) { write_all(fd, text.data(), text.size()); }

[[noreturn]] void fail(std::string_view what, std::string_view detail = {}) {
    std::string line = "test_child: ";
    line.append(what);
    if (!detail.empty()) {
        line.append(": ").append(detail);
    }
    line += '\n';
    write_all(2, line);
    _exit(kOwnFailure);
}

[[noreturn]] void fail_errno(std::string_view what) { fail(what, std::strerror(errno)); }

std::string g_prefix; // of report keys, set by `prefix:`

void report(std::string_view key, std::string_view value) {
    std::string line = g_prefix;
    line.append(key).append("=").append(value).append("\n");
    write_all(1, line);
}

// ---------------------------------------------------------------- signals

// Linux x86-64 numbering; real-time and unnamed signals read "SIG<n>".
constexpr const char* kSignalNames[32] = {
    nullptr,   "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",  "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS",
};

std::string signal_name(int sig) {
    if (sig > 0 && sig < 32) {
        return kSignalNames[sig];
    }
    return "SIG" + std::to_string(sig);
}

template <class T>
bool parse_number(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

int parse_signal(std::string_view text) {
    int number = 0;
    if (parse_number(text, number)) {
        return number > 0 && number < NSIG ? number : 0;
    }
    auto upper = [](std::string_view s) {
        std::string u(s);
        std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return std::toupper(c); });
        return u;
    };
    std::string name = upper(text);
    if (name.rfind("SIG", 0) != 0) {
        name = "SIG" + name;
    }
    for (int sig = 1; sig < 32; ++sig) {
        if (name == kSignalNames[sig]) {
            return sig;
        }
    }
    return 0;
}

// Trap state. The handler only counts and writes a line prepared when the
// trap was set, both async-signal-safe; handlers do not nest (full sa_mask).
volatile std::sig_atomic_t g_trapped = 0;
int g_trap_consumed = 0;
char g_trap_line[NSIG][96];
size_t g_trap_len[NSIG];

extern "C" void on_trapped(int sig) {
    int saved = errno;
    g_trapped = g_trapped + 1;
    write_all(1, g_trap_line[sig], g_trap_len[sig]);
    errno = saved;
}

void set_disposition(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(sig, &sa, nullptr) != 0) {
        fail_errno("sigaction " + signal_name(sig));
    }
}

void await_trap() {
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    // Block first so that a signal arriving between the check and the wait
    // is not lost: sigsuspend unblocks and waits in one step.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    while (g_trapped <= g_trap_consumed) {
        sigsuspend(&old);
    }
    ++g_trap_consumed;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

std::string signal_list(bool (*wanted)(int)) {
    std::string list;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (wanted(sig)) {
            list.append(list.empty() ? "" : ",").append(signal_name(sig));
        }
    }
    return list;
}

const char* disposition(int sig) {
    struct sigaction sa {};
    if (sigaction(sig, nullptr, &sa) != 0) {
        return "invalid";
    }
    if (!(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_DFL) {
        return "default";
    }
    if (!(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN) {
        return "ignore";
    }
    return "handler";
}

// ---------------------------------------------------------------- HTTP

std::atomic<int> g_http_status{200}; // -1: never answer

const char* reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

void serve_connection(int fd) {
    // Read the request head (no request body is expected), then answer with
    // the status current at that moment and close.
    char buf[16384];
    size_t used = 0;
    while (used < sizeof buf) {
        ssize_t n = ::recv(fd, buf + used, sizeof buf - used, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        used += static_cast<size_t>(n);
        if (std::string_view(buf, used).find("\r\n\r\n") != std::string_view::npos) {
            break;
        }
    }
    int status = g_http_status.load();
    if (status < 0) {
        // Silent: hold the connection until the client gives up.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) != 0;) {
            if (n < 0 && errno != EINTR) {
                break;
            }
        }
        ::close(fd);
        return;
    }
    std::string body = "status=" + std::to_string(status) + "\n";
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                           "\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (std::string_view(buf, used).rfind("HEAD ", 0) != 0) {
        response += body;
    }
    size_t sent = 0;
    while (sent < response.size()) {
        // MSG_NOSIGNAL: a client that hung up must not kill the child.
        ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

void accept_loop(int listener) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors: the connections still open will end.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        try {
            std::thread(serve_connection, fd).detach();
        } catch (...) {
            ::close(fd);
        }
    }
}

// A socket bound to 127.0.0.1:port; `port` becomes the bound port.
int bound_socket(int& port, bool reuse) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail_errno("socket");
    }
    int one = 1;
    if (reuse) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        fail_errno("bind 127.0.0.1:" + std::to_string(port));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

void listen_http(int port) {
    int fd = bound_socket(port, true);
    if (::listen(fd, 64) != 0) {
        fail_errno("listen");
    }
    // Only now: a test connects as soon as it reads the port.
    report("port", std::to_string(port));
    // Threads inherit the creator's mask: start the server with everything
    // blocked so signals keep going to the main thread.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
        std::thread(accept_loop, fd).detach();
    } catch (...) {
        fail("cannot start the HTTP thread");
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// ---------------------------------------------------------------- reports

std::string open_fds() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        fail_errno("opendir /proc/self/fd");
    }
    std::vector<int> fds;
    while (dirent* entry = ::readdir(dir)) {
        int fd = 0;
        if (parse_number(std::string_view(entry->d_name), fd) && fd != ::dirfd(dir)) {
            fds.push_back(fd);
        }
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    std::string list;
    for (int fd : fds) {
        list.append(list.empty() ? "" : ",").append(std::to_string(fd));
    }
    return list;
}

std::string stdin_target() {
    char target[4096];
    ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target);
    return n < 0 ? std::string("closed") : std::string(target, static_cast<size_t>(n));
}

// Listens on the Unix socket `path` as Caddy's admin API does, and ends at
// the first `POST /load` as a Caddy that cannot bind its ports.
void admin_until_load(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        fail("admin-until-load", "socket path too long");
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 16) != 0) {
        fail_errno("listen " + path);
    }
    for (;;) {
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_errno("accept " + path);
        }
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(conn, buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            head.append(buf, static_cast<size_t>(n));
        }
        if (head.starts_with("POST /load")) {
            ::close(conn);
            write_all(2, "Error: loading new config: http app module: start: listening on :443: listen tcp :443: "
                         "bind: address already in use\n");
            _exit(1);
        }
        write_all(conn, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        ::close(conn);
    }
}

// Sends `text` and a line feed over a fresh connection to the Unix socket
// `path` and copies the first answer line to stdout.
void unix_line(const std::string& path, std::string_view text) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        fail("unix-line", "socket path too long");
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        fail_errno("connect " + path);
    }
    std::string line(text);
    line += '\n';
    write_all(fd, line);
    std::string answer;
    char c = 0;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail("unix-line", "no answer line");
        }
        answer += c;
        if (c == '\n') {
            break;
        }
    }
    ::close(fd);
    write_all(1, answer);
}

void write_file(const std::string& path, std::string_view content) {
    std::string tmp = path + ".tmp-" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail_errno("open " + tmp);
    }
    write_all(fd, content);
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        fail_errno("rename to " + path);
    }
}

// ---------------------------------------------------------------- actions

enum class Op {
    Out, Err, OutRaw, ErrRaw, OutRep, ErrRep, Sleep, Hang, Exit, LeaderExit, Raise, Ignore, Block, Trap,
    AwaitTrap, Fork, Close, Write, WritePid, EchoStdin, Listen, Http, Bind, UnixLine, AdminUntilLoad, Pid, Ppid,
    Pgid, Sid,
    SigMask, SigIgn, SigDisp, Fds, Env, Cwd, Stdin, Prefix
};

// What the argument after the colon is.
enum class Arg {
    None,     // no argument allowed
    Text,     // escaped text, may be absent (empty)
    Raw,      // text taken as is, may be empty
    OptRaw,   // like Raw; absent means "none"
    Millis,   // non-negative number
    Code,     // 0..255
    Signal,   // name or number
    Fd,       // non-negative number
    Port,     // 0..65535
    Repeat,   // B:COUNT
    Status,   // 100..999 or "silent"
    PathText, // PATH:TEXT
};

struct Verb {
    std::string_view name;
    Op op;
    Arg arg;
};

constexpr Verb kVerbs[] = {
    {"out", Op::Out, Arg::Text},           {"err", Op::Err, Arg::Text},
    {"outraw", Op::OutRaw, Arg::Text},     {"errraw", Op::ErrRaw, Arg::Text},
    {"outrep", Op::OutRep, Arg::Repeat},   {"errrep", Op::ErrRep, Arg::Repeat},
    {"sleep", Op::Sleep, Arg::Millis},     {"hang", Op::Hang, Arg::None},
    {"exit", Op::Exit, Arg::Code},         {"raise", Op::Raise, Arg::Signal},
    {"leader-exit", Op::LeaderExit, Arg::Millis},
    {"ignore", Op::Ignore, Arg::Signal},   {"block", Op::Block, Arg::Signal},
    {"trap", Op::Trap, Arg::Signal},       {"await-trap", Op::AwaitTrap, Arg::None},
    {"fork", Op::Fork, Arg::OptRaw},       {"close", Op::Close, Arg::Fd},
    {"write", Op::Write, Arg::PathText},   {"write-pid", Op::WritePid, Arg::Raw},
    {"echo-stdin", Op::EchoStdin, Arg::None}, {"listen", Op::Listen, Arg::Port},
    {"http", Op::Http, Arg::Status},       {"bind", Op::Bind, Arg::Port},
    {"unix-line", Op::UnixLine, Arg::PathText},
    {"admin-until-load", Op::AdminUntilLoad, Arg::Raw},
    {"pid", Op::Pid, Arg::None},           {"ppid", Op::Ppid, Arg::None},
    {"pgid", Op::Pgid, Arg::None},         {"sid", Op::Sid, Arg::None},
    {"sigmask", Op::SigMask, Arg::None},   {"sigign", Op::SigIgn, Arg::None},
    {"sigdisp", Op::SigDisp, Arg::Signal}, {"fds", Op::Fds, Arg::None},
    {"env", Op::Env, Arg::OptRaw},         {"cwd", Op::Cwd, Arg::None},
    {"stdin", Op::Stdin, Arg::None},       {"prefix", Op::Prefix, Arg::Raw},
};

struct Action {
    Op op;
    std::string text;          // decoded output, key, path or variable name
    std::string content;       // write: the file's content
    bool has_text = false;     // OptRaw: an argument was given
    long long number = 0;      // ms, exit code, signal, fd, port, count, status
    std::vector<Action> block; // fork: the grandchild's actions
};

// Escapes: \n \r \t \\ \e \0 \xHH. Returns false on a malformed escape.
bool unescape(std::string_view in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        if (++i == in.size()) {
            return false;
        }
        switch (in[i]) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'e': out += '\x1b'; break;
        case '0': out += '\0'; break;
        case '\\': out += '\\'; break;
        case 'x': {
            unsigned value = 0;
            auto hex = in.substr(i + 1, 2);
            auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
            if (hex.size() != 2 || ec != std::errc() || end != hex.data() + 2) {
                return false;
            }
            out += static_cast<char>(value);
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

// Reads the argument of one action into `action`; false when it is malformed.
bool parse_argument(Arg kind, bool present, std::string_view arg, Action& action) {
    auto ranged = [&](long long low, long long high) {
        return present && parse_number(arg, action.number) && action.number >= low &&
               action.number <= high;
    };
    switch (kind) {
    case Arg::None: return !present;
    case Arg::Text: return unescape(arg, action.text);
    case Arg::Raw: action.text = arg; return present;
    case Arg::OptRaw:
        action.text = arg;
        action.has_text = present;
        return true;
    case Arg::Millis: return ranged(0, 1LL << 40);
    case Arg::Code: return ranged(0, 255);
    case Arg::Fd: return ranged(0, 1 << 30);
    case Arg::Port: return ranged(0, 65535);
    case Arg::Signal: action.number = parse_signal(arg); return present && action.number != 0;
    case Arg::Status:
        if (arg == "silent") {
            action.number = -1;
            return true;
        }
        return ranged(100, 999);
    case Arg::Repeat: {
        // The count follows the last colon, so the byte itself may be ':'.
        size_t colon = arg.rfind(':');
        if (!present || colon == std::string_view::npos || !unescape(arg.substr(0, colon), action.text)) {
            return false;
        }
        return action.text.size() == 1 && parse_number(arg.substr(colon + 1), action.number) &&
               action.number >= 0;
    }
    case Arg::PathText: {
        size_t colon = arg.find(':');
        action.text = arg.substr(0, colon);
        if (!present || action.text.empty()) {
            return false;
        }
        return colon == std::string_view::npos || unescape(arg.substr(colon + 1), action.content);
    }
    }
    return false;
}

// Parses actions from args[pos] on; inside a fork block it stops after the
// matching `end`.
std::vector<Action> parse_actions(const std::vector<std::string_view>& args, size_t& pos, bool in_block) {
    std::vector<Action> actions;
    while (pos < args.size()) {
        std::string_view word = args[pos++];
        if (word == "end") {
            if (!in_block) {
                fail("`end` without `fork`");
            }
            return actions;
        }
        if (word == "ignore-term") {
            word = "ignore:TERM";
        }
        size_t colon = word.find(':');
        std::string_view name = word.substr(0, colon);
        std::string_view arg = colon == std::string_view::npos ? std::string_view() : word.substr(colon + 1);
        const Verb* verb = std::find_if(std::begin(kVerbs), std::end(kVerbs),
                                        [&](const Verb& v) { return v.name == name; });
        if (verb == std::end(kVerbs)) {
            fail("unknown action", word);
        }
        Action action{verb->op, {}, {}, false, 0, {}};
        if (!parse_argument(verb->arg, colon != std::string_view::npos, arg, action)) {
            fail("malformed action", word);
        }
        if (action.op == Op::Fork) {
            action.block = parse_actions(args, pos, true);
        }
        actions.push_back(std::move(action));
    }
    if (in_block) {
        fail("`fork` without `end`");
    }
    return actions;
}

void repeat_byte(int fd, char byte, long long count) {
    std::string chunk(static_cast<size_t>(std::min<long long>(count, 1 << 16)), byte);
    for (long long left = count; left > 0; left -= static_cast<long long>(chunk.size())) {
        write_all(fd, chunk.data(), static_cast<size_t>(std::min<long long>(left, chunk.size())));
    }
    write_all(fd, "\n");
}

void sleep_ms(long long ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void run(const std::vector<Action>& actions) {
    for (const Action& a : actions) {
        const int number = static_cast<int>(a.number); // a signal, code, fd or port
        switch (a.op) {
        case Op::Out: write_all(1, a.text + "\n"); break;
        case Op::Err: write_all(2, a.text + "\n"); break;
        case Op::OutRaw: write_all(1, a.text); break;
        case Op::ErrRaw: write_all(2, a.text); break;
        case Op::OutRep: repeat_byte(1, a.text[0], a.number); break;
        case Op::ErrRep: repeat_byte(2, a.text[0], a.number); break;
        case Op::Sleep: sleep_ms(a.number); break;
        case Op::Hang:
            for (;;) {
                ::pause();
            }
        case Op::Exit: _exit(number);
        case Op::LeaderExit: {
            const long long ms = a.number;
            std::thread([ms] {
                sleep_ms(ms);
                _exit(0);
            }).detach();
            // Only this thread ends: exit(3) and _exit(2) would end them all.
            for (;;) {
                ::syscall(SYS_exit, 0);
            }
        }
        case Op::Raise: {
            struct sigaction sa {};
            sa.sa_handler = SIG_DFL;
            sigaction(number, &sa, nullptr); // fails only for KILL and STOP, which need no reset
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, number);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            ::raise(number);
            break;
        }
        case Op::Ignore: set_disposition(number, SIG_IGN); break;
        case Op::Block: {
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, number);
            pthread_sigmask(SIG_BLOCK, &one, nullptr);
            break;
        }
        case Op::Trap: {
            std::string line = g_prefix + "trapped=" + signal_name(number) + "\n";
            if (line.size() > sizeof g_trap_line[0]) {
                fail("prefix too long for a trap line");
            }
            std::memcpy(g_trap_line[number], line.data(), line.size());
            g_trap_len[number] = line.size();
            set_disposition(number, on_trapped);
            break;
        }
        case Op::AwaitTrap: await_trap(); break;
        case Op::Fork: {
            pid_t pid = ::fork();
            if (pid < 0) {
                fail_errno("fork");
            }
            if (pid == 0) {
                run(a.block);
                _exit(0);
            }
            if (a.has_text) {
                report(a.text, std::to_string(pid));
            }
            break;
        }
        case Op::Close: ::close(number); break;
        case Op::Write: write_file(a.text, a.content); break;
        case Op::WritePid: write_file(a.text, std::to_string(::getpid()) + "\n"); break;
        case Op::EchoStdin: {
            char buf[65536];
            for (;;) {
                ssize_t n = ::read(0, buf, sizeof buf);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    break;
                }
                write_all(1, buf, static_cast<size_t>(n));
            }
            break;
        }
        case Op::Listen: listen_http(number); break;
        case Op::Http: g_http_status.store(number); break;
        case Op::Bind: {
            int port = number;
            bound_socket(port, false); // kept open for the rest of the run
            report("port", std::to_string(port));
            break;
        }
        case Op::UnixLine: unix_line(a.text, a.content); break;
        case Op::AdminUntilLoad: admin_until_load(a.text); break;
        case Op::Pid: report("pid", std::to_string(::getpid())); break;
        case Op::Ppid: report("ppid", std::to_string(::getppid())); break;
        case Op::Pgid: report("pgid", std::to_string(::getpgrp())); break;
        case Op::Sid: report("sid", std::to_string(::getsid(0))); break;
        case Op::SigMask:
            report("sigmask", signal_list([](int s) {
                       sigset_t set;
                       pthread_sigmask(SIG_BLOCK, nullptr, &set);
                       return sigismember(&set, s) == 1;
                   }));
            break;
        case Op::SigIgn:
            report("sigign", signal_list([](int s) { return std::strcmp(disposition(s), "ignore") == 0; }));
            break;
        case Op::SigDisp: report("sigdisp:" + signal_name(number), disposition(number)); break;
        case Op::Fds: report("fds", open_fds()); break;
        case Op::Env:
            if (a.has_text) {
                const char* value = ::getenv(a.text.c_str());
                if (value != nullptr) {
                    report("env:" + a.text, value);
                } else {
                    write_all(1, g_prefix + "env:" + a.text + "\n");
                }
            } else {
                size_t count = 0;
                for (char** e = environ; e != nullptr && *e != nullptr; ++e, ++count) {
                    write_all(1, g_prefix + "env:" + *e + "\n");
                }
                report("envcount", std::to_string(count));
            }
            break;
        case Op::Cwd: {
            char cwd[4096];
            report("cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "");
            break;
        }
        case Op::Stdin: report("stdin", stdin_target()); break;
        case Op::Prefix: g_prefix = a.text; break;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    size_t pos = 0;
    std::vector<Action> actions = parse_actions(args, pos, false);
    run(actions);
    // _exit, not return: detached HTTP threads may still be running, and
    // static destructors must not race them.
    _exit(0);
}
