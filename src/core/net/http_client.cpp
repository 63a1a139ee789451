/*
 * Runs HTTPS GET and HEAD requests through libcurl and turns the outcome into a response, a
 * status, a file or a typed error. The builder gathers trust and limits into settings that copies
 * of a client share read-only. Each request method sets up a Sink and hands it to perform, which
 * makes a new curl handle for each hop and follows redirects itself so that it can check the
 * target first. libcurl calls back into the Sink with header lines and body bytes. The Sink stops
 * a transfer by refusing bytes, and perform reads its flags afterwards to tell why.
 */
#include "core/net/http_client.hpp"

#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/text.hpp"
#include "core/net/curl_library.hpp"
#include "core/net/net.hpp"

#include <charconv>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

namespace tolvex::net {

// Filled by HttpClientBuilder::build and held through a pointer to const from then on, so
// concurrent requests can read it without a lock.
struct HttpClient::Settings {
    std::string ca_bundle;
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> timeout;
};

namespace {

// The text of the TooManyRedirects error spells out the number 10 itself, so a change here needs
// one there too.
constexpr int kMaxRedirects = 10;
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kMozillaRootsDir = "/usr/share/ca-certificates/mozilla";

// The size test comes first because std::equal takes its length from `a` alone and would read past
// a shorter `b`. The casts matter as well: std::tolower is undefined for a negative char, which a
// byte above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

Result<std::string, HttpError> read_trust_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return Err(HttpError::make(HttpError::Kind::Trust, "",
                                   "cannot read certificate bundle " + path.string() + ": " +
                                       IoError::last_os_error().display()));
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The memory BIO reads straight from `pem` without a copy, so the string must stay unchanged until
// BIO_free. Only the first certificate in the text is parsed; the parsed object is thrown away,
// since the caller appends the text itself.
bool parses_as_certificate(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) {
        return false;
    }
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) {
        return false;
    }
    X509_free(cert);
    return true;
}

Result<std::string, HttpError> supply_chain_bundle() {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // An error while opening or advancing the iterator ends the loop and leaves `ec` set, and the
    // test below then rejects the whole walk rather than use a partial set of roots.
    for (std::filesystem::recursive_directory_iterator it(kMozillaRootsDir, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ".crt") {
            files.push_back(it->path());
        }
    }
    if (ec || files.empty()) {
        // g++ 12 at -O2 reports -Warray-bounds and -Wstringop-overflow inside
        // std::string's inlined moves for this error (a known false alarm of
        // its string inlining); the code is a plain concatenation and move.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
        return Err(HttpError::make(HttpError::Kind::Trust, "",
                                   std::string("cannot read the built-in root certificates in ") +
                                       kMozillaRootsDir));
#pragma GCC diagnostic pop
    }
    // Directory order is unspecified; sorting gives the same bundle for the same files.
    std::sort(files.begin(), files.end());
    std::string bundle;
    for (const auto& f : files) {
        bundle += TRY(read_trust_file(f));
        // Keeps the END line of one file apart from the BEGIN line of the next when a file has no
        // final newline.
        bundle += '\n';
    }
    for (const auto& pem : supply_chain_extra_roots()) {
        if (parses_as_certificate(pem)) {
            bundle += pem;
            bundle += '\n';
        }
    }
    return bundle;
}

bool is_loopback_host(const std::string& url) {
    const auto parsed = url_host(url);
    if (!parsed) {
        return false;
    }
    const std::string& host = *parsed;
    if (iequals(host, "localhost") || host == "[::1]") {
        return true;
    }
    in_addr addr{};
    return inet_pton(AF_INET, host.c_str(), &addr) == 1 &&
           (ntohl(addr.s_addr) >> 24) == 127;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where the body of one transfer goes.
struct Sink {
    // Applies to each response separately, because perform resets `count` before each hop.
    std::uint64_t cap = 0;
    std::uint64_t count = 0; // bytes of the current response
    bool too_large = false;
    // This pointer and `easy` are borrowed from perform, which sets them again before each
    // transfer; keep_body needs both to ask for the status while the body is arriving.
    const CurlLibrary* curl = nullptr;
    CURL* easy = nullptr;
    // Memory sink
    std::string* memory = nullptr;
    // File sink
    int fd = -1;
    std::optional<IoError> write_error;
    std::vector<HttpHeader> headers;
    // Both callbacks belong to the caller of download_to_file. The pointer may be null (no file
    // download) or may point to an empty std::function, hence the two tests before each call.
    const HttpClient::Progress* progress = nullptr;
    const HttpClient::ChunkObserver* on_chunk = nullptr;
    // A HEAD request: headers only.
    bool head = false;
    // Only the status matters: the first redirect is the answer and the
    // transfer stops at the first body byte.
    bool status_only = false;

    // The total handed to the progress callback. The whole trimmed value must be one number that
    // fits 64 bits: "1024" gives 1024, while "12, 12" gives nothing because the parse stops at the
    // comma.
    std::optional<std::uint64_t> content_length() const {
        for (const auto& h : headers) {
            if (ascii_lowercase(h.name) == "content-length") {
                std::uint64_t n = 0;
                const std::string_view v = trim(h.value);
                auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
                if (ec != std::errc() || ptr != v.data() + v.size()) {
                    return std::nullopt;
                }
                return n;
            }
        }
        return std::nullopt;
    }

    // A redirect's body is dropped for both kinds of sink, even when the redirect has no target
    // and so becomes the final response. Otherwise a memory sink keeps the body of any status,
    // while a file sink keeps only 2xx, which is why a 404 page does not end up in a download.
    bool keep_body() const {
        long status = 0;
        curl->curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (is_redirect(status)) {
            return false;
        }
        return fd < 0 || (status >= 200 && status < 300);
    }

    // libcurl treats a return value other than `n` as a failed write and ends the transfer with
    // CURLE_WRITE_ERROR. Bytes that keep_body rejects still return `n`, so the transfer runs on,
    // and they still count towards the cap.
    std::size_t write(const char* data, std::size_t n) {
        if (status_only) {
            return 0; // aborts the transfer: the status is all that was wanted
        }
        count += n;
        // The chunk that crosses the cap is not stored at all: with a cap of 100 and chunks of 60
        // and 50, the count reaches 110 and only the first 60 bytes are kept. A body of exactly
        // `cap` bytes passes.
        if (count > cap) {
            too_large = true;
            return 0; // aborts the transfer
        }
        if (!keep_body()) {
            return n;
        }
        if (memory) {
            memory->append(data, n);
            return n;
        }
        if (auto written = write_all(fd, std::string_view(data, n)); !written) {
            write_error = std::move(written).error();
            return 0;
        }
        // Runs after write_all has succeeded, so a digest taken here covers just the bytes that
        // reached the file.
        if (on_chunk && *on_chunk) {
            (*on_chunk)(std::string_view(data, n));
        }
        if (progress && *progress) {
            (*progress)(count, content_length());
        }
        return n;
    }
};

std::size_t on_write(char* data, std::size_t size, std::size_t nmemb, void* user) {
    return static_cast<Sink*>(user)->write(data, size * nmemb);
}

std::size_t on_header(char* data, std::size_t size, std::size_t nmemb, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * nmemb;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        sink->headers.clear(); // a new response (after 1xx)
        return n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        sink->headers.push_back(HttpHeader{std::string(line.substr(0, colon)), std::string(value)});
    }
    return n;
}

struct Final {
    long status = 0;
    std::string url;
    std::vector<HttpHeader> headers;
};

// Runs the GET with its redirects. `prepare` is called before every hop
// (a new response begins).
template <class Prepare>
Result<Final, HttpError> perform(const HttpClient::Settings& settings, const HttpRequest& request,
                                 Sink& sink, Prepare prepare) {
    std::string url = request.url;
    if (!enforce_https(url)) {
        return Err(HttpError::make(HttpError::Kind::InsecureUrl, url, "not an https URL: " + url));
    }
    const auto loaded = curl_library();
    if (!loaded) {
        return Err(HttpError::make(HttpError::Kind::Transport, url, loaded.error()));
    }
    const CurlLibrary& curl = **loaded;
    using Clock = std::chrono::steady_clock;
    // Taken once, outside the hop loop and after the library is loaded, so the whole-request limit
    // covers all hops but not the loading.
    const auto start = Clock::now();

    std::unique_ptr<curl_slist, decltype(curl.curl_slist_free_all)> headers(nullptr, curl.curl_slist_free_all);
    bool has_accept = false;
    for (const auto& h : request.headers) {
        has_accept = has_accept || iequals(h.name, "Accept");
        // "Name;" is libcurl's form for a header sent without a value; "Name:" would tell it to
        // leave that header out, which is how Accept is suppressed below.
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        headers.reset(curl.curl_slist_append(headers.release(), line.c_str()));
    }
    if (!has_accept) {
        // libcurl would add "Accept: */*" of its own.
        headers.reset(curl.curl_slist_append(headers.release(), "Accept:"));
    }

    for (int hop = 0;; ++hop) {
        std::unique_ptr<CURL, decltype(curl.curl_easy_cleanup)> easy(curl.curl_easy_init(), curl.curl_easy_cleanup);
        // The header list holds at least one entry by now, either from the request or the
        // "Accept:" line, so a null list means that an append failed.
        if (!easy || !headers) {
            return Err(HttpError::make(HttpError::Kind::Transport, url, "cannot create a curl handle"));
        }
        CURL* c = easy.get();
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_blob blob{};
        blob.data = const_cast<char*>(settings.ca_bundle.data());
        blob.len = settings.ca_bundle.size();
        // libcurl keeps a pointer to the bundle instead of copying it for each handle, so the
        // settings must outlive the transfer; the client's shared pointer sees to that.
        blob.flags = CURL_BLOB_NOCOPY;
        curl.curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl.curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        if (sink.head) {
            // Must follow CURLOPT_HTTPGET, which switches NOBODY off again.
            curl.curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        }
        // Stops libcurl from using signals for its time-outs, which would not work with requests
        // on several threads.
        curl.curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // perform follows redirects itself, so libcurl must hand each one back.
        curl.curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl.curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        // Clears the certificate file and directory that libcurl may have built in; otherwise
        // those roots could be trusted beside the bundle.
        curl.curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        curl.curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        curl.curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
        curl.curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl.curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl.curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl.curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl.curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
        curl.curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        curl.curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl.curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
        // Lets libcurl refuse a declared length above the cap before the body is read; a body
        // without a declared length is caught in Sink::write. The clamp is needed because
        // curl_off_t is signed: the largest uint64_t would otherwise turn into -1.
        curl.curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(
                                                           std::min<std::uint64_t>(sink.cap, INT64_MAX)));
        if (is_loopback_host(url)) {
            curl.curl_easy_setopt(c, CURLOPT_PROXY, ""); // never a proxy from the environment
        }
        if (settings.connect_timeout) {
            // Zero would select libcurl's own default connect limit, so anything below 1 ms is
            // raised to 1.
            curl.curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(std::max<std::int64_t>(1, settings.connect_timeout->count())));
        }
        if (settings.timeout) {
            // Each hop gets what is left of the one budget: with a limit of 300000 ms and 120000
            // ms spent on earlier hops, this one may take 180000. A remainder of zero has to fail
            // here, because libcurl reads 0 as no limit.
            const auto left = *settings.timeout -
                              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            if (left.count() <= 0) {
                return Err(HttpError::make(HttpError::Kind::TimedOut, url, "request time limit reached"));
            }
            curl.curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        }
        sink.curl = &curl;
        sink.easy = c;
        sink.count = 0;
        sink.headers.clear();
        prepare();

        const CURLcode code = curl.curl_easy_perform(c);
        long status = 0;
        curl.curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        // The Sink refused the first body byte on purpose, so this write error is a success once a
        // status is known. A response with no body ends with CURLE_OK instead and returns at the
        // bottom of the loop.
        if (code == CURLE_WRITE_ERROR && sink.status_only && status != 0) {
            return Final{status, url, std::move(sink.headers)};
        }
        if (code != CURLE_OK) {
            const std::string text = errbuf[0] ? std::string(errbuf) : curl.curl_easy_strerror(code);
            // The Sink's flags are tested first because a cap abort and a failed file write both
            // arrive as CURLE_WRITE_ERROR, and libcurl's text does not tell them apart.
            if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
                return Err(HttpError::make(HttpError::Kind::TooLarge, url,
                                           "response body larger than " + std::to_string(sink.cap) +
                                               " bytes"));
            }
            if (sink.write_error) {
                return Err(HttpError::make(HttpError::Kind::Io, url, sink.write_error->display()));
            }
            if (code == CURLE_OPERATION_TIMEDOUT) {
                return Err(HttpError::make(HttpError::Kind::TimedOut, url, text));
            }
            return Err(HttpError::make(HttpError::Kind::Transport, url, text));
        }
        char* location = nullptr;
        curl.curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
        if (is_redirect(status) && location && !sink.status_only) {
            // CURLINFO_REDIRECT_URL is already resolved to an absolute address, but the string
            // belongs to the handle, so it is copied before `continue` destroys that handle.
            std::string next(location);
            // `hop` is 0 for the first request, so hops 1 to 10 are the ten redirects allowed and
            // an eleventh fails here.
            if (hop == kMaxRedirects) {
                return Err(HttpError::make(HttpError::Kind::TooManyRedirects, url,
                                           "too many redirects (more than 10)"));
            }
            if (!enforce_https(next)) {
                return Err(HttpError::make(HttpError::Kind::InsecureUrl, url,
                                           "redirect to a non-https URL refused: " + next));
            }
            url = std::move(next);
            continue;
        }
        return Final{status, url, std::move(sink.headers)};
    }
}

} // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) {
            return h.value;
        }
    }
    return std::nullopt;
}

HttpError HttpError::make(Kind kind, std::string url, std::string message, long status) {
    HttpError e;
    e.kind_ = kind;
    e.url_ = std::move(url);
    e.message_ = std::move(message);
    e.status_ = status;
    return e;
}

std::string HttpError::display() const {
    // A trust failure happens while a client is being built, before any request address exists.
    if (kind_ == Kind::Trust) {
        return message_;
    }
    return "request to " + url_ + " failed: " + message_;
}

HttpClientBuilder::HttpClientBuilder(Trust trust) : trust_(trust) {}

HttpClientBuilder& HttpClientBuilder::connect_timeout(std::chrono::milliseconds limit) {
    connect_timeout_ = limit;
    return *this;
}

HttpClientBuilder& HttpClientBuilder::timeout(std::chrono::milliseconds limit) {
    timeout_ = limit;
    return *this;
}

Result<HttpClient, HttpError> HttpClientBuilder::build() const {
    auto settings = std::make_shared<HttpClient::Settings>();
    if (trust_ == Trust::System) {
        const char* env = std::getenv("SSL_CERT_FILE");
        // A variable that is set but blank counts as unset.
        const std::filesystem::path file = env && *env ? env : kSystemBundle;
        settings->ca_bundle = TRY(read_trust_file(file));
    } else {
        settings->ca_bundle = TRY(supply_chain_bundle());
    }
    settings->connect_timeout = connect_timeout_;
    settings->timeout = timeout_;
    return HttpClient(std::move(settings));
}

Result<HttpResponse, HttpError> HttpClient::get(const HttpRequest& request, std::uint64_t max_body) const {
    HttpResponse response;
    Sink sink;
    sink.cap = max_body;
    sink.memory = &response.body;
    // `final` is the last response of the chain; its headers were moved out of the Sink, which is
    // not used again.
    auto final = TRY(perform(*settings_, request, sink, [&] { response.body.clear(); }));
    response.status = final.status;
    response.url = std::move(final.url);
    response.headers = std::move(final.headers);
    return response;
}

Result<HttpResponse, HttpError> HttpClient::head(const HttpRequest& request) const {
    HttpResponse response;
    Sink sink;
    // No cap, so a large Content-Length in the answer does not fail a request that transfers no
    // body.
    sink.cap = std::numeric_limits<std::uint64_t>::max();
    sink.memory = &response.body;
    sink.head = true;
    auto final = TRY(perform(*settings_, request, sink, [&] { response.body.clear(); }));
    response.status = final.status;
    response.url = std::move(final.url);
    response.headers = std::move(final.headers);
    return response;
}

Result<long, HttpError> HttpClient::status_of(const HttpRequest& request) const {
    Sink sink;
    sink.cap = std::numeric_limits<std::uint64_t>::max();
    // Also what makes this Sink valid without a buffer or a descriptor: write returns before it
    // reaches either of them.
    sink.status_only = true;
    auto final = TRY(perform(*settings_, request, sink, [] {}));
    return final.status;
}

Result<DownloadInfo, HttpError> HttpClient::download_to_file(const HttpRequest& request,
                                                             const std::filesystem::path& path,
                                                             std::uint64_t max_bytes,
                                                             const Progress& progress,
                                                             const ChunkObserver& on_chunk) const {
    // Opening comes before the request, so an existing file is emptied even when the request then
    // fails.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return Err(HttpError::make(HttpError::Kind::Io, request.url,
                                   "cannot open " + path.string() + ": " + IoError::last_os_error().display()));
    }
    Sink sink;
    sink.cap = max_bytes;
    sink.fd = fd;
    sink.progress = &progress;
    sink.on_chunk = &on_chunk;
    auto final = perform(*settings_, request, sink, [] {});
    std::optional<IoError> close_error;
    // Closed before any of the returns below, so no path leaks the descriptor. Its error is kept
    // for later because a transfer error or a bad status explains more and is reported first.
    if (::close(fd) != 0) {
        close_error = IoError::last_os_error();
    }
    if (!final) {
        return Err(std::move(final).error());
    }
    if (final->status < 200 || final->status >= 300) {
        return Err(HttpError::make(HttpError::Kind::Status, final->url,
                                   "HTTP status " + std::to_string(final->status), final->status));
    }
    if (close_error) {
        return Err(HttpError::make(HttpError::Kind::Io, final->url, close_error->display()));
    }
    // For a 2xx answer each counted byte was also written, so `count` is the size of the file.
    return DownloadInfo{final->status, sink.count, std::move(final->url)};
}

} // namespace tolvex::net
