#include "core/logs/project_secrets.hpp"
#include "core/logs/redact.hpp"

#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <tuple>

namespace tolvex::logs {
namespace {

namespace fs = std::filesystem;

TEST(ProjectSecrets, VariablesFilesLinesGiveTheirValues) {
    using Vars = std::map<std::string, std::string>;
    EXPECT_EQ(parse_dotenv("A=1\r\n# c=2\nexport B = \"two words\" \n\nC='x=y'\nnot a pair\nD=\n"),
              (Vars{{"A", "1"}, {"B", "two words"}, {"C", "x=y"}, {"D", ""}}));
    // A comment after a value is no part of it, quoted or not; a '#' inside
    // quotes is.
    EXPECT_EQ(parse_dotenv("API_X=dcVal7Hk2 # prod key\nQ=\"qcVal7Hk2Lm9\" # c\nH=abc#def\nS='a # b'\n"),
              (Vars{{"API_X", "dcVal7Hk2"}, {"Q", "qcVal7Hk2Lm9"}, {"H", "abc"}, {"S", "a # b"}}));
    // Bytes that are no UTF-8 stay in the value.
    EXPECT_EQ(parse_dotenv("K=\xff\xfe" "ab\n"), (Vars{{"K", "\xff\xfe" "ab"}}));
}

TEST(ProjectSecrets, ADeclaredValueIsMaskedUnlessItIsAnOrdinaryFact) {
    for (const auto& [value, maskable] : std::vector<std::pair<std::string, bool>>{
             {"devvarsValue9QxZ7mW3", true},
             {"1234567", false},
             {"development", false},
             {"Production", true},
             // Whatever its alphabet.
             {"correct-horse-battery-staple", true},
             {"local-host.name", true},
             // Ordinary facts of a configuration.
             {"127.0.0.1", false},
             {"127.0.0.1:8787", false},
             {"[::1]:8787", false},
             {"fe80::1ff:fe23:4567:890a", false},
             {"12345678", false},
             {"-3.14159265", false},
             {"Europe/Berlin", false},
             {"America/Argentina/Buenos_Aires", false},
             {"/var/lib/app/data", false},
             {"./node_modules/.cache", false},
             {"http://localhost:8787", false},
             {"http://127.0.0.1:8787/api/items?page=2", false},
             {"https://api.example.com/v1", false},
             // Not ordinary: credentials in a URL, a generated piece of a
             // path or URL, a number-like or zone-like text that is not one.
             {"postgres://app:pa55word@db:5432/app", true},
             {"https://hooks.example.com/T0ABCDEF/q1w2e3r4t5y6", true},
             {"https://example.com/?sig=Zq8Lm2Nw4Rt6Yv8B", true},
             {"/K7MDENG/bPxRfiCYzQ9aB3cD4e", true},
             {"1234-5678-9012", true},
             {"Europe/Berlin9Xq", true},
             {"256.1.1.1", true}}) {
        EXPECT_EQ(is_maskable_value(value), maskable) << value;
    }
}

// What a .dev.vars declares, read by the reader: a name that says secret
// makes any value of it a secret, an address, a number or a time zone too;
// the same values under other names are ordinary facts.
TEST(ProjectSecrets, ANameThatSaysSecretMakesAnyValueASecret) {
    const std::vector<std::tuple<std::string, std::string, bool>> rows = {
        {"PIN", "8650273285", true},
        {"DB_PASSWORD", "19830514", true},
        {"MYSQL_PWD", "127.0.0.1:3306", true},
        {"SESSION_SECRET", "Europe/Berlin", true},
        {"API_TOKEN", "http://localhost:8787", true},
        {"ADMIN_PINCODE", "90817263", true},
        // Still too short to be masked wherever it appears.
        {"USER_PIN", "4711", false},
        // Ordinary facts under names that do not say secret.
        {"ACCOUNT_NUMBER", "7614644352", false},
        {"SECRETARY_COUNT", "12345678", false},
        {"RETRIES", "87654321", false},
        {"DB_HOST", "127.0.0.2", false},
        {"TZ", "Europe/Paris", false},
        {"API_URL", "http://localhost:8788", false},
        {"KEYBOARD", "America/New_York", false},
        {"PWD", "/home/u/app/data", false},
        // A key of a table or of a pair that is public: no secret's name.
        {"SORT_KEY", "20261219", false},
        {"CACHE_KEY", "99887766", false},
        {"PUBLIC_KEY", "http://localhost:8789", false},
        // A generated value is a secret whatever its name.
        {"MY_APP_CFG", "devvarsValue9QxZ7mW3", true}};
    test::TmpDir dir;
    std::string text;
    for (const auto& [name, value, maskable] : rows) text += name + "=" + value + "\n";
    std::ofstream(dir.path() / ".dev.vars") << text;
    const auto values = project_secret_values(dir.path());
    for (const auto& [name, value, maskable] : rows) {
        EXPECT_EQ(std::find(values.begin(), values.end(), value) != values.end(), maskable) << name << "=" << value;
    }
}

// The environment a program runs with, whatever file or login it came from:
// the values of names that say secret and the password of a URL are
// remembered; what the environment names plainly, a plain word under a
// secret name and a URL without a password are not.
TEST(ProjectSecrets, TheEnvironmentsSecretNamedValuesAndUrlPasswords) {
    const std::map<std::string, std::string> env = {
        {"MY_SECRET_PIN", "48213957"},
        {"DB_PW", "envDbPw7Qx2Lm9"},
        {"APP_KEYS", "appKeysAa1,appKeysBb2"},
        {"DATABASE_URL", "postgres://app:dbUrlPw8%21Kq3@127.0.0.1:5432/app"},
        {"HTTPS_PROXY", "http://alice:proxyPw77Zq@proxy:3128"},
        {"HOME", "/home/someone"},
        {"PATH", "/usr/local/bin:/usr/bin"},
        {"LANG", "en_US.UTF-8"},
        {"AUTH_MODE", "password"},
        {"APP_AUTH", "disabled"},
        {"API_URL", "http://localhost:8787/api"},
        {"token_count", "12345678"},
        // A DSN's key as the user name, without a password; a plain user
        // name stays.
        {"SENTRY_DSN", "https://0f3a9c1b7e4d6a8f0b2c4e6a8d0f1b3c@o4504.ingest.example.io/42"},
        {"GIT_REMOTE", "https://deploybotforreleases@git.example.com/app"},
        {"SHORT_DSN", "https://ab12@host/1"},
    };
    auto values = environment_secret_values(env);
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<std::string>{"0f3a9c1b7e4d6a8f0b2c4e6a8d0f1b3c", "48213957", "appKeysAa1,appKeysBb2",
                                                "dbUrlPw8!Kq3", "dbUrlPw8%21Kq3", "envDbPw7Qx2Lm9", "proxyPw77Zq"}));
}

TEST(ProjectSecrets, EveryVariablesFileAndTheWranglerVarsOfAProject) {
    test::TmpDir dir;
    const fs::path p = dir.path();
    std::ofstream(p / ".dev.vars") << "MY_APP_CFG=devvarsValue9QxZ7mW3\nMODE=development\nPIN=8650273285\n"
                                      "RETRIES=12345678\nDB_HOST=127.0.0.1\n";
    std::ofstream(p / ".dev.vars.staging") << "STAGE_CFG=stagingValue4Hq8\r\n";
    std::ofstream(p / ".env.local") << "export LOCAL_CFG='envLocalValue7Rt2'\nHOST=127.0.0.1\nTZ=Europe/Berlin\n"
                                       "PASS=correct-horse-battery-staple # diceware\n"
                                       "KEY=\"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0B\n-----END PRIVATE KEY-----\"\n";
    std::ofstream(p / "env.txt") << "NOT_READ=notAVariablesFile99\n";
    std::ofstream(p / "wrangler.toml") << "name = \"w\"\nmain = \"src/index.js\"\ncompatibility_date = \"2024-01-01\"\n"
                                          "[vars]\nGREETING = \"tomlVarValue3Kp9\"\nSHORT = \"ab\"\n"
                                          "ADMIN_PASSWORD = \"19830514\"\n"
                                          "[env.staging.vars]\nGREETING = \"envVarValue5Wd1\"\n";
    auto values = project_secret_values(p);
    std::sort(values.begin(), values.end());
    // A value over several lines gives each line.
    EXPECT_EQ(values, (std::vector<std::string>{"-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----",
                                                 "19830514", "8650273285",
                                                 "MIIEvQIBADANBgkqhkiG9w0B", "correct-horse-battery-staple",
                                                 "devvarsValue9QxZ7mW3", "envLocalValue7Rt2", "envVarValue5Wd1",
                                                 "stagingValue4Hq8", "tomlVarValue3Kp9"}));
    EXPECT_TRUE(project_secret_values(p / "missing").empty());
}

// A .env file holds a project's settings beside its secrets: only a value
// whose name says secret, or one that looks generated, is remembered, so
// that a failure still says which host, database, bucket and region it was
// about; the secrets are masked wherever they stand.
TEST(ProjectSecrets, AnEnvFileRemembersOnlyItsSecretsAndKeepsItsSettingsReadable) {
    test::TmpDir dir;
    const fs::path p = dir.path();
    const std::string blob = std::string("sgY375iufNdNIJHw") + "I3t8gl3G4YPcLRs3C6AQoWrp";
    std::ofstream(p / ".env") << "DB_HOST=db.internal\nDATABASE_NAME=acme_shop\nS3_BUCKET=acme-uploads-dev\n"
                                 "AWS_REGION=eu-central-1\nAPP_NAME=AcmeStorefront\nMAIL_FROM=noreply@acme.test\n"
                                 "NODE_OPTIONS=--max-old-space-size=4096\nDB_PORT=5432\nDB_PASSWORD=Tr0ub4dor-Real\n"
                                 "UPSTREAM_BLOB=" + blob + "\n";
    auto values = project_secret_values(p);
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<std::string>{"Tr0ub4dor-Real", blob}));
    remember_project_secrets(p);
    for (const std::string line : {"Error: connect ECONNREFUSED db.internal:5432 (database acme_shop)",
                                   "S3 PutObject failed: bucket acme-uploads-dev in region eu-central-1 "
                                   "(endpoint s3.eu-central-1.amazonaws.com)",
                                   "NODE_OPTIONS is --max-old-space-size=4096, mail from noreply@acme.test",
                                   "AcmeStorefront ready"}) {
        EXPECT_EQ(redact_secrets(line).view(), line);
    }
    EXPECT_EQ(redact_secrets("auth failed for app with Tr0ub4dor-Real; upstream " + blob).view(),
              "auth failed for app with ***REDACTED***; upstream ***REDACTED***");
    forget_secret_values();
}

// A database's address in the environment whose password holds '#' and
// '?': its drivers take everything to the last '@' before the host.
TEST(ProjectSecrets, ADatabaseUrlsPasswordRunsToTheLastAtBeforeTheHost) {
    const std::map<std::string, std::string> env = {{"DATABASE_URL", "postgres://app:Harrier#2201q@db/app"},
                                                    {"CACHE_URL", "redis://:p?ss#w@rd9@cache:6379/0"},
                                                    {"HOME_PAGE", "https://example.com/#x@y"}};
    auto values = environment_secret_values(env);
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<std::string>{"Harrier#2201q", "p?ss#w@rd9"}));
}

// A weak password that is also a plain word or the value of a variable
// that names no secret is not masked wherever that word occurs: the
// database's name, the URL's scheme and the user stay readable, while the
// password is masked where it stands as a value.
TEST(ProjectSecrets, APasswordThatIsAlsoAPlainWordIsMaskedOnlyWhereItIsAValue) {
    test::TmpDir dir;
    const fs::path p = dir.path();
    std::ofstream(p / ".env") << "POSTGRES_USER=postgres\nPOSTGRES_PASSWORD=postgres\nPOSTGRES_DB=postgres\n"
                                 "APP_USER=appuser77\nAPP_PASSWORD=appuser77\nREDIS_PASSWORD=changeme\n"
                                 "SESSION_SECRET=Zq8Lm2Nw4Rt6Yv8B\n";
    EXPECT_EQ(project_secret_values(p), (std::vector<std::string>{"Zq8Lm2Nw4Rt6Yv8B"}));
    const std::map<std::string, std::string> env = {{"POSTGRES_PASSWORD", "postgres"},
                                                    {"DATABASE_URL", "postgres://postgres:postgres@db:5432/postgres"}};
    EXPECT_TRUE(environment_secret_values(env).empty());
    remember_project_secrets(p);
    remember_environment_secrets(env);
    EXPECT_EQ(redact_secrets("Connecting to postgres://postgres:postgres@localhost:5432/postgres").view(),
              "Connecting to postgres://postgres:***REDACTED***@localhost:5432/postgres");
    EXPECT_EQ(redact_secrets("Connected to postgres 16.1 as appuser77, POSTGRES_PASSWORD=postgres").view(),
              "Connected to postgres 16.1 as appuser77, POSTGRES_PASSWORD=***REDACTED***");
    EXPECT_EQ(redact_secrets("session Zq8Lm2Nw4Rt6Yv8B").view(), "session ***REDACTED***");
    forget_secret_values();
}

} // namespace
} // namespace tolvex::logs
