#pragma once

// The words by which a key's or variable's name says that its value is a
// secret, as one table of data (name_says_secret in redact.cpp reads it and
// nothing else). A name is split into words at '_', '.', '-', '[', ']' and
// where lower case turns to upper ("dbPassword" is "db", "password"), and:
// - its qualifiers at the end (a version, an encoding, a confirmation, a
//   stage or a role: "API_KEY_V2", "SIGNING_KEY_B64", "DB_PASSWORD_PROD")
//   are passed over;
// - when its last word says what the value is about rather than the value
//   itself ("token_count", "password_min_length", "auth_provider",
//   "session_timeout"), it names no secret, unless that word and the one
//   before it make a secret's word together ("PIN_CODE", "session_id");
// - a word that is a secret word (or two neighbours that make one
//   together: "API_KEY", "PIN_CODE") makes the name a secret's wherever it
//   stands: "DB_PASSWORD_PROD", "DB_CREDS", "WIFI_PSK", "senha";
// - a word that names a secret only after another word ("key", "seed",
//   "pwd") does so wherever it stands then, what follows it qualifying the
//   secret: "signing_key", "TOTP_SEED", "ENCRYPTION_KEY_PRIMARY",
//   "DB_PWD_REPLICA", unless the word before it names another kind
//   ("primary_key", "random_seed"); one that names a secret only as the
//   last word ("cookie", "sid") does so there;
// - a secret's word shortened to its consonants ("PSWD", "TKN") is one too.
// Words are compared folded: case-folded, and in their plain-Latin spelling
// ("contraseña" is the row "contrasena", "HASŁO" the row "haslo"), so the
// rows are written so and their samples in the language's own spelling.
// Each row has a name that the rule must find secret and one it must not,
// and the table test walks every row (redact_test.cpp).

#include <array>
#include <cstdint>
#include <string_view>

namespace tolvex::logs::names {

enum class Role : std::uint8_t {
    // A secret's word wherever it stands in the name, as the whole word.
    Secret,
    // The same, also as the end of a longer word ("PGPASSWORD",
    // "clientsecret", "JSESSIONID").
    SecretEnding,
    // A secret's word only as the last word (after the qualifiers).
    SecretLast,
    // A secret's word after another word, wherever it stands then
    // ("signing_key", "ENCRYPTION_KEY_PRIMARY"; not "KEY").
    SecretAfterWord,
    // A word that ends in a secret's ending but is an ordinary word.
    NotSecret,
    // As the last word: the value is about the secret, not the secret.
    About,
    // A word passed over at the end of a name.
    Qualifier,
    // Before `of`, this word makes it a word of another kind.
    OtherKind,
    // A usual credential parameter of a URL's query (only there).
    QueryParameter,
};

struct NameWord {
    std::string_view word;
    Role role;
    // For Role::OtherKind, the word it changes; else empty.
    std::string_view of;
    // A name holding the word that the rule takes for a secret's, and one
    // that it does not (empty where no name of the kind is worth a row).
    const char* masked;
    const char* kept;
};

// The literals of the key=value shape: every secret's word of the table
// holds one of them (checked by the tests), so that a name of them reaches
// the rule. At least two bytes each, in lower case. A name written beyond
// ASCII reaches it without them (its own alternative of the key).
// The other languages' words are given by a part of them whose first two
// letters seldom stand together in a log ("nha" of "senha", "twoo" of
// "wachtwoord"), so that the first look stays cheap.
#define TOLVEX_SECRET_NAME_LITERALS                                                                          \
    "token|secret|pass|pw|cred|key|auth|pin|seed|hmac|salt|otp|sid|sig|private|session|cookie|psk|nha|" \
    "trase|twoo|nnwo|slo|ozin|salasana|lszo|senord|ifre|parool"

inline constexpr auto kNameWords = std::to_array<NameWord>({
    // Secrets' own words, and the ends of the words they join.
    {"token", Role::SecretEnding, "", "X_AUTH_TOKEN_STAGING", "token_count"},
    {"secret", Role::SecretEnding, "", "clientSecretDev", "secretary"},
    {"secrets", Role::SecretEnding, "", "JWT_SECRETS", "secrets_path"},
    {"password", Role::SecretEnding, "", "DB_PASSWORD_PROD", "password_min_length"},
    {"passwords", Role::SecretEnding, "", "ADMIN_PASSWORDS", "passwords_count"},
    {"passwd", Role::SecretEnding, "", "smtp_passwd", "passwd_file"},
    {"passphrase", Role::SecretEnding, "", "KEY_PASSPHRASE", "passphrase_hint"},
    {"passcode", Role::SecretEnding, "", "PASSCODE", "passcode_length"},
    {"credential", Role::SecretEnding, "", "gcpCredential", "credential_helper"},
    {"credentials", Role::SecretEnding, "", "AWS_CREDENTIALS_JSON", "credentials_provider"},
    {"signature", Role::SecretEnding, "", "webhook_signature", "signature_version"},
    {"sessionid", Role::SecretEnding, "", "JSESSIONID", "sessionid_name"},
    {"apikey", Role::SecretEnding, "", "openaiApiKeyProd", "apikey_count"},
    {"accesskey", Role::SecretEnding, "", "AWS_SECRET_ACCESS_KEY", "AWS_ACCESS_KEY_ID"},
    {"privatekey", Role::SecretEnding, "", "JWT_PRIVATE_KEY", "private_key_path"},
    {"secretkey", Role::SecretEnding, "", "SECRET_KEY_BASE", "secret_key_name"},
    {"pass", Role::SecretEnding, "", "REDIS_PASS", "pass_count"},
    {"otp", Role::SecretEnding, "", "TOTP", "otp_length"},
    // Abbreviations.
    {"pw", Role::Secret, "", "DB_PW", "pw_policy"},
    {"pwd", Role::SecretAfterWord, "", "DB_PWD_REPLICA", "PWD"},
    {"creds", Role::Secret, "", "DB_CREDS", "creds_file"},
    {"cred", Role::Secret, "", "smtp_cred", "cred_type"},
    {"psk", Role::Secret, "", "WIFI_PSK", "psk_length"},
    {"pin", Role::Secret, "", "USER_PIN", "pin_count"},
    {"pincode", Role::Secret, "", "PIN_CODE", "pincode_length"},
    {"auth", Role::Secret, "", "PROXY_AUTH_PROD", "auth_provider"},
    {"authorization", Role::Secret, "", "authorization", "authorization_url"},
    {"hmac", Role::Secret, "", "HMAC_KEY", "hmac_algorithm"},
    {"salt", Role::Secret, "", "SALT", "salt_rounds"},
    {"sid", Role::SecretLast, "", "SID", "sid_count"},
    {"private", Role::SecretLast, "", "PRIVATE", "private_repo"},
    {"cookie", Role::SecretLast, "", "session_cookie", "cookie_name"},
    {"key", Role::SecretAfterWord, "", "ENCRYPTION_KEY_PRIMARY", "KEY"},
    {"keys", Role::SecretAfterWord, "", "APP_KEYS", "keys"},
    {"seed", Role::SecretAfterWord, "", "TOTP_SEED", "seed"},
    // Other languages.
    {"passwort", Role::SecretEnding, "", "Passwort", "passwort_length"},
    {"kennwort", Role::SecretEnding, "", "BENUTZER_KENNWORT", "kennwort_policy"},
    {"passe", Role::Secret, "", "mot_de_passe", ""},
    {"motdepasse", Role::SecretEnding, "", "motdepasse", ""},
    {"senha", Role::SecretEnding, "", "senha", "senha_length"},
    {"contrasena", Role::SecretEnding, "", "CONTRASEÑA_BD", "contraseña_length"},
    {"contrasenya", Role::SecretEnding, "", "contrasenya", ""},
    {"wachtwoord", Role::SecretEnding, "", "wachtwoord", "wachtwoord_length"},
    {"passord", Role::SecretEnding, "", "passord", ""},
    {"losenord", Role::SecretEnding, "", "lösenord", ""},
    {"salasana", Role::SecretEnding, "", "salasana", ""},
    {"haslo", Role::SecretEnding, "", "hasło", "HASŁO_MIN_LENGTH"},
    {"heslo", Role::SecretEnding, "", "heslo", ""},
    {"lozinka", Role::SecretEnding, "", "lozinka", ""},
    {"jelszo", Role::SecretEnding, "", "jelszó", ""},
    {"sifre", Role::SecretEnding, "", "şifre", ""},
    {"geslo", Role::SecretEnding, "", "geslo", ""},
    {"parool", Role::SecretEnding, "", "parool", ""},
    // Words that end as a secret's word does and say nothing secret.
    {"bypass", Role::NotSecret, "", "", "bypass"},
    {"compass", Role::NotSecret, "", "", "compass"},
    {"encompass", Role::NotSecret, "", "", "encompass"},
    {"overpass", Role::NotSecret, "", "", "overpass_url"},
    {"underpass", Role::NotSecret, "", "", "underpass"},
    {"surpass", Role::NotSecret, "", "", "surpass"},
    {"trespass", Role::NotSecret, "", "", "trespass"},
    {"askpass", Role::NotSecret, "", "", "SSH_ASKPASS"},
    {"oldpwd", Role::NotSecret, "", "", "OLDPWD"},
    // Last words that say what the value is about.
    {"count", Role::About, "", "", "token_count"},
    {"counts", Role::About, "", "", "token_counts"},
    {"length", Role::About, "", "", "password_min_length"},
    {"len", Role::About, "", "", "pin_len"},
    {"min", Role::About, "", "", "password_min"},
    {"max", Role::About, "", "", "token_max"},
    {"size", Role::About, "", "", "key_size"},
    {"bits", Role::About, "", "", "key_bits"},
    {"type", Role::About, "", "", "token_type"},
    {"types", Role::About, "", "", "credential_types"},
    {"kind", Role::About, "", "", "secret_kind"},
    {"provider", Role::About, "", "", "auth_provider"},
    {"providers", Role::About, "", "", "auth_providers"},
    {"timeout", Role::About, "", "", "session_timeout"},
    {"ttl", Role::About, "", "", "token_ttl"},
    {"lifetime", Role::About, "", "", "token_lifetime"},
    {"expiry", Role::About, "", "", "password_expiry"},
    {"expires", Role::About, "", "", "token_expires"},
    {"expiration", Role::About, "", "", "token_expiration"},
    {"at", Role::About, "", "", "token_expires_at"},
    {"in", Role::About, "", "", "token_expires_in"},
    {"age", Role::About, "", "", "cookie_max_age"},
    {"policy", Role::About, "", "", "password_policy"},
    {"rules", Role::About, "", "", "password_rules"},
    {"strength", Role::About, "", "", "password_strength"},
    {"rounds", Role::About, "", "", "salt_rounds"},
    {"version", Role::About, "", "", "signature_version"},
    {"algorithm", Role::About, "", "", "hmac_algorithm"},
    {"algo", Role::About, "", "", "token_algo"},
    {"format", Role::About, "", "", "key_format"},
    {"mode", Role::About, "", "", "auth_mode"},
    {"method", Role::About, "", "", "auth_method"},
    {"methods", Role::About, "", "", "auth_methods"},
    {"strategy", Role::About, "", "", "auth_strategy"},
    {"scheme", Role::About, "", "", "auth_scheme"},
    {"scope", Role::About, "", "", "token_scope"},
    {"scopes", Role::About, "", "", "token_scopes"},
    {"url", Role::About, "", "", "token_url"},
    {"uri", Role::About, "", "", "auth_uri"},
    {"endpoint", Role::About, "", "", "token_endpoint"},
    {"host", Role::About, "", "", "auth_host"},
    {"domain", Role::About, "", "", "cookie_domain"},
    {"path", Role::About, "", "", "private_key_path"},
    {"file", Role::About, "", "", "password_file"},
    {"dir", Role::About, "", "", "secrets_dir"},
    {"name", Role::About, "", "", "cookie_name"},
    {"id", Role::About, "", "", "AWS_ACCESS_KEY_ID"},
    {"ids", Role::About, "", "", "key_ids"},
    {"label", Role::About, "", "", "token_label"},
    {"hint", Role::About, "", "", "password_hint"},
    {"prompt", Role::About, "", "", "password_prompt"},
    {"field", Role::About, "", "", "password_field"},
    {"prefix", Role::About, "", "", "KEY_PREFIX"},
    {"bucket", Role::About, "", "", "token_bucket"},
    {"limit", Role::About, "", "", "token_limit"},
    {"enabled", Role::About, "", "", "auth_enabled"},
    {"required", Role::About, "", "", "pin_required"},
    {"helper", Role::About, "", "", "credential_helper"},
    {"process", Role::About, "", "", "credential_process"},
    {"command", Role::About, "", "", "password_command"},
    {"store", Role::About, "", "", "credential_store"},
    {"stdin", Role::About, "", "", "password_stdin"},
    {"user", Role::About, "", "", "auth_user"},
    {"username", Role::About, "", "", "auth_username"},
    {"email", Role::About, "", "", "password_reset_email"},
    {"secure", Role::About, "", "", "cookie_secure"},
    {"reset", Role::About, "", "", "password_reset"},
    {"used", Role::About, "", "", "tokens_used"},
    {"status", Role::About, "", "", "auth_status"},
    {"error", Role::About, "", "", "auth_error"},
    // Qualifiers passed over at the end (versions and digits are, too).
    {"base", Role::Qualifier, "", "SECRET_KEY_BASE", ""},
    {"b64", Role::Qualifier, "", "SIGNING_KEY_B64", ""},
    {"base64", Role::Qualifier, "", "signing_key_base64", ""},
    {"hex", Role::Qualifier, "", "master_key_hex", ""},
    {"value", Role::Qualifier, "", "session_key_value", ""},
    {"confirmation", Role::Qualifier, "", "password_confirmation", ""},
    {"confirm", Role::Qualifier, "", "signing_key_confirm", ""},
    {"again", Role::Qualifier, "", "api_key_again", ""},
    {"prod", Role::Qualifier, "", "API_KEY_PROD", ""},
    {"production", Role::Qualifier, "", "API_KEY_PRODUCTION", ""},
    {"staging", Role::Qualifier, "", "API_KEY_STAGING", ""},
    {"stage", Role::Qualifier, "", "signing_key_stage", ""},
    {"dev", Role::Qualifier, "", "signing_key_dev", ""},
    {"development", Role::Qualifier, "", "signing_key_development", ""},
    {"test", Role::Qualifier, "", "signing_key_test", ""},
    {"live", Role::Qualifier, "", "signing_key_live", ""},
    {"local", Role::Qualifier, "", "signing_key_local", ""},
    {"plain", Role::Qualifier, "", "smtpPasswordPlain", ""},
    {"plaintext", Role::Qualifier, "", "master_key_plaintext", ""},
    {"raw", Role::Qualifier, "", "master_key_raw", ""},
    {"new", Role::Qualifier, "", "master_key_new", ""},
    {"old", Role::Qualifier, "", "master_key_old", ""},
    {"current", Role::Qualifier, "", "master_key_current", ""},
    {"next", Role::Qualifier, "", "master_key_next", ""},
    {"admin", Role::Qualifier, "", "master_key_admin", ""},
    {"root", Role::Qualifier, "", "master_key_root", ""},
    {"default", Role::Qualifier, "", "master_key_default", ""},
    {"backup", Role::Qualifier, "", "master_key_backup", ""},
    // Words before a last word that make it a word of another kind.
    {"public", Role::OtherKind, "key", "", "public_key"},
    {"primary", Role::OtherKind, "key", "", "primary_key"},
    {"foreign", Role::OtherKind, "key", "", "foreign_key"},
    {"sort", Role::OtherKind, "key", "", "sort_key"},
    {"partition", Role::OtherKind, "key", "", "partition_key"},
    {"range", Role::OtherKind, "key", "", "range_key"},
    {"cache", Role::OtherKind, "key", "", "cache_key"},
    {"unique", Role::OtherKind, "key", "", "unique_key"},
    {"composite", Role::OtherKind, "key", "", "composite_key"},
    {"lookup", Role::OtherKind, "key", "", "lookup_key"},
    {"row", Role::OtherKind, "key", "", "row_key"},
    {"index", Role::OtherKind, "key", "", "index_key"},
    {"object", Role::OtherKind, "key", "", "object_key"},
    {"hot", Role::OtherKind, "key", "", "hot_key"},
    {"shortcut", Role::OtherKind, "key", "", "shortcut_key"},
    {"idempotency", Role::OtherKind, "key", "", "Idempotency-Key"},
    {"dedup", Role::OtherKind, "key", "", "dedup_key"},
    {"map", Role::OtherKind, "key", "", "map_key"},
    {"hash", Role::OtherKind, "key", "", "hash_key"},
    {"group", Role::OtherKind, "key", "", "group_key"},
    {"routing", Role::OtherKind, "key", "", "routing_key"},
    {"translation", Role::OtherKind, "key", "", "translation_key"},
    {"i18n", Role::OtherKind, "key", "", "i18n_key"},
    {"react", Role::OtherKind, "key", "", "react_key"},
    {"websocket", Role::OtherKind, "key", "", "websocket_key"},
    {"socket", Role::OtherKind, "key", "", "Sec-WebSocket-Key"},
    {"random", Role::OtherKind, "seed", "", "random_seed"},
    {"rand", Role::OtherKind, "seed", "", "rand_seed"},
    {"rng", Role::OtherKind, "seed", "", "rng_seed"},
    {"test", Role::OtherKind, "seed", "", "test_seed"},
    {"tests", Role::OtherKind, "seed", "", "tests_seed"},
    {"shuffle", Role::OtherKind, "seed", "", "shuffle_seed"},
    {"faker", Role::OtherKind, "seed", "", "faker_seed"},
    {"db", Role::OtherKind, "seed", "", "db_seed"},
    {"database", Role::OtherKind, "seed", "", "database_seed"},
    {"data", Role::OtherKind, "seed", "", "data_seed"},
    {"old", Role::OtherKind, "pwd", "", "OLD_PWD"},
    // Usual credential parameters of a URL's query.
    {"key", Role::QueryParameter, "", "key", ""},
    {"sig", Role::QueryParameter, "", "sig", ""},
    {"pwd", Role::QueryParameter, "", "pwd", ""},
    {"apikey", Role::QueryParameter, "", "apikey", ""},
});

// The words of the authorization schemes whose credential follows them: in
// an authorization header (or a member, a parameter so named), whatever
// stands after the scheme's word and the white space after it is the
// credential, whatever its letters, and the scheme's word stays readable.
// Compared in any letter case. Each row's sample is the credential the
// tests mask after it.
struct AuthorizationScheme {
    std::string_view word;
    const char* sample;
};

inline constexpr auto kAuthorizationSchemes = std::to_array<AuthorizationScheme>({
    {"bearer", "abcdefghijklmnopqrstuv=="},
    {"basic", "dXNlcjpwYXNz"},
    {"token", "abcdefghijklmnop"},
    {"bot", "MTk4NjIyNDgzNDcxOTI1MjQ4.Cl2FMQ.ZnCjm1XVW7vRze4b7Cq4se7kKWs"},
    {"apikey", "abcdefghij"},
    {"api-key", "abcdefghij"},
    {"key", "abcdefghij"},
    {"dpop", "abcdefghij.klmnop"},
    {"negotiate", "YIIGhgYJKoZIhvcSAQICAQ"},
    {"ntlm", "TlRMTVNTUAABAAAA"},
    {"ssws", "00abcdefghij"},
    {"splunk", "abcdefghij"},
    {"genie-key", "abcdefghij"},
    {"klaviyo-api-key", "abcdefghij"},
});

} // namespace tolvex::logs::names
