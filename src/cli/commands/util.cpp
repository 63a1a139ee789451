/*
 * Turns typed values into booleans and optional text, asks questions on a terminal, words advice
 * for failed fetches, looks a certificate up in OpenSSL's default store, and finds the tolvex
 * program that clients start. The functions keep no state between calls. confirm builds on
 * prompt_line, but neither consults may_ask, so a caller that must not start a conversation checks
 * that first. Failures come back as values: nullopt, false or an Err, according to the return
 * type.
 */
#include "cli/commands/util.hpp"

#include "cli/sink.hpp"
#include "core/platform/instructions.hpp"
#include "core/base/terminal_text.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/app/data_dir.hpp"
#include "core/app/fallback_cli.hpp"
#include "core/cli_location/cli_location.hpp"
#include "core/helper_bridge/bootstrap.hpp"
#include "core/units/selector.hpp"

#include <fmt/format.h>

#include "core/base/json.hpp"
#include "core/daemon/client.hpp"
#include "core/daemon/listing.hpp"
#include "core/daemon/orchestration.hpp"
#include "core/proxy/files.hpp"
#include "core/release/failure_mapping.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace tolvex::commands::util {

std::string InvalidBool::display() const {
    return fmt::format("Invalid boolean value: \"{}\". Use true/false, yes/no, or 1/0.", value);
}

Result<bool, InvalidBool> parse_bool(std::string_view value) {
    const auto lower = units::unicode_lowercase(value);
    // "YES" is lowered to "yes" and matches, while "yes " keeps its blank, matches neither list
    // and ends as the error.
    if (lower == "1" || lower == "on" || lower == "yes" || lower == "true") {
        return true;
    }
    if (lower == "0" || lower == "no" || lower == "off" || lower == "false") {
        return false;
    }
    return Err(InvalidBool{std::string(value)});
}

std::optional<std::string> none_or_some(std::string_view value) {
    if (value.empty() || ascii_lowercase(value) == "none") {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> prompt_line(std::string_view prompt, std::FILE* in, std::FILE* out) {
    if (!output::write(out, prompt)) {
        return std::nullopt;
    }
    char* buffer = nullptr;
    std::size_t capacity = 0;
    // getline allocates the buffer and may do so even when it fails, so the free below runs on
    // both paths, after the text has been copied into line.
    const ssize_t n = ::getline(&buffer, &capacity, in);
    std::optional<std::string> line;
    // At end of input or on an error n is -1 and line stays empty. Enter alone gives "\n" with n =
    // 1, so an empty answer still differs from no answer, which confirm depends on.
    if (n > 0) {
        line.emplace(buffer, static_cast<std::size_t>(n));
    }
    std::free(buffer);
    return line;
}

std::string fetch_advice(std::string_view message, std::string_view kind, std::string_view asked,
                         std::string_view again) {
    // One line of advice: the name asked for is the user's, maybe from a
    // project's files.
    const std::string shown_asked = terminal::within_line(asked);
    const std::string shown_again = terminal::within_line(again);
    switch (release::failure_mapping::fetch_cause(message)) {
    case release::failure_mapping::FetchCause::NoSuchFile:
        return fmt::format("The host has no such file: check the {} asked for ({}).", kind, shown_asked);
    case release::failure_mapping::FetchCause::HostFailed:
        return fmt::format("The host failed to answer: try `{}` again later.", shown_again);
    // Leaves the switch for the network advice at the end; the other two causes return before it.
    case release::failure_mapping::FetchCause::NotReached:
        break;
    }
    return fmt::format("Check your network connection, then run `{}` again.", shown_again);
}

bool may_ask(bool json, bool yes) {
    return !json && !yes && ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
}

bool confirm(std::string_view question, bool default_yes, std::FILE* in, std::FILE* out) {
    const auto prompt = fmt::format("{} {} ", question, default_yes ? "[Y/n]" : "[y/N]");
    auto line = prompt_line(prompt, in, out);
    if (!line) {
        return false;
    }
    // The line still carries its terminator: "Yes\n" becomes "yes", and a bare "\n" becomes empty
    // and takes the default.
    const auto answer = units::unicode_lowercase(trim(*line));
    if (answer.empty()) {
        return default_yes;
    }
    return answer == "y" || answer == "yes";
}

bool is_root_ca_trusted(const std::filesystem::path& path) {
    // Bounded, and never blocked by a FIFO put in the file's place.
    const auto text = proxy::read_root_ca_file(path);
    if (!text) {
        return false;
    }
    const std::string& pem = *text;
    // BIO_new_mem_buf reads from pem in place without copying, so text must outlive bio; being
    // declared earlier, it is destroyed later.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    if (!bio) {
        return false;
    }
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    if (!cert) {
        return false;
    }
    // ctx refers to store, and destruction in reverse order frees ctx first, so keep store
    // declared before it.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    // The context gets no certificate to verify: it serves only for the lookup by subject below,
    // and no chain is built.
    if (!store || !ctx || X509_STORE_set_default_paths(store.get()) != 1 ||
        X509_STORE_CTX_init(ctx.get(), store.get(), nullptr, nullptr) != 1) {
        return false;
    }
    // The store's certificates of that subject (from the bundle file and the
    // hashed directory alike), compared whole.
    STACK_OF(X509)* same_subject = X509_STORE_CTX_get1_certs(ctx.get(), X509_get_subject_name(cert.get()));
    bool trusted = false;
    // A null stack skips the loop and leaves the answer false. A match does not return early, so
    // the release after the loop is reached either way.
    for (int i = 0; same_subject != nullptr && i < sk_X509_num(same_subject); ++i) {
        trusted = trusted || X509_cmp(sk_X509_value(same_subject, i), cert.get()) == 0;
    }
    // The get1 call hands over the stack with a reference to each certificate in it; both are
    // released here, and a null stack is accepted.
    sk_X509_pop_free(same_subject, X509_free);
    return trusted;
}

std::string_view https_trust_hint() {
    return platform::instructions().https_trust_hint;
}

// The client is held by reference, so it must outlive the awaited coroutine. A failed call is an
// error, kept apart from a list without the unit.
rt::Awaitable<Result<units::Lifecycle, AnyError>> read_helper_lifecycle(tolvex::daemon::DaemonClient& client) {
    auto listed = co_await client.call_collection<tolvex::daemon::ListedUnit>("list_units", json::Value::object());
    if (!listed) {
        co_return Err(AnyError(std::move(listed).error()));
    }
    for (const auto& row : *listed) {
        if (row.unit.id == tolvex::daemon::kHelperBootstrapUnitId) {
            co_return row.unit.lifecycle;
        }
    }
    co_return units::Lifecycle::pending(units::UnitPending{});
}

Result<std::filesystem::path, AnyError> program_for_clients(const std::filesystem::path& data_dir,
                                                            const std::filesystem::path& machine_wide) {
    // X_OK asks whether the calling user may execute the file, following a link. The path is
    // returned as given, with the link unresolved.
    if (::access(machine_wide.c_str(), X_OK) == 0) {
        return machine_wide;
    }
    // The copy goes only into a data directory the judgement takes, made
    // private as every command makes it.
    auto judged = app::AppDataDir::create(data_dir);
    if (!judged) {
        return Err(AnyError::message(judged.error().message()));
    }
    // Stays the reason only when running_program yields nothing; a failed copy replaces it with
    // its own error.
    std::string why = "this program's own path could not be read";
    if (const auto program = cli_location::running_program()) {
        auto copied = app::ensure_fallback_copy(*judged, *program);
        if (copied) {
            return std::move(*copied);
        }
        why = copied.error().display();
    }
    return Err(AnyError::message(fmt::format(
        "tolvex is not installed machine-wide, and its copy {} could not be made: {}. Install it from the Tolvex "
        "source tree: {}",
        lossy_path(cli_location::fallback_cli_path(data_dir)), why, helper_bridge::kInstallSystemCommand)));
}

} // namespace tolvex::commands::util
