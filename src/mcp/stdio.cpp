#include "mcp/stdio.hpp"

#include "core/base/fd.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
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

Result<Session::Step, AnyError> Session::accept(std::string_view line) {
    auto parsed = json::parse(line);
    if (!initialized_) {
        // The handshake must come first; a client that opens with anything
        // else does not speak this protocol.
        if (!parsed) {
            return Err(AnyError::message(
                fmt::format("expected an initialize request: {}", parsed.error().display())));
        }
        const auto& v = *parsed;
        const auto method = v.is_object() ? v.find("method") : v.end();
        const auto id = v.is_object() ? v.find("id") : v.end();
        if (!v.is_object() || method == v.end() || *method != "initialize" || id == v.end() || !valid_id(*id)) {
            return Err(AnyError::message("expected an initialize request as the first message"));
        }
        std::optional<std::string> requested;
        if (const auto params = v.find("params"); params != v.end() && params->is_object()) {
            if (const auto rev = params->find("protocolVersion"); rev != params->end() && rev->is_string()) {
                requested = rev->get<std::string>();
            }
        }
        initialized_ = true;
        return Step{result_line(*id, TolvexMcp::get_info(requested)), {}};
    }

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
        return Step{result_line(id, json::Value::object()), {}};
    }
    if (name == "initialize") {
        return Step{error_line(id, kInvalidRequest, "Invalid request: the session is already initialized"), {}};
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
                    auto outcome = co_await tool->handler(server, arguments);
                    if (!outcome) {
                        auto& e = outcome.error();
                        co_return error_line(id, e.code, std::move(e.message), std::move(e.data));
                    }
                    co_return result_line(id, to_wire(*outcome));
                }};
}

namespace {

// Writes whole lines to the output; calls in flight finish in any order.
class LineWriter {
public:
    explicit LineWriter(int fd) : fd_(fd) {}
    void write(std::string line) {
        line.push_back('\n');
        const std::lock_guard lock(mutex_);
        // A client that stopped reading is gone; its end of input follows.
        (void)write_all(fd_, line);
    }

private:
    int fd_;
    std::mutex mutex_;
};

// The input, read asynchronously when it can be polled (a pipe, a socket,
// a terminal) and directly otherwise (a regular file never blocks).
class LineReader {
public:
    LineReader(const rt::Executor& ex, int fd) : fd_(fd), stream_(ex) {
        const int own = ::dup(fd);
        boost::system::error_code ec;
        if (own >= 0) {
            stream_.assign(own, ec);
            if (ec) {
                ::close(own);
            }
        }
        polled_ = own >= 0 && !ec;
    }

    // The next line without its line feed; none at the end of input.
    rt::Awaitable<std::optional<std::string>> next() {
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                co_return line;
            }
            if (ended_) {
                if (buffer_.empty()) {
                    co_return std::nullopt;
                }
                co_return std::exchange(buffer_, {});
            }
            char chunk[8192];
            std::size_t n = 0;
            if (polled_) {
                boost::system::error_code ec;
                n = co_await stream_.async_read_some(asio::buffer(chunk),
                                                     asio::redirect_error(asio::use_awaitable, ec));
                ended_ = static_cast<bool>(ec);
            } else {
                ssize_t got = 0;
                do {
                    got = ::read(fd_, chunk, sizeof chunk);
                } while (got < 0 && errno == EINTR);
                ended_ = got <= 0;
                n = got > 0 ? static_cast<std::size_t>(got) : 0;
            }
            buffer_.append(chunk, n);
        }
    }

private:
    int fd_;
    asio::posix::stream_descriptor stream_;
    bool polled_ = false;
    bool ended_ = false;
    std::string buffer_;
};

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

} // namespace

rt::Awaitable<Result<void, AnyError>> serve(const TolvexMcp& server, int in, int out) {
    const auto ex = co_await asio::this_coro::executor;
    LineReader reader(ex, in);
    auto writer = std::make_shared<LineWriter>(out);
    Session session(server);
    std::vector<rt::JoinHandle<void>> calls;
    Result<void, AnyError> outcome{};
    for (;;) {
        auto line = co_await reader.next();
        if (!line) {
            if (!session.initialized()) {
                outcome = Err(AnyError::message("connection closed before the initialize request"));
            }
            break;
        }
        if (blank(*line)) {
            continue;
        }
        auto step = session.accept(*line);
        if (!step) {
            outcome = Err(std::move(step).error());
            break;
        }
        if (step->reply) {
            writer->write(std::move(*step->reply));
        }
        if (step->call) {
            calls.push_back(rt::spawn(ex, [](auto call, std::shared_ptr<LineWriter> w) -> rt::Awaitable<void> {
                w->write(co_await call());
            }(std::move(step->call), writer)));
        }
    }
    // Every call that was asked for is answered before the session ends.
    for (auto& call : calls) {
        (void)co_await call.join();
    }
    co_return outcome;
}

rt::Awaitable<Result<void, AnyError>> run_stdio(std::filesystem::path data_dir) {
    const TolvexMcp server(std::move(data_dir));
    co_return co_await serve(server, STDIN_FILENO, STDOUT_FILENO);
}

} // namespace tolvex::mcp
