// Every daemon method and MCP tool that changes one of the user's documents
// (config.json, projects.json, the stacks in units/registry.json, the
// installed services in services/registry.json), on a data directory whose
// write fails: on a full file system, and with a directory where the
// document must go. A change answered with an error is neither in the
// daemon's answers nor in the file, then or after a later unrelated save;
// the same change on a healthy disk is answered ok and is still there after
// the daemon is killed with SIGKILL.

#include "project_fixture.hpp"

#include "core/daemon/daemon.hpp"
#include "core/project_appearance/store.hpp"
#include "core/services/registry.hpp"

#include <sys/mount.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <set>
#include <sstream>

namespace tolvex::e2e {
namespace {

// What the daemon answers about the three documents, and their files.
struct Seen {
    // The `result` part of the get_settings answer. The error rows need no field of their own
    // here, since `result_of` has already failed the test when an answer has no result.
    nlohmann::json settings;
    nlohmann::json projects;
    nlohmann::json stacks;
    // get_stack_info of each stack listed.
    nlohmann::json stack_infos = nlohmann::json::array();
    nlohmann::json services;
    // resolve_service_spec of "postgres": the default version, if any.
    nlohmann::json postgres;
    // The raw text of each document, read straight from the data directory. The rows look for
    // substrings in it, so they do not depend on where in the document a value is kept.
    std::string config_file;
    std::string projects_file;
    std::string registry_file;
    std::string services_file;
};

// One changing method (or, with `mcp`, a tool of `tolvex mcp`): its
// request, the document it writes and whether what it changed shows (in the
// daemon's answers, in the files).
struct Change {
    // Not unique in the table: update_settings has three rows. A failure is told apart by the
    // request printed with it.
    std::string method;
    // Called anew for each use: once for the trace line, once under each fault and once on the
    // healthy disk. It has to give the same request each time, because the row's point is that the
    // refused request later succeeds unchanged.
    std::function<nlohmann::json()> params;
    // The full path under the data directory. The directory fault renames this very file, so it
    // must exist by the time its row runs.
    fs::path document;
    // True means "the change is made", so rows that remove something negate their search. It must
    // be false before the row is asked and true afterwards.
    std::function<bool(const Seen&)> in_memory;
    // The same question put to the files. The two stack member rows answer false whatever the
    // files hold, and the test skips its last file check for them.
    std::function<bool(const Seen&)> on_disk;
    bool mcp = false;
};

// Two ways for a save to fail. FullDisk leaves no room anywhere on the data directory's file
// system; DirectoryInTheWay spoils only the one path, while other files can still be written.
enum class Fault { FullDisk, DirectoryInTheWay };

// An empty `part` is found in any text, so an id passed here has to be non-empty or the negated
// searches of the removal rows could never become true.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Sets up documents, asks for changes over the daemon's socket or through an MCP session, breaks
// and mends the disk, and collects what can be seen of the result. `seen`, `inject` and `heal`
// carry no state between calls: the caller pairs them.
class DocumentChangeE2e : public ProjectsDaemonE2e {
protected:
    // A mounted directory cannot be removed, so what is left of `root_` is deleted once more after
    // the unmount. MNT_DETACH lets the unmount succeed even if some process still has a file open
    // there.
    void TearDown() override {
        ProjectsDaemonE2e::TearDown();
        if (mounted_) {
            (void)::umount2(data_.c_str(), MNT_DETACH);
            // With an error code a failed removal does not throw out of the teardown.
            std::error_code ec;
            fs::remove_all(root_, ec);
        }
    }

    // The data directory on a small file system of its own.
    bool small_data_dir() {
        // Mounting needs root. False makes the test skip instead of fail.
        if (::geteuid() != 0 || !with_system_install()) {
            return false;
        }
        // The mount point must exist first, and the mount must come before anything is written to
        // the data directory: files already in it would be hidden beneath the new file system.
        fs::create_directories(data_);
        // The small size bounds the work of filling the disk: 24 MiB in chunks of 64 KiB is at
        // most 384 writes. `mounted_` tells the teardown that there is something to unmount.
        mounted_ = ::mount("tmpfs", data_.c_str(), "tmpfs", 0, "size=24m,mode=0755") == 0;
        return mounted_;
    }

    // The whole answer, with `result` or `error`, unchecked, for callers to whom an error is a
    // valid outcome.
    nlohmann::json ask(const std::string& method, nlohmann::json params) {
        return rpc(socket(), call(method, std::move(params)));
    }
    // One tool call in a session of the built program's MCP server; the
    // answer's line ("result" or "error").
    nlohmann::json ask_mcp(const std::string& tool, const nlohmann::json& arguments) {
        // One file for all sessions, overwritten by each call, so calls must not overlap.
        const fs::path session = root_ / "mcp-session.jsonl";
        // The stream is a temporary that ends with this statement, so both lines are flushed and
        // closed before the program reads them. The handshake has id 1 and the tool call id 2,
        // which is how the answer is found below.
        std::ofstream(session)
            << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
            << "\n"
            << nlohmann::json{{"jsonrpc", "2.0"},
                              {"id", 2},
                              {"method", "tools/call"},
                              {"params", {{"name", tool}, {"arguments", arguments}}}}
                   .dump()
            << "\n";
        cli::testing::RunOptions options;
        options.env = env();
        // The server reads its two requests from the file and then meets the end of its input.
        options.stdin_path = session;
        const auto served = cli::testing::run_tolvex(on_data({"mcp"}), options);
        std::istringstream lines(served.out);
        for (std::string line; std::getline(lines, line);) {
            // With exceptions off, a line that is not JSON becomes a discarded value, which is no
            // object and is passed over. A message without an id counts as id 0, so notifications
            // and the handshake's answer are skipped too.
            auto answer = nlohmann::json::parse(line, nullptr, false);
            if (answer.is_object() && answer.value("id", 0) == 2) {
                return answer;
            }
        }
        // The null value returned next contains neither "error" nor "result", so the caller's own
        // expectation fails as well, whichever it was.
        ADD_FAILURE() << tool << ": no answer: " << served.out << served.err;
        return {};
    }
    // Both ways give an answer with a top-level `result` or `error`, so the test judges methods
    // and tools alike. A tool that reported its failure inside `result` would count as having made
    // the change.
    nlohmann::json ask_change(const Change& change) {
        return change.mcp ? ask_mcp(change.method, change.params()) : ask(change.method, change.params());
    }

    // Uses EXPECT because the ASSERT macros work only in functions returning void. After an error
    // the caller gets null: looping over it does nothing, but `value` on it throws, which also
    // fails the test.
    nlohmann::json result_of(const std::string& method, nlohmann::json params = nullptr) {
        auto answer = ask(method, std::move(params));
        EXPECT_TRUE(answer.contains("result")) << method << ": " << answer.dump();
        return answer.value("result", nlohmann::json());
    }

    // Several requests and four file reads, not one atomic snapshot. It is consistent because the
    // test sends its requests one after another. Call it only after `heal`, since a spoiled
    // document cannot be read at its path.
    Seen seen() {
        Seen s;
        s.settings = result_of("get_settings");
        s.projects = result_of("list_projects");
        s.stacks = result_of("list_stacks");
        for (const auto& stack : s.stacks) {
            // The members are looked up in these answers by `member_of`, one entry for each stack
            // listed.
            s.stack_infos.push_back(result_of("get_stack_info", {{"stack_id", stack.value("id", "")}}));
        }
        s.services = result_of("list_services");
        // Kept whole and unchecked: with two versions installed and no default an error is the
        // expected answer, and the unset_default_version row looks for exactly that.
        s.postgres = ask("resolve_service_spec", {{"name", "postgres"}});
        s.config_file = slurp(data_ / "config.json");
        s.projects_file = slurp(data_ / "projects.json");
        s.registry_file = slurp(data_ / "units" / "registry.json");
        s.services_file = slurp(data_ / "services" / "registry.json");
        return s;
    }

    // Must be followed by `heal` with the same arguments. The ASSERT leaves only this function,
    // not the test that called it.
    void inject(Fault fault, const fs::path& document) {
        if (fault == Fault::FullDisk) {
            // The filler lies in the data directory itself, so it uses up the small file system
            // and not the host's. The document plays no part in this fault.
            const int fd = ::open((data_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            const std::string chunk(64 * 1024, 'x');
            // A write may be cut short as space runs out and still return a positive count; the
            // loop goes on until one fails outright.
            while (::write(fd, chunk.data(), chunk.size()) > 0) {
            }
            // Single bytes then take what room a large write left, so that not even a tiny
            // document fits.
            while (::write(fd, "x", 1) > 0) {
            }
            ::close(fd);
        } else {
            // The good document waits beside its place as `.held`, with its content from before
            // the change. The rename throws if the document does not exist yet.
            fs::rename(document, fs::path(document.string() + ".held"));
            fs::create_directory(document);
            // A file cannot be renamed over a directory, and because this one is not empty, a
            // plain remove cannot clear it away either.
            std::ofstream(document / "keep") << "x";
        }
    }
    void heal(Fault fault, const fs::path& document) {
        if (fault == Fault::FullDisk) {
            fs::remove(data_ / "filler");
        } else {
            // The directory has to go first, contents included, or the rename back would fail. The
            // document returns as it was before the request, so under this fault a wrongly kept
            // change shows in the daemon's answers or after a later save, not in the restored
            // file.
            fs::remove_all(document);
            fs::rename(fs::path(document.string() + ".held"), document);
        }
    }

    // Saves of every document that have nothing to do with `change`.
    void unrelated_saves(int n) {
        // A new number gives new values, such as later-1 and then later-2, so each call really
        // alters the documents.
        const std::string tag = "later-" + std::to_string(n);
        EXPECT_TRUE(ask("update_settings", {{"changes", {{"preferred_editor", tag}}}}).contains("result"));
        // Project `p` is the target because no row removes it; the removal rows take `r` and `t`.
        EXPECT_TRUE(ask("update_project_settings", {{"id", p_}, {"changes", {{"preferred_terminal", tag}}}})
                        .contains("result"));
        // These stacks are never deleted. With 23 rows and two faults a full run leaves up to 46
        // of them, so no row may rely on the number of stacks.
        EXPECT_TRUE(ask("create_stack", {{"name", tag}}).contains("result"));
        // The port stays as installed and auto_start alternates: true for 1, false for 2, true for
        // 3. The service starts out with false, so the first call is a change as well.
        EXPECT_TRUE(ask("update_service_config",
                        {{"name", "valkey@7.2.5"}, {"config", {{"ports", {{"main", 6390}}}, {"auto_start", n % 2 == 1}}}})
                        .contains("result"));
    }

    // Installed services the rows change (two versions of one, so that a
    // default can be chosen) and one that only the unrelated saves change;
    // none of them is ever started.
    void write_services() {
        // Writes the registry through the program's own type, so the format matches what the
        // daemon loads. It has to run before the daemon starts.
        services::ServiceRegistry registry;
        // `role` is the key of the port in the service's configuration, and the rows must use the
        // same one: "sql" for postgres, "main" for valkey.
        const auto record = [&](const std::string& name, const std::string& version, const std::string& role,
                                std::uint16_t port) {
            const fs::path install_dir = data_ / "services" / name / version;
            // The data lies beside the version's install directory, not inside it: for postgres
            // 16.4 these are services/postgres/data/16.4 and services/postgres/16.4.
            const fs::path data_dir = data_ / "services" / name / "data" / version;
            fs::create_directories(install_dir / "bin");
            fs::create_directories(data_dir);
            registry.services.push_back(services::InstalledService::create(
                services::service_uuid(name, version), name, name, version, install_dir, data_dir,
                services::ServiceConfig{{{role, port}}, false}));
        };
        // Every service has its own port, and none equals 5491 or 5492, the values the rows later
        // search for.
        record("postgres", "15.6", "sql", 5441);
        record("postgres", "16.4", "sql", 5442);
        record("valkey", "7.2.5", "main", 6390);
        ASSERT_TRUE(registry.save(data_ / "services" / "registry.json"));
    }

    bool mounted_ = false;
    // The id of project `p`, kept in the fixture because `unrelated_saves` needs it too. Empty
    // until the test has added the project.
    std::string p_;
};

// Searches the dumped member list, so it finds the id whatever shape a member has. It is false for
// an unknown stack as well, so the row that removes a member needs its stack to be still there.
bool member_of(const Seen& s, const std::string& stack, const std::string& unit) {
    for (const auto& info : s.stack_infos) {
        if (info.value("id", "") == stack && info.contains("members") && has(info["members"].dump(), unit)) {
            return true;
        }
    }
    return false;
}

// Compares the whole value, unlike `has`: a stack named "markerstack2" would not pass for
// "markerstack". Null rows hold nothing and give false.
bool lists(const nlohmann::json& rows, const std::string& key, const std::string& value) {
    for (const auto& row : rows) {
        if (row.is_object() && row.value(key, "") == value) {
            return true;
        }
    }
    return false;
}

// Each row runs under both faults, then on a healthy disk, then through a kill and a restart. The
// daemon and its documents carry over from row to row, so later rows build on what earlier ones
// achieved.
TEST_F(DocumentChangeE2e, AChangeAnsweredErrorIsNotMadeAndOneAnsweredOkSurvivesAKill) {
    // Comes first because everything below, from the fixtures in the data directory to the daemon,
    // has to land on the small file system.
    if (!small_data_dir()) {
        GTEST_SKIP() << "needs root and a private mount namespace for a small file system";
    }
    install_fixture_node();
    for (const char* name : {"p", "r"}) {
        write_node_server(root_ / "work" / name, name, "ok");
    }
    // These directories are not added as projects here; the rows do that. Their distinctive names
    // are what the rows search for, so nothing else in the test may contain them.
    write_node_server(root_ / "work" / "q-marker", "q-marker", "ok");
    write_node_server(root_ / "work" / "m-marker", "m-marker", "ok");
    write_node_server(root_ / "work" / "t", "t", "ok");
    write_node_server(root_ / "work" / "i", "i", "ok");
    const std::string icon = (root_ / "work" / "icon-marker.png").string();
    // The length is given because the data contains zero bytes: without it the string would end at
    // the first one, after 8 of its 69 bytes.
    std::ofstream(icon, std::ios::binary) << std::string(
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02"
        "\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\x60\x60\xf8\x0f\x00\x01\x03"
        "\x01\x00\x08\x89\xc2\xec\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
        69);
    // Before the daemon's start, so that it finds these services installed.
    write_services();
    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    p_ = result_of("add_project", {{"path", (root_ / "work" / "p").string()}}).value("id", "");
    const std::string r = result_of("add_project", {{"path", (root_ / "work" / "r").string()}}).value("id", "");
    const std::string t = result_of("add_project", {{"path", (root_ / "work" / "t").string()}}).value("id", "");
    const std::string i = result_of("add_project", {{"path", (root_ / "work" / "i").string()}}).value("id", "");
    const std::string s1 = result_of("create_stack", {{"name", "first"}}).value("id", "");
    // An empty id would match any text in `has`, and the rows using it would prove nothing.
    ASSERT_FALSE(p_.empty());
    ASSERT_FALSE(r.empty());
    ASSERT_FALSE(s1.empty());
    ASSERT_FALSE(t.empty());
    ASSERT_FALSE(i.empty());
    // An icon the project gained since it was added: the next refresh finds it.
    fs::create_directories(root_ / "work" / "i" / "public");
    // The same bytes as `icon`, so the row can recognise the project's copy by comparing it with
    // that file.
    fs::copy_file(icon, root_ / "work" / "i" / "public" / "favicon.png");
    const fs::path config = data_ / "config.json";
    const fs::path projects = data_ / "projects.json";
    const fs::path registry = data_ / "units" / "registry.json";
    const fs::path services = data_ / "services" / "registry.json";
    const std::string q_path = (root_ / "work" / "q-marker").string();
    const std::string m_path = (root_ / "work" / "m-marker").string();
    // A complete configuration, not just the port, with auto_start left as it was installed.
    const auto sql_port = [](std::uint16_t port) {
        return nlohmann::json{{"ports", {{"sql", port}}}, {"auto_start", false}};
    };
    const auto lists_service = [](const Seen& s, const std::string& ref) {
        return lists(s.services, "service_ref", ref);
    };

    // The order matters. The tld becomes "dev" before a full settings object puts "test" back; a
    // member is added before it is removed, and its stack renamed before it is deleted. Version
    // 15.6 becomes the default, loses that and is then uninstalled; 16.4 goes last, after its port
    // moved to 5491 and 5492. A new row must not already be true when its turn comes.
    const std::vector<Change> changes = {
        {"update_settings", [] { return nlohmann::json{{"changes", {{"port_range_start", 6123}}}}; }, config,
         [](const Seen& s) { return s.settings.value("port_range_start", 0) == 6123; },
         [](const Seen& s) { return has(s.config_file, "6123"); }},
        {"update_settings", [] { return nlohmann::json{{"changes", {{"tld", "dev"}}}}; }, config,
         [](const Seen& s) { return s.settings.value("tld", "") == "dev"; },
         [](const Seen& s) { return has(s.config_file, "\"dev\""); }},
        {"update_settings", [] { return nlohmann::json{{"settings", {{"tld", "test"}, {"auto_start", true}}}}; },
         config, [](const Seen& s) { return s.settings.value("auto_start", false); },
         [](const Seen& s) { return has(s.config_file, "\"auto_start\": true"); }},
        {"add_project", [&] { return nlohmann::json{{"path", q_path}}; }, projects,
         [&](const Seen& s) { return has(s.projects.dump(), "q-marker"); },
         [&](const Seen& s) { return has(s.projects_file, "q-marker"); }},
        {"update_project_settings",
         [&] { return nlohmann::json{{"id", p_}, {"changes", {{"custom_dev_command", "node marker-cmd.js"}}}}; },
         projects, [&](const Seen& s) { return has(s.projects.dump(), "marker-cmd"); },
         [&](const Seen& s) { return has(s.projects_file, "marker-cmd"); }},
        {"update_project_settings",
         [&] { return nlohmann::json{{"id", p_}, {"changes", {{"custom_subdomain", "markersub"}}}}; }, projects,
         [&](const Seen& s) { return has(s.projects.dump(), "markersub"); },
         [&](const Seen& s) { return has(s.projects_file, "markersub"); }},
        // The project's copy of the image is its icon: it is the registry's
        // change, shown only once the registry names it.
        {"set_custom_icon", [&] { return nlohmann::json{{"id", p_}, {"path", icon}}; }, projects,
         [&](const Seen& s) {
             // Either sign counts as the change being made, so a refused request must leave both
             // the registry's answer and the image in the slot alone. Checking only the registry
             // would miss a copy put in place too early.
             return has(s.projects.dump(), "icon-marker") ||
                    slurp(data_ / "projects" / p_ / "icon-custom.png") == slurp(icon);
         },
         [&](const Seen& s) { return has(s.projects_file, "icon-marker"); }},
        // Likewise the copy of the icon a refresh infers from the project's files.
        {"refresh_project", [&] { return nlohmann::json{{"id", i}}; }, projects,
         [&](const Seen& s) {
             // The inferred icon has a slot file of its own, separate from the custom one, so the
             // previous row does not affect this one.
             return has(s.projects.dump(), "public/favicon.png") ||
                    slurp(data_ / "projects" / i / "icon-inferred.png") == slurp(icon);
         },
         [&](const Seen& s) { return has(s.projects_file, "public/favicon.png"); }},
        {"create_stack", [] { return nlohmann::json{{"name", "markerstack"}}; }, registry,
         [](const Seen& s) { return lists(s.stacks, "name", "markerstack"); },
         [](const Seen& s) { return has(s.registry_file, "markerstack"); }},
        {"stack_add_member", [&] { return nlohmann::json{{"stack_id", s1}, {"member", p_}}; }, registry,
         [&](const Seen& s) { return member_of(s, s1, p_); }, [](const Seen&) { return false; }},
        {"stack_remove_member", [&] { return nlohmann::json{{"stack_id", s1}, {"member", p_}}; }, registry,
         [&](const Seen& s) { return !member_of(s, s1, p_); }, [](const Seen&) { return false; }},
        {"rename_stack", [&] { return nlohmann::json{{"stack_id", s1}, {"name", "markerrename"}}; }, registry,
         [](const Seen& s) { return lists(s.stacks, "name", "markerrename"); },
         [](const Seen& s) { return has(s.registry_file, "markerrename"); }},
        {"delete_stack", [&] { return nlohmann::json{{"stack_id", s1}}; }, registry,
         [&](const Seen& s) { return !lists(s.stacks, "id", s1); },
         [&](const Seen& s) { return !has(s.registry_file, s1); }},
        {"remove_project", [&] { return nlohmann::json{{"id", r}}; }, projects,
         [&](const Seen& s) { return !has(s.projects.dump(), r); },
         [&](const Seen& s) { return !has(s.projects_file, r); }},
        {"update_service_config", [&] { return nlohmann::json{{"name", "postgres@16.4"}, {"config", sql_port(5491)}}; },
         services, [](const Seen& s) { return has(s.services.dump(), "5491"); },
         [](const Seen& s) { return has(s.services_file, "5491"); }},
        {"set_default_version", [] { return nlohmann::json{{"name", "postgres"}, {"version", "15.6"}}; }, services,
         [](const Seen& s) { return s.postgres.value("result", "") == "postgres@15.6"; },
         [](const Seen& s) { return has(s.services_file, "\"postgres\": \"15.6\""); }},
        {"unset_default_version", [] { return nlohmann::json{{"name", "postgres"}}; }, services,
         [](const Seen& s) { return s.postgres.contains("error"); },
         [](const Seen& s) { return !has(s.services_file, "\"postgres\": \"15.6\""); }},
        {"uninstall_service", [] { return nlohmann::json{{"name", "postgres@15.6"}}; }, services,
         [&](const Seen& s) { return !lists_service(s, "postgres@15.6"); },
         [](const Seen& s) { return !has(s.services_file, "15.6"); }},
        // The same changes asked by an assistant.
        {"project_add", [&] { return nlohmann::json{{"path", m_path}}; }, projects,
         [&](const Seen& s) { return has(s.projects.dump(), "m-marker"); },
         [&](const Seen& s) { return has(s.projects_file, "m-marker"); }, true},
        {"project_settings_update",
         [&] { return nlohmann::json{{"id", p_}, {"settings", {{"custom_dev_command", "node mcp-cmd.js"}}}}; },
         projects, [&](const Seen& s) { return has(s.projects.dump(), "mcp-cmd"); },
         [&](const Seen& s) { return has(s.projects_file, "mcp-cmd"); }, true},
        {"project_remove", [&] { return nlohmann::json{{"id", t}}; }, projects,
         [&](const Seen& s) { return !has(s.projects.dump(), t); },
         [&](const Seen& s) { return !has(s.projects_file, t); }, true},
        {"service_config_update",
         [&] { return nlohmann::json{{"name", "postgres@16.4"}, {"config", sql_port(5492)}}; }, services,
         [](const Seen& s) { return has(s.services.dump(), "5492"); },
         [](const Seen& s) { return has(s.services_file, "5492"); }, true},
        {"service_uninstall", [] { return nlohmann::json{{"name", "postgres@16.4"}}; }, services,
         [&](const Seen& s) { return !lists_service(s, "postgres@16.4"); },
         [](const Seen& s) { return !has(s.services_file, "16.4"); }, true},
    };

    // Runs on across all rows and faults, so no tag is used twice.
    int saves = 0;
    for (const Change& change : changes) {
        // The request is part of the trace because several rows share a method name.
        SCOPED_TRACE((change.mcp ? "MCP tool " : "") + change.method + " " + change.params().dump());
        for (const Fault fault : {Fault::FullDisk, Fault::DirectoryInTheWay}) {
            SCOPED_TRACE(fault == Fault::FullDisk ? "full disk" : "a directory where the file goes");
            // A row whose change an earlier fault left made has nothing more
            // to show; the rows after it still run.
            if (change.in_memory(seen())) {
                // Only this fault is skipped: the loop goes on to the next one, and the healthy
                // request is still made.
                ADD_FAILURE() << "already made before it is asked";
                continue;
            }
            // The fault covers the one request and nothing else. It is healed before anything is
            // checked, since `seen` reads the documents and the later saves need a working disk.
            inject(fault, change.document);
            const auto answer = ask_change(change);
            heal(fault, change.document);
            EXPECT_TRUE(answer.contains("error")) << answer.dump();
            const Seen now = seen();
            // Catches a daemon that changes its state first and does not take it back when the
            // save fails.
            EXPECT_FALSE(change.in_memory(now)) << answer.dump() << now.settings.dump() << now.projects.dump()
                                                << now.stacks.dump() << now.services.dump();
            EXPECT_FALSE(change.on_disk(now));
            // A change wrongly kept in memory would be written out along with these saves, so the
            // checks are repeated after them.
            unrelated_saves(++saves);
            const Seen later = seen();
            EXPECT_FALSE(change.in_memory(later));
            EXPECT_FALSE(change.on_disk(later)) << later.config_file << later.projects_file;
        }
        // The neighbour: on a healthy disk the same change is made and kept.
        const auto answer = ask_change(change);
        // The request refused twice must now succeed as it stands, so the failures may not leave
        // anything behind that blocks it, such as a half-added project.
        EXPECT_TRUE(answer.contains("result")) << answer.dump();
        EXPECT_TRUE(change.in_memory(seen()));
        ::kill(daemon->pid(), SIGKILL);
        // A process ended by a signal is reported as 128 plus its number, here 137. SIGKILL gives
        // the daemon no chance to save on its way out, so whatever the next one knows was already
        // on disk. Waiting for the exit keeps two daemons from sharing the data directory.
        EXPECT_EQ(daemon->wait_exit(), 128 + SIGKILL);
        daemon = run_offline_daemon();
        ASSERT_TRUE(answering()) << daemon->err();
        const Seen after = seen();
        EXPECT_TRUE(change.in_memory(after)) << "after kill -9";
        // Matches stack_add_member and stack_remove_member, whose file check always says false.
        // Their proof is the line above: the restarted daemon can know the membership only from
        // disk.
        if (has(change.method, "member")) {
            continue;
        }
        EXPECT_TRUE(change.on_disk(after)) << "after kill -9";
    }
}

// What the daemon's end leaves of an icon change between the registry's save
// and the move of its staged copy into the slot, or before the save: the next
// start makes the slot show what the registry names, and leaves no staged
// file behind.
TEST_F(DocumentChangeE2e, AnIconChangeCutShortIsFinishedOrUndoneAtTheNextStart) {
    // No small file system here: the interrupted states are built by editing files while no daemon
    // runs, so this test does not need root.
    install_fixture_node();
    const std::string before(
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02"
        "\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\x60\x60\xf8\x0f\x00\x01\x03"
        "\x01\x00\x08\x89\xc2\xec\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
        69);
    // Different bytes and a different length, 72 against 69, so comparing a slot's content shows
    // which of the two images it holds.
    const std::string after(
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02"
        "\x00\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x0f\x49\x44\x41\x54\x78\x9c\x63\x60\x60\xf8\x0f\x46\x60\x0a\x00"
        "\x17\xf6\x03\xfd\x7e\xeb\x37\xf3\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
        72);
    const fs::path before_file = root_ / "before.png";
    const fs::path after_file = root_ / "after.png";
    std::ofstream(before_file, std::ios::binary) << before;
    std::ofstream(after_file, std::ios::binary) << after;
    // Computed by the program's own routine, so that it has the form the registry stores.
    const std::string after_sha = *project_appearance::store::file_sha256(after_file);
    // Two slots, each cut short at two moments. `saved` says whether the registry already named
    // the new image; if so the start must finish the change, otherwise undo it. `slot` is the
    // file's name without ".png".
    const struct {
        const char* name;
        const char* slot;
        bool saved;
    } rows[] = {
        {"inferred-saved", "icon-inferred", true},
        {"inferred-unsaved", "icon-inferred", false},
        {"custom-saved", "icon-custom", true},
        {"custom-unsaved", "icon-custom", false},
    };
    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    std::map<std::string, std::string> ids;
    for (const auto& row : rows) {
        const fs::path dir = root_ / "work" / row.name;
        write_node_server(dir, row.name, "ok");
        fs::create_directories(dir / "public");
        // In place before the project is added, so that adding it infers this icon and fills the
        // slot at once.
        fs::copy_file(before_file, dir / "public" / "favicon.png");
        ids[row.name] = result_of("add_project", {{"path", dir.string()}}).value("id", "");
        ASSERT_FALSE(ids[row.name].empty());
        // A string_view compares the text; two `const char*` would be compared by address.
        if (std::string_view(row.slot) == "icon-custom") {
            result_of("set_custom_icon", {{"id", ids[row.name]}, {"path", before_file.string()}});
        }
        // Without the old image in the slot, finding it there at the end would not show that
        // anything was kept.
        ASSERT_EQ(slurp(data_ / "projects" / ids[row.name] / (std::string(row.slot) + ".png")), before);
    }
    ::kill(daemon->pid(), SIGKILL);
    // The daemon must be gone before the files are edited, or it could overwrite them from memory.
    EXPECT_EQ(daemon->wait_exit(), 128 + SIGKILL);
    // The state each row's change was cut short in.
    auto registry = nlohmann::json::parse(slurp(data_ / "projects.json"));
    // Counts the entries really edited, so a changed layout of projects.json fails the test here
    // instead of leaving the saved rows untested.
    int named = 0;
    for (const auto& row : rows) {
        const fs::path project_dir = data_ / "projects" / ids[row.name];
        // Every row gets a complete staged copy of the new image, for example
        // `.icon-custom.png.staged`. Whether it is to be used depends on the registry alone.
        std::ofstream(project_dir / ("." + std::string(row.slot) + ".png.staged"), std::ios::binary) << after;
        // A copy that was itself broken off. It must never reach the slot, and it has to disappear
        // too.
        std::ofstream(project_dir / ("." + std::string(row.slot) + ".png.staged.partial"), std::ios::binary) << "x";
        // The registry still names the old image, so for these rows the staged copy has to be
        // dropped.
        if (!row.saved) {
            continue;
        }
        for (auto& project : registry["data"]["projects"]) {
            if (project.value("id", "") != ids[row.name]) {
                continue;
            }
            // Both branches refer into `registry`, so assigning through `icon` edits the document
            // that is written back below.
            auto& icon = std::string_view(row.slot) == "icon-custom" ? project["settings"]["custom_icon"]
                                                                      : project["inferred_icon"];
            // Only the hash changes; it alone tells the next start that the staged image is the
            // one the registry means.
            icon["source_sha256"] = after_sha;
            ++named;
        }
        // The project's own file has to hold the new image too, or the refresh at the end would
        // infer the old one again and undo the result.
        fs::copy_file(after_file, root_ / "work" / row.name / "public" / "favicon.png",
                      fs::copy_options::overwrite_existing);
    }
    // One for each of the two saved rows.
    ASSERT_EQ(named, 2) << registry.dump();
    std::ofstream(data_ / "projects.json") << registry.dump(2);
    daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    // Matches the complete and the broken-off copies alike, since both names contain ".staged".
    const auto staged_left = [&] {
        for (const auto& row : rows) {
            for (const auto& entry : fs::directory_iterator(data_ / "projects" / ids[row.name])) {
                if (has(entry.path().filename().string(), ".staged")) {
                    return true;
                }
            }
        }
        return false;
    };
    // The clean-up may still be running when the daemon begins to answer, so this waits up to 600
    // times 50 ms, which is 30 seconds, and stops as soon as no staged file is left.
    for (int i = 0; i < 600 && staged_left(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(staged_left());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path slot = data_ / "projects" / ids[row.name] / (std::string(row.slot) + ".png");
        // The new image where the registry named it, the old one where it did not.
        EXPECT_EQ(slurp(slot), row.saved ? after : before);
        // A refresh afterwards keeps what the slot and the registry agree on.
        if (std::string_view(row.slot) == "icon-inferred") {
            // The project's file matches the registry in both cases, the new image for the saved
            // row and the old one for the unsaved, so a refresh has nothing to change.
            result_of("refresh_project", {{"id", ids[row.name]}});
            EXPECT_EQ(slurp(slot), row.saved ? after : before);
        }
    }
}

// Every method of the daemon is a row of the table above or changes none of
// those documents, so a new method is placed the day it is added.
TEST(DocumentChangeWalk, EveryDaemonMethodIsPlaced) {
    // Kept in step with the table by hand. The table's 18 rows for daemon methods use 15 names,
    // because update_settings has three rows and update_project_settings two.
    const std::set<std::string> in_table = {
        "update_settings", "add_project",  "update_project_settings", "create_stack", "stack_add_member",
        "stack_remove_member", "rename_stack", "delete_stack", "remove_project", "update_service_config",
        "set_default_version", "unset_default_version", "uninstall_service", "set_custom_icon",
        "refresh_project",
    };
    // Changes through the same routines as the rows above (change_registry,
    // the stacks' stored answer), without a row of their own: they need git,
    // an image, a Worker's configuration, a derived stack or a download, or
    // only note when a project last ran.
    const std::set<std::string> same_door = {
        "clear_custom_icon", "refresh_git_remote", "resync_stack",
        "eject_stack", "start_project", "restart_project", "install_service",
    };
    std::set<std::string> placed = in_table;
    placed.insert(same_door.begin(), same_door.end());
    // Read, run or stop things, or keep other files (logs, caches): none of
    // the four documents. environment.json is a cache of the login shell's
    // environment that a failed save leaves as it was while the daemon goes
    // on with the new capture; the next capture writes it.
    const std::set<std::string> none = {
        "ping", "server_info", "shutdown", "check_update", "list_projects", "get_project", "scan_directory",
        "stop_project", "stop_share", "share_status", "start_auto", "stop_all", "running_projects",
        "cloudflare_worker_running_map", "is_project_running", "project_state", "up", "down",
        "list_installed_nodes", "list_installed_nodes_with_backfill", "list_available_nodes",
        "list_available_lts_nodes", "fetch_node_eol_dates", "node_release_installed_size", "node_disk_usage",
        "remove_node", "git_branch", "effective_dev_command", "framework_default_command", "resolved_node_version",
        "resolve_all_node_versions", "query_unit_logs", "list_snapshots", "list_failures", "clear_unit_failures",
        "query_snapshot", "query_all_logs", "search_logs", "list_units", "dismiss_failure", "acknowledge_failure",
        "dry_run_start", "dry_run_change", "debug_metrics", "cancel_dry_run", "failure_chain", "affected_units",
        "validate_change", "start_unit", "stop_unit", "restart_unit", "retry_unit", "drive_unit_to_running",
        "refresh_snapshot", "service_catalog", "list_services", "service_info", "resolve_service_spec",
        "start_service", "stop_service", "restart_service", "preview_install_ports", "service_disk_usage",
        "release_global_resources", "infrastructure_state", "prepare_proxy_config", "revert_proxy_to_last_good",
        "proxy_routes", "proxy_diagnostics", "retry_chown_caddy_data", "reconcile_installed_cli",
        "remove_installed_cli", "export_root_ca_certificate", "uninstall_all", "push_helper_status",
        "helper_diagnostics", "environment_diagnostics", "environment_refresh", "dns_diagnostics",
        "dns_test_resolve", "system_shim_status", "remove_system_shims", "install_system_shims", "get_settings",
        "list_frameworks", "corporate_ca_status", "rescan_corporate_cas", "dependency_why",
        "dependency_changelog_url", "project_pm_info", "submit_bug_report", "list_stacks", "get_stack_info",
        "query_network_events", "get_network_event", "clear_network_events", "resolve_source_frame",
        "sidecar_invoke_do", "sidecar_describe_do", "sidecar_injectability", "sidecar_do_alarm", "queue_wiring",
        "queue_send", "clear_queue_deliveries", "install_node", "start_share",
        "project_dependencies", "project_outdated_count", "install_package_manager", "update_dependencies_to_wanted",
        "update_dependencies_to_latest", "pin_dependency", "subscribe_logs", "subscribe_unit_events",
        "subscribe_binding_data", "subscribe_network_events",
    };
    std::vector<std::string> unplaced;
    // The names come from the program itself, so no daemon has to run. The check goes one way: a
    // name listed here that the daemon no longer has is not reported.
    for (const auto& method : daemon::all_rpc_method_names()) {
        if (!placed.contains(method) && !none.contains(method)) {
            unplaced.push_back(method);
        }
    }
    // Comparing with an empty list makes a failure print every name still to be placed.
    EXPECT_EQ(unplaced, std::vector<std::string>{});
}

using DocumentChangeMcpWalk = DaemonE2e;

// Every tool the built program's MCP server lists is a row of the table
// above, goes through one of its methods without a row, or changes none of
// the documents.
TEST_F(DocumentChangeMcpWalk, EveryToolIsPlaced) {
    // The tools of the rows marked `mcp` in the table, also kept in step by hand.
    const std::set<std::string> in_table = {
        "project_add", "project_settings_update", "project_remove", "service_config_update", "service_uninstall",
    };
    // start_project, restart_project and up note when a project last ran;
    // service_install is install_service.
    const std::set<std::string> same_door = {"start_project", "restart_project", "up", "service_install"};
    const std::set<std::string> none = {
        "project_list", "project_info", "project_for_path", "project_scan", "stop_project", "down", "infra_status",
        "service_catalog", "services_list", "service_info", "service_start", "service_stop", "service_restart",
        "stack_list", "stack_info", "stack_start", "stack_stop", "share_start", "share_stop", "share_status", "logs",
        "node_list", "node_install", "frameworks_list", "effective_dev_command", "git_branch", "settings_show",
        "report_problem",
    };
    // A session like the one in `ask_mcp`, but asking for the list of tools, again under id 2. The
    // test starts no daemon for it.
    const fs::path session = root_ / "list.jsonl";
    std::ofstream(session)
        << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
           "\n"
           R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
           "\n";
    cli::testing::RunOptions options;
    options.env = env();
    options.stdin_path = session;
    const auto served = cli::testing::run_tolvex(on_data({"mcp"}), options);
    std::vector<std::string> listed;
    std::istringstream lines(served.out);
    for (std::string line; std::getline(lines, line);) {
        const auto answer = nlohmann::json::parse(line, nullptr, false);
        if (answer.is_object() && answer.value("id", 0) == 2) {
            for (const auto& tool : answer["result"]["tools"]) {
                listed.push_back(tool.value("name", ""));
            }
        }
    }
    // With no tools listed the loop below would find nothing unplaced and the test would pass
    // without having checked anything.
    ASSERT_FALSE(listed.empty()) << served.out << served.err;
    std::vector<std::string> unplaced;
    for (const auto& tool : listed) {
        if (!in_table.contains(tool) && !same_door.contains(tool) && !none.contains(tool)) {
            unplaced.push_back(tool);
        }
    }
    EXPECT_EQ(unplaced, std::vector<std::string>{});
}

} // namespace
} // namespace tolvex::e2e
