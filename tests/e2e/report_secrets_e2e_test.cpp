// Secrets of the shapes a dev server prints and the project declares, from
// a real project run by a real daemon to the bundle `tolvex report --save`
// writes: an AWS secret key beside its key id and a few words from it, a
// private key in PEM form and one in OpenPGP armour over several lines, a
// Slack webhook address, a Discord one with an API version, and the values
// of the project's .dev.vars and .env files, whatever their names and
// alphabet, a comment after them or not; values printed under the names that
// say secret (the database clients' own variables among them), every vendor
// token shape the redaction knows, an unknown vendor's key after a
// credential word, session cookies, names that say secret by their last
// word or in their own script, a value that looks generated under a name
// that says nothing, a database password holding '#', every token prefix of
// the table and generated tokens in prose, the
// values the daemon's environment names as secret printed alone, and a
// browser request carrying secrets in its address and headers. Not one run
// of eight characters of any of them may reach the bundle, the daemon's
// stored logs, the terminal, the MCP logs answer or the capture store; every JSON
// file and JSON line of the bundle parses; the ordinary facts of the same
// files and output (a loopback address, the dev URL, a time zone, counts,
// a commit id, a UUID, digests, a cache key, counts under secret words and
// messages about passwords) stay, and so do the settings of .env (a host, a
// database, a bucket, a region) in the failure's last words.

#include "project_fixture.hpp"
#include "support/report_service.hpp"

#include "core/logs/secret_shapes.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <set>
#include <sstream>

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
const std::string kPin = "8650273285";
// A password that stands on the capture's 1 MiB cut of one line.
const std::string kCutPassword = "Tr0ub4dorPassw0rdLong123";
// A value that looks generated under a name that says nothing, in .env and
// printed; a database password holding '#'.
const std::string kBlob = std::string("sgY375iufNdNIJHw") + "I3t8gl3G4YPcLRs3C6AQoWrp";
const std::string kHashPassword = std::string("Harrier#") + "2201qZx";
// The settings of .env, and what a failure says of them: every one stays.
const std::vector<std::string> kEnvSettingsFacts = {
    "Error: connect ECONNREFUSED db.internal:5432 (database acme_shop)",
    "S3 PutObject failed: bucket acme-uploads-dev in region eu-central-1 (endpoint s3.eu-central-1.amazonaws.com)",
    "AcmeStorefront mails from noreply@acme.test"};

// A base64 text of `length` characters (a long credential, a key's body).
std::string base64_of(unsigned seed, std::size_t length) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t x = 69069U * (seed + 3);
    while (out.size() < length) {
        x = x * 1103515245U + 12345U;
        out += kAlphabet[(x >> 16) % 64];
    }
    return out;
}
// A long base64 credential, and a service account's private key, each on a
// line of over 1 MiB whose cut falls 5000 bytes into it.
std::string long_credential() { return base64_of(1, 12000); }
std::string account_key() { return base64_of(2, 7000); }

// A different value of 20 letters and digits for each number.
std::string value_of(unsigned seed) {
    static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::string out;
    std::uint32_t x = 2654435761U * (seed + 1);
    for (int i = 0; i < 20; ++i) {
        x = x * 1103515245U + 12345U;
        out += kAlphabet[(x >> 16) % (sizeof kAlphabet - 1)];
    }
    return out;
}
std::string hex_of(unsigned seed, std::size_t length) {
    std::string out;
    std::uint32_t x = 40503U * (seed + 7);
    while (out.size() < length) {
        x = x * 1103515245U + 12345U;
        out += "0123456789abcdef"[(x >> 16) % 16];
    }
    return out;
}

// Printed as `<name><separator><value>`: names that say secret by their last
// word.
const std::vector<std::string> kSecretNames = {
    "PGPASSWORD=", "MYSQL_PWD=", "REDIS_PASS=", "SMTP_PASS=", "session_key=", "signing_key: ",
    "ENCRYPTION_KEY=", "MASTER_KEY=", "AUTH=", "JWT_SECRET=", "x-api-key: ", "dbPassword=",
    "DB_PW=", "APP_KEYS=", "TOTP_SEED=", "HMAC=", "SALT=", "OTP=", "api_keys=", "sessionId=", "SID=",
    "signature=", "auth_header=", "PRIVATE=", "Passwort=", "mot_de_passe=",
    // A secret word before a qualifier, abbreviations and other languages.
    "DB_PASSWORD_PROD=", "API_KEY_STAGING=", "smtpPasswordPlain=", "DB_CREDS=", "WIFI_PSK=", "PIN_CODE=",
    "senha=", "contrasena=", "wachtwoord=", "X_AUTH_TOKEN_LIVE: ", "kennwort=",
    // Names in their own script and letter case, a key's or a password's
    // word before a qualifier, and words shortened to their consonants.
    "contraseña=", "CONTRASEÑA_BD=", "hasło=", "jelszó=", "şifre=", "lösenord=", "ENCRYPTION_KEY_PRIMARY=",
    "DB_PWD_REPLICA=", "DB_PSWD=", "GH_TKN="};

// Values the daemon's own environment holds under names that say secret, and
// the password of a database address there; the program prints each alone.
const std::vector<std::pair<std::string, std::string>> kEnvironmentSecrets = {
    {"MY_SECRET_PIN", "48213957"}, {"DB_PW", "envDbPw7Qx2Lm9"}, {"APP_KEYS", "appKeysAa1,appKeysBb2"}};
const std::string kDatabasePassword = "dbUrlPw8Kq3Zt6";
const std::string kDsnKey = "7d2e9f4a1c8b3e6d0a5f2c9e4b7d1a8f";

// Token shapes, each as printed (the secret is all of it but the words
// before it).
struct Shape {
    std::string what;
    std::string printed;
    std::string secret;
};
std::vector<Shape> shapes() {
    const std::string gitlab = std::string("glpat") + "-" + value_of(101);
    const std::string anthropic = std::string("sk-ant") + "-api03-" + value_of(102) + value_of(103) + "_-Q";
    const std::string sid = std::string("AC") + hex_of(1, 32);
    const std::string api_key = std::string("SK") + hex_of(2, 32);
    const std::string auth_token = hex_of(3, 32);
    const std::string sendgrid = std::string("SG") + "." + value_of(104).substr(0, 18) + "-x." + value_of(105) +
                                 value_of(106);
    const std::string hugging = std::string("hf") + "_" + value_of(107) + value_of(108).substr(0, 14);
    const std::string unknown = std::string("zz") + value_of(109) + value_of(110);
    const std::string cookie = value_of(111);
    const std::string set_cookie = value_of(112);
    const std::string json_cookie = value_of(113);
    const std::string dsn_key = hex_of(4, 32);
    std::vector<Shape> out = {
            {"gitlab token after a word", "token " + gitlab, gitlab},
            {"anthropic key", "using " + anthropic, anthropic},
            {"twilio account sid", "account " + sid, sid},
            {"twilio api key", "key sid " + api_key, api_key},
            {"twilio auth token", "twilio auth " + auth_token, auth_token},
            {"sendgrid key", "mail via " + sendgrid, sendgrid},
            {"hugging face token", "model token " + hugging, hugging},
            {"unknown vendor key", "ACME_KEY_V2 " + unknown + " and vendor key=" + unknown, unknown},
            {"cookie header", "cookie: session=" + cookie + "; theme=dark", cookie},
            {"set-cookie header", "set-cookie: sid=" + set_cookie + "; Path=/; HttpOnly", set_cookie},
            {"cookie in json", R"({"cookie":"session=)" + json_cookie + R"(","path":"/"})", json_cookie},
            {"dsn key", "dsn https://" + dsn_key + "@o4504.ingest.example.io/42", dsn_key},
            {"unknown vendor token in prose", "deploy with acme_live_" + value_of(114) + "9 done",
             "acme_live_" + value_of(114) + "9"},
            {"bot token", "bot 123456789:AA" + value_of(115) + value_of(116).substr(0, 14) + " up",
             "123456789:AA" + value_of(115) + value_of(116).substr(0, 14)},
            {"admin password in prose", "Created admin user with password " + value_of(117) + "7", value_of(117) + "7"},
            {"temporary password in prose", "Your temporary password is " + value_of(118).substr(0, 15) + "4",
             value_of(118).substr(0, 15) + "4"},
            {"api key in prose", "Your API key is " + value_of(119) + "5x9Q", value_of(119) + "5x9Q"},
            {"token with a '-' in its body", "deploy with zeta_live_Zq8Lm2Nw-4Rt6Yv8Bx0Cd2Ef4Gh6 done",
             "zeta_live_Zq8Lm2Nw-4Rt6Yv8Bx0Cd2Ef4Gh6"},
            {"shared-access signature", "GET https://acct.blob.core.windows.net/c/f?sv=2022-11-02&sig=" +
             value_of(120) + "%3D", value_of(120) + "%3D"},
            // Credentials on command lines and in a query.
            {"mysql -p", "+ mysql -uroot -p" + value_of(130) + " shop", value_of(130)},
            {"sshpass -p", "+ sshpass -p '" + value_of(131) + "!x' ssh deploy@host", value_of(131) + "!x"},
            {"curl -u", "+ curl -u bob:" + value_of(132) + " https://api.test/x", value_of(132)},
            {"redis-cli -a", "+ redis-cli -h cache -a " + value_of(133) + " ping", value_of(133)},
            {"query key", "GET https://maps.test/geo?city=Berlin&key=" + hex_of(20, 32) + "&page=2", hex_of(20, 32)},
            {"query api_key_prod", "GET /x?api_key_prod=" + hex_of(21, 40), hex_of(21, 40)},
            // Tokens by their shape.
            {"hex body after a versioned prefix", "deploy with sk-or-v1-" + hex_of(22, 64) + " done",
             "sk-or-v1-" + hex_of(22, 64)},
            {"hex body after a prefix", "deploy with squ_" + hex_of(23, 40) + " done", "squ_" + hex_of(23, 40)},
            {"hex body after a capital prefix", "deploy with CLOJARS_" + hex_of(24, 60) + " done",
             "CLOJARS_" + hex_of(24, 60)},
            {"hex body after two words", "deploy with shippo_live_" + hex_of(25, 40) + " done",
             "shippo_live_" + hex_of(25, 40)},
            {"hex pieces after a prefix with a digit", "deploy with lsv2_pt_" + hex_of(26, 32) + "_" + hex_of(27, 10) + " done",
             "lsv2_pt_" + hex_of(26, 32) + "_" + hex_of(27, 10)},
            {"hex body between words", "deploy with FLWSECK_TEST-" + hex_of(28, 32) + "-X done",
             "FLWSECK_TEST-" + hex_of(28, 32) + "-X"},
            {"hex key with a data-centre suffix", "deploy with " + hex_of(29, 32) + "-us21 done", hex_of(29, 32) + "-us21"},
            {"prefix with digits, one letter case", "deploy with dt0c01.ST2EY72KQINMH574WMNVI7YN.G3DFPBEJYMODIDAEX454M7YW"
             "BUVEFOWKPRVMWFASS64NFH52PX6BNDVFFM572RZM done",
             "ST2EY72KQINMH574WMNVI7YN.G3DFPBEJYMODIDAEX454M7YWBUVEFOWKPRVMWFASS64NFH52PX6BNDVFFM572RZM"},
            {"prefix without a separator", "deploy with AKCp" + value_of(134) + value_of(135) + value_of(136) + " done",
             value_of(134) + value_of(135) + value_of(136)},
            {"short capital prefix", "deploy with LTAI5t" + value_of(137).substr(0, 18) + " done",
             value_of(137).substr(0, 18)},
            {"capital prefix", "deploy with ATBB" + value_of(138) + value_of(139).substr(0, 12) + " done",
             value_of(138) + value_of(139).substr(0, 12)},
            {"one letter case after a prefix", "deploy with API-GBZXQ4N7RT2KV9PLM3WY8HJ5DC done",
             "GBZXQ4N7RT2KV9PLM3WY8HJ5DC"},
            {"inner marker", "secret abcD8Q~" + value_of(140) + value_of(141).substr(0, 14) + " done",
             value_of(140) + value_of(141).substr(0, 14)},
            {"dotted bot token", "bot MTA1MjM0NTY3ODkwMTIzNDU2Nw.GbCdEf." + value_of(142) + value_of(143).substr(0, 18) +
             " up", value_of(142) + value_of(143).substr(0, 18)},
            {"refresh token", "refresh 1//0" + value_of(144) + value_of(145) + " done", value_of(144) + value_of(145)},
            {"bearer token of lower-case letters", "authorization: bearer abcdefghijklmnopqrstuv== sent",
             "abcdefghijklmnopqrstuv=="},
            {"bearer token after a no-break space", "Authorization: Bearer\u00A0" + value_of(146), value_of(146)},
            // A request body logged as a string inside a JSON line, and as
            // a quoted value of a text line; other separators.
            {"password in a JSON string of a JSON line",
             R"({"level":"info","msg":"login","body":"{\"email\":\"a@b.test\",\"password\":\")" + value_of(160) +
                 R"(!x\"}"})",
             value_of(160) + "!x"},
            {"password in a quoted body of a text line",
             R"(POST /login body="{\"email\":\"a@b.test\",\"password\":\")" + value_of(161) + R"(\"}" 200)",
             value_of(161)},
            {"password after =>", "config: 'db_password' => '" + value_of(162) + "!q', 'db_port' => 5432,",
             value_of(162) + "!q"},
            {"private key in a secret-named object",
             R"({"credentials":{"type":"service_account","private_key":"-----BEGIN PRIVATE KEY-----\n)" +
                 base64_of(3, 64) + R"(\n-----END PRIVATE KEY-----\n"}})",
             base64_of(3, 64)},
            // Argument lists: a flag with one dash, Node's spawn arguments,
            // a JSON argv.
            {"single-dash flag", "exec: ./server -password " + value_of(163) + "!6 -port 8080", value_of(163) + "!6"},
            {"spawn arguments", "Error: spawn mysqlx ENOENT { code: 'ENOENT', spawnargs: [ '-h', 'db', '--password', '" +
             value_of(164) + "!z' ] }", value_of(164) + "!z"},
            {"JSON argv", R"(argv=["psql","--password",")" + value_of(165) + R"(!z"])", value_of(165) + "!z"},
            {"spawn arguments over lines", "spawnargs: [\n    '-h',\n    'db',\n    '--password',\n    '" +
             value_of(166) + "!z'\n  ]", value_of(166) + "!z"},
            // A value in triple quotes (TOML, Python), and the passwords
            // of a list under a secret's name.
            {"password in triple quotes", "settings: password = \"\"\"" + value_of(167) + "!t\"\"\"",
             value_of(167) + "!t"},
            {"list under a secret's name", R"({"level":"info","passwords":[")" + value_of(168) + R"(!l"]})",
             value_of(168) + "!l"},
            // Values that look generated under names that say nothing, and
            // a database password holding '#'.
            {"generated value under a plain name", "UPSTREAM_BLOB=" + kBlob, kBlob},
            {"hexadecimal key under a plain name", "X_CONF_VALUE=" + hex_of(32, 64), hex_of(32, 64)},
            {"generated value in a JSON member", R"({"upstream":")" + kBlob.substr(0, 20) + value_of(147) + R"("})",
             kBlob.substr(0, 20) + value_of(147)},
            {"database password with '#'", "connecting to postgres://app:" + kHashPassword + "@db/app",
             kHashPassword},
            {"token prefix with a digit and a tilde", "deploy with tk1-v2~" + value_of(148) + " done",
             value_of(148)},
            // The readers together: a name in its own script as a JSON
            // member and before '=>', a generated value in a string of a
            // JSON line, a secret's word shortened to its consonants as a
            // flag.
            {"member named in its own script", R"({"contraseña":")" + value_of(167) + R"(!z","usuario":"ana"})",
             value_of(167) + "!z"},
            {"=> after a name in its own script", "config: 'hasło_bd' => '" + value_of(168) + "!q', 'host' => 'db'",
             value_of(168) + "!q"},
            {"generated value in a JSON string of a JSON line",
             R"({"msg":"sync","body":"{\"upstream_blob\":\")" + kBlob.substr(0, 20) + value_of(169) + R"(\"}"})",
             kBlob.substr(0, 20) + value_of(169)},
            {"flag shortened to its consonants", R"(argv=["psql","--pswd",")" + value_of(170) + R"(!z","app"])",
             value_of(170) + "!z"},
            {"single-dash flag shortened to its consonants", "exec: ./server -pswd " + value_of(171) + "!6 -port 8080",
             value_of(171) + "!6"},
            // Below a secret's name, members whose names say nothing: in a
            // JSON line, a printed object and a list; a secret's word
            // shortened to its consonants after a case change.
            {"member of a secret-named object in a JSON line",
             R"({"level":"info","secrets":{"db":")" + value_of(172) + R"(!o","type":"kv"}})", value_of(172) + "!o"},
            {"member of a secret-named object printed by Node",
             "config { secrets: { db: '" + value_of(173) + "!o', replica: { main: '" + value_of(174) + "!o' } } }",
             value_of(173) + "!o"},
            {"list under a secret's name in a text line", "vault passwords=['" + value_of(175) + "!l'] port: 5432",
             value_of(175) + "!l"},
            {"shortened word after a case change", "dbPswd=" + value_of(176) + "!c", value_of(176) + "!c"}};
    // Every token prefix of the redaction's table, in a sentence.
    for (const auto& row : logs::shapes::kTokenPrefixes) {
        const std::string token = std::string(row.prefix) + row.sample;
        out.push_back({row.issuer, "deploy with " + token + " done", token});
    }
    return out;
}

// The body of a GET of `target` from 127.0.0.1:port with `headers`; empty
// when nothing answers.
std::string http_get(std::uint16_t port, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
    namespace http = boost::beast::http;
    try {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect({boost::asio::ip::address_v4::loopback(), port});
        http::request<http::string_body> request(http::verb::get, target, 11);
        request.set(http::field::host, "leaky.test");
        for (const auto& [name, value] : headers) request.set(name, value);
        http::write(socket, request);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        return response.body();
    } catch (const std::exception&) {
        return "";
    }
}

// A JavaScript string literal of a text.
std::string js(const std::string& text) { return nlohmann::json(text).dump(); }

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
                {"versioned discord webhook", discord_path()},
                {".dev.vars PIN of digits", kPin},
                {"password on the line cut", kCutPassword},
                {"long credential on the line cut", long_credential()},
                {"service account key on the line cut", account_key()},
                {".env generated value under a plain name", kBlob}};
    }
    static std::vector<std::pair<std::string, std::string>> all_secrets() {
        auto out = secrets();
        for (std::size_t i = 0; i < kSecretNames.size(); ++i) {
            out.emplace_back(kSecretNames[i], value_of(static_cast<unsigned>(i)));
        }
        for (const auto& shape : shapes()) {
            out.emplace_back(shape.what, shape.secret);
        }
        for (const auto& [name, value] : kEnvironmentSecrets) out.emplace_back("environment " + name, value);
        out.emplace_back("DATABASE_URL password", kDatabasePassword);
        out.emplace_back("SENTRY_DSN key", kDsnKey);
        return out;
    }
    // Lines printed that hold no secret: names that only hold a secret
    // word's letters, addresses, counts, a commit id and a UUID.
    static std::vector<std::string> ordinary_facts() {
        return {"secretary_count = 3 and Tokens: 5 used", "HOST=127.0.0.1 PORT=8787 RETRIES=3 KEYBOARD=us",
                "utm_source=mail&page=2 TZ=Europe/Berlin",
                "commit 9e1d4b7a0c3f6e2d8b5a1f4c7e0d3b6a9f2c5e8d key 123e4567-e89b-12d3-a456-426614174000",
                "primary key: id, sort_key=name, max_tokens=4096", "retries 86420975 done",
                "FP token_count=3 token_type=bearer password_min_length=12 auth=ok KEY_COUNT=3",
                "cache key v1-linux-node22-" + hex_of(9, 40) + " hit",
                "integrity sha512-z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==",
                "resolved https://registry.npmjs.org/left-pad/-/left-pad-1.3.0.tgz#" + hex_of(10, 40),
                "img data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
                "GET https://cdn.example.com/_next/static/chunks/pages/_app-" + hex_of(11, 20) + ".js?v=" + hex_of(12, 32),
                "cache_key=linuxNode22x64abc primary_key=id2 TZ=Europe/Berlin HOST=127.0.0.1",
                "event evt_1NG8Du2eZvKYlo2CUI79vXWy for pi_3MtwBwLkdIwHu7ix28a3tqPa by user_2NNEqL2nrIRdJ194ndJqAHwEfxC",
                "etag W/\"fa-1GbYzKzLL5oE4xyFtS9VNgBXgWE\" on IMG_20240115_103045123_HDR.jpg",
                "FP token_count=12 password_min_length=8 password_policy=strong auth_provider=github pin_count=4",
                "traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01 image@sha256:" + hex_of(13, 64),
                "integrity sha512-z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPw==",
                "key=Enter keyCode=13 secretary=Ann compass=N mysql -u root -p shop docker run -p 8080:80",
                "database postgres at localhost:5432 as postgres refused the connection",
                "GET https://maps.test/search?q=token+limits&page=2&lang=en-GB&sort=relevance&from=2024-01-01",
                "config: 'db_host' => 'db.internal', 'db_name' => 'acme_shop', argv: ['--port', '5432', '--no-auth']",
                "tests pass=3 fail=0; gpio led pin=17 s3_key=uploads/2024/avatar.png redis_key=user:42:profile",
                "Größe: 12 café=open commit=" + hex_of(14, 40) + " _id=507f1f77bcf86cd799439011 buildId=bJ3pQ7xKc9mN2vL5tR8wZ"};
    }
    // A text as it stands inside a JSON string (the snapshot's lines).
    static std::string json_text(const std::string& text) {
        const std::string quoted = nlohmann::json(text).dump();
        return quoted.substr(1, quoted.size() - 2);
    }
    // `text` without the runs of filler of the line printed over the
    // capture's line cut (what is searched stays small).
    static std::string without_filler(const std::string& text) {
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size();) {
            std::size_t j = i;
            while (j < text.size() && text[j] == 'y') ++j;
            if (j - i >= 64) {
                out += "<filler>";
            } else {
                out.append(text, i, std::max(j, i + 1) - i);
            }
            i = std::max(j, i + 1);
        }
        return out;
    }
    // The first eight-character run of a secret found in `text`, or ""; of
    // a long secret, runs at 61 offsets apart.
    static std::string leaked(const std::string& text, const std::string& secret) {
        const std::size_t step = secret.size() > 400 ? 61 : 1;
        for (std::size_t i = 0; i + 8 <= secret.size(); i += step) {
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
                                     << kPassphrase << "\nPIN=" << kPin << "\nRETRIES=86420975\n";
    std::ofstream(dir / ".env") << "ENV_CFG=\"" << kEnvValue
                                << "\"\nHOST=127.0.0.1\nAPI_URL=http://localhost:8787\nTZ=Europe/Berlin\n"
                                   "POSTGRES_USER=postgres\nPOSTGRES_PASSWORD=postgres\nPOSTGRES_DB=postgres\n"
                                   "DB_HOST=db.internal\nDATABASE_NAME=acme_shop\nS3_BUCKET=acme-uploads-dev\n"
                                   "AWS_REGION=eu-central-1\nAPP_NAME=AcmeStorefront\nMAIL_FROM=noreply@acme.test\n"
                                   "UPSTREAM_BLOB="
                                << kBlob << "\n";
    // Every name, shape and ordinary fact, one line each.
    std::string lines;
    for (std::size_t i = 0; i < kSecretNames.size(); ++i) {
        lines += "  console.log(" + js(kSecretNames[i] + value_of(static_cast<unsigned>(i))) + ");\n";
    }
    for (const auto& shape : shapes()) {
        lines += "  console.log(" + js(shape.printed) + ");\n";
    }
    for (const auto& fact : ordinary_facts()) {
        lines += "  console.log(" + js(fact) + ");\n";
    }
    lines += "  console.log('pin', '" + kPin + "');\n";
    // Values of the environment, printed alone.
    for (const auto& [name, value] : kEnvironmentSecrets) {
        lines += "  console.log(process.env." + name + ");\n";
    }
    lines += "  console.log(new URL(process.env.DATABASE_URL).password);\n";
    lines += "  console.log(new URL(process.env.SENTRY_DSN).username);\n";
    lines += "  console.log('upstream', '" + kBlob + "');\n";
    // The failure's last words name the settings of .env.
    for (const auto& fact : kEnvSettingsFacts) {
        lines += "  console.error(" + js(fact) + ");\n";
    }
    // The first run prints every secret, the daemon's environment among
    // them, and crashes; the runs after it serve quietly. Node writes to a
    // pipe asynchronously: process.exit() would drop what it still holds
    // when the daemon reads slowly (a loaded machine), so the first run sets
    // its exit code and ends once everything it printed is written.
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
           "  console.log('y'.repeat(1048576 - 20) + ' DB_PASSWORD=" << kCutPassword << " after the cut');\n"
           "  console.log('y'.repeat(1048576 - 5021) + ' KUBE_CREDENTIALS_B64=" << long_credential() << " done');\n"
           "  console.log('y'.repeat(1048576 - 5060) + ' {\"type\":\"service_account\",\"private_key\":"
           "\"-----BEGIN PRIVATE KEY-----\\\\n" << account_key() << "\\\\n-----END PRIVATE KEY-----\\\\n\"}');\n"
        << lines <<
           "  setTimeout(() => { process.exitCode = 3; }, 300);\n"
           "} else {\n"
           "  require('http').createServer((q, s) => s.end('ok')).listen(Number(process.env.PORT), '127.0.0.1', () =>\n"
           "    console.log(`listening on http://127.0.0.1:${process.env.PORT}`));\n"
           "}\n";

    auto vars = env();
    vars["https_proxy"] = kNoProxyThere;
    vars["HTTPS_PROXY"] = kNoProxyThere;
    vars["SLACK_HOOK"] = "https://hooks.slack.com/services/" + slack_path();
    vars["MY_AWS_PAIR"] = aws_id() + ":" + aws_secret();
    for (const auto& [name, value] : kEnvironmentSecrets) vars[name] = value;
    vars["DATABASE_URL"] = "postgres://app:" + kDatabasePassword + "@127.0.0.1:5432/app";
    vars["SENTRY_DSN"] = "https://" + kDsnKey + "@o4504.ingest.example.io/42";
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
        everything += e.name + "\n" + without_filler(e.data) + "\n";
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
    std::vector<std::string> facts = {"FP url http://localhost:8787/api/items?page=2 host 127.0.0.1 tz Europe/Berlin",
                                      "--host 127.0.0.1", "Tokens: 5 used in 3ms", "be at least 8 characters",
                                      "secretary_count = 3"};
    facts.insert(facts.end(), kEnvSettingsFacts.begin(), kEnvSettingsFacts.end());
    for (const auto& fact : facts) {
        EXPECT_NE(everything.find(json_text(fact)), std::string::npos) << fact << "\n" << everything;
    }
    for (const auto& [what, secret] : all_secrets()) {
        EXPECT_EQ(leaked(everything, secret), "") << what << " in the bundle";
    }
    // What the bundle ships as JSON is JSON: each .json file a document,
    // each line of each .jsonl file one.
    for (const auto& e : entries) {
        if (e.name.ends_with(".json")) {
            EXPECT_FALSE(nlohmann::json::parse(e.data, nullptr, false).is_discarded()) << e.name << "\n" << e.data;
        } else if (e.name.ends_with(".jsonl")) {
            std::istringstream in(e.data);
            std::size_t number = 0;
            for (std::string line; std::getline(in, line);) {
                ++number;
                EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded())
                    << e.name << " line " << number << ": " << line;
            }
            EXPECT_GT(number, 0U) << e.name;
        }
    }

    // What the daemon stored of the run holds none either. The writer may
    // not have written the last lines before the crash yet: read until the
    // facts are there or the wait is over.
    std::string stored;
    (void)eventually([&] {
        stored.clear();
        for (const auto& entry : fs::recursive_directory_iterator(data_ / "logs")) {
            if (entry.is_regular_file()) stored += without_filler(slurp(entry.path()));
        }
        const auto facts = ordinary_facts();
        return std::all_of(facts.begin(), facts.end(),
                           [&](const std::string& fact) { return stored.find(json_text(fact)) != std::string::npos; });
    }, 30s);
    EXPECT_NE(stored.find("-----END PRIVATE KEY-----"), std::string::npos);
    // The long lines arrived, masked where their secrets stood.
    EXPECT_NE(stored.find("KUBE_CREDENTIALS_B64=***REDACTED*** done"), std::string::npos);
    EXPECT_NE(stored.find(json_text(R"("private_key":***REDACTED***})")), std::string::npos);
    EXPECT_NE(stored.find(json_text("'--password', '***REDACTED***' ]")), std::string::npos);
    // Every line is stored, the last before the crash too (the snapshot in
    // the bundle may end before them): the ordinary facts are kept whole.
    for (const auto& fact : ordinary_facts()) {
        EXPECT_NE(stored.find(json_text(fact)), std::string::npos) << fact;
    }
    for (const auto& fact : kEnvSettingsFacts) {
        EXPECT_NE(stored.find(json_text(fact)), std::string::npos) << fact;
    }
    for (const auto& [what, secret] : all_secrets()) {
        EXPECT_EQ(leaked(stored, secret), "") << what << " in the stored logs";
    }

    // What the terminal shows of the run: the start's answer, the status
    // with its last output, the logs as text, as JSON and as snapshots.
    std::string terminal = without_filler(started.out + started.err);
    for (const auto& args : std::vector<std::vector<std::string>>{{"status", "leaky"},
                                                                  {"logs", "leaky", "--tail", "1000"},
                                                                  {"--json", "logs", "leaky", "--tail", "1000"},
                                                                  {"--json", "logs", "snapshots", "leaky"}}) {
        const auto shown = tolvex(on_data(args));
        terminal += without_filler(shown.out + shown.err);
    }
    EXPECT_NE(terminal.find("PGPASSWORD="), std::string::npos) << terminal;
    // The settings of .env stay whole in the logs.
    for (const auto& fact : kEnvSettingsFacts) {
        EXPECT_NE(terminal.find(fact), std::string::npos) << fact;
    }
    // What an AI client is told: the MCP logs tool.
    const fs::path session = root_ / "mcp-session.jsonl";
    std::ofstream(session)
        << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
           "\n"
           R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"logs","arguments":{"unit":"leaky","limit":1000}}})"
           "\n";
    cli::testing::RunOptions mcp_options;
    mcp_options.env = env();
    mcp_options.stdin_path = session;
    auto mcp = cli::testing::run_tolvex(on_data({"mcp"}), mcp_options);
    mcp.out = without_filler(mcp.out);
    EXPECT_NE(mcp.out.find("PGPASSWORD="), std::string::npos) << mcp.out << mcp.err;

    // A browser request carrying the secrets through the capture middleware
    // of the run that serves.
    const std::string query_password = value_of(120);
    const std::string client_secret = value_of(121);
    const std::string pg_password = value_of(122);
    const std::string bearer = value_of(123) + value_of(124);
    const std::string auth_token = value_of(125);
    // Tokens of known shapes under a name that says nothing, and in the path.
    const std::string maps_key = std::string("AI") + "za" + value_of(126) + value_of(127).substr(0, 15);
    const std::string path_key = std::string("sk") + "_live_" + value_of(128);
    const std::string hex_key = hex_of(30, 32);
    const std::string header_key = hex_of(31, 32);
    (void)tolvex(on_data({"start", "leaky"}));
    std::uint16_t port = 0;
    std::string project_id;
    ASSERT_TRUE(eventually([&] {
        for (const auto& row :
             rpc(socket(), call("running_projects", nullptr)).value("result", nlohmann::json::array())) {
            if (row["port"].is_number()) {
                port = row["port"].get<std::uint16_t>();
                project_id = row.value("project_id", "");
            }
        }
        return port != 0;
    }, 120s)) << slurp(data_ / "daemon.log");
    std::string answer;
    ASSERT_TRUE(eventually([&] {
        answer = http_get(port, "/login/" + path_key + "?password=" + query_password + "&client_secret=" +
                                    client_secret + "&PGPASSWORD=" + pg_password + "&key=" + maps_key +
                                    "&api_key_prod=" + hex_key + "&page=2",
                          {{"Authorization", "Bearer " + bearer}, {"X-Auth-Token", auth_token},
                           {"Cookie", "sid=" + auth_token}, {"X-Api-Key-Prod", header_key}});
        return answer == "ok";
    }, 60s)) << answer;
    const std::vector<std::pair<std::string, std::string>> sent = {{"query password", query_password},
                                                                   {"query client_secret", client_secret},
                                                                   {"query PGPASSWORD", pg_password},
                                                                   {"bearer header", bearer},
                                                                   {"auth token header", auth_token},
                                                                   {"key of a known shape in the query", maps_key},
                                                                   {"key of a known shape in the path", path_key},
                                                                   {"hex key in the query", hex_key},
                                                                   {"X-Api-Key-Prod header", header_key}};
    nlohmann::json events;
    ASSERT_TRUE(eventually([&] {
        events = rpc(socket(), call("query_network_events", {{"project_id", project_id}, {"limit", 50}}));
        return events.contains("result") && events["result"].dump().find("/login") != std::string::npos;
    }, 30s)) << events.dump();
    EXPECT_NE(events.dump().find("page=2"), std::string::npos) << events.dump();
    std::string captured = events.dump();
    for (const auto& entry : fs::recursive_directory_iterator(data_ / "logs")) {
        if (entry.is_regular_file() && entry.path().filename().string().starts_with("events.db")) {
            captured += slurp(entry.path());
        }
    }
    for (const auto& [what, secret] : all_secrets()) {
        EXPECT_EQ(leaked(terminal, secret), "") << what << " in the terminal";
        EXPECT_EQ(leaked(mcp.out, secret), "") << what << " in the MCP logs answer";
    }
    for (const auto& [what, secret] : sent) {
        EXPECT_EQ(leaked(captured, secret), "") << what << " in the capture store";
    }
}

} // namespace
} // namespace tolvex::e2e
