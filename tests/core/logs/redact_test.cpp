#include "core/logs/redact.hpp"
#include "core/logs/secret_names.hpp"
#include "core/logs/secret_shapes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tolvex::logs {
namespace {

// Credentials are assembled at run time so that secret scanners do not flag
// the repository.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += p;
    return out;
}
std::string rep(std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

const std::string kMarker(kRedactedMarker);

struct Case {
    const char* name;
    std::string in;
    std::string out;
};

std::vector<Case> rule_cases() {
    const std::string alnum16 = "A1b2C3d4E5f6G7h8";
    return {
        // 1 secret key=value
        {"unquoted value ends at white space", "MY_API_TOKEN=abc123 other=1 x",
         "MY_API_TOKEN=" + kMarker + " other=1 x"},
        {"an authorization scheme takes its credential along", "auth_token: Token abc123def456 sent",
         "auth_token: " + kMarker + " sent"},
        {"a word holding a keyword is no key", "secretary_count = 3, Tokens: 5 used, max_tokens=4096",
         "secretary_count = 3, Tokens: 5 used, max_tokens=4096"},
        {"a message about a password keeps its words", "password: must be at least 8 characters",
         "password: " + kMarker + " be at least 8 characters"},
        {"camel-case keys name their secret", R"({"clientSecret": "abc", "accessToken": "def", "APIToken": "x"})",
         R"({"clientSecret": ")" + kMarker + R"(", "accessToken": ")" + kMarker + R"(", "APIToken": ")" + kMarker + "\"}"},
        {"a keyword word after a plain one", "secretary_token=abc rest", "secretary_token=" + kMarker + " rest"},
        {"key in capitals", "DB_PASSWORD: hunter2", "DB_PASSWORD: " + kMarker},
        {"json member", R"({"client_secret": "s3\"cr3t", "name": "x"})",
         R"({"client_secret": ")" + kMarker + R"(", "name": "x"})"},
        {"single-quoted value", R"(passphrase='a\'b' rest)", "passphrase=" + kMarker + " rest"},
        {"auth alone is a key", "auth: abc", "auth: " + kMarker},
        {"mention without separator", "the secret password is in the vault",
         "the secret password is in the vault"},
        {"kelvin sign folds to k", "to\u212Aen=abc", "to\u212Aen=" + kMarker},
        {"api key header", "X-Api-Key: abc", "X-Api-Key: " + kMarker},
        {"access key with hyphen", "ACCESS-KEY=abc", "ACCESS-KEY=" + kMarker},
        {"private key joined", "privatekey : 'a b' rest", "privatekey : " + kMarker + " rest"},
        {"kelvin sign in api key", "api\u212Aey=abc", "api\u212Aey=" + kMarker},
        {"other keys are no secret", "primary key: id, keyboard: [b] open",
         "primary key: id, keyboard: [b] open"},
        // 2 aws access-key
        {"aws long-term", cat({"id ", "AKIA", "ABCDEFGHIJKLMNOP", " ok"}), "id " + kMarker + " ok"},
        {"aws temporary", cat({"(", "ASIA", "ABCDEFGHIJKLMNO7", ")"}), "(" + kMarker + ")"},
        {"aws inside a word", cat({"X", "AKIA", "ABCDEFGHIJKLMNOP"}),
         cat({"X", "AKIA", "ABCDEFGHIJKLMNOP"})},
        {"aws after a non-ascii letter", cat({"é", "AKIA", "ABCDEFGHIJKLMNOP"}),
         cat({"é", "AKIA", "ABCDEFGHIJKLMNOP"})},
        {"aws too short", cat({"AKIA", "ABCDEFGHIJKLMNO"}), cat({"AKIA", "ABCDEFGHIJKLMNO"})},
        // 3 github token
        {"github classic", cat({"token ", "ghp", "_", rep("aB3", 12)}), "token " + kMarker},
        {"github fine-grained", cat({"github", "_pat_", rep("x_9", 8), " end"}),
         kMarker + " end"},
        {"github classic too short", cat({"gho", "_", rep("aB3", 11), "ab"}),
         cat({"gho", "_", rep("aB3", 11), "ab"})},
        // 4 slack token
        {"slack", cat({"xox", "b-", "1234567890-abcdefghij"}), kMarker},
        {"slack trailing hyphen stays", cat({"xox", "p-", "1234567890abc- next"}),
         kMarker + "- next"},
        // 5 google api-key
        {"google", cat({"key=", "AIza", rep("Sy-_A", 7)}), "key=" + kMarker},
        {"google bare", cat({"use ", "AIza", rep("Sy-_A", 7), "."}), "use " + kMarker + "."},
        // 6 jwt
        {"jwt", cat({"got ", "eyJ", "hbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_-x", " done"}),
         "got " + kMarker + " done"},
        // 7 bearer-token
        {"bearer keeps scheme and one blank",
         cat({"Authorization: Bearer    ", "abcdefghijklmnop1234", "=="}),
         "Authorization: Bearer " + kMarker},
        {"bearer case kept", cat({"BEARER ", "abc.def~ghi+jkl/mno-p"}), "BEARER " + kMarker},
        {"bearer too short", "Bearer abc", "Bearer abc"},
        // 8 url userinfo
        {"url password", cat({"postgres://user:", "pa55w0rd", "@db:5432/app"}),
         "postgres://user:" + kMarker + "@db:5432/app"},
        {"url without password", "https://user@host/path", "https://user@host/path"},
        {"url user name that is a mail address",
         cat({"https://me@example.com:", "s3cr3t", "@host/x"}),
         "https://me@example.com:" + kMarker + "@host/x"},
        {"url password holding an at sign", cat({"see https://user:", "p@ss", "@host/"}),
         "see https://user:" + kMarker + "@host/"},
        {"url port and a later at sign", "http://host:8080/a@b and x:y@z",
         "http://host:8080/a@b and x:y@z"},
        // 9 openai legacy key
        {"openai legacy", cat({"sk-", rep("Ab1", 8)}), kMarker},
        {"openai legacy followed by underscore", cat({"sk-", rep("Ab1", 8), "_x"}),
         cat({"sk-", rep("Ab1", 8), "_x"})},
        // 10 openai project key
        {"openai project", cat({"k ", "sk-", "proj-", rep("a_-9", 6), "é"}), "k " + kMarker + "é"},
        {"openai service account", cat({"sk-", "svcacct-", rep("Zz09", 5)}), kMarker},
        // 11 stripe key
        {"stripe secret live", cat({"sk", "_live_", alnum16}), kMarker},
        {"stripe restricted test", cat({"[", "rk", "_test_", alnum16, "]"}), "[" + kMarker + "]"},
        // 12 stripe webhook-secret
        {"stripe webhook", cat({"whsec", "_", alnum16, alnum16}), kMarker},
        // 13 basic-auth
        {"basic keeps header as written", "authorization:   Basic  dXNlcjpwYXNz==",
         "authorization:   Basic  " + kMarker},
        // 14 binding-table value
        {"binding table value", R"(env.GREETING ("hello")      Environment Variable      local)",
         "env.GREETING (\"" + kMarker + "\")      Environment Variable      local"},
        {"binding table escaped quote", R"(env.QUOTE ("a\"b")  x)", "env.QUOTE (\"" + kMarker + "\")  x"},
        {"a call is no table", R"(console.log(env.X("y")))", R"(console.log(env.X("y")))"},
        // 15 shortened token
        {"github cut short", cat({"got ", "ghs", "_", "aB3aB3aB3aB3", "...", " ok"}), "got " + kMarker + " ok"},
        {"stripe cut short with an ellipsis character", cat({"sk", "_live_", "A1b2C3d4E5", "\u2026"}), kMarker},
        {"prefix alone is no token", cat({"ghp", "_", "abc", "..."}), cat({"ghp", "_", "abc", "..."})},
        // 16 aws key pair: the secret printed beside its id, either order
        {"aws secret after its id", cat({"aws ", "AKIA", "ABCDEFGHIJKLMNOP", " ", "wJalrXUtnFEMI/K7MDENG/bPxRfiCY", "EXAMPLEKEY"}),
         "aws " + kMarker},
        {"aws secret after its id and a key name",
         cat({R"({"id":")", "ASIA", "ABCDEFGHIJKLMNO7", R"(","key":")", "wJalrXUtnFEMI+K7MDENG+bPxRfiCY", "EXAMPLEKEY", R"("})"}),
         R"({"id":")" + kMarker + R"(","key":")" + kMarker + R"("})"},
        {"aws secret before its id", cat({"wJalrXUtnFEMI/K7MDENG/bPxRfiCY", "EXAMPLEKEY", ", ", "AKIA", "ABCDEFGHIJKLMNOP"}),
         kMarker},
        {"aws id beside a short word stays the id's rule", cat({"AKIA", "ABCDEFGHIJKLMNOP", " region eu-west-1"}),
         kMarker + " region eu-west-1"},
        {"aws secret a few words from its id",
         cat({"Using AWS key ", "AKIA", "ABCDEFGHIJKLMNOP", " in region us-east-1 with secret ",
              "wJalrXUtnFEMI/K7MDENG/bPxRfiCY", "EXAMPLEKEY", " now"}),
         "Using AWS key " + kMarker + " now"},
        {"aws secret too far from its id",
         cat({"AKIA", "ABCDEFGHIJKLMNOP", " ", rep("word ", 20), "wJalrXUtnFEMI/K7MDENG/bPxRfiCY", "EXAMPLEKEY"}),
         cat({kMarker, " ", rep("word ", 20), "wJalrXUtnFEMI/K7MDENG/bPxRfiCY", "EXAMPLEKEY"})},
        // 17 private key block on one line
        {"private key in a json string",
         cat({R"({"key":"-----BEGIN )", "PRIVATE KEY-----\\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\\n-----END PRIVATE KEY-----\\n", R"(","n":1})"}),
         R"({"key":")" + kMarker + R"(\n","n":1})"},
        {"rsa private key header alone", cat({"-----BEGIN RSA ", "PRIVATE KEY-----"}), kMarker},
        {"public key is no secret", "-----BEGIN PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----"},
        {"pgp private key header", cat({"-----BEGIN PGP ", "PRIVATE KEY BLOCK-----"}), kMarker},
        {"pgp public key is no secret", "-----BEGIN PGP PUBLIC KEY BLOCK-----", "-----BEGIN PGP PUBLIC KEY BLOCK-----"},
        // 18, 19 webhook addresses
        {"slack webhook", cat({"post to https://hooks.slack.com/services/", "T01ABCDEF/B02GHIJKL/", "q1w2e3r4t5y6u7i8o9p0"}),
         "post to https://hooks.slack.com/services/" + kMarker},
        {"discord webhook", cat({"https://discord.com/api/webhooks/", "112233445566/", "Abc-def_GHI", " sent"}),
         "https://discord.com/api/webhooks/" + kMarker + " sent"},
        {"discord webhook with an api version", cat({"https://discordapp.com/api/v9/webhooks/", "112233445566/", "Abc-def_GHI"}),
         "https://discordapp.com/api/v9/webhooks/" + kMarker},
        // Interplay
        {"key=value wins over bearer",
         cat({"api_token=Bearer ", "abcdefghijklmnopqrstu"}), "api_token=" + kMarker},
        {"two secrets on one line",
         cat({"AKIA", "ABCDEFGHIJKLMNOP", " and ", "whsec", "_", alnum16}),
         kMarker + " and " + kMarker},
        {"nothing to find", "GET /index.html 200 OK (3ms)", "GET /index.html 200 OK (3ms)"},
    };
}

// One table of both sides: names that say secret, by their last word, with
// values of every alphabet, tokens that announce themselves by their form,
// in prose too, and what a program prints that holds no secret and stays
// whole: names that only hold a secret word before their last, plain words
// under a secret name, digests, identifiers and addresses.
TEST(LogsRedact, OneTableOfWhatIsMaskedAndWhatStays) {
    const std::string v = cat({"Qx7", "mW3pLk9Zr2Tb5N"});
    const std::string hex32 = "0f3a9c1b7e4d6a8f0b2c4e6a8d0f1b3c";
    const std::string sha1 = "3f2a9c1b7e4d6a8f0b2c4e6a8d0f1b3c5e7a9d1f";
    const std::string blob = cat({"sgY375iufNdNIJHw", "I3t8gl3G4YPcLRs3C6AQoWrp"});
    const std::vector<std::pair<std::string, std::string>> cases = {
        // The database clients' own variables, and the common spellings.
        {"PGPASSWORD=" + v, "PGPASSWORD=" + kMarker},
        {"MYSQL_PWD=" + v, "MYSQL_PWD=" + kMarker},
        {"REDIS_PASS=" + v, "REDIS_PASS=" + kMarker},
        {"SMTP_PASS=" + v, "SMTP_PASS=" + kMarker},
        {"dbpass: " + v, "dbpass: " + kMarker},
        {"session_key=" + v, "session_key=" + kMarker},
        {"signing_key: " + v, "signing_key: " + kMarker},
        {"ENCRYPTION_KEY=" + v, "ENCRYPTION_KEY=" + kMarker},
        {"MASTER_KEY=" + v, "MASTER_KEY=" + kMarker},
        {"sessionKey: " + v, "sessionKey: " + kMarker},
        {"AUTH=" + v, "AUTH=" + kMarker},
        {"proxy-auth: " + v, "proxy-auth: " + kMarker},
        {"JWT_SECRET=" + v, "JWT_SECRET=" + kMarker},
        {"GITHUB_TOKEN=" + v, "GITHUB_TOKEN=" + kMarker},
        {"x-api-key: " + v, "x-api-key: " + kMarker},
        {"dbPassword=" + v, "dbPassword=" + kMarker},
        {"SECRET_KEY_BASE=" + v, "SECRET_KEY_BASE=" + kMarker},
        {"API_KEY_V2=" + v, "API_KEY_V2=" + kMarker},
        {"password2=" + v, "password2=" + kMarker},
        // Names a framework, a standard or another language gives a secret.
        {"DB_PW=" + v, "DB_PW=" + kMarker},
        {"APP_KEYS=" + v + "," + v, "APP_KEYS=" + kMarker},
        {"TOTP_SEED=" + v, "TOTP_SEED=" + kMarker},
        {"HMAC=" + v, "HMAC=" + kMarker},
        {"SALT=" + v, "SALT=" + kMarker},
        {"OTP=" + v, "OTP=" + kMarker},
        {"api_keys=" + v, "api_keys=" + kMarker},
        {"sessionId=" + v, "sessionId=" + kMarker},
        {"JSESSIONID=" + v, "JSESSIONID=" + kMarker},
        {"SID=" + v, "SID=" + kMarker},
        {"signature=" + v, "signature=" + kMarker},
        {"auth_header=" + v, "auth_header=" + kMarker},
        {"PRIVATE=" + v, "PRIVATE=" + kMarker},
        {"Passwort=" + v, "Passwort=" + kMarker},
        {"mot_de_passe=" + v, "mot_de_passe=" + kMarker},
        // A key as a URL's user name, without a password (a DSN).
        {"dsn https://" + hex32 + "@o4504.ingest.example.io/42", "dsn https://" + kMarker + "@o4504.ingest.example.io/42"},
        // A number under a secret name is masked: a PIN, a one-time code.
        {"PIN=8650273285", "PIN=" + kMarker},
        {"USER_PIN: 4711", "USER_PIN: " + kMarker},
        {"OTP=123456", "OTP=" + kMarker},
        {"DB_PASSWORD=19830514", "DB_PASSWORD=" + kMarker},
        {"ADMIN_PASS=127.0.0.1", "ADMIN_PASS=" + kMarker},
        // Generated tokens in prose, of no vendor the table names.
        {cat({"deploy with acme_live_", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4 done"}), "deploy with " + kMarker + " done"},
        {cat({"using dp.st.dev.", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6Ij8Kl0Mn2Op4Q now"}), "using " + kMarker + " now"},
        {cat({"bot 123456789:AA", "Hk3Lm9Qr2Tx7Vb4Nc8Zp1Wd6Fg5Jy0Ks3E up"}), "bot " + kMarker + " up"},
        // Secrets as servers announce them.
        {cat({"Created admin user with password ", "Hk3Lm9Qr2Tx7Vb4Nc8Zp"}),
         "Created admin user with password " + kMarker},
        {cat({"Your temporary password is ", "Tq4wZr8Lp2Mn6Xb1"}), "Your temporary password is " + kMarker},
        {cat({"Your API key is ", "Hk3Lm9Qr2Tx7Vb4Nc8Zp1Wd6Fg5J"}), "Your API key is " + kMarker},
        // What stays: a secret word before the last word says nothing.
        {"token_count=3 max_tokens=4096 token_type=bearer password_min_length=12",
         "token_count=3 max_tokens=4096 token_type=bearer password_min_length=12"},
        {"secretary_count = 3", "secretary_count = 3"},
        {"Tokens: 5 used", "Tokens: 5 used"},
        {"KEYBOARD=us KEY_COUNT=3", "KEYBOARD=us KEY_COUNT=3"},
        {"primary key: id", "primary key: id"},
        {"primary_key=id, sort_key=name, cache_key=linuxNode22x64abc, partition_key=p1, public_key=pk1",
         "primary_key=id, sort_key=name, cache_key=linuxNode22x64abc, partition_key=p1, public_key=pk1"},
        {"random_seed=42", "random_seed=42"},
        {"PWD=/home/u/app OLDPWD=/home/u", "PWD=/home/u/app OLDPWD=/home/u"},
        {"bypass=true compass=north", "bypass=true compass=north"},
        {"auth_mode=oauth", "auth_mode=oauth"},
        {"ping=3ms pinned=2 spinner=dots", "ping=3ms pinned=2 spinner=dots"},
        // A plain word under a secret name stays.
        {"auth=ok password: none token=true secret=undefined", "auth=ok password: none token=true secret=undefined"},
        {R"({"auth":"ok","password":null})", R"({"auth":"ok","password":null})"},
        // Digests, identifiers, data and addresses.
        {"cache key v1-linux-node22-" + hex32 + " hit", "cache key v1-linux-node22-" + hex32 + " hit"},
        {"HOST=127.0.0.1 PORT=8787 RETRIES=3", "HOST=127.0.0.1 PORT=8787 RETRIES=3"},
        {"utm_source=mail&page=2", "utm_source=mail&page=2"},
        {"TZ=Europe/Berlin", "TZ=Europe/Berlin"},
        {"commit " + sha1 + " id 123e4567-e89b-12d3-a456-426614174000",
         "commit " + sha1 + " id 123e4567-e89b-12d3-a456-426614174000"},
        {"integrity sha512-z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==",
         "integrity sha512-z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg=="},
        {"resolved https://registry.npmjs.org/left-pad/-/left-pad-1.3.0.tgz#" + sha1,
         "resolved https://registry.npmjs.org/left-pad/-/left-pad-1.3.0.tgz#" + sha1},
        {"img data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
         "img data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="},
        {"GET https://cdn.example.com/_next/static/chunks/pages/_app-3f2a9c1b7e4d6a8f0b2c.js?v=" + hex32 +
             " and /assets/index-BdQq_4o8.js",
         "GET https://cdn.example.com/_next/static/chunks/pages/_app-3f2a9c1b7e4d6a8f0b2c.js?v=" + hex32 +
             " and /assets/index-BdQq_4o8.js"},
        {"node_modules/.pnpm/react-dom_3fjd5k2h4tsj3umdnqr4ksd4ky/x test_LoginWithLongNameAndNumbers123 ok",
         "node_modules/.pnpm/react-dom_3fjd5k2h4tsj3umdnqr4ksd4ky/x test_LoginWithLongNameAndNumbers123 ok"},
        {"git clone https://deploy-bot@git.example.com/app", "git clone https://deploy-bot@git.example.com/app"},
        // More of both sides.
        {"JWT_SECRETS=" + v + "," + v, "JWT_SECRETS=" + kMarker},
        {"ADMIN_PASSWORDS=" + v, "ADMIN_PASSWORDS=" + kMarker},
        {"PASSCODE=" + v, "PASSCODE=" + kMarker},
        {"params user[password]=" + v + "&user[email]=a@b.c", "params user[password]=" + kMarker},
        {"redis://:" + v + "@localhost:6379/0", "redis://:" + kMarker + "@localhost:6379/0"},
        {"mongodb+srv://app:" + v + "@cluster0.example.net/db", "mongodb+srv://app:" + kMarker + "@cluster0.example.net/db"},
        {cat({"auth token ", "Hk3Lm9Qr2Tx7Vb4Nc8Zp1Wd6Fg5J"}), "auth token " + kMarker},
        {cat({"login with the password ", "Hk3Lm9Qr2Tx7Vb4Nc8Zp"}), "login with the password " + kMarker},
        {R"({"name":"app","private":true,"version":"1.2.3"})", R"({"name":"app","private":true,"version":"1.2.3"})"},
        {"password=ok,Qx7mW3pLk9Zr2Tb5N", "password=" + kMarker},
        {"NODE_ENV=development PORT=3000 HOST=0.0.0.0 DEBUG=vite:*", "NODE_ENV=development PORT=3000 HOST=0.0.0.0 DEBUG=vite:*"},
        {"token count 3, key 7 of 9, auth took 12ms, password reset sent", "token count 3, key 7 of 9, auth took 12ms, password reset sent"},
        {"at 2026-12-28T00:19:56.123Z node v22.11.0 /home/u/app/src/main.tsx:12:5",
         "at 2026-12-28T00:19:56.123Z node v22.11.0 /home/u/app/src/main.tsx:12:5"},
        {"font data:font/woff2;base64,d09GMgABAAAAAAQYAA0AAAAAB9QAAAPEAAEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAGh4bHBwGYAA",
         "font data:font/woff2;base64,d09GMgABAAAAAAQYAA0AAAAAB9QAAAPEAAEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAGh4bHBwGYAA"},
        {"GET /_next/static/bJ3pQ7xKc9mN2vL5tR8wZ/_buildManifest.js", "GET /_next/static/bJ3pQ7xKc9mN2vL5tR8wZ/_buildManifest.js"},
        {"salt_rounds=10 pin_count=2 signature_version=4 session_timeout=30m", "salt_rounds=10 pin_count=2 signature_version=4 session_timeout=30m"},
        {"cache hit node-modules-Linux-x64-npm-Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4", "cache hit node-modules-Linux-x64-npm-Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4"},
        // Objects' ids stay beside the secrets of the same services.
        {"event evt_1NG8Du2eZvKYlo2CUI79vXWy for pi_3MtwBwLkdIwHu7ix28a3tqPa",
         "event evt_1NG8Du2eZvKYlo2CUI79vXWy for pi_3MtwBwLkdIwHu7ix28a3tqPa"},
        {"charge ch_3MmlLrLkdIwHu7ix0snN0B15 price_1MoBy5LkdIwHu7ixZhnattbh cus_NffrFeUfNV2Hib4Xq7Lm2Ab9",
         "charge ch_3MmlLrLkdIwHu7ix0snN0B15 price_1MoBy5LkdIwHu7ixZhnattbh cus_NffrFeUfNV2Hib4Xq7Lm2Ab9"},
        {"signed in user_2NNEqL2nrIRdJ194ndJqAHwEfxC", "signed in user_2NNEqL2nrIRdJ194ndJqAHwEfxC"},
        {R"({"id":"chatcmpl-9pXzQ7Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh","object":"chat.completion"})",
         R"({"id":"chatcmpl-9pXzQ7Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh","object":"chat.completion"})"},
        {cat({"client secret pi_3MtwBwLkdIwHu7ix28a3tqPa", "_secret_YrKJUKribcBjcG8HVhfZluoGH"}),
         "client secret " + kMarker},
        {cat({"event evt_1NG8Du2eZvKYlo2CUI79vXWy signed with whsec", "_A1b2C3d4E5f6G7h8 by sk", "_live_A1b2C3d4E5f6G7h8 or rk",
              "_live_A1b2C3d4E5f6G7h8"}),
         "event evt_1NG8Du2eZvKYlo2CUI79vXWy signed with " + kMarker + " by " + kMarker + " or " + kMarker},
        {cat({"deploy with acme_evt_", "1NG8Du2eZvKYlo2CUI79vXWy done"}), "deploy with " + kMarker + " done"},
        // ETags and request ids of their ordinary shapes stay.
        {R"(ETag: W/"fa-1GbYzKzLL5oE4xyFtS9VNgBXgWE" If-None-Match: "fa-1GbYzKzLL5oE4xyFtS9VNgBXgWE")",
         R"(ETag: W/"fa-1GbYzKzLL5oE4xyFtS9VNgBXgWE" If-None-Match: "fa-1GbYzKzLL5oE4xyFtS9VNgBXgWE")"},
        {cat({R"(ETag: "acme-)", R"(Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6")"}), R"(ETag: ")" + kMarker + R"(")"},
        {"request-id: req_011CVh7Qz8Lm2Nw4Rt6Yv8Bx x-request-id: 8f2a9c1b-7e4d-4a8f-9b2c-4e6a8d0f1b3c "
         "fly-request-id: 01HZX3K5M8Q9R2T4V6W8Y0A1B3-fra cf-ray: 8a1b2c3d4e5f6a7b-FRA",
         "request-id: req_011CVh7Qz8Lm2Nw4Rt6Yv8Bx x-request-id: 8f2a9c1b-7e4d-4a8f-9b2c-4e6a8d0f1b3c "
         "fly-request-id: 01HZX3K5M8Q9R2T4V6W8Y0A1B3-fra cf-ray: 8a1b2c3d4e5f6a7b-FRA"},
        // A generated token with '-' or '_' in its body, and the names of
        // that form that stay: words, ids, files and branches.
        {cat({"deploy with acme_live_", "Zq8Lm2Nw-4Rt6Yv8Bx0Cd2Ef4Gh6 done"}), "deploy with " + kMarker + " done"},
        {cat({"using acme_test_", "k3Jd9_Qm2xV7pLw-R4tZ8nB1cY6 now"}), "using " + kMarker + " now"},
        {"a well-known state-of-the-art battle-tested-and-production-ready-approach",
         "a well-known state-of-the-art battle-tested-and-production-ready-approach"},
        {"order-123e4567-e89b-12d3-a456-426614174000 session-9f2a7c1b-e4d6-4a8f-b2c4-e6a8d0f1b3ce",
         "order-123e4567-e89b-12d3-a456-426614174000 session-9f2a7c1b-e4d6-4a8f-b2c4-e6a8d0f1b3ce"},
        {"saved IMG_20240115_103045123_HDR.jpg Screenshot_2024-01-15_at_10-30-45_AM_1920x1080.png "
         "quarterly-report-Q3-2024-final-v2-approved-by-legal.pdf",
         "saved IMG_20240115_103045123_HDR.jpg Screenshot_2024-01-15_at_10-30-45_AM_1920x1080.png "
         "quarterly-report-Q3-2024-final-v2-approved-by-legal.pdf"},
        {"on origin/feature-JIRA-4521-Refactor2FAFlow-v3 and wip-Refactor2FAFlow-Login2Step-v3Final "
         "and story-MyComponent2-Story3-Variant4Dark",
         "on origin/feature-JIRA-4521-Refactor2FAFlow-v3 and wip-Refactor2FAFlow-Login2Step-v3Final "
         "and story-MyComponent2-Story3-Variant4Dark"},
        // "sig" names a secret only as a URL's query parameter.
        {cat({"GET https://acct.blob.core.windows.net/c/f?sv=2022-11-02&sr=b&sig=", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6%3D"}),
         "GET https://acct.blob.core.windows.net/c/f?sv=2022-11-02&sr=b&sig=" + kMarker},
        {"worker exited on sig=SIGTERM, signal=SIGKILL sig: 15", "worker exited on sig=SIGTERM, signal=SIGKILL sig: 15"},
        // A webhook signing secret in base64 ('+' and '/' in its body), an
        // access token of hexadecimal pieces, and the ids printed beside
        // such secrets: a rate limit's organization, a deployment, a project.
        {cat({"signing with whsec", "_C2FVsBQIhrscChlQIMV+b5sSYspob7oD done"}), "signing with " + kMarker + " done"},
        {cat({"exchanged for access", "-sandbox-8f2a9c1b-7e4d-4a8f-9b2c-4e6a8d0f1b3c ok"}), "exchanged for " + kMarker + " ok"},
        {"Rate limit reached for gpt-4o in organization org-Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4 on tokens per min (TPM)",
         "Rate limit reached for gpt-4o in organization org-Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4 on tokens per min (TPM)"},
        {"deployment dpl_5WJWYSyB7BpgTj3EuwF37WMRBXBt ready, project proj_Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4, file_1MqLiJLkdIwHu7ixUEgbFdYF",
         "deployment dpl_5WJWYSyB7BpgTj3EuwF37WMRBXBt ready, project proj_Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4, file_1MqLiJLkdIwHu7ixUEgbFdYF"},
        // An authorization header's value without a scheme is the
        // credential; a scheme's word and prose stay.
        {cat({"Authorization: ", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6"}), "Authorization: " + kMarker},
        {cat({"authorization=", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6&page=2"}), "authorization=" + kMarker},
        {"Authorization: " + hex32, "Authorization: " + kMarker},
        {"Authorization: required, authorization: missing, Authorization: Bearer",
         "Authorization: required, authorization: missing, Authorization: Bearer"},
        {"Authorization: AWS4-HMAC-SHA256 Credential=" + kMarker, "Authorization: AWS4-HMAC-SHA256 Credential=" + kMarker},
        {"authorization=ok Authorization: 401 Authorization header missing",
         "authorization=ok Authorization: 401 Authorization header missing"},
        // An address written in HTML: "&amp;" before a query parameter.
        {cat({"<a href=\"https://acct.blob.core.windows.net/c/f?sv=2022-11-02&amp;sr=b&amp;sig=",
              "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6%3D\">"}),
         "<a href=\"https://acct.blob.core.windows.net/c/f?sv=2022-11-02&amp;sr=b&amp;sig=" + kMarker + "\">"},
        {"<a href=\"/list?page=2&amp;sort=name&amp;signal=on\">R&amp;D sig: 15</a>",
         "<a href=\"/list?page=2&amp;sort=name&amp;signal=on\">R&amp;D sig: 15</a>"},
        // A secret name set to a generated value in prose, even one of an
        // id's form; ordinary values after "to" stay.
        {cat({"set SESSION_SECRET to file-", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4 and restart"}),
         "set SESSION_SECRET to " + kMarker + " and restart"},
        {"set the password to expire in 30 days, SESSION_SECRET to a new value, api key to production-ready",
         "set the password to expire in 30 days, SESSION_SECRET to a new value, api key to production-ready"},
        // A dashed token with a piece that reads like a word, in its middle
        // or at its end.
        {cat({"deploy with acme_live_", "Zq8Lm2Nw-abc-4Rt6Yv8Bx0Cd2Ef4Gh6 done"}), "deploy with " + kMarker + " done"},
        {cat({"deploy with acme_live_", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6-xyz done"}), "deploy with " + kMarker + " done"},
        {cat({"deploy with acme_live_", "Zq8Lm2Nw-4Rt6Yv8Bx0Cd2Ef4Gh6-xyz done"}), "deploy with " + kMarker + " done"},
        {cat({"using acme-", "Zq8Lm2Nw_2024_4Rt6Yv8Bx0Cd2Ef4Gh6 now"}), "using " + kMarker + " now"},
        // An authorization scheme of a service's own: its word stays, the
        // credential after it goes; a scheme's parameters and prose stay.
        {cat({"Authorization: Splunk ", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6 sent"}), "Authorization: Splunk " + kMarker + " sent"},
        {cat({"Proxy-Authorization:\tSSWS ", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6"}), "Proxy-Authorization:\tSSWS " + kMarker},
        {cat({"Authorization: Hawk9 ", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6"}), "Authorization: Hawk9 " + kMarker},
        {"Authorization: Digest username=\"dev\", realm=\"api\"", "Authorization: Digest username=\"dev\", realm=\"api\""},
        {"Authorization: AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240601/us-east-1/s3/aws4_request, SignedHeaders=host",
         "Authorization: AWS4-HMAC-SHA256 Credential=" + kMarker + " SignedHeaders=host"},
        {"authorization failed: denied evt_1NG8Du2eZvKYlo2CUI79vXWy", "authorization failed: denied evt_1NG8Du2eZvKYlo2CUI79vXWy"},
        {"Authorization: failed evt_1NG8Du2eZvKYlo2CUI79vXWy", "Authorization: failed evt_1NG8Du2eZvKYlo2CUI79vXWy"},
        {"Authorization: required for this route; set Authorization: Bearer",
         "Authorization: required for this route; set Authorization: Bearer"},
        // A query's '&' escaped twice in HTML, as a character reference or
        // in a JSON text; the parameter's value ends at the next '&' or at
        // the quote that ends the attribute.
        {cat({"<a href=\"/f?sv=2022-11-02&amp;amp;sig=", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6%3D\">file</a> ok"}),
         "<a href=\"/f?sv=2022-11-02&amp;amp;sig=" + kMarker + "\">file</a> ok"},
        {cat({"/f?sv=1&#38;sig=", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6%3D&#x26;sig=", "Xa9Kd7Fh3Jq1Wz5Rt8Yu2Io4Pv"}),
         "/f?sv=1&#38;sig=" + kMarker + "&#x26;sig=" + kMarker},
        {cat({"{\"url\":\"https://a.test/f?sv=1\\u0026sig=", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6%3D\\u0026sp=r\"}"}),
         "{\"url\":\"https://a.test/f?sv=1\\u0026sig=" + kMarker + "\\u0026sp=r\"}"},
        {cat({"/cb?token=", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6&page=2#top"}), "/cb?token=" + kMarker + "&page=2#top"},
        {"<a href=\"/search?q=vite&amp;page=2&amp;signature=false\">next</a>",
         "<a href=\"/search?q=vite&amp;page=2&amp;signature=false\">next</a>"},
        {"&amp;sigma; &amp;amp; R&amp;amp;D sig: 15", "&amp;sigma; &amp;amp; R&amp;amp;D sig: 15"},
        // A secret word anywhere in a name, abbreviations and other
        // languages; what is about the secret stays.
        {"DB_PASSWORD_PROD=Summer2024!!ok API_KEY_STAGING=" + hex32 + " smtpPasswordPlain=" + v,
         "DB_PASSWORD_PROD=" + kMarker + " API_KEY_STAGING=" + kMarker + " smtpPasswordPlain=" + kMarker},
        {"DB_CREDS=admin:Tr0ub4dor&3xx WIFI_PSK=correcthorse22 PIN_CODE=471125",
         "DB_CREDS=" + kMarker + " WIFI_PSK=" + kMarker + " PIN_CODE=" + kMarker},
        {"senha=" + v + " contrasena=" + v + " wachtwoord=" + v,
         "senha=" + kMarker + " contrasena=" + kMarker + " wachtwoord=" + kMarker},
        {"token_count=12 password_min_length=8 token_type=bearer auth_provider=github session_timeout=3600 "
         "password_policy=strong pin_count=4 token_bucket=42",
         "token_count=12 password_min_length=8 token_type=bearer auth_provider=github session_timeout=3600 "
         "password_policy=strong pin_count=4 token_bucket=42"},
        {"key=Enter keyCode=13 secretary=Ann passport_no=X123 compass=N user_id=884422",
         "key=Enter keyCode=13 secretary=Ann passport_no=X123 compass=N user_id=884422"},
        // Credentials on a command line.
        {"mysql -uroot -pZz81kq2mwp app", "mysql -uroot -p" + kMarker + " app"},
        {"sshpass -p 'S3cretPass!x' ssh deploy@host", "sshpass -p " + kMarker + " ssh deploy@host"},
        {"$ mysqldump -h db -u app -p\"" + v + "\" shop > dump.sql", "$ mysqldump -h db -u app -p" + kMarker + " shop > dump.sql"},
        {"curl -u bob:" + v + " https://a.test/x and curl --user 'ci:" + v + "' -X POST",
         "curl -u bob:" + kMarker + " https://a.test/x and curl --user 'ci:" + kMarker + "' -X POST"},
        {"redis-cli -h cache -a " + v + " ping; docker login -u me -p " + v + " reg.test",
         "redis-cli -h cache -a " + kMarker + " ping; docker login -u me -p " + kMarker + " reg.test"},
        {"psql --password=" + v + " app; mongosh --username u --password " + v,
         "psql --password=" + kMarker + " app; mongosh --username u --password " + kMarker},
        {"mysql --user=root --password Zz81kq2mwp app; redis-cli --pass S3cretPassx ping; tool --api-key 'my pass phrase'",
         "mysql --user=root --password " + kMarker + " app; redis-cli --pass " + kMarker + " ping; tool --api-key " + kMarker},
        {"docker login --username me --password-stdin reg.test; serve --no-auth app.js --password-file ./pw --auth none",
         "docker login --username me --password-stdin reg.test; serve --no-auth app.js --password-file ./pw --auth none"},
        {"mysql -u root -p shop; mkdir -p /tmp/x; docker run -p 8080:80 app; curl -u bob https://a.test; ssh -p 2222 h",
         "mysql -u root -p shop; mkdir -p /tmp/x; docker run -p 8080:80 app; curl -u bob https://a.test; ssh -p 2222 h"},
        // Credential parameters of a query.
        {"GET /geo?city=Berlin&key=" + hex32 + "&page=2", "GET /geo?city=Berlin&key=" + kMarker + "&page=2"},
        {"GET /x?api_key_prod=" + hex32 + "&access_token=" + v + "&pwd=" + v + "&q=token+limits&page=2",
         "GET /x?api_key_prod=" + kMarker + "&access_token=" + kMarker + "&pwd=" + kMarker + "&q=token+limits&page=2"},
        // Tokens by their shape: a hexadecimal body after a prefix, a
        // prefix with digits or without a separator, one letter case.
        {"deploy with sk-or-v1-" + hex32 + hex32 + " done", "deploy with " + kMarker + " done"},
        {"deploy with squ_" + sha1 + " and CLOJARS_" + hex32 + sha1.substr(0, 28) + " done",
         "deploy with " + kMarker + " and " + kMarker + " done"},
        {"deploy with shippo_live_" + sha1 + " and lsv2_pt_" + hex32 + "_" + sha1.substr(0, 10) + " done",
         "deploy with " + kMarker + " and " + kMarker + " done"},
        {"deploy with FLWSECK_TEST-" + hex32 + "-X and " + hex32 + "-us21 done",
         "deploy with " + kMarker + " and " + kMarker + " done"},
        {cat({"deploy with dt0c01.", "ST2EY72KQINMH574WMNVI7YN.", "G3DFPBEJYMODIDAEX454M7YWBUVEFOWKPRVMWFASS64NFH52PX6BNDVFFM572RZM done"}),
         "deploy with " + kMarker + " done"},
        {cat({"deploy with AKCp", "8jQ2Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6Ij8Kl0Mn2Op4Qr6St8Uv0Wx2Yz4Ab6Cd8Ef0Gh2Ij4Kl6 done"}),
         "deploy with " + kMarker + " done"},
        {cat({"deploy with LTAI", "5tQ8Zq8Lm2Nw4Rt6Yv8Bx0 and ATBB", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6Ij8Kl done"}),
         "deploy with " + kMarker + " and " + kMarker + " done"},
        {cat({"deploy with API-", "GBZXQ4N7RT2KV9PLM3WY8HJ5DC done"}), "deploy with " + kMarker + " done"},
        {cat({"secret abcD8Q~", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6Ij8Kl0Mn done"}), "secret " + kMarker + " done"},
        {cat({"bot MTA1MjM0NTY3ODkwMTIzNDU2Nw", ".GbCdEf.", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6Ij8Kl0Mn2Op done"}),
         "bot " + kMarker + " done"},
        {cat({"refresh 1//0", "4Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6Ij8Kl0Mn2Op4Qr6St8Uv0Wx done"}), "refresh " + kMarker + " done"},
        // Public forms and identifiers stay.
        {"traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01 image@sha256:" + hex32 + hex32 +
             " order_01HQ3Z8K5M7N9P2R4T6V8W0XYZ chunk-" + hex32 + ".js git describe v1.2.3-14-g3bb693c",
         "traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01 image@sha256:" + hex32 + hex32 +
             " order_01HQ3Z8K5M7N9P2R4T6V8W0XYZ chunk-" + hex32 + ".js git describe v1.2.3-14-g3bb693c"},
        {"x-amz-id-2: 4NQHc0oE9d9MU8Ka8bEuXuK/uOHhWoqFp7LJuWhd+Ykp8UUK4ztPyn0FSBAPHkmJeEfb3R+kwgE= migration 20240115103045_add_users",
         "x-amz-id-2: 4NQHc0oE9d9MU8Ka8bEuXuK/uOHhWoqFp7LJuWhd+Ykp8UUK4ztPyn0FSBAPHkmJeEfb3R+kwgE= migration 20240115103045_add_users"},
        // A name is found only where a name can stand: the end of an
        // integrity string's base64 is no "pw" key.
        {"integrity sha512-z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPw==",
         "integrity sha512-z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPw=="},
        {"sha1-Zq8Lm2NwPin= x+TokenAbc=12 and sha384-abcdKey==", "sha1-Zq8Lm2NwPin= x+TokenAbc=12 and sha384-abcdKey=="},
        // After an authorization scheme's word the credential goes whatever
        // its letters, in any letter case and after any white space; the
        // scheme's word stays.
        {"authorization: bearer abcdefghijklmnopqrstuv==", "authorization: bearer " + kMarker},
        {"Authorization: Bearer abcdefghijklmnop1234", "Authorization: Bearer " + kMarker},
        {"Authorization: Bearer\u00A0Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4", "Authorization: Bearer " + kMarker},
        {"AUTHORIZATION: TOKEN secretword; Authorization: Basic dXNlcjpwYXNz",
         "AUTHORIZATION: TOKEN " + kMarker + "; Authorization: Basic " + kMarker},
        // The worked examples the redaction rules are written with.
        {"Authorization: Bearer    abcdefghijklmnop", "Authorization: Bearer " + kMarker},
        {"Authorization:   Basic  dXNlcjpwYXNz==", "Authorization:   Basic  " + kMarker},
        {R"({"client_secret": "s3cr3t", "name": "x"})", R"({"client_secret": ")" + kMarker + R"(", "name": "x"})"},
        {"MY_PASSWORD=" + v, "MY_PASSWORD=" + kMarker},
        {"api_token=Bearer abcdefghijklmnopqrstu", "api_token=" + kMarker},
        {"postgres://user:pa55w0rd@db:5432/app", "postgres://user:" + kMarker + "@db:5432/app"},
        {"https://user@host/path", "https://user@host/path"},
        {"GET /cb?code=ok1&Access_Token=" + v + "&flag#frag", "GET /cb?code=ok1&Access_Token=" + kMarker + "&flag#frag"},
        // A request body logged as a string inside a JSON line, serialised
        // once or twice: judged as the JSON it is, the line staying JSON.
        {R"({"level":"info","msg":"login","body":"{\"email\":\"a@b.test\",\"password\":\")" + v + R"(\"}"})",
         R"({"level":"info","msg":"login","body":"{\"email\":\"a@b.test\",\"password\":\")" + kMarker + R"(\"}"})"},
        {R"({"msg":"req","req":"{\"body\":\"{\\\"user\\\":\\\"ann\\\",\\\"pass\\\":\\\")" + v +
             R"(\\\"}\"}"})",
         R"({"msg":"req","req":"{\"body\":\"{\\\"user\\\":\\\"ann\\\",\\\"pass\\\":\\\")" + kMarker +
             R"(\\\"}\"}"})"},
        {R"(POST /login body="{\"email\":\"a@b.test\",\"password\":\")" + v + R"(\"}" status=200)",
         R"(POST /login body="{\"email\":\"a@b.test\",\"password\":\")" + kMarker + R"(\"}" status=200)"},
        // Other separators: the whole value goes, never a character of one.
        {"config: 'db_password' => '" + v + "', 'db_host' => 'db.internal',",
         "config: 'db_password' => " + kMarker + ", 'db_host' => 'db.internal',"},
        {R"({"password"=>")" + v + R"(", "user"=>"ann"})", R"({"password"=>)" + kMarker + R"(, "user"=>"ann"})"},
        {"password := \"" + v + "\" // set", "password := " + kMarker + " // set"},
        // A secret-named member holding an object is judged member by member.
        {R"({"credentials":{"type":"service_account","private_key":"-----BEGIN PRIVATE KEY-----\n)" + v +
             R"(\n-----END PRIVATE KEY-----\n","client_email":"ci@app.iam.example"}})",
         R"({"credentials":{"type":"service_account","private_key":")" + kMarker +
             R"(","client_email":"ci@app.iam.example"}})"},
        {R"(loaded credentials={"type":"service_account","private_key":"-----BEGIN PRIVATE KEY-----\n)" + v + R"(\n"} ok)",
         R"(loaded credentials={"type":"service_account","private_key":)" + kMarker + "} ok"},
        {"creds credentials: { type: 'service_account', private_key: '-----BEGIN PRIVATE KEY-----\\n" + v + "' }",
         "creds credentials: { type: 'service_account', private_key: " + kMarker + " }"},
        // Below a secret's name, the values of members whose names say
        // nothing are that secret's, at any depth and in any notation that
        // prints an object; members named as facts (a type, an email, an
        // address, an id, a user) stay, and so do words of state and counts.
        {R"({"secrets":{"db":")" + v + R"(","replica":{"main":")" + v + R"("},"n":3,"on":true}})",
         R"({"secrets":{"db":")" + kMarker + R"(","replica":{"main":")" + kMarker + R"("},"n":3,"on":true}})"},
        {R"({"credentials":{"type":"service_account","project_id":"acme-ci","db":")" + v +
             R"(","client_email":"ci@app.iam.example","token_uri":"https://oauth2.example/token","pins":[48213977]}})",
         R"({"credentials":{"type":"service_account","project_id":"acme-ci","db":")" + kMarker +
             R"(","client_email":"ci@app.iam.example","token_uri":"https://oauth2.example/token","pins":[")" + kMarker +
             R"("]}})"},
        {R"(boot secrets: {"db":")" + v + R"(","type":"kv"} ready)", R"(boot secrets: {"db":)" + kMarker + R"(,"type":"kv"} ready)"},
        {"config { secrets: { db: '" + v + "', replica: { main: `" + v + "` } }, port: 5432 }",
         "config { secrets: { db: " + kMarker + ", replica: { main: " + kMarker + " } }, port: 5432 }"},
        {"opts {'credentials': {'user': 'app', 'db': '" + v + "', 'retries': 3}}",
         "opts {'credentials': {'user': 'app', 'db': " + kMarker + ", 'retries': 3}}"},
        {"cfg secrets={:db => \"" + v + "\", :host => \"db.internal\"} [" + v + "] x",
         "cfg secrets={:db => " + kMarker + ", :host => \"db.internal\"} [" + v + "] x"},
        {"vault passwords=['" + v + "', '" + v + "'] port: 5432", "vault passwords=[" + kMarker + ", " + kMarker + "] port: 5432"},
        {R"(config={"settings":{"db":"acme_shop","region":"eu-central-1"}} auth: {"provider":"github","scope":"repo"})",
         R"(config={"settings":{"db":"acme_shop","region":"eu-central-1"}} auth: {"provider":"github","scope":"repo"})"},
        // Below a secret's name, a member's word of letters is the setting
        // its own name holds, and so is a function Node prints; a plural
        // names facts as its singular does.
        {"cookie: { path: '/', httpOnly: true, sameSite: 'lax' } token: { algorithm: 'HS256', issuer: 'acme', audience: 'api' }",
         "cookie: { path: '/', httpOnly: true, sameSite: 'lax' } token: { algorithm: 'HS256', issuer: 'acme', audience: 'api' }"},
        {"auth: { providers: [ 'github' ], callbacks: { session: [Function: session] } } credentials: { profile: 'default' }",
         "auth: { providers: [ 'github' ], callbacks: { session: [Function: session] } } credentials: { profile: 'default' }"},
        {R"({"cookie":{"sameSite":"Strict"},"secrets":{"count":2,"names":["DB_PASSWORD","API_KEY"]}})",
         R"({"cookie":{"sameSite":"Strict"},"secrets":{"count":2,"names":["DB_PASSWORD","API_KEY"]}})"},
        {"secrets: { db: '" + v + "', replica: { main: 'primary' } } passwords=['Hunter']",
         "secrets: { db: " + kMarker + ", replica: { main: 'primary' } } passwords=[" + kMarker + "]"},
        // A word as long as a remembered secret may be the secret; what Node
        // prints for a function is no value.
        {"secrets: { db: 'postgres', sameSite: 'strict' } auth: { callbacks: { jwt: [Function: authorize] } }",
         "secrets: { db: " + kMarker + ", sameSite: 'strict' } auth: { callbacks: { jwt: [Function: authorize] } }"},
        {R"({"headers":{"authorization":"Basic dXNlcjpwYXNzd29yZA==","accept":"*/*"}})",
         R"({"headers":{"authorization":"Basic )" + kMarker + R"(","accept":"*/*"}})"},
        {R"({"otp":123456,"retries":3,"auth":"ok"})", R"({"otp":")" + kMarker + R"(","retries":3,"auth":"ok"})"},
        // An argument list in any notation: the value after a secret flag,
        // with one dash or two; a flag after a flag, "-stdin" and "--no-"
        // stay.
        {"exec: ./server -password " + v + " -port 8080", "exec: ./server -password " + kMarker + " -port 8080"},
        {"Error: spawn mysqlx ENOENT { code: 'ENOENT', spawnargs: [ '-h', 'db', '--password', '" + v + "' ] }",
         "Error: spawn mysqlx ENOENT { code: 'ENOENT', spawnargs: [ '-h', 'db', '--password', '" + kMarker + "' ] }"},
        {R"(argv=["psql","--password",")" + v + R"("])", R"(argv=["psql","--password",")" + kMarker + R"("])"},
        {R"(["psql","-h","db","-password",")" + v + R"(","app"])", R"(["psql","-h","db","-password",")" + kMarker + R"(","app"])"},
        {"cmd = ['mysql', '--db-password', \"" + v + "\", '-u', 'app']",
         "cmd = ['mysql', '--db-password', \"" + kMarker + "\", '-u', 'app']"},
        {R"(["docker","login","--password-stdin","reg.test","--no-auth","app.js","--password","-v","--auth","none"])",
         R"(["docker","login","--password-stdin","reg.test","--no-auth","app.js","--password","-v","--auth","none"])"},
        {"args: ['--password-stdin', 'reg.test', '--token-file', './t'] and the reset-password page",
         "args: ['--password-stdin', 'reg.test', '--token-file', './t'] and the reset-password page"},
        // Names in their own script and letter case; a secret's word before
        // a qualifier, shortened to its consonants, or joined to another
        // word; in a query too.
        {"contraseña=" + v, "contraseña=" + kMarker},
        {"CONTRASEÑA_BD=" + v, "CONTRASEÑA_BD=" + kMarker},
        {"hasło=" + v, "hasło=" + kMarker},
        {"jelszó=" + v, "jelszó=" + kMarker},
        {"şifre=" + v, "şifre=" + kMarker},
        {"lösenord=" + v, "lösenord=" + kMarker},
        {"HASŁO: " + v + " ok", "HASŁO: " + kMarker + " ok"},
        {"GET /login?user=ana&contraseña=" + v + "&page=2", "GET /login?user=ana&contraseña=" + kMarker + "&page=2"},
        {"ENCRYPTION_KEY_PRIMARY=" + v, "ENCRYPTION_KEY_PRIMARY=" + kMarker},
        {"DB_PWD_REPLICA=" + v, "DB_PWD_REPLICA=" + kMarker},
        {"DB_PSWD=" + v, "DB_PSWD=" + kMarker},
        {"GH_TKN=" + v, "GH_TKN=" + kMarker},
        {"ADMIN_SCRT=" + v, "ADMIN_SCRT=" + kMarker},
        {"dbpassword=" + v, "dbpassword=" + kMarker},
        {"dbPswd=" + v + " adminTkn: " + v, "dbPswd=" + kMarker + " adminTkn: " + kMarker},
        {"GET /x?apitoken=" + v + "&pswd=" + v + "&page=2", "GET /x?apitoken=" + kMarker + "&pswd=" + kMarker + "&page=2"},
        // Words beyond ASCII that name no secret, and what a secret's word
        // holds that is none: a count, an object's path, a cache key.
        {"Größe: 12 café=open naïve: true", "Größe: 12 café=open naïve: true"},
        {"tests pass=3 fail=0; gpio led pin=17", "tests pass=3 fail=0; gpio led pin=17"},
        {"s3_key=uploads/2024/avatar.png redis_key=user:42:profile", "s3_key=uploads/2024/avatar.png redis_key=user:42:profile"},
        {"API_KEY=" + v + "/" + v + " signing_key=k1:" + v, "API_KEY=" + kMarker + " signing_key=" + kMarker},
        // A value that looks generated is a secret under any name; the
        // public forms that look so stay under their names.
        {"UPSTREAM_BLOB=" + blob + " ok", "UPSTREAM_BLOB=" + kMarker + " ok"},
        {"X_CONF_VALUE=" + hex32 + hex32, "X_CONF_VALUE=" + kMarker},
        {"SESSION=" + blob.substr(0, 32) + " REFRESH: " + blob, "SESSION=" + kMarker + " REFRESH: " + kMarker},
        {R"({"upstream":")" + blob + R"(","n":1})", R"({"upstream":")" + kMarker + R"(","n":1})"},
        {"commit=" + sha1 + " _id=507f1f77bcf86cd799439011 id=01HQ3Z8K5M7N9P2R4T6V8W0XYZ cuid=cjld2cjxh0000qzrmn831i7rn "
         "requestId=" + blob + " buildId=bJ3pQ7xKc9mN2vL5tR8wZ digest=sha256:" + hex32 + hex32 +
             " uuid=123e4567-e89b-12d3-a456-426614174000 md5=" + hex32,
         "commit=" + sha1 + " _id=507f1f77bcf86cd799439011 id=01HQ3Z8K5M7N9P2R4T6V8W0XYZ cuid=cjld2cjxh0000qzrmn831i7rn "
         "requestId=" + blob + " buildId=bJ3pQ7xKc9mN2vL5tR8wZ digest=sha256:" + hex32 + hex32 +
             " uuid=123e4567-e89b-12d3-a456-426614174000 md5=" + hex32},
        {"integrity=sha512-z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg== "
         "host=very-long-subdomain-for-testing-only.example.com component=MyComponent2Story3Variant4Dark",
         "integrity=sha512-z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg== "
         "host=very-long-subdomain-for-testing-only.example.com component=MyComponent2Story3Variant4Dark"},
        // A database's address: its user information runs to the last '@'
        // before the host, '#' and '?' in the password; a web address ends
        // it at those.
        {cat({"postgres://app:", "Harrier#2201q@db/app"}), "postgres://app:" + kMarker + "@db/app"},
        {cat({"mysql://root:", "p?ss#w@rd9@db:3306/shop ok"}), "mysql://root:" + kMarker + "@db:3306/shop ok"},
        {"GET http://localhost:3000?next=a@b.test and https://example.com/#x@y",
         "GET http://localhost:3000?next=a@b.test and https://example.com/#x@y"},
        // A value in triple quotes is masked to its closing quotes.
        {"password = \"\"\"" + v + "\"\"\"", "password = " + kMarker},
        {"DB_PASS='''" + v + "''' rest", "DB_PASS=" + kMarker + " rest"},
        // The elements of an array under a secret's name stand under it;
        // those of another array stay.
        {R"({"passwords":[")" + v + R"(","Harrier2201qz"],"users":["app","deploy"]})",
         R"({"passwords":[")" + kMarker + R"(",")" + kMarker + R"("],"users":["app","deploy"]})"},
        // A token's prefix may hold digits, dots, tildes and dashes.
        {cat({"deploy with tk1-v2.", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4 done"}), "deploy with " + kMarker + " done"},
        {cat({"deploy with ab.v2~", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4 done"}), "deploy with " + kMarker + " done"},
        // The readers together: a name in its own script as a JSON member
        // and before '=>', a generated value in a string inside a JSON line,
        // a secret's word shortened to its consonants as a flag.
        {R"({"contraseña":")" + v + R"(","usuario":"ana"})", R"({"contraseña":")" + kMarker + R"(","usuario":"ana"})"},
        {R"({"msg":"cfg","body":"{\"CONTRASEÑA_BD\":\")" + v + R"(\"}"})",
         R"({"msg":"cfg","body":"{\"CONTRASEÑA_BD\":\")" + kMarker + R"(\"}"})"},
        {R"({"msg":"sync","body":"{\"upstream_blob\":\")" + blob + R"(\",\"n\":1}"})",
         R"({"msg":"sync","body":"{\"upstream_blob\":\")" + kMarker + R"(\",\"n\":1}"})"},
        {"config: 'contraseña' => '" + v + "', 'hasło_bd' => \"" + v + "\", 'host' => 'db'",
         "config: 'contraseña' => " + kMarker + ", 'hasło_bd' => " + kMarker + ", 'host' => 'db'"},
        {R"(argv=["psql","--pswd",")" + v + R"(","app"])", R"(argv=["psql","--pswd",")" + kMarker + R"(","app"])"},
        {"spawnargs: [ '-h', 'db', '--db-pswd', '" + v + "' ]", "spawnargs: [ '-h', 'db', '--db-pswd', '" + kMarker + "' ]"},
        {"exec: ./server -pswd " + v + " --contraseña " + v + " -port 8080",
         "exec: ./server -pswd " + kMarker + " --contraseña " + kMarker + " -port 8080"},
        {"exec: ./server --strict --http 8080 -script run.js", "exec: ./server --strict --http 8080 -script run.js"},
    };
    std::vector<std::pair<std::string, std::string>> rows = cases;
    // Every id of the table of ids stays, in prose and as a JSON member.
    for (const auto& id : shapes::kIdPrefixes) {
        const std::string prose = "event " + std::string(id.prefix) + id.sample + " ok";
        const std::string json = R"({"id":")" + std::string(id.prefix) + id.sample + R"("})";
        rows.emplace_back(prose, prose);
        rows.emplace_back(json, json);
    }
    for (const auto& [in, out] : rows) {
        EXPECT_EQ(redact_secrets(in).view(), out) << in;
        // In a JSON document the same: a member named by the key.
        const auto eq = in.find('=');
        if (eq != std::string::npos && in.find_first_of(" :,&{") == std::string::npos &&
            out.size() == eq + 1 + kMarker.size()) {
            const std::string json = R"({")" + in.substr(0, eq) + R"(":")" + in.substr(eq + 1) + R"("})";
            EXPECT_EQ(redact_json_text(json), R"({")" + in.substr(0, eq) + R"(":")" + kMarker + R"("})") << json;
        }
    }
}

// Every token prefix of the table: its sample token is masked whole in a
// sentence, and the prefix alone (a word of the documentation) stays.
TEST(LogsRedact, EveryTokenPrefixMasksItsSampleInProse) {
    for (const auto& row : shapes::kTokenPrefixes) {
        const std::string token = std::string(row.prefix) + row.sample;
        EXPECT_EQ(redact_secrets("deploy with " + token + " done").view(), "deploy with " + kMarker + " done")
            << row.issuer;
        EXPECT_EQ(redact_secrets("token=" + token).view(), "token=" + kMarker) << row.issuer;
        const std::string docs = "see " + std::string(row.prefix) + "docs";
        EXPECT_EQ(redact_secrets(docs).view(), docs) << row.issuer;
    }
}

// A name and the value under it, where a secret name is judged: the
// variables of a project's files and of its environment are remembered by
// the same rule.
TEST(LogsRedact, TheNameRuleIsTheOneForEveryRoad) {
    for (const std::string_view name : {"DB_PW", "APP_KEYS", "TOTP_SEED", "sessionId", "SID", "PRIVATE", "Passwort",
                                        "mot_de_passe", "authorization", "set-cookie", "client_secret", "PGPASSWORD",
                                        "Contraseña", "HASŁO_BD", "lösenord", "KENNWORT_ALT", "to\u212Aen",
                                        "ENCRYPTION_KEY_PRIMARY", "DB_PWD_REPLICA", "SMTP_PSWD", "GH_TKN"}) {
        EXPECT_TRUE(name_says_secret(name)) << name;
    }
    for (const std::string_view name : {"token_count", "token_type", "password_min_length", "cache_key", "sort_key",
                                        "primary_key", "HOST", "TZ", "random_seed", "cookies", "KEY", "SSH_ASKPASS",
                                        "Größe", "contraseña_length", "PWD", "KEY_PRIMARY", "primary_key_column",
                                        "PSD_FILE", "cnt", "txn"}) {
        EXPECT_FALSE(name_says_secret(name)) << name;
    }
}

// Every row of the table of names: its masked sample is a secret's name
// in a log line, in a JSON member and as a query parameter, and its kept
// sample is none; the secret words reach the key=value shape through its
// literals.
TEST(LogsRedact, EveryRowOfTheNameTableMasksItsSampleAndKeepsTheOther) {
    const std::string v = cat({"Qx7", "mW3pLk9Zr2Tb5N"});
    for (const auto& row : names::kNameWords) {
        const std::string masked = row.masked;
        const std::string kept = row.kept;
        if (row.role == names::Role::QueryParameter) {
            EXPECT_TRUE(query_parameter_says_secret(masked)) << row.word;
            EXPECT_EQ(redact_secrets("GET /a?city=Berlin&" + masked + "=" + v + "&page=2").view(),
                      "GET /a?city=Berlin&" + masked + "=" + kMarker + "&page=2")
                << row.word;
            continue;
        }
        if (!masked.empty()) {
            EXPECT_TRUE(name_says_secret(masked)) << row.word << ": " << masked;
            EXPECT_EQ(redact_secrets(masked + "=" + v + " ok").view(), masked + "=" + kMarker + " ok") << masked;
            EXPECT_EQ(redact_json_text(R"({")" + masked + R"(":")" + v + R"("})"),
                      R"({")" + masked + R"(":")" + kMarker + R"("})")
                << masked;
            EXPECT_EQ(redact_secrets("GET /a?" + masked + "=" + v + "&page=2").view(),
                      "GET /a?" + masked + "=" + kMarker + "&page=2")
                << masked;
        }
        if (!kept.empty()) {
            EXPECT_FALSE(name_says_secret(kept)) << row.word << ": " << kept;
            const std::string line = kept + "=12 ok";
            EXPECT_EQ(redact_secrets(line).view(), line) << kept;
        }
    }
}

TEST(LogsRedact, OneCasePerRule) {
    for (const auto& c : rule_cases()) {
        EXPECT_EQ(redact_secrets(c.in).view(), c.out) << c.name;
        EXPECT_EQ(redact_owned(c.in), c.out) << c.name;
    }
}

// The binding table as the pinned Wrangler (4.173.1) prints it at the start
// of a Worker whose [vars] hold a GitHub token, an AWS key pair and a
// greeting: with colours (FORCE_COLOR) and without. Values longer than 37
// characters are cut short with "...".
TEST(LogsRedact, TheDevServersBindingTableKeepsNoPartOfAValue) {
    const std::string token = cat({"ghp", "_", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6Ij8Kl0Mn2Op"});
    const std::string secret = cat({"wJalrXUtnFEMI", "/K7MDENG/bPxRfiCY", "EXAMPLEKEY"});
    const std::string key_id = cat({"AKIA", "IOSFODNN7EXAMPLE"});
    const std::string token_cut = token.substr(0, 37) + "...";
    const std::string secret_cut = secret.substr(0, 37) + "...";
    const std::vector<std::string> printed = {
        "env.API_TOKEN (\"" + token_cut + "\")                  Environment Variable      local",
        "env.AWS_ACCESS_KEY_ID (\"" + key_id + "\")                              Environment Variable      local",
        "env.AWS_SECRET_ACCESS_KEY (\"" + secret_cut + "\")      Environment Variable      local",
        "\x1b[37menv.API_TOKEN\x1b[39m (\x1b[2m\"" + token_cut +
            "\"\x1b[22m)                  \x1b[31mEnvironment Variable\x1b[39m      \x1b[34mlocal\x1b[39m",
        "\x1b[37menv.AWS_SECRET_ACCESS_KEY\x1b[39m (\x1b[2m\"" + secret_cut +
            "\"\x1b[22m)      \x1b[31mEnvironment Variable\x1b[39m      \x1b[34mlocal\x1b[39m",
    };
    for (const auto& line : printed) {
        const std::string out = redact_captured(line);
        EXPECT_NE(out.find("(\"" + kMarker + "\")"), std::string::npos) << out;
        for (const std::string* value : {&token, &secret, &key_id}) {
            // Nothing past the first four characters (a token's prefix).
            for (std::size_t at = 4; at + 6 <= value->size(); ++at) {
                EXPECT_EQ(out.find(value->substr(at, 6)), std::string::npos) << out;
            }
        }
        EXPECT_NE(out.find("Environment Variable"), std::string::npos) << out;
    }
}

// The table of shapes is the rules' own: every shape's positive sample is
// masked as the table says and its negative sample, a text of a like shape,
// passes the whole redaction unchanged.
TEST(LogsRedact, EveryShapeMasksItsPositiveAndKeepsItsNegative) {
    for (const auto& shape : shapes::kShapes) {
        EXPECT_EQ(redact_secrets(shape.positive).view(), shape.masked) << shape.name;
        EXPECT_EQ(redact_secrets(shape.negative).view(), shape.negative) << shape.name;
    }
}

TEST(LogsRedact, EveryRuleMatchesItsExampleAndNotItsCounterexample) {
    // The cheap first look is gathered from the rules' literals: a rule whose
    // literals miss its matches would silently never apply. Each rule's
    // counterexample is a text of its shape that holds no secret.
    EXPECT_EQ(detail::rules_failing_their_samples(), std::vector<std::string_view>{});
}

TEST(LogsRedact, NothingRecognisedMeansNoCopy) {
    const std::string text = "compiled 42 modules in 1.2s; see http://localhost:5173/ and a=b";
    auto r = redact_secrets(text);
    EXPECT_TRUE(r.is_borrowed());
    EXPECT_EQ(r.view().data(), text.data());

    std::string owned = "plain output line that is long enough for a heap buffer";
    const char* buffer = owned.data();
    const std::string result = redact_owned(std::move(owned));
    EXPECT_EQ(result.data(), buffer);
}

// Objects opened by secrets' names inside one another, with nothing in them
// to mask, are each judged once: a line of them is redacted in time that
// grows with its length, not with its square, and what follows the last
// one is still judged.
TEST(LogsRedact, NestedSecretNamedObjectsAreJudgedOnce) {
    const std::string v = cat({"Qx7", "mW3pLk9Zr2Tb5N"});
    const std::string open = rep("secrets: { on: true, ", 1600);
    const std::string closed = open + rep("}", 1600) + " password=";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(redact_text(open), open);
    EXPECT_EQ(redact_text(closed + v), closed + kMarker);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // However deep the nesting (deeper than the levels the judge keeps),
    // what the deepest level holds is judged under the secret's name.
    const std::string deep = "secrets: " + rep("{[", 400000);
    EXPECT_EQ(redact_text(deep + "'" + v + "'" + rep("]}", 400000)), deep + kMarker + rep("]}", 400000));
}

TEST(LogsRedact, SecretSplitByColourCodesIsFound) {
    const std::string split = cat({"\x1b[33m", "AKIA", "\x1b[1m", "ABCDEFGHIJKLMNOP", "\x1b[0m"});
    EXPECT_EQ(redact_captured(split), kMarker);
    // Without escape sequences the text passes unchanged, control characters included.
    EXPECT_EQ(redact_captured("a\tb"), "a\tb");
    EXPECT_EQ(redact_captured("\x1b[2mtoken=\x1b[0mabc\tdef"), "token=" + kMarker);
}

TEST(LogsRedact, RedactTextKeepsEveryLineFeed) {
    EXPECT_EQ(redact_text("a=1\npassword=x y\n"), "a=1\npassword=" + kMarker + " y\n");
    EXPECT_EQ(redact_text("\n\n"), "\n\n");
    EXPECT_EQ(redact_text(""), "");
    EXPECT_EQ(redact_text("secret: x1y\r\nnext"), "secret: " + kMarker + "\r\nnext");
}

TEST(LogsRedact, MultiLineTextIsTreatedLineByLine) {
    EXPECT_EQ(redact_secrets("token=abc\nvisible").view(), "token=" + kMarker + "\nvisible");
}

TEST(LogsRedact, APrivateKeyOverSeveralLinesIsMaskedWhole) {
    const std::string body1 = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj";
    const std::string body2 = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKk";
    const std::string text = cat({"key loaded:\n-----BEGIN ", "PRIVATE KEY-----\n", body1, "\n", body2,
                                  "\n-----END PRIVATE KEY-----\nlistening on 3000\n"});
    const std::string out = redact_text(text);
    EXPECT_EQ(out, "key loaded:\n" + kMarker + "\n" + kMarker + "\n" + kMarker +
                       "\n-----END PRIVATE KEY-----\nlistening on 3000\n");

    // OpenPGP armour: a header line and a blank line before the body, a
    // checksum after it.
    const std::string pgp = cat({"-----BEGIN PGP ", "PRIVATE KEY BLOCK-----\nComment: backup\n\n", body1, "\n", body2,
                                 "\n=Xq3d\n-----END PGP PRIVATE KEY BLOCK-----\n"});
    EXPECT_EQ(redact_text(pgp), kMarker + "\nComment: backup\n\n" + kMarker + "\n" + kMarker +
                                    "\n=Xq3d\n-----END PGP PRIVATE KEY BLOCK-----\n");

    // Line by line, as a child's output arrives: one masker per stream.
    // The lines of a log file keep their own shape around the body.
    KeyBlockMasker blocks;
    EXPECT_EQ(redact_owned(blocks.mask(cat({"{\"m\":\"-----BEGIN EC ", "PRIVATE KEY-----\"}"}))),
              "{\"m\":\"" + kMarker + "\"}");
    EXPECT_EQ(redact_owned(blocks.mask("{\"m\":\"" + body1 + "\"}")), "{\"m\":\"" + kMarker + "\"}");
    EXPECT_EQ(redact_owned(blocks.mask("{\"m\":\"-----END EC PRIVATE KEY-----\"}")),
              "{\"m\":\"-----END EC PRIVATE KEY-----\"}");
    EXPECT_EQ(redact_owned(blocks.mask("{\"m\":\"" + body2 + "\"}")), "{\"m\":\"" + body2 + "\"}");
}

// A secret a server prints alone on the line after announcing it, as a
// search server's first start prints its password and enrollment token;
// a fingerprint under a line that names no secret, and an announcing line
// followed by prose, stay.
TEST(LogsRedact, ASecretAnnouncedOnTheLineBeforeIsMasked) {
    const std::string password = cat({"q7mX1", "Zr8Lp2Mn6Xb1=w"});
    const std::string enrollment = cat({"eyJ2ZXIiOiI4LjE0LjAiLCJhZHIiOlsiMTcyLjE4LjAuMjo5MjAwIl0sImZnciI6", "IjQ4ZjNk"});
    const std::string banner = cat({"Password for the elastic user (reset with `bin/elasticsearch-reset-password -u elastic`):\n  ",
                                    password,
                                    "\n\nHTTP CA certificate SHA-256 fingerprint:\n  "
                                    "3f2a9c1b7e4d6a8f0b2c4e6a8d0f1b3c5e7a9d1f3f2a9c1b7e4d6a8f0b2c4e6a\n\n"
                                    "Copy the following enrollment token and paste it into your new Kibana instance:\n  ",
                                    enrollment, "\n\nroot password:\n", password,
                                    "\nReset the token:\nby running the command again\n"});
    EXPECT_EQ(redact_text(banner),
              "Password for the elastic user (reset with `bin/elasticsearch-reset-password -u elastic`):\n  " + kMarker +
                  "\n\nHTTP CA certificate SHA-256 fingerprint:\n  "
                  "3f2a9c1b7e4d6a8f0b2c4e6a8d0f1b3c5e7a9d1f3f2a9c1b7e4d6a8f0b2c4e6a\n\n"
                  "Copy the following enrollment token and paste it into your new Kibana instance:\n  " +
                  kMarker + "\n\nroot password:\n" + kMarker + "\nReset the token:\nby running the command again\n");
}

// An argument list printed one element a line, as Node prints a failed
// spawn's arguments: the element after a secret flag is masked on its own
// line; a flag after a flag and the lines after the value stay.
TEST(LogsRedact, AnArgumentListOverSeveralLinesMasksTheFlagsValue) {
    const std::string v = cat({"Sequ", "oia!2201z"});
    const std::string in = "Error: spawn mysqlx ENOENT\n  spawnargs: [\n    '-h',\n    'db',\n    '--password',\n    '" + v +
                           "',\n    '--user',\n    'app'\n  ]\n";
    EXPECT_EQ(redact_text(in), "Error: spawn mysqlx ENOENT\n  spawnargs: [\n    '-h',\n    'db',\n    '--password',\n    '" +
                                   kMarker + "',\n    '--user',\n    'app'\n  ]\n");
    const std::string kept = "  args: [\n    '--password',\n    '--verbose',\n    'app'\n  ]";
    EXPECT_EQ(redact_text(kept), kept);
    // The capture road's masker sees the lines one by one.
    KeyBlockMasker blocks;
    EXPECT_EQ(blocks.mask("    \"--api-token\","), "    \"--api-token\",");
    EXPECT_EQ(blocks.mask("    \"" + v + "\""), "    \"" + kMarker + "\"");
    EXPECT_EQ(blocks.mask("    \"" + v + "\""), "    \"" + v + "\"");
}

// A remembered value is masked wherever it stands whole, and not where it
// is only a part of a longer word.
TEST(LogsRedact, ARememberedValueIsMaskedWhereItStandsWhole) {
    const std::string value = cat({"cfgValue", "9QxZ7mW3"});
    remember_secret_values({value});
    EXPECT_EQ(redact_secrets("use " + value + ", (" + value + ") '" + value + "' x=" + value).view(),
              "use " + kMarker + ", (" + kMarker + ") '" + kMarker + "' x=" + kMarker);
    for (const std::string& joined : {"my" + value, value + "2", "a" + value + "b"}) {
        EXPECT_EQ(redact_secrets("file " + joined + " ok").view(), "file " + joined + " ok") << joined;
    }
    forget_secret_values();
}

TEST(LogsRedact, RememberedValuesAreMaskedWherever) {
    const std::string value = cat({"devvars", "Value9QxZ7mW3"});
    EXPECT_EQ(redact_secrets("cfg " + value).view(), "cfg " + value);
    remember_secret_values({value, "short", "line\nfeed-holding"});
    EXPECT_EQ(redact_secrets("cfg " + value + " and " + value + "!").view(),
              "cfg " + kMarker + " and " + kMarker + "!");
    EXPECT_EQ(redact_text(R"({"env":{"MY_APP_CFG":")" + value + R"("}})"),
              R"({"env":{"MY_APP_CFG":")" + kMarker + R"("}})");
    EXPECT_EQ(redact_secrets("short stays").view(), "short stays");
    forget_secret_values();
    EXPECT_EQ(redact_secrets("cfg " + value).view(), "cfg " + value);
}

} // namespace
} // namespace tolvex::logs
