// A daemon killed with SIGKILL while clients keep changing what it stores:
// projects registered and removed, settings saved, stacks created, renamed
// and deleted. After each kill every JSON document left in the data
// directory parses, the next daemon boots without setting any document
// aside and answers, and every change the killed daemon had answered is
// still there.

#include "project_fixture.hpp"

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace tolvex::e2e {
namespace {

// One client connection that keeps asking; a request the daemon did not
// answer (it died first) gives null.
class KillNineClient {
public:
    explicit KillNineClient(const std::string& socket) : conn_(socket) {}

    nlohmann::json ask(const std::string& method, nlohmann::json params) {
        if (!conn_.connected() || closed_) {
            return nullptr;
        }
        const nlohmann::json request = {{"jsonrpc", "2.0"},   {"method", method}, {"params", std::move(params)},
                                        {"id", ++next_id_},   {"protocol_version", 39}};
        if (!conn_.send(request.dump() + "\n")) {
            closed_ = true;
            return nullptr;
        }
        for (;;) {
            const std::string line = conn_.line();
            if (line == "<end>") {
                closed_ = true;
                return nullptr;
            }
            auto value = nlohmann::json::parse(line, nullptr, false);
            if (value.is_object() && value.contains("id")) {
                return value;
            }
        }
    }

private:
    Conn conn_;
    int next_id_ = 0;
    bool closed_ = false;
};

bool answered_ok(const nlohmann::json& answer) { return answer.is_object() && answer.contains("result"); }

// What the clients were told, and what they asked without an answer: after
// a kill an unanswered change may or may not have happened.
struct AnsweredChanges {
    std::set<std::string> projects_added;
    std::set<std::string> projects_removed;
    // A project whose add or remove got no answer.
    std::set<std::string> projects_unsure;
    std::string editor;
    std::optional<std::string> editor_unsure;
    // Stack id -> its answered name.
    std::map<std::string, std::string> stacks;
    std::set<std::string> stacks_deleted;
    // Stack id -> a name or deletion ("") asked for without an answer.
    std::map<std::string, std::string> stacks_unsure;
};

class KillNineDurabilityE2e : public ProjectsDaemonE2e {
protected:
    // A plain Node.js project directory to register.
    fs::path project_dir(int round, int n) const {
        const auto dir = root_ / "work" / ("p" + std::to_string(round) + "-" + std::to_string(n));
        write_node_server(dir, "p" + std::to_string(round) + "-" + std::to_string(n), "ok");
        return dir;
    }

    // Registers new projects and removes every third answered one until
    // `stop`; in `changes` as answered.
    void churn_projects(int round, const std::atomic<bool>& stop, std::atomic<int>& acks) {
        KillNineClient client(socket());
        std::vector<std::string> mine;
        for (int n = 0; n < 60 && !stop; ++n) {
            const auto dir = project_dir(round, n);
            auto added = client.ask("add_project", {{"path", dir.string()}});
            // Unanswered: the project is not known by id, nothing to check.
            if (!acknowledged(added, "add_project " + dir.string())) {
                return;
            }
            const std::string id = added["result"].value("id", "");
            {
                std::lock_guard lock(mutex_);
                changes_.projects_added.insert(id);
            }
            mine.push_back(id);
            ++acks;
            if (mine.size() % 3 == 0) {
                const std::string gone = mine[mine.size() - 2];
                {
                    std::lock_guard lock(mutex_);
                    changes_.projects_unsure.insert(gone);
                }
                auto removed = client.ask("remove_project", {{"id", gone}});
                if (!acknowledged(removed, "remove_project " + gone)) {
                    return;
                }
                std::lock_guard lock(mutex_);
                changes_.projects_unsure.erase(gone);
                changes_.projects_removed.insert(gone);
            }
        }
    }

    // Saves the settings over and over with a new editor each time.
    void churn_settings(int round, const std::atomic<bool>& stop, std::atomic<int>& acks) {
        KillNineClient client(socket());
        auto current = client.ask("get_settings", nullptr);
        if (!answered_ok(current)) {
            return;
        }
        nlohmann::json settings = current["result"];
        for (int n = 0; !stop; ++n) {
            const std::string editor = "editor-" + std::to_string(round) + "-" + std::to_string(n);
            settings["preferred_editor"] = editor;
            {
                std::lock_guard lock(mutex_);
                changes_.editor_unsure = editor;
            }
            auto saved = client.ask("update_settings", {{"settings", settings}});
            if (!acknowledged(saved, "update_settings")) {
                return;
            }
            std::lock_guard lock(mutex_);
            changes_.editor = editor;
            changes_.editor_unsure.reset();
            ++acks;
        }
    }

    // Creates stacks, renames each and deletes every other one.
    void churn_stacks(int round, const std::atomic<bool>& stop, std::atomic<int>& acks) {
        KillNineClient client(socket());
        for (int n = 0; !stop; ++n) {
            const std::string name = "stack " + std::to_string(round) + "-" + std::to_string(n);
            auto created = client.ask("create_stack", {{"name", name}});
            if (!acknowledged(created, "create_stack")) {
                return;
            }
            const std::string id = created["result"].value("id", "");
            {
                std::lock_guard lock(mutex_);
                changes_.stacks[id] = name;
                changes_.stacks_unsure[id] = name + " renamed";
            }
            ++acks;
            auto renamed = client.ask("rename_stack", {{"stack_id", id}, {"name", name + " renamed"}});
            if (!acknowledged(renamed, "rename_stack")) {
                return;
            }
            {
                std::lock_guard lock(mutex_);
                changes_.stacks[id] = name + " renamed";
                if (n % 2 == 0) {
                    changes_.stacks_unsure[id] = "";
                } else {
                    changes_.stacks_unsure.erase(id);
                }
            }
            if (n % 2 == 0) {
                auto deleted = client.ask("delete_stack", {{"stack_id", id}});
                if (!acknowledged(deleted, "delete_stack")) {
                    return;
                }
                std::lock_guard lock(mutex_);
                changes_.stacks.erase(id);
                changes_.stacks_unsure.erase(id);
                changes_.stacks_deleted.insert(id);
            }
        }
    }

    // Whether the daemon answered the change with success. No answer (the
    // daemon was killed) ends the client quietly; an error answer is a failure.
    bool acknowledged(const nlohmann::json& answer, const std::string& what) {
        if (answer.is_null()) {
            return false;
        }
        if (!answered_ok(answer)) {
            record_failure(what + ": " + answer.dump());
            return false;
        }
        return true;
    }

    void record_failure(const std::string& what) {
        std::lock_guard lock(mutex_);
        failures_.push_back(what);
    }

    // Every JSON document below the data directory, by path relative to it,
    // that does not parse. Temporaries of unfinished writes (".name.N-M.tmp")
    // and the logs' line files are not documents.
    std::vector<std::string> torn_documents() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(data_)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".json") {
                continue;
            }
            if (nlohmann::json::parse(slurp(entry.path()), nullptr, false).is_discarded()) {
                out.push_back(fs::relative(entry.path(), data_).string());
            }
        }
        return out;
    }

    // Files a boot sets aside or leaves behind: copies of documents it could
    // not read ("*.corrupt-*") and temporaries of atomic writes
    // (".{name}.{pid}-{n}.tmp") that no longer belong to the running daemon
    // `live`.
    std::vector<std::string> damage_left(pid_t live) const {
        const std::string live_mark = "." + std::to_string(live) + "-";
        std::vector<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(data_)) {
            const std::string name = entry.path().filename().string();
            const bool stale_temporary = name.size() > 4 && name.front() == '.' && name.ends_with(".tmp") &&
                                         name.find(live_mark) == std::string::npos;
            if (name.find(".corrupt-") != std::string::npos || stale_temporary) {
                out.push_back(fs::relative(entry.path(), data_).string());
            }
        }
        return out;
    }

    // The answered changes are all there; an unanswered one either way.
    void expect_answered_changes_kept() {
        auto projects = rpc(socket(), request("list_projects"));
        ASSERT_TRUE(answered_ok(projects)) << projects.dump();
        std::set<std::string> listed;
        for (const auto& row : projects["result"]) {
            listed.insert(row.value("id", ""));
        }
        for (const auto& id : changes_.projects_added) {
            if (changes_.projects_unsure.count(id) == 0) {
                EXPECT_EQ(listed.count(id), changes_.projects_removed.count(id) == 0 ? 1u : 0u) << id;
            }
        }

        auto settings = rpc(socket(), request("get_settings"));
        ASSERT_TRUE(answered_ok(settings)) << settings.dump();
        const std::string editor = settings["result"].value("preferred_editor", "");
        if (changes_.editor_unsure && editor == *changes_.editor_unsure) {
            changes_.editor = editor;
        } else if (!changes_.editor.empty()) {
            EXPECT_EQ(editor, changes_.editor);
        }
        changes_.editor_unsure.reset();

        auto stacks = rpc(socket(), request("list_stacks"));
        ASSERT_TRUE(answered_ok(stacks)) << stacks.dump();
        std::map<std::string, std::string> stacks_listed;
        for (const auto& row : stacks["result"]) {
            stacks_listed[row.value("id", "")] = row.value("name", "");
        }
        for (const auto& [id, name] : changes_.stacks) {
            const auto unsure = changes_.stacks_unsure.find(id);
            const auto found = stacks_listed.find(id);
            if (unsure != changes_.stacks_unsure.end() && unsure->second.empty() &&
                found == stacks_listed.end()) {
                continue; // its deletion was asked for
            }
            if (found == stacks_listed.end()) {
                ADD_FAILURE() << "answered stack " << id << " \"" << name << "\" is gone";
            } else if (unsure == changes_.stacks_unsure.end() || found->second != unsure->second) {
                EXPECT_EQ(found->second, name) << id;
            }
        }
        for (const auto& id : changes_.stacks_deleted) {
            EXPECT_EQ(stacks_listed.count(id), 0u) << "deleted stack " << id << " is back";
        }

        // What the daemon now shows is the state the next round starts from.
        changes_.projects_added = listed;
        changes_.projects_removed.clear();
        changes_.projects_unsure.clear();
        changes_.stacks = stacks_listed;
        changes_.stacks_unsure.clear();
    }

    std::mutex mutex_;
    AnsweredChanges changes_;
    std::vector<std::string> failures_;
};

TEST_F(KillNineDurabilityE2e, EveryDocumentSurvivesAKillAtAnyMoment) {
    // How long the clients have been answered before the kill, per round.
    const std::chrono::milliseconds kill_after[] = {0ms, 120ms, 35ms, 300ms, 10ms};
    for (int round = 0; round < static_cast<int>(std::size(kill_after)); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto daemon = run_offline_daemon();
        ASSERT_TRUE(answering()) << daemon->err();
        EXPECT_EQ(damage_left(daemon->pid()), std::vector<std::string>{}) << daemon->err();
        expect_answered_changes_kept();

        std::atomic<bool> stop{false};
        std::atomic<int> project_acks{0};
        std::atomic<int> settings_acks{0};
        std::atomic<int> stack_acks{0};
        std::vector<std::thread> clients;
        clients.emplace_back([&] { churn_projects(round, stop, project_acks); });
        clients.emplace_back([&] { churn_settings(round, stop, settings_acks); });
        clients.emplace_back([&] { churn_stacks(round, stop, stack_acks); });
        // Every kind of change is under way before the kill.
        const bool started =
            eventually([&] { return project_acks > 0 && settings_acks > 0 && stack_acks > 0; }, 60s);
        std::this_thread::sleep_for(kill_after[round]);
        ::kill(daemon->pid(), SIGKILL);
        stop = true;
        EXPECT_EQ(daemon->wait_exit(), 128 + SIGKILL);
        for (auto& client : clients) {
            client.join();
        }
        ASSERT_TRUE(started) << daemon->err();
        ASSERT_EQ(failures_, std::vector<std::string>{});
        EXPECT_EQ(torn_documents(), std::vector<std::string>{});
        ASSERT_TRUE(fs::exists(data_ / "projects.json"));
        ASSERT_TRUE(fs::exists(data_ / "config.json"));
        ASSERT_TRUE(fs::exists(data_ / "units" / "registry.json"));
    }

    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    EXPECT_EQ(damage_left(daemon->pid()), std::vector<std::string>{}) << daemon->err();
    expect_answered_changes_kept();
    EXPECT_FALSE(changes_.projects_added.empty());
    EXPECT_FALSE(changes_.stacks.empty());
}

// The processes whose working directory is `dir` and that run a program
// other than the daemon's (a child the daemon holds before its program runs
// is still the daemon's program).
std::vector<pid_t> programs_in(const fs::path& dir) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code read_ec;
        if (fs::read_symlink(it->path() / "cwd", read_ec) != dir || read_ec) {
            continue;
        }
        const auto exe = fs::read_symlink(it->path() / "exe", read_ec);
        if (!read_ec && exe != fs::canonical(test::kTolvexPath)) {
            out.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return out;
}

// A daemon killed at any moment of a dev server's start, the instant the
// server's program appears included, leaves no server the next daemon does
// not end: after the kills, one clean start and stop of the daemon, no
// program of the project runs.
TEST_F(KillNineDurabilityE2e, NoDevServerOutlivesAKilledDaemon) {
    install_fixture_node();
    const fs::path dir = root_ / "k9";
    write_node_server(dir, "k9", "ok");
    projects::ProjectRegistry registry;
    const Uuid id = register_project(registry, dir, "k9", "generic-node").id;
    fs::create_directories(data_);
    ASSERT_TRUE(registry.save(data_ / "projects.json"));
    const fs::path where = fs::canonical(dir);

    std::mt19937 random(std::random_device{}());
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        // Every other round the kill lands as soon as the program runs,
        // the others at a moment of the start picked at random.
        const bool at_exec = round % 2 == 0;
        SCOPED_TRACE("round " + std::to_string(round) + (at_exec ? " (as the program runs)" : ""));
        auto daemon = run_offline_daemon();
        ASSERT_TRUE(answering()) << daemon->err();
        Conn conn(socket());
        ASSERT_TRUE(conn.connected());
        ASSERT_TRUE(conn.send(call_on("start_project", id).dump() + "\n"));
        if (at_exec) {
            // Looked for without a pause: the kill is to come within the
            // instant after the exec.
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            bool ran = false;
            while (!(ran = !programs_in(where).empty()) && std::chrono::steady_clock::now() < deadline) {
            }
            ::kill(daemon->pid(), SIGKILL);
            EXPECT_TRUE(ran) << daemon->err();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
            ::kill(daemon->pid(), SIGKILL);
        }
        EXPECT_EQ(daemon->wait_exit(), 128 + SIGKILL);
    }

    auto daemon = run_offline_daemon();
    ASSERT_TRUE(answering()) << daemon->err();
    const auto stopped = tolvex(on_data({"daemon", "stop"}));
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(daemon->wait_exit(), 0);
    // The ends the last daemon sent have arrived.
    eventually([&] { return programs_in(where).empty(); }, 10s);
    const auto left = programs_in(where);
    for (const pid_t pid : left) {
        ADD_FAILURE() << "still running: " << pid << " " << slurp(fs::path("/proc") / std::to_string(pid) / "cmdline");
        ::kill(pid, SIGKILL);
    }
}

} // namespace
} // namespace tolvex::e2e
