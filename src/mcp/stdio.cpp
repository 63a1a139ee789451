#include "mcp/stdio.hpp"

#include "core/base/fd.hpp"
#include "core/daemon/protocol.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/channel.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>
#include <vector>

namespace tolvex::mcp {

namespace asio = boost::asio;

namespace {

std::string result_line(const json::Value& id, json::Value result) {
    json::Value out = json::Value::object();
    out["jsonrpc"] = "2.0";
    out["id"] = id;
    out["result"] = std::move(result);
    return json::to_compact(out);
}

// A request id is a string or an integer; anything else is no request.
bool valid_id(const json::Value& id) { return id.is_string() || id.is_number_integer(); }

json::Value tools_listing(const TolvexMcp& server) {
    json::Value tools = json::Value::array();
    for (const auto& tool : server.tools()) {
        json::Value entry = json::Value::object();
        entry["name"] = tool.name;
        entry["description"] = tool.description;
        entry["inputSchema"] = tool.input_schema;
        tools.push_back(std::move(entry));
    }
    json::Value out = json::Value::object();
    out["tools"] = std::move(tools);
    return out;
}

} // namespace

std::string error_line(const json::Value& id, std::int32_t code, std::string message,
                       std::optional<json::Value> data) {
    json::Value error = json::Value::object();
    error["code"] = code;
    error["message"] = std::move(message);
    if (data) {
        error["data"] = std::move(*data);
    }
    json::Value out = json::Value::object();
    out["jsonrpc"] = "2.0";
    out["id"] = id;
    out["error"] = std::move(error);
    return json::to_compact(out);
}

Session::Step Session::accept(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed) {
        return Step{error_line(nullptr, kParseError, "Parse error: " + parsed.error().display()), {}};
    }
    const json::Value& v = *parsed;
    if (!v.is_object()) {
        return Step{error_line(nullptr, kInvalidRequest, "Invalid request: expected a JSON object"), {}};
    }
    const auto method = v.find("method");
    const auto id_it = v.find("id");
    if (method == v.end()) {
        // A response to a request of ours (we send none) or noise: nothing
        // to answer.
        if (id_it != v.end() && (v.contains("result") || v.contains("error"))) {
            return Step{};
        }
        return Step{error_line(id_it != v.end() && valid_id(*id_it) ? *id_it : json::Value(nullptr),
                               kInvalidRequest, "Invalid request: missing method"),
                    {}};
    }
    if (!method->is_string()) {
        return Step{error_line(nullptr, kInvalidRequest, "Invalid request: method is not a string"), {}};
    }
    if (id_it == v.end()) {
        // Notifications (initialized, cancelled, ...) need no answer.
        return Step{};
    }
    if (!valid_id(*id_it)) {
        return Step{error_line(nullptr, kInvalidRequest, "Invalid request: bad id"), {}};
    }
    const json::Value id = *id_it;
    const auto& name = method->get_ref<const std::string&>();
    if (name == "ping") {
        // Answered at any time, before the handshake too.
        return Step{result_line(id, json::Value::object()), {}};
    }
    if (name == "initialize") {
        if (initialized_) {
            return Step{error_line(id, kInvalidRequest, "Invalid request: the session is already initialized"), {}};
        }
        std::optional<std::string> requested;
        if (const auto params = v.find("params"); params != v.end() && params->is_object()) {
            if (const auto rev = params->find("protocolVersion"); rev != params->end() && rev->is_string()) {
                requested = rev->get<std::string>();
            }
        }
        initialized_ = true;
        return Step{result_line(id, TolvexMcp::get_info(requested)), {}};
    }
    if (!initialized_) {
        return Step{error_line(id, kInvalidRequest, "Invalid request: the session is not initialized yet"), {}};
    }
    if (name == "tools/list") {
        return Step{result_line(id, tools_listing(server_)), {}};
    }
    if (name != "tools/call") {
        return Step{error_line(id, kMethodNotFound, fmt::format("Method not found: {}", name)), {}};
    }

    const auto params = v.find("params");
    if (params == v.end() || !params->is_object()) {
        return Step{error_line(id, kInvalidParams, "invalid params: expected an object with a tool name"), {}};
    }
    const auto tool_name = params->find("name");
    if (tool_name == params->end() || !tool_name->is_string()) {
        return Step{error_line(id, kInvalidParams, "invalid params: missing tool name"), {}};
    }
    const Tool* tool = server_.get_tool(tool_name->get_ref<const std::string&>());
    if (tool == nullptr) {
        return Step{error_line(id, kInvalidParams, fmt::format("Unknown tool: {}", tool_name->get<std::string>())),
                    {}};
    }
    json::Value arguments = json::Value::object();
    if (const auto args = params->find("arguments"); args != params->end() && !args->is_null()) {
        if (!args->is_object()) {
            return Step{error_line(id, kInvalidParams, "invalid params: arguments must be an object"), {}};
        }
        arguments = *args;
    }
    const TolvexMcp& server = server_;
    return Step{std::nullopt, [tool, &server, id, arguments = std::move(arguments)]() -> rt::Awaitable<std::string> {
                    // A handler that throws still answers its call: the
                    // client would otherwise wait for that id forever.
                    std::optional<ToolOutcome> outcome;
                    std::string thrown;
                    try {
                        outcome = co_await tool->handler(server, arguments);
                    } catch (const std::exception& e) {
                        thrown = e.what();
                    } catch (...) {
                        thrown = "unknown exception";
                    }
                    if (!outcome) {
                        co_return error_line(id, kInternalError, fmt::format("internal error: {}", thrown));
                    }
                    if (!*outcome) {
                        auto& e = outcome->error();
                        co_return error_line(id, e.code, std::move(e.message), std::move(e.data));
                    }
                    co_return result_line(id, to_wire(**outcome));
                }};
}

namespace {

// Input and output are read and written with blocking calls on threads of
// the session's own, never on the runtime's: the two may be one socket or
// terminal shared with the client (or its launcher), and making that
// descriptor non-blocking for an asynchronous reader would make it
// non-blocking for the writer and for every other process that holds it.

// Writes the whole line, waiting as long as the reader takes. False when
// the output is gone (the client closed it).
bool write_line_blocking(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Someone else made the descriptor non-blocking: wait for room,
            // however long the client pauses.
            pollfd p{fd, POLLOUT, 0};
            while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
            }
            continue;
        }
        return false;
    }
    return true;
}

// One read of the input: bytes, its end, or a stop asked for through the
// wake pipe (the output went away).
struct Chunk {
    enum class Kind { Bytes, End, Stopped };
    Kind kind = Kind::End;
    std::string bytes;
};

Chunk read_chunk_blocking(int fd, int wake_fd) {
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {};
        }
        if (p[1].revents != 0) {
            return {Chunk::Kind::Stopped, {}};
        }
        if (p[0].revents == 0) {
            continue;
        }
        std::string bytes(64 * 1024, '\0');
        const ssize_t n = ::read(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.resize(static_cast<std::size_t>(n));
            return {Chunk::Kind::Bytes, std::move(bytes)};
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        return {};
    }
}

// The lines of the input, cut by the daemon's framer with the daemon's bound
// on a request line; the text is checked as JSON, not here.
class LineReader {
public:
    LineReader(int fd, int wake_fd, rt::BlockingPool& pool)
        : fd_(fd), wake_fd_(wake_fd), pool_(pool), framer_(daemon::kMaxRequestLineBytes, false) {}

    struct TooLong {};
    using Next = std::variant<std::string, TooLong, std::nullopt_t>;

    // The next line without its line feed; nullopt at the end of input.
    rt::Awaitable<Next> next() {
        for (;;) {
            auto got = framer_.next();
            if (auto* line = std::get_if<daemon::LineFramer::Line>(&got)) {
                co_return std::move(line->text);
            }
            if (std::holds_alternative<daemon::LineFramer::TooLong>(got)) {
                co_return TooLong{};
            }
            if (!std::holds_alternative<daemon::LineFramer::NeedMore>(got)) {
                co_return std::nullopt;
            }
            auto job = [fd = fd_, wake = wake_fd_] { return read_chunk_blocking(fd, wake); };
            Chunk chunk = co_await rt::run_blocking(pool_, std::move(job));
            if (chunk.kind == Chunk::Kind::Stopped) {
                co_return std::nullopt;
            }
            if (chunk.kind == Chunk::Kind::End) {
                framer_.finish();
            } else {
                framer_.feed(chunk.bytes);
            }
        }
    }

private:
    int fd_;
    int wake_fd_;
    rt::BlockingPool& pool_;
    daemon::LineFramer framer_;
};

// Writes the answers one at a time, in the order they were queued, on the
// session's writer thread. When the output is gone the rest are dropped and
// the reader is woken, so that the session ends.
rt::Awaitable<void> write_answers(rt::Receiver<std::string> answers, int fd, int wake_fd, rt::BlockingPool& pool) {
    bool gone = false;
    while (auto line = co_await answers.recv()) {
        if (gone) {
            continue;
        }
        line->push_back('\n');
        auto job = [fd, text = std::move(*line)] { return write_line_blocking(fd, text); };
        const bool written = co_await rt::run_blocking(pool, std::move(job));
        if (!written) {
            gone = true;
            const char byte = 1;
            (void)!::write(wake_fd, &byte, 1);
        }
    }
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

} // namespace

rt::Awaitable<Result<void, AnyError>> serve(const TolvexMcp& server, int in, int out) {
    const auto ex = co_await asio::this_coro::executor;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        co_return Err(AnyError::message(fmt::format("could not create a pipe: {}", std::strerror(errno))));
    }
    const UniqueFd wake_read(wake[0]);
    const UniqueFd wake_write(wake[1]);
    // One thread blocked in the read, one in the write.
    rt::BlockingPool pool(2);
    Result<void, AnyError> outcome{};
    {
        auto [answers, queued] = rt::unbounded_channel<std::string>();
        auto writer = rt::spawn(ex, write_answers(std::move(queued), out, wake_write.get(), pool));
        LineReader reader(in, wake_read.get(), pool);
        Session session(server);
        std::vector<rt::JoinHandle<void>> calls;
        for (;;) {
            auto next = co_await reader.next();
            if (std::holds_alternative<LineReader::TooLong>(next)) {
                // The rest of that line cannot be told from what follows it.
                (void)answers.send(error_line(nullptr, kInvalidRequest, std::string(daemon::kLineTooLongMessage)));
                outcome = Err(AnyError::message(fmt::format("an input line exceeds {} bytes",
                                                            daemon::kMaxRequestLineBytes)));
                break;
            }
            auto* line = std::get_if<std::string>(&next);
            if (line == nullptr) {
                break;
            }
            if (blank(*line)) {
                continue;
            }
            auto step = session.accept(*line);
            if (step.reply) {
                (void)answers.send(std::move(*step.reply));
            }
            if (step.call) {
                calls.push_back(rt::spawn(ex, [](auto call, rt::UnboundedSender<std::string> tx) -> rt::Awaitable<void> {
                    (void)tx.send(co_await call());
                }(std::move(step.call), answers)));
            }
        }
        // Every call that was asked for is answered before the session ends.
        for (auto& call : calls) {
            (void)co_await call.join();
        }
        // The last sender goes: the writer writes what is queued and ends.
        { auto last = std::move(answers); }
        (void)co_await writer.join();
    }
    co_return outcome;
}

rt::Awaitable<Result<void, AnyError>> run_stdio(std::filesystem::path data_dir) {
    const TolvexMcp server(std::move(data_dir));
    co_return co_await serve(server, STDIN_FILENO, STDOUT_FILENO);
}

} // namespace tolvex::mcp
