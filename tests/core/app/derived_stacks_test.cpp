/*
 * Boots the application over temporary Worker projects and checks how their wrangler.toml files
 * turn into stacks, dependency edges, a Worker list and a running map. The fixture works in a
 * fixed order: add() writes a configuration and queues a project in memory, boot_workers() saves
 * the queue to disk and boots, and later changes go through rewrite_config() or file removal.
 * After such a change a test either calls reconcile() to run another pass or queries the topology,
 * list or map directly. Results are read from the unit map, the registry and the configuration
 * cache.
 */
#include "core/app/derived_stacks.hpp"

#include "app_test_util.hpp"

#include "core/app/parts.hpp"
#include "core/app/stacks.hpp"
#include "core/process/process.hpp"
#include "core/units/registry/handle.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tolvex::app {
namespace {

namespace fs = std::filesystem;
using units::EdgeKind;
using units::UnitId;

// What one wrangler.toml should declare. The empty defaults let a test name just the fields it
// needs in a designated initializer.
struct WorkerSpec {
    std::string name;
    std::vector<std::string> calls{};
    std::vector<std::string> produces{};
    std::vector<std::string> consumes{};
};

// Worker projects registered in projects.json before boot, with a unit each.
class DerivedStacksApp : public test::BootedApp {
protected:
    // Call it after the last add(): the registry is saved here, before booting, so a project added
    // later never reaches the application. A failed boot throws, since the gtest ASSERT macros
    // cannot be used in a function that returns a value.
    Tolvex boot_workers() {
        fs::create_directories(data_);
        EXPECT_TRUE(registry_.save(data_ / "projects.json"));
        auto booted = boot_now(options_with_idle_project_units());
        if (!booted) {
            ADD_FAILURE() << booted.error().display();
            throw std::runtime_error("boot failed");
        }
        return std::move(*booted);
    }

    fs::path dir_of(const std::string& project) const { return tmp_ / "w" / project; }

    static void write_config(const fs::path& dir, const WorkerSpec& spec) {
        fs::create_directories(dir);
        std::ofstream out(dir / "wrangler.toml");
        out << "name = \"" << spec.name << "\"\ncompatibility_date = \"2025-01-01\"\n";
        for (const auto& target : spec.calls) {
            // The binding is named after the length of the target, so "auth" gives B_4 and
            // "billing" gives B_7. Targets within one spec need different lengths to get distinct
            // bindings.
            out << "[[services]]\nbinding = \"B_" << target.size() << "\"\nservice = \"" << target << "\"\n";
        }
        for (const auto& queue : spec.produces) {
            out << "[[queues.producers]]\nbinding = \"Q\"\nqueue = \"" << queue << "\"\n";
        }
        for (const auto& queue : spec.consumes) {
            out << "[[queues.consumers]]\nqueue = \"" << queue << "\"\n";
        }
    }
    // Rewrites the configuration with a modification time a minute later
    // than before, so the change is seen whatever the clock's resolution.
    void rewrite_config(const std::string& project, const WorkerSpec& spec) {
        const fs::path file = dir_of(project) / "wrangler.toml";
        // Has to be read before write_config, which truncates the file and so replaces its time.
        // The file must already exist, or this throws.
        const auto before = fs::last_write_time(file);
        write_config(dir_of(project), spec);
        fs::last_write_time(file, before + std::chrono::minutes(1));
    }

    // A project registered before boot; a Worker with `spec` unless
    // `framework` says otherwise. Ids ascend in the order of the calls.
    Uuid add(const std::string& project, const WorkerSpec& spec, const std::string& framework = "cloudflare-worker") {
        write_config(dir_of(project), spec);
        projects::Project p;
        // The high half is fixed and the low half counts up, so the first project gets (0x100, 1)
        // and the second (0x100, 2). Expected vectors below rely on that order.
        p.id = Uuid::from_u64_pair(0x100, ++next_id_);
        p.path = dir_of(project);
        p.name = project;
        p.framework_id = framework;
        p.subdomain = project;
        registry_.projects.push_back(p);
        return p.id;
    }

    // The result points into the map that is passed in; no unit is copied.
    std::vector<const units::Unit*> stacks_in(const units::UnitMap& units) {
        std::vector<const units::Unit*> out;
        for (const auto& [id, unit] : units) {
            if (unit.kind == units::UnitKind::Stack) {
                out.push_back(&unit);
            }
        }
        return out;
    }
    // The match is exact in case, so "api" does not find a stack called "API". Gives null when
    // nothing matches.
    const units::Unit* stack_named(const units::UnitMap& units, const std::string& name) {
        for (const auto* stack : stacks_in(units)) {
            if (stack->display_name == name) {
                return stack;
            }
        }
        return nullptr;
    }
    // Edges of other kinds are skipped, and returning a set makes comparisons independent of edge
    // order.
    static std::set<UnitId> members_of(const units::Unit& stack) {
        std::set<UnitId> out;
        for (const auto& e : stack.depends_on) {
            if (e.kind == EdgeKind::Membership) {
                out.insert(e.target);
            }
        }
        return out;
    }
    void reconcile(const Tolvex& tolvex) { test::block_on(io_, reconcile_cloudflare_stacks(tolvex)); }
    // Builds a stack by the same call as a manual one, then records it as derived. That recorded
    // origin is what lets a later pass delete it once it has shrunk.
    UnitId derived(const Tolvex& tolvex, const std::string& name, std::vector<UnitId> members) {
        auto made = test::block_on(io_, create_stack(tolvex, name, std::move(members)));
        EXPECT_TRUE(made);
        (void)test::block_on(io_, tolvex.registry().record_stack_origin(*made, stacks::StackOrigin::CloudflareDerived));
        return *made;
    }

    projects::ProjectRegistry registry_;
    std::uint64_t next_id_ = 0;
};

TEST_F(DerivedStacksApp, BootDerivesOneStackForTwoBoundWorkersAndASecondPassAddsNothing) {
    const Uuid a = add("a", {.name = "api", .calls = {"auth"}});
    const Uuid b = add("b", {.name = "auth"});
    add("c", {.name = "lonely"});
    // This project also gets a wrangler.toml naming "api", so its framework id is all that sets it
    // apart from the first Worker.
    add("web", {.name = "api"}, "vite");
    auto tolvex = boot_workers();

    auto units = units_of(tolvex);
    ASSERT_EQ(stacks_in(units).size(), 1u);
    const units::Unit& stack = *stacks_in(units).front();
    // The name comes from the calling Worker's configuration, not from its project, which is
    // called "a".
    EXPECT_EQ(stack.display_name, "api");
    EXPECT_EQ(members_of(stack), (std::set<UnitId>{UnitId(a), UnitId(b)}));
    // Edges run from caller to callee: "api" depends on "auth", and "auth" depends on nothing.
    EXPECT_EQ(units.at(UnitId(a)).depends_on,
              (std::vector<units::DependencyEdge>{{UnitId(b), EdgeKind::ServiceBinding}}));
    EXPECT_TRUE(units.at(UnitId(b)).depends_on.empty());
    const auto origins = test::block_on(io_, tolvex.registry().stack_origins());
    EXPECT_EQ(origins.at(stack.id), stacks::StackOrigin::CloudflareDerived);
    EXPECT_FALSE(stack_config_diverged(tolvex, stack.id, units));

    // The anchor's base is "api": a rename records an override for the
    // entrypoint, renaming back to the base removes it.
    (void)test::block_on(io_, tolvex.registry().record_derived_rename(stack.id, "shop"));
    EXPECT_EQ(test::block_on(io_, tolvex.registry().derived_name_overrides()),
              (std::map<UnitId, std::string>{{UnitId(a), "shop"}}));
    (void)test::block_on(io_, tolvex.registry().record_derived_rename(stack.id, "api"));
    EXPECT_TRUE(test::block_on(io_, tolvex.registry().derived_name_overrides()).empty());

    reconcile(tolvex);
    EXPECT_EQ(stacks_in(units_of(tolvex)).size(), 1u);
    stop(tolvex);
}

TEST_F(DerivedStacksApp, QueuePairsWireProducerToConsumer) {
    // No service binding here: the shared queue name "jobs" is the sole link, and the stack takes
    // the producer's name.
    const Uuid a = add("a", {.name = "producer", .produces = {"jobs"}});
    const Uuid b = add("b", {.name = "consumer", .consumes = {"jobs"}});
    auto tolvex = boot_workers();
    auto units = units_of(tolvex);
    ASSERT_NE(stack_named(units, "producer"), nullptr);
    EXPECT_EQ(units.at(UnitId(a)).depends_on,
              (std::vector<units::DependencyEdge>{{UnitId(b), EdgeKind::QueuePair}}));
    stop(tolvex);
}

TEST_F(DerivedStacksApp, NamesAvoidTakenStacksIgnoringCaseAndDeletedOnesOfThePass) {
    const Uuid a = add("a", {.name = "api"});
    const Uuid b = add("b", {.name = "auth"});
    const Uuid c = add("c", {.name = "billing"});
    const Uuid d = add("d", {.name = "db"});
    auto tolvex = boot_workers();
    // None of the four Workers refers to another yet, so boot derives nothing.
    ASSERT_TRUE(stacks_in(units_of(tolvex)).empty());

    // "API" exists; a derived stack "billing" is down to one member and is
    // deleted by the same pass that needs its name.
    ASSERT_TRUE(test::block_on(io_, create_stack(tolvex, "API", {})));
    const UnitId shrunk = derived(tolvex, "billing", {UnitId(c)});
    rewrite_config("a", {.name = "api", .calls = {"auth"}});
    rewrite_config("c", {.name = "billing", .calls = {"db"}});
    reconcile(tolvex);

    const auto units = units_of(tolvex);
    EXPECT_FALSE(units.contains(shrunk));
    // "api" clashes with the manual "API" once case is ignored, so the suffix -2 is added.
    const auto* api = stack_named(units, "api-2");
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(members_of(*api), (std::set<UnitId>{UnitId(a), UnitId(b)}));
    // The old "billing" is removed in this pass, yet its name still counts as taken, which gives
    // "billing-2".
    const auto* billing = stack_named(units, "billing-2");
    ASSERT_NE(billing, nullptr);
    EXPECT_EQ(members_of(*billing), (std::set<UnitId>{UnitId(c), UnitId(d)}));
    // The three are "API", "api-2" and "billing-2".
    EXPECT_EQ(stacks_in(units).size(), 3u);
    stop(tolvex);
}

TEST_F(DerivedStacksApp, AUserNameComesBackWhileFreeElseTheBaseName) {
    const Uuid a = add("a", {.name = "api", .calls = {"auth"}});
    add("b", {.name = "auth"});
    auto tolvex = boot_workers();
    const auto first = stacks_in(units_of(tolvex));
    ASSERT_EQ(first.size(), 1u);
    const UnitId original = first.front()->id;
    (void)test::block_on(io_, tolvex.registry().record_derived_rename(original, "shop"));
    // The override is keyed by the entrypoint Worker rather than the stack, so "shop" outlives
    // this deletion.
    ASSERT_TRUE(test::block_on(io_, delete_stack(tolvex, original)));

    reconcile(tolvex);
    const auto* shop = stack_named(units_of(tolvex), "shop");
    ASSERT_NE(shop, nullptr);
    const UnitId recreated = shop->id;
    // Its anchor still has the base name: renaming to it drops the override.
    EXPECT_EQ(test::block_on(io_, tolvex.registry().derived_name_overrides()),
              (std::map<UnitId, std::string>{{UnitId(a), "shop"}}));

    // Deleted again while a manual stack took "SHOP": the base name.
    ASSERT_TRUE(test::block_on(io_, delete_stack(tolvex, recreated)));
    // Differs from the override only in case, which is enough to make "shop" unavailable and send
    // the next pass back to "api".
    ASSERT_TRUE(test::block_on(io_, create_stack(tolvex, "SHOP", {})));
    reconcile(tolvex);
    EXPECT_NE(stack_named(units_of(tolvex), "api"), nullptr);
    stop(tolvex);
}

TEST_F(DerivedStacksApp, ShrunkDerivedStacksGoEvenWithFewerThanTwoWorkers) {
    const Uuid a = add("a", {.name = "api"});
    auto tolvex = boot_workers();
    const UnitId lone = derived(tolvex, "lone", {UnitId(a)});
    const UnitId empty = derived(tolvex, "empty", {});
    // Has the same single member as "lone" but no derived origin, so the pass must keep it: origin
    // decides, not size alone.
    ASSERT_TRUE(test::block_on(io_, create_stack(tolvex, "manual", {UnitId(a)})));
    reconcile(tolvex);
    const auto units = units_of(tolvex);
    EXPECT_FALSE(units.contains(lone));
    EXPECT_FALSE(units.contains(empty));
    EXPECT_NE(stack_named(units, "manual"), nullptr);
    stop(tolvex);
}

TEST_F(DerivedStacksApp, DivergesWhenTheConfigurationsWireTheMembersDifferently) {
    const Uuid a = add("a", {.name = "api", .calls = {"auth", "billing"}});
    const Uuid b = add("b", {.name = "auth"});
    const Uuid c = add("c", {.name = "billing"});
    // A second, separate cluster, there to show that queries about the first one do not pick it
    // up.
    add("x", {.name = "other", .calls = {"other-2"}});
    add("y", {.name = "other-2"});
    auto tolvex = boot_workers();
    const auto* stack = stack_named(units_of(tolvex), "api");
    ASSERT_NE(stack, nullptr);
    const UnitId id = stack->id;
    EXPECT_FALSE(stack_config_diverged(tolvex, id, units_of(tolvex)));
    // An id that belongs to no stack counts as not diverged.
    EXPECT_FALSE(stack_config_diverged(tolvex, UnitId(Uuid::new_v4()), units_of(tolvex)));

    // The members stay the same three, but "auth" now also calls "billing". Wiring alone is enough
    // to diverge.
    rewrite_config("b", {.name = "auth", .calls = {"billing"}});
    EXPECT_TRUE(stack_config_diverged(tolvex, id, units_of(tolvex)));
    // Seeding with one member returns its whole cluster, in ascending id order and without "other"
    // and "other-2". The three edges are a to b, a to c and b to c.
    const auto desired = desired_derived_topology(tolvex, {UnitId(b)});
    EXPECT_EQ(desired.members, (std::vector<UnitId>{UnitId(a), UnitId(b), UnitId(c)}));
    EXPECT_EQ(desired.edges.size(), 3u);

    // No cluster shares a member with a non-Worker id.
    EXPECT_EQ(desired_derived_topology(tolvex, {UnitId(Uuid::new_v4())}), stacks::DerivedTopology{});
    stop(tolvex);
}

TEST_F(DerivedStacksApp, TheWorkerListParsesAFileAgainOnlyWhenItChanges) {
    const Uuid a = add("a", {.name = "api"});
    const Uuid b = add("b", {.name = "auth"});
    add("broken", {.name = "broken"});
    // Malformed TOML here and a missing file below: both projects are to be left out of the list
    // without disturbing the others.
    std::ofstream(dir_of("broken") / "wrangler.toml") << "name = [";
    add("none", {.name = "none"});
    fs::remove(dir_of("none") / "wrangler.toml");
    auto tolvex = boot_workers();
    auto names = [&] {
        std::vector<std::pair<Uuid, std::string>> out;
        for (const auto& w : cloudflare_workers(tolvex)) {
            out.emplace_back(w.project_id, w.config.name);
        }
        return out;
    };
    ASSERT_EQ(names(), (std::vector<std::pair<Uuid, std::string>>{{a, "api"}, {b, "auth"}}));

    // An unchanged file is served from the cache.
    auto& cache = *tolvex.parts().wrangler_config_cache;
    // Needs the names() call above, which filled the entry. The planted name is in no file, so
    // getting it back proves the file was not parsed again.
    cache.entries.at(a).config.name = "from-cache";
    EXPECT_EQ(names().front().second, "from-cache");

    // A new modification time parses it again.
    rewrite_config("a", {.name = "api"});
    // The file says "api" as it did at first, so losing the planted name is the sign of a fresh
    // parse.
    EXPECT_EQ(names().front().second, "api");

    // A deleted file leaves the list and the cache.
    fs::remove(dir_of("b") / "wrangler.toml");
    EXPECT_EQ(names(), (std::vector<std::pair<Uuid, std::string>>{{a, "api"}}));
    EXPECT_FALSE(cache.entries.contains(b));
    // Just the entry for "api" is left; the malformed and the missing configuration hold none
    // either.
    EXPECT_EQ(cache.entries.size(), 1u);
    stop(tolvex);
}

TEST_F(DerivedStacksApp, TheRunningMapTakesTheLaterProjectsFlagForASharedName) {
    const Uuid a = add("a", {.name = "same"});
    const Uuid b = add("b", {.name = "same"});
    add("c", {.name = "solo"});
    auto tolvex = boot_workers();
    // Puts a record straight into the running map, which is what the function under test goes by;
    // the lambda makes no call to start the process.
    auto mark_running = [&](const Uuid& id) {
        process::ProcessConfig config(process::ResolvedProgram("/bin/true"), {});
        RunningProject record{
            .share = std::nullopt,
            .subdomain = "r",
            .process = process::ManagedProcess(std::move(config), UnitId(id), "idle", tolvex.log_sender(),
                                               logs::LogOrigin::Process),
            .framework_id = "cloudflare-worker",
            .project_id = id,
        };
        tolvex.parts().running.emplace(id, std::move(record));
    };
    mark_running(a);
    // Both "a" and "b" are named "same". "a" runs, but "b" comes later and does not, so its false
    // wins.
    EXPECT_EQ(cloudflare_worker_running_map(tolvex), (std::map<std::string, bool>{{"same", false}, {"solo", false}}));
    mark_running(b);
    EXPECT_EQ(cloudflare_worker_running_map(tolvex), (std::map<std::string, bool>{{"same", true}, {"solo", false}}));

    // A renamed Worker is seen by its new name; a removed file takes its
    // project out, leaving the name to the running one before it.
    rewrite_config("c", {.name = "renamed"});
    fs::remove(dir_of("b") / "wrangler.toml");
    // With "b" out of both the map and the configurations, "same" can be true only through "a",
    // which is still marked running.
    tolvex.parts().running.erase(b);
    EXPECT_EQ(cloudflare_worker_running_map(tolvex),
              (std::map<std::string, bool>{{"renamed", false}, {"same", true}}));
    // Index 1 is "b", the second project added; its stored Worker name is cleared along with the
    // file.
    EXPECT_FALSE(tolvex.projects().projects[1].wrangler_name);
    // Drops the remaining hand-made record so that stop() does not meet it.
    tolvex.parts().running.clear();
    stop(tolvex);
}

} // namespace
} // namespace tolvex::app
