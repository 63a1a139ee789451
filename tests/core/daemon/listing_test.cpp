/*
 * Checks how the daemon turns units, projects and installed services into listing rows, and how
 * those rows travel as JSON and serve as targets for a selector. Small builders make units,
 * projects and services whose ids come from plain numbers, so a test can tie a record in one
 * collection to a unit in another by reusing its number. The tests go from single labels and
 * detail records, through reading and writing them, to whole rows, selector lookup and the
 * assembled, sorted list. The tests share no mutable state, so they can run in any order.
 */
#include "core/daemon/listing.hpp"

#include "core/daemon/protocol.hpp"
#include "core/units/selector.hpp"

#include "support/values.hpp"

#include <gtest/gtest.h>

namespace tolvex::daemon {
using namespace units;

namespace {

// Puts n in both halves of the id, so different numbers give different ids and a larger n gives a
// larger id. The assembly test relies on that order when two units share a name.
Uuid nid(std::uint64_t n) {
    return Uuid::from_u64_pair(0x4000'0000'0000'0000ULL + n, n);
}

// Starts each unit as idle, healthy and without dependencies. A test overrides just the field it
// is about, such as the lifecycle or depends_on.
Unit unit_of(std::uint64_t n, UnitKind kind, std::string name) {
    Unit u;
    u.id = UnitId(nid(n));
    u.kind = kind;
    u.display_name = std::move(name);
    u.lifecycle = Lifecycle::idle();
    u.health = Health::nominal();
    u.data_dir = "/data";
    return u;
}

projects::Project project_of(std::uint64_t n, std::string name, std::string framework = "vite") {
    projects::Project p;
    p.id = nid(n);
    p.name = std::move(name);
    // Reads p.name rather than the parameter, which was moved from on the line above. The project
    // "web" thus gets the path "/src/web" and the subdomain "web".
    p.path = "/src/" + p.name;
    p.framework_id = std::move(framework);
    p.subdomain = p.name;
    return p;
}

// The version feeds three fields: "16" gives version "16", version_display "16" and service_ref
// "postgres@16". Two calls with different versions therefore give two installs of the same service
// name, which the selector test needs.
ServiceDetails postgres(std::string version, bool is_default) {
    ServiceDetails s;
    s.name = "postgres";
    s.display_name = "PostgreSQL";
    s.version = version;
    s.version_display = version;
    s.service_ref = "postgres@" + version;
    s.is_default = is_default;
    s.ports = {{"main", 5432}};
    s.env_vars = {{"DATABASE_URL", "postgres://localhost:5432"}};
    return s;
}

// Returns the keys in the order the value iterates them. For json::Value that is sorted order, not
// the order in which the fields were written.
std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
        out.push_back(it.key());
    }
    return out;
}

// Pairs each lifecycle with the label shown for it. A pending unit has two labels: with at least
// one remediation it reads "needs-setup", without any it reads "pending". An active unit is
// labelled by its phase, and Ready becomes "running".
TEST(UnitsListing, LifecycleLabels) {
    const auto failure = UnitFailure(FailureKind::other("x"));
    const auto at = UtcTime::from_unix_nanos(0);
    Remediation::Instruction fix{"Install", "Run the installer", std::nullopt, std::nullopt};
    struct Case {
        Lifecycle lifecycle;
        const char* label;
    };
    const Case cases[] = {
        {Lifecycle::pending(UnitPending{}.with_remediations({fix})), "needs-setup"},
        {Lifecycle::pending(UnitPending{}), "pending"},
        {Lifecycle::active(Phase::Starting, at, 0), "starting"},
        {Lifecycle::active(Phase::Initializing, at, 0), "initializing"},
        {Lifecycle::active(Phase::Ready, at, 0), "running"},
        {Lifecycle::active(Phase::Reloading, at, 0), "reloading"},
        {Lifecycle::active(Phase::Stopping, at, 0), "stopping"},
        {Lifecycle::active(Phase::Unknown, at, 0), "unknown"},
        {Lifecycle::idle(), "stopped"},
        {Lifecycle::failed(failure), "failed"},
        {Lifecycle::abandoned(failure, 3), "abandoned"},
        {Lifecycle::unknown(), "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lifecycle_label(c.lifecycle), c.label) << c.lifecycle.variant_name();
    }
}

TEST(UnitsListing, ProjectDetailsFromTheirSources) {
    auto project = project_of(1, "web");
    ProjectListingFacts facts;
    facts.framework_name = "Vite";
    facts.address = "http://web.test";
    // Set even though the project's framework is "vite", to show that the framework id decides
    // whether the summary appears, not the presence of the fact.
    facts.wrangler_compat = wrangler::WranglerCompat{"ok", "Fine.", std::nullopt};

    // Not running: every running field null, and no Wrangler summary for a
    // project that is not a Worker.
    auto idle = project_details(project, facts);
    const auto written = json::write<json::Value>(idle);
    EXPECT_EQ(written["effective_url"], "http://web.test");
    for (const char* key : {"allocated_port", "node_version", "tool_version", "share_url", "share_status",
                            "last_ran_at", "package_manager"}) {
        EXPECT_TRUE(written.at(key).is_null()) << key;
    }
    EXPECT_EQ(written["port_verified"], false);
    EXPECT_FALSE(written.contains("wrangler_compat"));
    // The record has 17 fields, but an absent Wrangler summary is left out altogether, whereas the
    // other absent values stay as null keys. That leaves 16 keys here.
    EXPECT_EQ(keys_of(written).size(), 16u);

    // The same project now changes in three ways: a custom subdomain takes the place of "web", the
    // framework id lets the Wrangler summary through, and the package manager is written as
    // lower-case "pnpm".
    project.settings.custom_subdomain = "shop";
    project.framework_id = "cloudflare-worker";
    project.settings.package_manager = frameworks::PackageManager::Pnpm;
    facts.address = "https://shop.test";
    // The three numbers 20, 11, 1 are the parts of the Node version and come out as "v20.11.1".
    // The share session is starting and has no address yet, so share_status is set while share_url
    // stays empty.
    facts.running = RunningProjectFacts{5173, true, 20, 11, 1, "wrangler 3.80.0",
                                        ShareSessionFacts{ShareState::Starting, std::nullopt}};
    auto running = project_details(project, facts);
    EXPECT_EQ(running.subdomain, "shop");
    EXPECT_EQ(running.effective_url, "https://shop.test");
    EXPECT_EQ(running.allocated_port, 5173);
    EXPECT_TRUE(running.port_verified);
    EXPECT_EQ(running.node_version, "v20.11.1");
    EXPECT_EQ(running.share_status, "starting");
    EXPECT_EQ(running.share_url, std::nullopt);
    ASSERT_TRUE(running.wrangler_compat);
    // Written through OrderedValue to check the field order, severity before detail. The third
    // member is empty and leaves no key behind.
    EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(*running.wrangler_compat)),
              R"({"severity":"ok","detail":"Fine."})");
    EXPECT_EQ(json::write<json::Value>(running)["package_manager"], "pnpm");

    // Once the share is reachable its address passes through unchanged next to the new status.
    facts.running->share = ShareSessionFacts{ShareState::Reachable, "https://x.example"};
    auto shared = project_details(project, facts);
    EXPECT_EQ(shared.share_status, "reachable");
    EXPECT_EQ(shared.share_url, "https://x.example");

    EXPECT_EQ(framework_display_name("vite", [](std::string_view id) -> std::optional<std::string> {
                  return id == "vite" ? std::optional<std::string>("Vite") : std::nullopt;
              }),
              "Vite");
    // When the lookup finds nothing, the id itself becomes the display name, so a framework
    // unknown to the lookup still has a label.
    EXPECT_EQ(framework_display_name("brand-new", [](std::string_view) { return std::optional<std::string>(); }),
              "brand-new");
}

TEST(UnitsListing, LinkedServicesAndTheirUsers) {
    Remediation::Instruction fix{"Approve", "Approve it", std::nullopt, std::nullopt};
    services::RunningServiceInfo pg16{"postgres", "PostgreSQL", "16.2", "16.2", "postgres@16.2", true,
                                      {}, false, std::nullopt, {}, std::nullopt, UnitId(nid(16))};
    services::RunningServiceInfo pg15 = pg16;
    pg15.version = "15.6";
    pg15.service_ref = "postgres@15.6";
    pg15.resolved_id = UnitId(nid(15));
    services::RunningServiceInfo redis = pg16;
    redis.name = "redis";
    redis.version = "7.2";
    redis.service_ref = "redis@7.2";
    redis.resolved_id = UnitId(nid(7));
    services::RunningServiceInfo mail = pg16;
    mail.name = "mail";
    mail.version = "1.0";
    mail.service_ref = "mail@1.0";
    mail.resolved_id = UnitId(nid(99)); // installed, no unit registered
    const std::vector installed = {pg16, pg15, redis, mail};

    auto pg16_unit = unit_of(16, UnitKind::Service, "PostgreSQL 16");
    pg16_unit.lifecycle = Lifecycle::active(Phase::Ready, UtcTime::from_unix_nanos(0), 0);
    auto pg15_unit = unit_of(15, UnitKind::Service, "PostgreSQL 15");
    pg15_unit.lifecycle = Lifecycle::pending(UnitPending{}.with_remediations({fix}));
    // The units carry the ids 16, 15 and 7, matching resolved_id of the first three installed
    // services. Id 99 has no unit here.
    const std::vector units = {pg16_unit, pg15_unit, unit_of(7, UnitKind::Service, "Redis")};

    struct Case {
        LinkedServiceInput link;
        LinkedServiceSummary want;
    };
    // A link is followed in steps: the resolved reference finds the installed service, its
    // resolved_id finds the unit, and the unit supplies the name and label. If a step fails, the
    // label is "uninstalled" and there is no unit id. The name then falls back to name@version, as
    // in "gone@2", or to the spec itself when there is no reference, as in "mongo@7".
    const Case cases[] = {
        {{"postgres", services::ServiceRef{"postgres", "16.2"}},
         {"postgres", UnitId(nid(16)), "PostgreSQL 16", "running"}},
        {{"postgres@15", services::ServiceRef{"postgres", "15.6"}},
         {"postgres@15", UnitId(nid(15)), "PostgreSQL 15", "needs-setup"}},
        {{"redis@7", services::ServiceRef{"redis", "7.2"}}, {"redis@7", UnitId(nid(7)), "Redis", "stopped"}},
        {{"mongo@7", std::nullopt}, {"mongo@7", std::nullopt, "mongo@7", "uninstalled"}},
        {{"mail", services::ServiceRef{"mail", "1.0"}}, {"mail", std::nullopt, "mail@1.0", "uninstalled"}},
        {{"gone", services::ServiceRef{"gone", "2"}}, {"gone", std::nullopt, "gone@2", "uninstalled"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(linked_service_summary(c.link, installed, units), c.want) << c.link.spec;
    }
    // Uses the "mongo@7" entry by index, so the order of the cases matters. A missing unit id is
    // written as null, not left out.
    EXPECT_EQ(json::to_compact(json::write<json::Value>(cases[3].want)),
              R"({"display_name":"mongo@7","lifecycle_label":"uninstalled","resolved_unit_id":null,"spec":"mongo@7"})");

    // The input lists "web" first and gives it the same service twice. The result holds each
    // project once per service and sorts the names, hence "api" before "web".
    const auto used = services_used_by_projects({
        {"web", {{"postgres", "16.2"}, {"postgres", "16.2"}}},
        {"api", {{"postgres", "16.2"}, {"redis", "7.2"}}},
    });
    EXPECT_EQ(used.at("postgres@16.2"), (std::vector<std::string>{"api", "web"}));
    EXPECT_EQ(used.at("redis@7.2"), std::vector<std::string>{"api"});
    EXPECT_EQ(service_details(pg16, used).used_by_projects, (std::vector<std::string>{"api", "web"}));
    // No project uses 15.6, so the map has no key for it. service_details must give an empty list
    // in that case, not fail on the lookup.
    EXPECT_TRUE(service_details(pg15, used).used_by_projects.empty());
}

TEST(UnitsListing, DetailRecordsReadStrictly) {
    auto project = project_details(project_of(1, "web"), ProjectListingFacts{"Vite", "http://web.test", {}, {}, {}});
    const auto written = json::write<json::Value>(project);
    // Both helpers change a fresh copy of the valid record, so each check below differs from it in
    // exactly one key and a failure points to that key.
    auto with = [&](const char* key, json::Value v) {
        auto copy = written;
        copy[key] = std::move(v);
        return copy;
    };
    auto without = [&](const char* key) {
        auto copy = written;
        copy.erase(key);
        return copy;
    };

    EXPECT_EQ(*json::read<ProjectDetails>(written), project);
    // An optional field may be missing and reads as empty, while a list such as linked_services
    // must be present, even if it is empty. Keys the record doesn't know are ignored.
    EXPECT_EQ(json::read<ProjectDetails>(without("share_url"))->share_url, std::nullopt);
    EXPECT_EQ(json::read<ProjectDetails>(without("linked_services")).error().display(),
              "missing field `linked_services`");
    EXPECT_TRUE(json::read<ProjectDetails>(with("linked_services", json::Value::array())));
    EXPECT_TRUE(json::read<ProjectDetails>(with("surprise", json::Value::object())));
    // A port must fit in 16 unsigned bits: 65536 is one above the largest value and -1 is below
    // zero. Both are rejected, not wrapped or clamped.
    EXPECT_FALSE(json::read<ProjectDetails>(with("allocated_port", 65536)));
    EXPECT_FALSE(json::read<ProjectDetails>(with("allocated_port", -1)));
    EXPECT_FALSE(json::read<ProjectDetails>(with("auto_start", "true")));
    EXPECT_FALSE(json::read<ProjectDetails>(with("package_manager", "pip")));
    EXPECT_FALSE(json::read<ProjectDetails>(with("last_ran_at", "yesterday")));
    // An offset is accepted on input and converted to UTC on output: 11:30:12 at +02:00 is
    // 09:30:12Z.
    auto east = json::read<ProjectDetails>(with("last_ran_at", "2025-03-01T11:30:12+02:00"));
    ASSERT_TRUE(east);
    EXPECT_EQ(json::write<json::Value>(*east)["last_ran_at"], "2025-03-01T09:30:12Z");

    // The positional form: every field in order (an absent Wrangler summary
    // as null); one short fails.
    json::Value seventeen = json::Value::array();
    // The positional form depends on field order, so the fields are taken from OrderedValue;
    // json::Value would hand them over sorted by key.
    const auto ordered = json::write<json::OrderedValue>(project);
    for (const auto& [key, v] : ordered.items()) {
        seventeen.push_back(json::Value(v));
        // The written object has 16 entries because the empty Wrangler summary is omitted. An
        // array can't skip a slot, so a null goes in right after tool_version and brings the count
        // to 17.
        if (key == "tool_version") {
            seventeen.push_back(nullptr);
        }
    }
    ASSERT_EQ(seventeen.size(), 17u);
    EXPECT_EQ(*json::read<ProjectDetails>(seventeen), project);
    json::Value sixteen = seventeen;
    // Drops the last element, index 16, leaving 16 of the 17 that the reader expects.
    sixteen.erase(16);
    EXPECT_EQ(json::read<ProjectDetails>(sixteen).error().display(),
              "invalid length 16, expected struct ProjectDetails with 17 elements");
    EXPECT_EQ(json::read<ProjectDetails>(json::Value(3)).error().display(),
              "invalid type: integer `3`, expected struct ProjectDetails");

    auto empty_ports = postgres("16", true);
    // With no ports the field must still be written as an empty object and not as null or an
    // array, so that it reads back to an equal record.
    empty_ports.ports.clear();
    const auto ports_json = json::write<json::Value>(empty_ports);
    EXPECT_EQ(json::to_compact(ports_json["ports"]), "{}");
    EXPECT_EQ(*json::read<ServiceDetails>(ports_json), empty_ports);
    auto bad_port = ports_json;
    bad_port["ports"]["main"] = 70000;
    EXPECT_FALSE(json::read<ServiceDetails>(bad_port));
    auto bad_env = ports_json;
    // Environment variables are a list of key and value objects. An entry without its value fails
    // the whole service record.
    bad_env["env_vars"] = test::json_of(R"([{"key": "A"}])");
    EXPECT_EQ(json::read<ServiceDetails>(bad_env).error().display(), "missing field `value`");
    EXPECT_EQ(json::read<LinkedServiceSummary>(test::json_of(R"(["a", null, "b"])")).error().display(),
              "invalid length 3, expected struct LinkedServiceSummary with 4 elements");
    // The array has the right length of four, but its second element must be a unit id or null,
    // and "x" is neither.
    EXPECT_FALSE(json::read<LinkedServiceSummary>(test::json_of(R"(["a", "x", "b", "c"])")));
}

TEST(UnitsListing, RowsWriteSortedAndReadBack) {
    ListedUnit service{unit_of(1, UnitKind::Service, "PostgreSQL"), postgres("16", true), {UnitId(nid(9))}};
    ListedUnit project{unit_of(2, UnitKind::Project, "web"),
                       project_details(project_of(2, "web"), ProjectListingFacts{"Vite", "https://web.test", {}, {}, {}}),
                       {}};
    ListedUnit other{unit_of(3, UnitKind::Stack, "shop"), UnitDetails::Other{UnitKind::Stack}, {}};

    const auto written = json::write<json::Value>(other);
    EXPECT_EQ(keys_of(written), (std::vector<std::string>{"claimed_by_running_stacks", "details", "unit"}));
    EXPECT_EQ(json::to_compact(written["details"]), R"({"data":{"unit_kind":"Stack"},"kind":"other"})");
    for (const auto& row : {service, project, other}) {
        // Goes through compact text and back, not just through the in-memory value, for one row of
        // each detail kind.
        auto back = json::read<ListedUnit>(test::json_of(json::to_compact(json::write<json::Value>(row))));
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(*back, row);
    }
}

TEST(UnitsListing, RowReadingRules) {
    const auto unit = json::write<json::Value>(unit_of(1, UnitKind::InfraDns, "DNS"));
    // The unit is spliced into the JSON texts below as a ready-made string, so the cases differ
    // only in what surrounds it.
    const std::string u = unit.dump();
    const std::string other = R"("details": {"kind": "other", "data": {"unit_kind": "InfraDns"}})";
    struct Case {
        std::string json;
        bool reads;
        std::string error; // when it fails; empty: any error
    };
    // The first three cases are reused by index after the loop, so new ones belong behind them. In
    // the second, data comes before kind and there is an extra key, and the row still reads. The
    // third is positional and leaves out the trailing claim list, which then reads as empty. An
    // explicit null for that list is an error, as is an unknown kind tag.
    const Case cases[] = {
        {R"({"unit": )" + u + ", " + other + "}", true, ""},
        {R"({"unit": )" + u + R"(, "details": {"data": {"unit_kind": "Wormhole"}, "kind": "other", "x": 1}})", true, ""},
        {"[" + u + R"(, ["other", {"unit_kind": "InfraDns"}]])", true, ""},
        {R"({"unit": )" + u + ", " + other + R"(, "claimed_by_running_stacks": null})", false,
         "invalid type: null, expected a sequence"},
        {R"({"unit": )" + u + ", " + other + R"(, "claimed_by_running_stacks": ["x"]})", false, ""},
        {R"({"unit": )" + u + "}", false, "missing field `details`"},
        {R"({"details": {"kind": "other", "data": {"unit_kind": "Stack"}}})", false, "missing field `unit`"},
        {R"({"unit": )" + u + R"(, "details": null})", false, ""},
        {R"({"unit": )" + u + R"(, "details": {"kind": "OTHER", "data": {"unit_kind": "Stack"}}})", false,
         "unknown variant `OTHER`, expected one of `service`, `project`, `other`"},
        {R"({"unit": )" + u + R"(, "details": {"kind": 1, "data": {}}})", false,
         "invalid type: integer `1`, expected string or map"},
        {R"({"unit": )" + u + R"(, "details": {"kind": "other"}})", false, "missing field `data`"},
        {R"({"unit": )" + u + R"(, "details": {"data": {"unit_kind": "Stack"}}})", false, "missing field `kind`"},
        {R"({"unit": )" + u + R"(, "details": {"kind": "other", "data": {}}})", false, "missing field `unit_kind`"},
        {R"({"unit": )" + u + R"(, "details": {"kind": "other", "data": ["Stack"]}})", false,
         "invalid type: sequence, expected struct variant UnitDetails::Other"},
        {R"({"unit": )" + u + R"(, "details": ["other"]})", false,
         "invalid length 1, expected adjacently tagged enum UnitDetails"},
        {R"({"unit": )" + u + R"(, "details": ["other", {"unit_kind": "Stack"}, 1]})", false,
         "invalid length 3, expected fewer elements in array"},
        {R"({"unit": )" + u + R"(, "details": "other"})", false,
         R"(invalid type: string "other", expected adjacently tagged enum UnitDetails)"},
        {"[" + u + "]", false, "invalid length 1, expected struct ListedUnit with 3 elements"},
        {"[" + u + R"(, ["other", {"unit_kind": "Stack"}], [], 4])", false,
         "invalid length 4, expected fewer elements in array"},
        {"true", false, "invalid type: boolean `true`, expected struct ListedUnit"},
    };
    for (const auto& c : cases) {
        auto r = json::read<ListedUnit>(test::json_of(c.json));
        if (c.reads) {
            ASSERT_TRUE(r) << c.json << ": " << r.error().display();
            EXPECT_TRUE(r->claimed_by_running_stacks.empty());
        } else {
            ASSERT_FALSE(r) << c.json;
            if (!c.error.empty()) {
                EXPECT_EQ(r.error().display(), c.error) << c.json;
            }
        }
    }
    auto unknown_kind = json::read<ListedUnit>(test::json_of(cases[1].json));
    ASSERT_TRUE(unknown_kind);
    // An unrecognised unit kind inside the data is tolerated and becomes Unknown, unlike an
    // unrecognised detail tag, which makes the row fail.
    EXPECT_EQ(unknown_kind->details.get_if<UnitDetails::Other>()->unit_kind, UnitKind::Unknown);

    // A reply of three rows whose middle one carries a tag this build does
    // not know: the client keeps the first and the third, in order.
    const auto reply = test::json_of("[" + cases[0].json + R"(, {"unit": )" + u +
                             R"(, "details": {"kind": "tunnel", "data": {}}}, )" + cases[2].json + "]");
    // The tolerant reader skips a row that fails to read and counts it, so one unknown tag costs a
    // single row and not the whole reply.
    const auto rows = daemon::decode_collection_tolerant<ListedUnit>(reply);
    EXPECT_EQ(rows.items.size(), 2u);
    EXPECT_EQ(rows.dropped, 1u);
}

TEST(UnitsListing, RowsAsSelectorItems) {
    auto stack_unit = unit_of(1, UnitKind::Stack, "shop");
    // Three of the four edges are memberships. The service binding must not be counted, so the
    // detail says "3 members" and not 4.
    stack_unit.depends_on = {{UnitId(nid(2)), EdgeKind::Membership},
                             {UnitId(nid(3)), EdgeKind::Membership},
                             {UnitId(nid(4)), EdgeKind::ServiceBinding},
                             {UnitId(nid(5)), EdgeKind::Membership}};
    ListedUnit stack{stack_unit, UnitDetails::Other{UnitKind::Stack}, {}};
    EXPECT_EQ(addressable_detail(stack), "3 members");
    // Keeps only the first edge, which is a membership, to check the singular form. Zero goes back
    // to the plural.
    stack.unit.depends_on.resize(1);
    EXPECT_EQ(addressable_detail(stack), "1 member");
    stack.unit.depends_on.clear();
    EXPECT_EQ(addressable_detail(stack), "0 members");
    EXPECT_TRUE(addressable_aliases(stack).empty());

    struct Case {
        UnitKind kind;
        std::vector<std::string> aliases;
    };
    // These kinds are reachable by a fixed short name that doesn't depend on the display name "x".
    // The Project entry carries Other details and so gets no alias, which shows that a project's
    // alias comes from its project details.
    const Case infra[] = {{UnitKind::InfraDns, {"dnsmasq"}},
                          {UnitKind::InfraProxy, {"caddy"}},
                          {UnitKind::HelperBootstrap, {"helper"}},
                          {UnitKind::Daemon, {}},
                          {UnitKind::Project, {}}};
    for (const auto& c : infra) {
        ListedUnit row{unit_of(9, c.kind, "x"), UnitDetails::Other{c.kind}, {}};
        EXPECT_EQ(addressable_aliases(row), c.aliases) << unit_kind_name(c.kind);
        EXPECT_EQ(addressable_detail(row), std::nullopt);
        EXPECT_FALSE(addressable_is_default(row));
    }

    ListedUnit project{unit_of(2, UnitKind::Project, "web"),
                       project_details(project_of(2, "web"), ProjectListingFacts{"Vite", "http://web.test", {}, {}, {}}),
                       {}};
    EXPECT_EQ(addressable_aliases(project), std::vector<std::string>{"web"});
    EXPECT_EQ(addressable_detail(project), "/src/web \u00b7 web");

    // Two installed versions of one service: the name means the default one.
    std::vector<ListedUnit> rows = {
        {unit_of(15, UnitKind::Service, "PostgreSQL 15"), postgres("15", false), {}},
        {unit_of(16, UnitKind::Service, "PostgreSQL 16"), postgres("16", true), {}},
    };
    // The versioned reference comes first and the bare service name second. Both rows share the
    // alias "postgres", which sets up the tie below.
    EXPECT_EQ(addressable_aliases(rows[0]), (std::vector<std::string>{"postgres@15", "postgres"}));
    EXPECT_EQ(addressable_detail(rows[1]), "postgres@16");
    // The alias matches both rows, and is_default settles it in favour of the second, index 1.
    // With the default flag removed, nothing breaks the tie and the result lists the candidates
    // instead.
    auto r = resolve(*UnitSelector::parse("postgres"), rows);
    ASSERT_TRUE(r.match());
    EXPECT_EQ(r.match()->index, 1u);
    rows[1].details = postgres("16", false);
    auto ambiguous = resolve(*UnitSelector::parse("postgres"), rows);
    ASSERT_TRUE(ambiguous.ambiguous());
    EXPECT_EQ(ambiguous.ambiguous()->candidates[0].selector, "service:PostgreSQL 15");
    EXPECT_EQ(ambiguous.ambiguous()->candidates[0].detail, "postgres@15");
}

TEST(UnitsListing, AssemblySortsAndAttachesDetails) {
    // Given out of order on purpose, with two units named "web" whose ids, 5 and 1, run against
    // their positions.
    std::vector<Unit> units = {
        unit_of(5, UnitKind::Project, "web"),
        unit_of(4, UnitKind::Service, "PostgreSQL"),
        unit_of(3, UnitKind::Project, "Zebra"),
        unit_of(2, UnitKind::Service, "Redis"),
        unit_of(1, UnitKind::Daemon, "web"),
    };
    const auto web_details =
        project_details(project_of(5, "web"), ProjectListingFacts{"Vite", "http://web.test", {}, {}, {}});
    // Only "web" with id 5 and "PostgreSQL" with id 4 have an entry in these maps, which are keyed
    // by Uuid and by UnitId respectively. The other three units must still appear in the listing.
    const std::map<Uuid, ProjectDetails> projects = {{nid(5), web_details}};
    const std::map<UnitId, ServiceDetails> services = {{UnitId(nid(4)), postgres("16", true)}};
    // The callback is asked by unit id for the stacks that claim a unit. Here only id 4 has one,
    // so the claim must end up on the PostgreSQL row after sorting.
    const auto rows = assemble_listing(units, projects, services, [](const UnitId& id) {
        return id == UnitId(nid(4)) ? std::vector<UnitId>{UnitId(nid(7))} : std::vector<UnitId>{};
    });
    std::vector<std::string> order;
    for (const auto& row : rows) {
        order.push_back(row.unit.display_name + "/" + std::string(row.details.tag()));
    }
    // Bytes: upper case before lower case; equal names by ascending id.
    EXPECT_EQ(order, (std::vector<std::string>{"PostgreSQL/service", "Redis/other", "Zebra/other",
                                                "web/other", "web/project"}));
    EXPECT_EQ(rows[0].claimed_by_running_stacks, std::vector<UnitId>{UnitId(nid(7))});
    // A service or project without a details entry falls back to Other but keeps its real kind
    // there, so Redis is still known to be a service.
    EXPECT_EQ(rows[1].details.get_if<UnitDetails::Other>()->unit_kind, UnitKind::Service);
    EXPECT_EQ(rows[2].details.get_if<UnitDetails::Other>()->unit_kind, UnitKind::Project);
    EXPECT_EQ(rows[3].details.get_if<UnitDetails::Other>()->unit_kind, UnitKind::Daemon);
    EXPECT_EQ(*rows[4].details.get_if<ProjectDetails>(), web_details);
}

} // namespace
} // namespace tolvex::daemon
