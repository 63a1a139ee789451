// The time from a service start to a ready service, beside the server's own
// start time measured the same way in the same run. The service is valkey
// run by Debian's redis-server, as installed services run it.
//
//   BM_ServiceStartToReady   ServiceManager::start_ref of an installed valkey
//                            (spawn, readiness checks, running table), the
//                            stop between starts not counted
//   BM_ServerAloneToListening  redis-server spawned directly with the same
//                            arguments, polled every 0.2 ms until its port
//                            accepts a connection

#include "core/environment/compose.hpp"
#include "core/logs/types.hpp"
#include "core/process/child.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/executor.hpp"
#include "core/services/providers/valkey.hpp"
#include "core/services/runtime/controller.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace {

using namespace tolvex;
namespace fs = std::filesystem;

// mkdtemp fills in the X characters in place, so the template has to be a writable array and not a
// string literal. The returned pointer points into that local array; converting it to a path on
// return copies the text before the array is gone.
fs::path bench_dir() {
    char tmpl[] = "/tmp/tolvex-service-bench-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) {
        std::abort();
    }
    return dir;
}

// Asks the kernel for a port: addr{} leaves sin_port zero, bind then picks an unused one, and
// getsockname reads back which. The socket is closed before returning so that the server under
// test can bind the number itself.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// One probe, on a fresh socket each time. On loopback a port without a listener refuses at once,
// so a false result comes back quickly and the caller sets the polling pace.
bool connects(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Built up from an empty ChildEnv, so variables of the shell that runs the benchmark are not
// copied in here.
environment::ChildEnv base_env(const fs::path& home) {
    environment::ChildEnv env;
    env.set("PATH", "/usr/bin:/bin");
    env.set("HOME", home.string());
    return env;
}

// Both benchmarks describe their server with this record, so the name, version and port mapping
// agree between them. The version here must equal the one in the ServiceRef that start_ref is
// given.
services::InstalledService valkey_record(const fs::path& services, std::uint16_t port) {
    return services::InstalledService::create(services::service_uuid("valkey", "7.2.4"), "valkey", "Valkey", "7.2.4",
                                              services / "valkey/7.2.4", services / "data/valkey/7.2.4",
                                              services::ServiceConfig{{{"main", port}}, false});
}

// An io_context served by one thread for the benchmark's duration.
struct Runtime {
    // Members are initialized in this order, and the order matters: the thread calls io.run() as
    // soon as it is constructed, so io and the work guard must exist by then. Without the guard,
    // run() would return at once for lack of work and later tasks would never be executed.
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    // stop() makes io.run() return even if handlers are still queued. The join has to come before
    // the members are destroyed, because destroying a joinable std::thread terminates the process.
    ~Runtime() {
        work.reset();
        io.stop();
        thread.join();
    }
    // Runs a coroutine on the io thread and blocks the caller until its result is there. Calling
    // it from the io thread itself would deadlock, as that thread would wait for work only it can
    // do.
    template <class T>
    T run(rt::Awaitable<T> task) {
        std::promise<T> done;
        // The task and the promise pointer are parameters, not captures, so they are kept in the
        // coroutine's own frame.
        auto body = [](rt::Awaitable<T> t, std::promise<T>* out) -> rt::Awaitable<void> {
            out->set_value(co_await std::move(t));
        };
        rt::spawn(io.get_executor(), body(std::move(task), &done));
        return done.get_future().get();
    }
};

void BM_ServiceStartToReady(benchmark::State& state) {
    const auto root = bench_dir();
    const auto services = root / "services";
    const auto port = free_port();
    const auto record = valkey_record(services, port);
    fs::create_directories(record.install_dir / "bin");
    // Gives the record's install directory the program name valkey-server, with the system's
    // redis-server behind it.
    fs::create_symlink("/usr/bin/redis-server", record.install_dir / "bin/valkey-server");
    services::ServiceRegistry registry;
    // The manager is given the directory and not this object, so the record is saved to
    // registry.json before create is called.
    registry.services.push_back(record);
    if (!registry.save(services / "registry.json")) {
        state.SkipWithError("registry not written");
        return;
    }
    auto [log_tx, log_rx] = rt::channel<logs::LogEntry>(1 << 16);
    auto manager = services::ServiceManager::create(services, log_tx, [root] { return base_env(root); },
                                                    settings::ServiceCredentials{});
    if (!manager) {
        state.SkipWithError("no manager");
        return;
    }
    Runtime runtime;
    const services::ServiceRef ref{"valkey", "7.2.4"};
    for (auto _ : state) {
        auto started = runtime.run((*manager)->start_ref(ref));
        state.PauseTiming();
        if (!started) {
            state.SkipWithError(started.error().display().c_str());
            break;
        }
        (void)runtime.run((*manager)->stop_ref(ref));
        // Empties the channel between starts, so log entries of one round do not pile up into the
        // next.
        while (log_rx.try_recv()) {
        }
        state.ResumeTiming();
    }
    // The manager goes while the io thread is still running and before the directory it works in
    // is deleted.
    manager->reset();
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_ServiceStartToReady)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ServerAloneToListening(benchmark::State& state) {
    const auto root = bench_dir();
    const auto port = free_port();
    auto record = valkey_record(root, port);
    // No ServiceManager takes part in this benchmark, so the data directory is made here.
    fs::create_directories(record.data_dir);
    const services::providers::ValkeyProvider provider;
    // Built once outside the loop, which keeps the provider's work out of the measured time.
    const auto config = provider.build_process_config(record, {{"main", port}}, base_env(root));
    for (auto _ : state) {
        process::ChildCommand command;
        command.program = "/usr/bin/redis-server";
        command.args = config.args;
        command.env = config.env;
        command.cwd = config.cwd;
        command.stdout_mode = process::ChildOutput::Null;
        command.stderr_mode = process::ChildOutput::Null;
        auto spawned = process::spawn_child(command);
        if (!spawned) {
            state.SkipWithError("spawn failed");
            break;
        }
        while (!connects(port)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Killing and reaping are not timed, but the next round depends on them: it uses the same
        // port, and an old server still listening there would make connects() succeed before the
        // new one is ready.
        state.PauseTiming();
        spawned->handle->kill_group(SIGKILL);
        while (!spawned->handle->try_reap()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        state.ResumeTiming();
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_ServerAloneToListening)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
