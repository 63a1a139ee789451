// Secrets of the shapes a dev server prints and the project declares, from
// a real project run by a real daemon to the bundle `tolvex report --save`
// writes: an AWS secret key beside its key id and a few words from it, a
// private key in PEM form and one in OpenPGP armour over several lines, a
// Slack webhook address, a Discord one with an API version, and the values
// of the project's .dev.vars and .env files, whatever their names and
// alphabet, a comment after them or not. Not one run of eight characters of
// any of them may reach the bundle or the daemon's stored logs; the ordinary
// facts of the same files and output (a loopback address, the dev URL, a
// time zone, counts and messages about passwords) stay.

#include "project_fixture.hpp"
#include "support/report_service.hpp"

#include <set>

namespace tolvex::e2e {
namespace {

// Assembled at run time so that secret scanners leave the file alone.
std::string aws_id() { return std::string("AKIA") + "QZ7R4T2M9X3LK8WP"; }
std::string aws_secret() { return std::string("wJalrXUtnFEMI/K7MD") + "ENG/bPxRfiCYzQ9aB3cD4e"; }
std::string pem_line(char seed) {
    std::string line = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC";
    for (int i = 0; line.size() < 64; ++i) line += static_cast<char>('A' + (seed + i * 7) % 26);
    return line;
}
std::string slack_path() { return std::string("T0ABCDEFG/B0HIJKLMN/") + "q1w2e3r4t5y6u7i8o9p0zz11"; }
std::string discord_path() { return std::string("112233445566778899/") + "Wq3Er5Ty7Ui9Op1As3Df5Gh7Jk9Lz"; }
std::string aws_far_secret() { return std::string("dGBLx8Yk2Pq/Wm4Rn6Tz") + "8Vb1Hc3Jd5Kf7Lg9MhPz"; }
const std::string kDevVarsValue = "devvarsValue9QxZ7mW3";
const std::string kEnvValue = "envFileValue4Jk8Lp2";
const std::string kCommentedValue = "dcValue8Rt5Yh2Kq";
const std::string kQuotedCommentedValue = "qcVal7Hk2Lm9Np4Rs";
const std::string kPassphrase = "correct-horse-battery-staple";

class ReportSecretsE2e : public ProjectsDaemonE2e {
protected:
    // Every secret, split into the runs that must not appear.
    static std::vector<std::pair<std::string, std::string>> secrets() {
        return {{"aws secret", aws_secret()},
                {"pem line 1", pem_line(1)},
                {"pem line 2", pem_line(2)},
                {"pem line 3", pem_line(3)},
                {"slack path", slack_path()},
                {".dev.vars value", kDevVarsValue},
                {".env value", kEnvValue},
                {"pgp line 1", pem_line(4)},
                {"pgp line 2", pem_line(5)},
                {".dev.vars value before a comment", kCommentedValue},
                {".dev.vars quoted value before a comment", kQuotedCommentedValue},
                {".dev.vars passphrase", kPassphrase},
                {"aws secret a few words from its id", aws_far_secret()},
                {"versioned discord webhook", discord_path()}};
    }
    // The first eight-character run of a secret found in `text`, or "".
    static std::string leaked(const std::string& text, const std::string& secret) {
        for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
            if (text.find(secret.substr(i, 8)) != std::string::npos) return secret.substr(i, 8);
        }
        return "";
    }
};

TEST_F(ReportSecretsE2e, NoPartOfAnySecretReachesTheSavedBundleOrTheStoredLogs) {
    install_fixture_node();
    const fs::path dir = root_ / "leaky";
    fs::create_directories(dir);
    std::ofstream(dir / "package.json")
        << R"({"name": "leaky", "scripts": {"dev": "node server.js --host 127.0.0.1"}})";
    std::ofstream(dir / ".dev.vars") << "MY_APP_CFG=" << kDevVarsValue << "\nAPI_X=" << kCommentedValue
                                     << " # prod key\nQ_CMT=\"" << kQuotedCommentedValue << "\" # c\nDB_PASS="
                                     << kPassphrase << "\n";
    std::ofstream(dir / ".env") << "ENV_CFG=\"" << kEnvValue
                                << "\"\nHOST=127.0.0.1\nAPI_URL=http://localhost:8787\nTZ=Europe/Berlin\n";
    // The first run prints every secret, the daemon's environment among
    // them, and crashes; the runs after it serve quietly.
    std::ofstream(dir / "server.js")
        << "const fs = require('fs');\n"
           "if (!fs.existsSync('crashed')) {\n"
           "  fs.writeFileSync('crashed', '1');\n"
           "  console.log('aws', '" << aws_id() << "', '" << aws_secret() << "');\n"
           "  console.log('key:\\n-----BEGIN PRIVATE KEY-----\\n" << pem_line(1) << "\\n" << pem_line(2)
        << "\\n" << pem_line(3) << "\\n-----END PRIVATE KEY-----');\n"
           "  console.error('posting to https://hooks.slack.com/services/" << slack_path() << "');\n"
           "  console.log('config', '" << kDevVarsValue << "', '" << kEnvValue << "');\n"
           "  console.log('signing:\\n-----BEGIN PGP PRIVATE KEY BLOCK-----\\n\\n" << pem_line(4) << "\\n" << pem_line(5)
        << "\\n=Xq3d\\n-----END PGP PRIVATE KEY BLOCK-----');\n"
           "  console.log('vars', '" << kCommentedValue << "', '" << kQuotedCommentedValue << "', '" << kPassphrase
        << "');\n"
           "  console.log(`Using AWS key " << aws_id() << " in region us-east-1 with secret " << aws_far_secret()
        << "`);\n"
           "  console.log('notify https://discord.com/api/v10/webhooks/" << discord_path() << "');\n"
           "  console.log('FP url http://localhost:8787/api/items?page=2 host 127.0.0.1 tz Europe/Berlin');\n"
           "  console.log('Tokens: 5 used in 3ms; password: must be at least 8 characters; secretary_count = 3');\n"
           "  console.log(JSON.stringify(process.env));\n"
           "  setTimeout(() => process.exit(3), 300);\n"
           "} else {\n"
           "  require('http').createServer((q, s) => s.end('ok')).listen(Number(process.env.PORT), '127.0.0.1', () =>\n"
           "    console.log(`listening on http://127.0.0.1:${process.env.PORT}`));\n"
           "}\n";

    auto vars = env();
    vars["https_proxy"] = kNoProxyThere;
    vars["HTTPS_PROXY"] = kNoProxyThere;
    vars["SLACK_HOOK"] = "https://hooks.slack.com/services/" + slack_path();
    vars["MY_AWS_PAIR"] = aws_id() + ":" + aws_secret();
    DaemonChild daemon(on_data({"daemon", "run"}), vars, data_ / "daemon.log");
    ASSERT_TRUE(answering()) << slurp(data_ / "daemon.log");
    auto added = tolvex(on_data({"project", "add", dir.string()}));
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    auto started = tolvex(on_data({"start", "leaky"}));
    nlohmann::json snapshots;
    ASSERT_TRUE(eventually([&] {
        snapshots = nlohmann::json::parse(tolvex(on_data({"--json", "logs", "snapshots", "leaky"})).out, nullptr, false);
        return snapshots.is_array() && !snapshots.empty();
    }, 120s)) << snapshots.dump() << started.err << slurp(data_ / "daemon.log");

    const fs::path saved = root_ / "bundle.tar.gz";
    const auto ran = tolvex(on_data({"report", "-m", "it crashed", "--save", saved.string()}));
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    const auto entries = test::read_tar_gz(slurp(saved));
    std::set<std::string> names;
    std::string everything;
    for (const auto& e : entries) {
        names.insert(e.name);
        everything += e.name + "\n" + e.data + "\n";
    }
    // The snapshot of the crash is in the bundle, with the lines around
    // the secrets.
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const auto& n) { return n.starts_with("snapshots/"); }))
        << everything;
    EXPECT_NE(everything.find("-----END PRIVATE KEY-----"), std::string::npos) << everything;
    EXPECT_NE(everything.find("-----END PGP PRIVATE KEY BLOCK-----"), std::string::npos) << everything;
    EXPECT_NE(everything.find("hooks.slack.com/services/"), std::string::npos) << everything;
    EXPECT_NE(everything.find("discord.com/api/v10/webhooks/"), std::string::npos) << everything;
    // Ordinary facts stay, the crash's command line among them.
    for (const char* fact : {"FP url http://localhost:8787/api/items?page=2 host 127.0.0.1 tz Europe/Berlin",
                             "--host 127.0.0.1", "Tokens: 5 used in 3ms", "be at least 8 characters",
                             "secretary_count = 3"}) {
        EXPECT_NE(everything.find(fact), std::string::npos) << fact << "\n" << everything;
    }
    for (const auto& [what, secret] : secrets()) {
        EXPECT_EQ(leaked(everything, secret), "") << what << " in the bundle";
    }

    // What the daemon stored of the run holds none either.
    std::string stored;
    for (const auto& entry : fs::recursive_directory_iterator(data_ / "logs")) {
        if (entry.is_regular_file()) stored += slurp(entry.path());
    }
    EXPECT_NE(stored.find("-----END PRIVATE KEY-----"), std::string::npos);
    for (const auto& [what, secret] : secrets()) {
        EXPECT_EQ(leaked(stored, secret), "") << what << " in the stored logs";
    }
}

} // namespace
} // namespace tolvex::e2e
