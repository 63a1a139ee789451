// Two real Workers under the cached Wrangler 4, run by a real daemon: the
// producer calls the consumer through a service binding and sends to a
// queue the consumer consumes. Both start together (each gets a debugger
// port of its own), and the message sent through the producer's fetch
// handler reaches the consumer's console history through the sidecar drain.

#include "project_fixture.hpp"

#include "core/sqlite/sqlite.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <regex>
#include <thread>

namespace tolvex::e2e {
namespace {

// The body of a GET of `path` on 127.0.0.1:port; empty when nothing answers.
std::string body_of_slow_get(std::uint16_t port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval deadline{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string get = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        (void)::write(fd, get.data(), get.size());
        char buf[4096];
        for (ssize_t n = 0; (n = ::read(fd, buf, sizeof buf)) > 0;) {
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    const auto head_end = out.find("\r\n\r\n");
    return head_end == std::string::npos ? std::string() : out.substr(head_end + 4);
}

class QueueWorkersE2e : public ProjectsDaemonE2e {
protected:
    void run_pair(bool drained);

    void SetUp() override {
        DaemonE2e::SetUp();
        install_fixture_node();

        const auto consumer = worker_dir("consumer",
                                         "[[queues.consumers]]\nqueue = \"jobs\"\nmax_batch_timeout = 1\n",
                                         "export default {\n"
                                         "  async fetch() { return new Response('consumer'); },\n"
                                         "  async queue(batch) { for (const m of batch.messages) m.ack(); },\n"
                                         "};\n");
        const auto producer = worker_dir("producer",
                                         "[[services]]\nbinding = \"CONSUMER\"\nservice = \"consumer\"\n"
                                         "[[queues.producers]]\nbinding = \"JOBS\"\nqueue = \"jobs\"\n",
                                         "export default {\n"
                                         "  async fetch(request, env) {\n"
                                         "    if (new URL(request.url).pathname === '/send') {\n"
                                         "      await env.JOBS.send({ greeting: 'hello from the producer' });\n"
                                         "      return new Response('sent');\n"
                                         "    }\n"
                                         "    const answer = await env.CONSUMER.fetch('http://consumer/');\n"
                                         "    return new Response('via ' + (await answer.text()));\n"
                                         "  },\n"
                                         "};\n");
        projects::ProjectRegistry registry;
        consumer_ = add(registry, consumer, "consumer");
        producer_ = add(registry, producer, "producer");
        fs::create_directories(data_);
        ASSERT_TRUE(registry.save(data_ / "projects.json"));
    }

    fs::path worker_dir(const std::string& name, const std::string& extra_toml, const std::string& module) {
        const auto dir = root_ / name;
        fs::create_directories(dir);
        std::ofstream(dir / "wrangler.toml") << "name = \"" << name
                                             << "\"\nmain = \"index.js\"\ncompatibility_date = \"2025-01-01\"\n"
                                             << extra_toml;
        std::ofstream(dir / "index.js") << module;
        std::ofstream(dir / "package.json") << R"({"name": ")" << name << R"(", "private": true})";
        // The project's own Wrangler 4.
        fs::create_directory_symlink(test::test_dep("projects/wrangler4/node_modules"), dir / "node_modules");
        return dir;
    }

    static Uuid add(projects::ProjectRegistry& registry, const fs::path& dir, const std::string& name) {
        auto& project = register_project(registry, dir, name, "cloudflare-worker");
        project.settings.sidecar_enabled = true;
        return project.id;
    }

    std::string log_text(const Uuid& id) const {
        std::string out;
        for (const auto& line : log_messages(id)) {
            out += line + "\n";
        }
        return out;
    }

    // The dev port of the "Allocated port N (...)" line, and the debugger
    // port of the "Command: ..." line.
    std::optional<std::uint16_t> logged_port(const Uuid& id, const std::regex& pattern) const {
        for (const auto& message : log_messages(id)) {
            std::smatch m;
            if (std::regex_search(message, m, pattern)) {
                return static_cast<std::uint16_t>(std::stoi(m[1]));
            }
        }
        return std::nullopt;
    }
    std::optional<std::uint16_t> dev_port(const Uuid& id) const {
        static const std::regex allocated(R"(^Allocated port (\d+) \(framework default: \d+\)$)");
        return logged_port(id, allocated);
    }
    std::optional<std::uint16_t> inspector_port(const Uuid& id) const {
        static const std::regex command(R"(^Command: .* --inspector-port (\d+))");
        return logged_port(id, command);
    }

    // The queue deliveries in the project's console history: (subject, payload).
    std::vector<std::pair<std::string, std::string>> deliveries(const Uuid& id) const {
        std::vector<std::pair<std::string, std::string>> out;
        const auto path = data_ / "logs" / id.to_string() / "console.db";
        if (!fs::exists(path)) {
            return out;
        }
        auto db = sqlite::Database::open(path, sqlite::Database::default_flags());
        if (!db) {
            return out;
        }
        auto rows = db->prepare("SELECT subject, payload FROM events WHERE kind = 'queue_delivery' ORDER BY seq");
        if (!rows) {
            return out;
        }
        for (auto more = rows->step(); more && *more; more = rows->step()) {
            out.emplace_back(rows->column_bytes(0), rows->column_bytes(1));
        }
        return out;
    }

    Uuid consumer_;
    Uuid producer_;
};

// Two Workers bound by a service binding and a queue, started together
// through the daemon; with `drained`, the message sent through the producer
// must then show in the consumer's drained history.
void QueueWorkersE2e::run_pair(bool drained) {
    auto daemon = run_daemon();
    ASSERT_TRUE(answering()) << daemon->err();

    // Started together.
    nlohmann::json consumer_started;
    std::thread other([&] { consumer_started = ask_streamed(call_on("start_project", consumer_, 5)).response; });
    const auto producer_started = ask_streamed(call_on("start_project", producer_, 5)).response;
    other.join();
    ASSERT_TRUE(consumer_started.contains("result")) << consumer_started.dump();
    ASSERT_TRUE(producer_started.contains("result")) << producer_started.dump();
    ASSERT_TRUE(eventually([&] { return unit_ready(consumer_) && unit_ready(producer_); }, 240s))
        << log_text(consumer_) << log_text(producer_);

    const auto consumer_debugger = inspector_port(consumer_);
    const auto producer_debugger = inspector_port(producer_);
    ASSERT_TRUE(consumer_debugger && producer_debugger) << log_text(consumer_) << log_text(producer_);
    EXPECT_NE(*consumer_debugger, *producer_debugger);

    const auto port = dev_port(producer_);
    ASSERT_TRUE(port);
    // The service binding finds the consumer through Wrangler's dev registry.
    EXPECT_TRUE(eventually([&] { return body_of_slow_get(*port, "/") == "via consumer"; }, 120s))
        << body_of_slow_get(*port, "/") << log_text(producer_);

    // The queue's consumer runs in the other session; its sidecar records
    // the delivery and the daemon drains it into the consumer's history.
    ASSERT_TRUE(eventually([&] { return body_of_slow_get(*port, "/send") == "sent"; }, 120s)) << log_text(producer_);
    if (!drained) {
        return;
    }
    ASSERT_TRUE(eventually([&] { return !deliveries(consumer_).empty(); }, 120s))
        << log_text(consumer_) << log_text(producer_);
    const auto stored = deliveries(consumer_);
    EXPECT_EQ(stored.front().first, "jobs");
    EXPECT_NE(stored.front().second.find("hello from the producer"), std::string::npos) << stored.front().second;
    EXPECT_TRUE(deliveries(producer_).empty());
}

TEST_F(QueueWorkersE2e, TwoWorkersStartTogetherOnTheirOwnInspectorPortsAndReachEachOther) { run_pair(false); }

TEST_F(QueueWorkersE2e, AMessageSentThroughTheProducerReachesTheConsumersHistory) { run_pair(true); }

} // namespace
} // namespace tolvex::e2e
