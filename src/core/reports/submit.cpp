/*
 * Turns a prepared report into one POST and the reply into Sent, Rejected or NetworkFailure.
 * submit checks the message, builds the metadata, loads the bundle and runs the uploader on the
 * pool; CurlUploader drives libcurl, whose callbacks fill a Received. A reply outside 2xx passes
 * through decode_body, which makes it UTF-8, and then server_message, which picks the words to
 * show. Failures before the POST are errors, while a POST that gets no answer is still an outcome.
 */
#include "core/reports/submit.hpp"

#include "core/base/fd.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/logs/redact.hpp"
#include "core/net/curl_library.hpp"
#include "core/net/net.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tolvex::reports::submit {

namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

// Decides whether post must bypass proxies. A URL in which no host is found counts as not
// loopback.
bool is_loopback_url(std::string_view url) {
    const auto host = net::url_host(url);
    if (!host) {
        return false;
    }
    const std::string h = ascii_lowercase(*host);
    in_addr addr{};
    // The whole 127 block counts, not just one address: ntohl puts the first octet on top, so
    // 0x7F000001 >> 24 gives 127. The IPv6 form is compared with its brackets.
    return h == "localhost" || h == "[::1]" ||
           (inet_pton(AF_INET, h.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127);
}

// Both callbacks write here through a raw pointer while curl_easy_perform runs, so the object must
// outlive the transfer.
struct Received {
    std::string body;
    std::optional<std::string> content_type;
};

std::size_t on_body(char* data, std::size_t size, std::size_t nmemb, void* user) {
    // Only the start of an answer is ever read (a reference, a message);
    // the rest is taken in and dropped, so a huge answer costs no memory.
    auto& body = static_cast<Received*>(user)->body;
    const std::size_t n = size * nmemb;
    if (body.size() < kMaxAnswerBytes) {
        // Fills the body exactly to the limit: with 1048570 bytes held and 100 arriving, 6 are
        // kept.
        body.append(data, std::min(n, kMaxAnswerBytes - body.size()));
    }
    // libcurl treats any count other than the one it passed in as a write error and aborts, so the
    // full size is returned even when bytes were dropped.
    return n;
}

// libcurl calls this for each header line, status lines included. The data is not zero-terminated,
// hence the view with an explicit length.
std::size_t on_header(char* data, std::size_t size, std::size_t nmemb, void* user) {
    auto* got = static_cast<Received*>(user);
    const std::size_t n = size * nmemb;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        got->content_type.reset(); // a new response (after 100 Continue)
        return n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && ascii_lowercase(trim(line.substr(0, colon))) == "content-type") {
        // A repeated Content-Type replaces the earlier one, so the last of a response wins.
        got->content_type = std::string(trim(line.substr(colon + 1)));
    }
    return n;
}

class CurlUploader final : public Uploader {
public:
    CurlUploader(std::string ca_bundle, std::chrono::milliseconds timeout)
        : ca_bundle_(std::move(ca_bundle)), timeout_(timeout) {}

    // Each call makes its own handle, form and buffers and only reads the members. The error text
    // names the URL in every failure, since it is what the user gets to see.
    Result<UploadResponse, std::string> post(const UploadRequest& request) const override {
        const auto loaded = net::curl_library();
        if (!loaded) {
            return Err(fmt::format("request to {} failed: {}", request.url, loaded.error()));
        }
        const net::CurlLibrary& curl = **loaded;

        // libcurl does not copy the header list. Declared before the handle, it is destroyed after
        // it and so stays valid for the whole transfer.
        std::unique_ptr<curl_slist, decltype(curl.curl_slist_free_all)> headers(nullptr, curl.curl_slist_free_all);
        auto add_header = [&](const std::string& line) {
            // Append returns the head of the list, which may be the pointer passed in; releasing
            // first keeps reset from freeing the list it is about to own again.
            headers.reset(curl.curl_slist_append(headers.release(), line.c_str()));
        };
        for (const auto& [name, value] : request.headers) {
            add_header(name + ": " + value);
        }
        // No "Accept: */*" of curl's own, and no wait for "100 Continue".
        add_header("Accept:");
        add_header("Expect:");

        std::unique_ptr<CURL, decltype(curl.curl_easy_cleanup)> easy(curl.curl_easy_init(), curl.curl_easy_cleanup);
        if (!easy || !headers) {
            return Err(fmt::format("request to {} failed: cannot create a curl handle", request.url));
        }
        CURL* c = easy.get();
        // The form as libcurl writes it (its own boundary and Content-Type).
        std::unique_ptr<curl_mime, decltype(curl.curl_mime_free)> form(curl.curl_mime_init(c), curl.curl_mime_free);
        if (!form) {
            return Err(fmt::format("request to {} failed: cannot create a form", request.url));
        }
        // curl_mime_data copies the bytes and is given their length, so a gzip bundle with zero
        // bytes inside goes out whole.
        for (const auto& part : request.form) {
            curl_mimepart* field = curl.curl_mime_addpart(form.get());
            if (field == nullptr || curl.curl_mime_name(field, part.name.c_str()) != CURLE_OK ||
                curl.curl_mime_data(field, part.data.data(), part.data.size()) != CURLE_OK ||
                (part.file_name && curl.curl_mime_filename(field, part.file_name->c_str()) != CURLE_OK) ||
                (part.content_type && curl.curl_mime_type(field, part.content_type->c_str()) != CURLE_OK)) {
                return Err(fmt::format("request to {} failed: cannot add the form field {}", request.url, part.name));
            }
        }
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_blob blob{};
        blob.data = const_cast<char*>(ca_bundle_.data());
        blob.len = ca_bundle_.size();
        // libcurl reads the certificates straight from ca_bundle_, which therefore must not change
        // or go away during the transfer. The const_cast above is only there because the blob's
        // pointer type is not const.
        blob.flags = CURL_BLOB_NOCOPY;
        Received got;
        curl.curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
        curl.curl_easy_setopt(c, CURLOPT_MIMEPOST, form.get());
        // The transfer runs on a pool thread, where signal-based time-outs would disturb the rest
        // of the process.
        curl.curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // A report is posted once, to the address given: a redirect is not
        // followed (it would turn the POST into something else).
        curl.curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl.curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // Clears the CA file and directory libcurl may have been built with, leaving the blob
        // below as the given source of trust.
        curl.curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        curl.curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        curl.curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
        // The peer check validates the certificate chain; the value 2 for the host check also
        // requires the certificate to match the host name.
        curl.curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl.curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl.curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl.curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl.curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl.curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
        curl.curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl.curl_easy_setopt(c, CURLOPT_HEADERDATA, &got);
        // Zero would mean no time limit to libcurl, so a zero or negative timeout becomes 1 ms.
        curl.curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout_.count())));
        if (is_loopback_url(request.url)) {
            curl.curl_easy_setopt(c, CURLOPT_PROXY, ""); // never a proxy from the environment
        }
        const CURLcode code = curl.curl_easy_perform(c);
        // Only transport failures end here. An HTTP status such as 404 or 500 still gives CURLE_OK
        // and is left for submit to judge.
        if (code != CURLE_OK) {
            // errbuf starts empty, so an empty first byte means libcurl wrote no detail and the
            // general text for the code is used.
            const std::string text = errbuf[0] ? std::string(errbuf) : curl.curl_easy_strerror(code);
            return Err(fmt::format("request to {} failed: {}", request.url, text));
        }
        long status = 0;
        curl.curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        return UploadResponse{status, std::move(got.content_type), std::move(got.body)};
    }

private:
    std::string ca_bundle_;
    std::chrono::milliseconds timeout_;
};

// Malformed input never fails: each bad piece becomes U+FFFD and decoding goes on.
std::string utf16_to_utf8(std::string_view bytes, bool little_endian) {
    std::string out;
    // Reads two bytes, so callers must make sure that i + 1 is in range. The bytes 3D D8 give
    // 0xD83D in little-endian order.
    auto unit_at = [&](std::size_t i) -> std::uint32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return little_endian ? (a | (b << 8)) : ((a << 8) | b);
    };
    auto put = [&](std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const std::uint32_t u = unit_at(i);
        // A high surrogate needs two more bytes after its own unit; at the end of the input it
        // falls through to the replacement below.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            const std::uint32_t low = unit_at(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0 9F 98
                // 80. The extra step of 2 then skips the low half.
                put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        // A surrogate without its partner is replaced alone; the unit after it is decoded in its
        // own right on the next pass.
        put(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
    }
    if (i < bytes.size()) {
        put(0xFFFD); // an odd trailing byte
    }
    return out;
}

// Each byte is its own code point, so two UTF-8 bytes are enough for the upper half: E9 becomes C3
// A9.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

// The charset parameter of a Content-Type, lower-cased; empty when none.
std::string charset_of(const std::optional<std::string>& content_type) {
    if (!content_type) {
        return {};
    }
    // The media type itself is also a piece of the split, but without a charset name before an
    // equals sign it is skipped. The first charset parameter wins.
    for (auto param : split(*content_type, ';')) {
        param = trim(param);
        const auto eq = param.find('=');
        if (eq == std::string_view::npos || ascii_lowercase(trim(param.substr(0, eq))) != "charset") {
            continue;
        }
        std::string_view v = trim(param.substr(eq + 1));
        // Parameter values may be quoted: charset="UTF-16LE" gives utf-16le. The size check keeps
        // a single quote character from counting as both ends.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
            v = v.substr(1, v.size() - 2);
        }
        return ascii_lowercase(v);
    }
    return {};
}

} // namespace

Result<std::unique_ptr<Uploader>, std::string> system_trust_uploader(std::chrono::milliseconds timeout) {
    const char* env = std::getenv("SSL_CERT_FILE");
    // An SSL_CERT_FILE that is set but empty counts as unset.
    const std::string file = env && *env ? env : kSystemBundle;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return Err("cannot read certificate bundle " + file + ": " + IoError::last_os_error().display());
    }
    // The file is read whole once, so post needs no file access. Its content is not parsed here; a
    // bad certificate does not make this function fail.
    std::ostringstream ss;
    ss << in.rdbuf();
    return std::unique_ptr<Uploader>(std::make_unique<CurlUploader>(ss.str(), timeout));
}

Result<std::string, ReportError> build_metadata_json(const ReportFields& fields, const PreparedReport& prepared) {
    // Exceptions from building or writing the JSON are turned into the Json error here, so they do
    // not escape into the coroutine.
    try {
        json::OrderedValue meta = json::OrderedValue::object();
        meta["type"] = "bug";
        meta["message"] = logs::redact_text(fields.message);
        if (fields.contact_email) {
            const auto email = trim(*fields.contact_email);
            if (!email.empty()) {
                meta["contact_email"] = std::string(email);
            }
        }
        // Taken from the manifest, so it tells what was prepared and not what the options asked
        // for.
        meta["include_diagnostics"] = prepared.manifest.included_diagnostics;
        json::OrderedValue sys = json::OrderedValue::object();
        sys["os"] = prepared.system_info.os;
        sys["os_version"] = prepared.system_info.os_version;
        sys["arch"] = prepared.system_info.arch;
        sys["tolvex_version"] = prepared.system_info.tolvex_version;
        meta["system_info"] = std::move(sys);
        return json::to_compact(meta);
    } catch (const std::exception& e) {
        return Err(ReportError::json(e.what()));
    }
}

std::string decode_body(std::string_view body, const std::optional<std::string>& content_type) {
    // A byte-order mark outranks the Content-Type, so the marks are tested before the charset is
    // looked at.
    if (body.starts_with("\xEF\xBB\xBF")) {
        return lossy_utf8(body.substr(3));
    }
    if (body.starts_with("\xFF\xFE")) {
        return utf16_to_utf8(body.substr(2), true);
    }
    if (body.starts_with("\xFE\xFF")) {
        return utf16_to_utf8(body.substr(2), false);
    }
    const std::string charset = charset_of(content_type);
    if (charset == "utf-16le") {
        return utf16_to_utf8(body, true);
    }
    // Plain "utf-16" without a mark is read as big-endian.
    if (charset == "utf-16be" || charset == "utf-16") {
        return utf16_to_utf8(body, false);
    }
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252") {
        return latin1_to_utf8(body);
    }
    // An unknown charset name ends here too and is read as UTF-8.
    return lossy_utf8(body);
}

// Tries the most specific text first: error.message, then a top-level message, then fixed words
// for 429, then a short body as it stands, then a general sentence. Expects the body already
// decoded to UTF-8.
std::string server_message(std::string_view body, std::uint16_t status) {
    if (auto parsed = json::parse(body)) {
        const json::Value& v = *parsed;
        if (v.is_object()) {
            if (const auto err = v.find("error"); err != v.end() && err->is_object()) {
                if (const auto m = err->find("message"); m != err->end() && m->is_string()) {
                    return m->get<std::string>();
                }
            }
            if (const auto m = v.find("message"); m != v.end() && m->is_string()) {
                return m->get<std::string>();
            }
        }
    }
    // Checked after the JSON, so a message from the service itself wins over this text.
    if (status == 429) {
        return "Too many requests. Please try again in a moment.";
    }
    const auto trimmed = trim(body);
    // A body of 299 bytes is shown and one of 300 is not, which keeps a whole error page out of
    // the user's message.
    if (!trimmed.empty() && trimmed.size() < 300) {
        return std::string(trimmed);
    }
    return fmt::format("The server rejected the report (HTTP {}).", status);
}

rt::Awaitable<Result<SubmitOutcome, ReportError>> submit(rt::BlockingPool& pool, const PreparedReport& prepared,
                                                         const ReportFields& fields, std::string endpoint,
                                                         std::shared_ptr<const Uploader> uploader) {
    // Checked before anything is read or sent, so a message of only whitespace costs no work.
    if (trim(fields.message).empty()) {
        co_return Err(ReportError::empty_message());
    }
    auto metadata = build_metadata_json(fields, prepared);
    if (!metadata) {
        co_return Err(std::move(metadata).error());
    }
    UploadRequest request;
    request.url = std::move(endpoint);
    request.headers.emplace_back(std::string(kClientHeader), std::string(kClientId));
    request.form.push_back(FormPart{"metadata", std::move(*metadata), std::nullopt, std::nullopt});
    if (prepared.bundle_path) {
        auto read_job = [path = *prepared.bundle_path] { return read_whole_file(path); };
        auto bytes = co_await rt::run_blocking(pool, std::move(read_job));
        if (!bytes) {
            co_return Err(ReportError::io(std::move(bytes).error()));
        }
        // The form carries a fixed file name, so the local name of the bundle is not sent with it.
        request.form.push_back(FormPart{"bundle", std::move(*bytes), "bundle.tar.gz", "application/gzip"});
    }
    if (!uploader) {
        auto made = system_trust_uploader();
        if (!made) {
            co_return Err(ReportError::http(std::move(made).error()));
        }
        uploader = std::move(*made);
    }
    // The job shares ownership of the uploader and takes the request over, so both live as long as
    // the blocking call.
    auto post_job = [uploader, request = std::move(request)] { return uploader->post(request); };
    auto answer = co_await rt::run_blocking(pool, std::move(post_job));
    if (!answer) {
        // The bundle path travels with the failure, so the caller can still point to the file on
        // disk.
        co_return SubmitOutcome{NetworkFailure{std::move(answer).error(), prepared.bundle_path}};
    }
    if (answer->status >= 200 && answer->status < 300) {
        // Any 2xx counts as sent. A body that is not a JSON object with a text reference only
        // leaves this placeholder.
        std::string reference = "(unknown)";
        if (auto parsed = json::parse(answer->body); parsed && parsed->is_object()) {
            if (const auto r = parsed->find("reference"); r != parsed->end() && r->is_string()) {
                reference = r->get<std::string>();
            }
        }
        co_return SubmitOutcome{Sent{std::move(reference)}};
    }
    // Redirects arrive here as well, because post does not follow them: a 302 becomes Rejected.
    const auto status = static_cast<std::uint16_t>(answer->status);
    co_return SubmitOutcome{
        Rejected{status, server_message(decode_body(answer->body, answer->content_type), status)}};
}

} // namespace tolvex::reports::submit
