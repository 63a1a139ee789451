/*
 * Builds throwaway certificates with OpenSSL and answers HTTPS requests with blocking Boost calls.
 * The serve and fault methods only store a Route under a path. An acceptor thread gives each
 * accepted connection its own thread, which reads a request, records it, copies the matching Route
 * and lets respond() act it out, until one side ends the connection. Those threads and the public
 * methods share Impl's state under one mutex, and a single condition variable wakes waiting
 * responses both when the gates open and when the server stops. Shutdown depends on its order:
 * flag and sockets first, then the acceptor, then the connection threads.
 */
#include "support/https_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tolvex::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;

namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test CA: ") + what); }

// The caller owns the key and releases it with EVP_PKEY_free.
EVP_PKEY* make_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) {
        fail("EVP_EC_gen");
    }
    return key;
}

// The context names both certificates because values such as "hash" and "keyid:always" are
// computed from them. X509_add_ext stores a copy, so the extension is freed here; -1 appends it
// after the ones already present.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || !X509_add_ext(cert, ext, -1)) {
        fail("extension");
    }
    X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed CA; otherwise the result is a server leaf signed with
// `issuer_key`. The caller frees the certificate.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
                const std::vector<std::string>& extra_dns = {}) {
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Starting an hour in the past keeps the certificate valid for a client whose clock runs
    // slightly behind. It expires seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    // This pointer belongs to the certificate, so adding the entry changes the subject in place
    // and nothing is freed.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1,
                               -1, 0);
    // A verifier finds the CA by this name, so it has to equal the CA's subject.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert;
    if (!issuer) {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        // The identifier is a hash of the public key, which must therefore be set already. The
        // leaf's authority key identifier is later taken from it.
        add_ext(cert, signer, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert, signer, NID_key_usage, "critical,digitalSignature");
        add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
        std::string names = "IP:127.0.0.1,IP:::1,DNS:localhost";
        for (const auto& dns : extra_dns) {
            names += ",DNS:" + dns;
        }
        add_ext(cert, signer, NID_subject_alt_name, names.c_str());
        add_ext(cert, signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers all fields and extensions set above.
    if (!X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256())) {
        fail("X509_sign");
    }
    return cert;
}

// The data pointer refers to memory inside the BIO, so the text is copied out before the BIO is
// freed.
std::string cert_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// Without a cipher the key is written unencrypted, so the TLS context can load it without a
// password.
std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// What a path answers with. `kind` decides which other fields are read: `status` counts only for
// Bytes and Redirect, `headers` only for Bytes, and the remaining kinds send 200.
struct Route {
    enum class Kind { Bytes, File, Length, Redirect, Stall, CloseEarly, Gated };
    Kind kind = Kind::Bytes;
    int status = 200;
    std::string body; // Bytes; first bytes of Stall and CloseEarly
    std::filesystem::path file;
    std::uint64_t length = 0; // Length; declared length of Stall and CloseEarly
    bool declare_length = true;
    std::string location;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Codes not listed get a filler phrase; clients act on the number.
const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    default: return "Status";
    }
}

} // namespace

// The CA comes first because the leaf needs its name and key. The CA key is freed without being
// exported, so no further leaf can be signed by this CA later.
TestCa TestCa::create(const std::vector<std::string>& extra_dns) {
    EVP_PKEY* ca_key = make_key();
    X509* ca = make_cert(ca_key, "Tolvex Test CA", nullptr, nullptr, 1);
    EVP_PKEY* leaf_key = make_key();
    X509* leaf = make_cert(leaf_key, "127.0.0.1", ca, ca_key, 2, extra_dns);
    TestCa out{cert_pem(ca), cert_pem(leaf), key_pem(leaf_key)};
    X509_free(leaf);
    EVP_PKEY_free(leaf_key);
    X509_free(ca);
    EVP_PKEY_free(ca_key);
    return out;
}

void TestCa::write_ca(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << ca_pem;
    // A file that could not be opened also leaves the stream failed, so this one check covers that
    // case too.
    if (!out) {
        fail("cannot write the CA file");
    }
}

// `mu` guards the members declared below it, except `acceptor`. `tls`, `listen_fd` and `port` are
// set up before the acceptor thread starts.
struct HttpsServer::Impl {
    ssl::context tls{ssl::context::tls_server};
    int listen_fd = -1;
    std::uint16_t port = 0;

    mutable std::mutex mu;
    // Signalled for stopping and for opening the gates, so waiters must test their own condition
    // after waking.
    std::condition_variable stopped_cv;
    bool stopping = false;
    std::map<std::string, Route> routes;
    std::vector<Request> requests;
    std::set<int> open_fds;
    // Threads of finished connections stay here until the destructor joins them.
    std::vector<std::thread> threads;
    std::thread acceptor;
    // Never goes back to false: a gate added after opening lets its requests straight through.
    bool gates_open = false;
    std::size_t gated_now = 0;
    std::size_t gated_most = 0;

    void accept_loop() {
        while (true) {
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard lock(mu);
            // Checked under the same lock that registers a descriptor. Either the destructor finds
            // the new connection in `open_fds`, or this loop sees `stopping` and closes it; no
            // connection slips between the two.
            if (stopping) {
                if (fd >= 0) {
                    ::close(fd);
                }
                return;
            }
            if (fd < 0) {
                // These errors concern one call or one client, so accepting goes on. Other errors
                // end the loop, while connections already accepted are still served.
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                return;
            }
            open_fds.insert(fd);
            threads.emplace_back([this, fd] { serve_connection(fd); });
        }
    }

    // Ignores the query, so "/a?x=1" finds "/a". Returns a copy, which lets the response be sent
    // without the lock and unaffected by a route replaced meanwhile.
    std::optional<Route> find(const std::string& target) {
        std::lock_guard lock(mu);
        const auto q = target.find('?');
        auto it = routes.find(target.substr(0, q));
        if (it == routes.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    // An empty `length` leaves Content-Length out, whereas 0 writes "Content-Length: 0", which
    // tells the client that no body follows.
    static std::string head(int status, std::optional<std::uint64_t> length,
                            const std::vector<std::pair<std::string, std::string>>& extra,
                            bool close) {
        std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
        for (const auto& [k, v] : extra) {
            h += k + ": " + v + "\r\n";
        }
        if (length) {
            h += "Content-Length: " + std::to_string(*length) + "\r\n";
        }
        if (close) {
            h += "Connection: close\r\n";
        }
        return h + "\r\n";
    }

    // Drops `fd` from the set the destructor shuts down: called before the
    // descriptor is closed, so that a reused number is never shut down.
    void forget(int fd) {
        std::lock_guard lock(mu);
        open_fds.erase(fd);
    }

    // Runs on the connection's own thread. The io_context is never run, since all operations on
    // the stream are synchronous.
    void serve_connection(int fd) {
        asio::io_context ioc;
        asio::ip::tcp::socket sock(ioc);
        try {
            sock.assign(asio::ip::tcp::v4(), fd);
        } catch (const std::exception&) {
            // The socket did not take the descriptor over, so it is closed by hand.
            forget(fd);
            ::close(fd);
            return;
        }
        ssl::stream<asio::ip::tcp::socket> stream(std::move(sock), tls);
        struct Forget {
            Impl* impl;
            int fd;
            ~Forget() { impl->forget(fd); }
        } forget_first{this, fd}; // destroyed before `stream` closes the descriptor
        try {
            // Throws when the client rejects the certificate, for example; such a connection
            // leaves no entry in `requests`.
            stream.handshake(ssl::stream_base::server);
            // Lives outside the loop because a read may take in bytes of the next request, which
            // the following pass needs.
            boost::beast::flat_buffer buffer;
            bool keep = true;
            while (keep) {
                http::request<http::string_body> req;
                boost::system::error_code ec;
                http::read(stream, buffer, req, ec);
                if (ec) {
                    break;
                }
                Request record{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
                for (const auto& field : req) {
                    record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
                }
                {
                    // Recorded before answering, so a stalled or gated request is already visible
                    // to the test. The lock ends with this block because respond() takes `mu`
                    // itself.
                    std::lock_guard lock(mu);
                    requests.push_back(record);
                }
                keep = respond(stream, fd, record.target, req.keep_alive());
            }
        } catch (const std::exception&) {
            // A client that went away, or the server stopping.
        }
    }

    // Answers one request; false when the connection must end.
    template <class Stream>
    bool respond(Stream& stream, int fd, const std::string& target, bool keep_alive) {
        const auto route = find(target);
        if (!route) {
            asio::write(stream, asio::buffer(head(404, 0, {}, !keep_alive)));
            return keep_alive;
        }
        switch (route->kind) {
        case Route::Kind::Bytes:
            // The temporary string lives until the blocking write returns, so the buffer stays
            // valid.
            asio::write(stream, asio::buffer(head(route->status, route->body.size(), route->headers, !keep_alive) +
                                             route->body));
            return keep_alive;
        case Route::Kind::File: {
            // Opened anew per request, so a changed file is served with its new content. One that
            // cannot be opened gives an empty body, still with status 200.
            std::ifstream in(route->file, std::ios::binary);
            std::ostringstream ss;
            ss << in.rdbuf();
            const std::string body = ss.str();
            asio::write(stream, asio::buffer(head(200, body.size(), {}, !keep_alive) + body));
            return keep_alive;
        }
        case Route::Kind::Length: {
            const auto len = route->declare_length ? std::optional<std::uint64_t>(route->length) : std::nullopt;
            // g++ 12 -O2 wrongly sees the empty option's value read inside head().
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
            asio::write(stream, asio::buffer(head(200, len, {}, !route->declare_length || !keep_alive)));
#pragma GCC diagnostic pop
            const std::string chunk(64 * 1024, 'x');
            // Sends one 64 KiB block repeatedly, so a huge length costs little memory: 150000
            // bytes go out as 65536, 65536 and 18928.
            for (std::uint64_t left = route->length; left > 0;) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
                asio::write(stream, asio::buffer(chunk.data(), n));
                left -= n;
            }
            // With no length, the end of the connection marks the end of the body. The TLS close
            // tells the client that the body is complete rather than cut off.
            if (!route->declare_length) {
                boost::system::error_code ignored;
                stream.shutdown(ignored);
                return false;
            }
            return keep_alive;
        }
        case Route::Kind::Redirect:
            asio::write(stream, asio::buffer(head(route->status, 0, {{"Location", route->location}}, !keep_alive)));
            return keep_alive;
        case Route::Kind::Stall: {
            asio::write(stream, asio::buffer(head(200, route->length, {}, false) + route->body));
            std::unique_lock lock(mu);
            // Waiting releases `mu`, so other connections go on. Opening the gates wakes this
            // thread too, but the condition sends it back to waiting.
            stopped_cv.wait(lock, [this] { return stopping; });
            return false;
        }
        case Route::Kind::Gated: {
            {
                // The count and its peak change under one lock. Three waiting requests give 3 and
                // 3; once released, the count falls to 0 and the peak stays 3. A request arriving
                // after the gates opened is still counted briefly, so the peak is then at least 1.
                std::unique_lock lock(mu);
                ++gated_now;
                gated_most = std::max(gated_most, gated_now);
                stopped_cv.wait(lock, [this] { return stopping || gates_open; });
                --gated_now;
                if (stopping) {
                    return false;
                }
            }
            asio::write(stream, asio::buffer(head(200, route->body.size(), {}, !keep_alive) + route->body));
            return keep_alive;
        }
        case Route::Kind::CloseEarly:
            asio::write(stream, asio::buffer(head(200, route->length, {}, false) + route->body));
            // No TLS close: the peer sees the connection end mid-body.
            forget(fd);
            stream.next_layer().close();
            return false;
        }
        return false;
    }
};

HttpsServer::HttpsServer(const TestCa& ca) : impl_(std::make_unique<Impl>()) {
    auto& tls = impl_->tls;
    tls.use_certificate_chain(asio::buffer(ca.leaf_cert_pem));
    tls.use_private_key(asio::buffer(ca.leaf_key_pem), ssl::context::pem);

    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    if (impl_->listen_fd < 0 || ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listen_fd, 64) != 0) {
        throw std::runtime_error("https server: cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    impl_->port = ntohs(addr.sin_port);
    // Started last, because the thread uses the listening socket and the TLS context at once.
    impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

HttpsServer::~HttpsServer() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
        // Only shut down, not closed: the connection threads still own these descriptors.
        for (int fd : impl_->open_fds) {
            ::shutdown(fd, SHUT_RDWR); // wakes blocked reads and writes
        }
    }
    impl_->stopped_cv.notify_all();
    ::shutdown(impl_->listen_fd, SHUT_RDWR); // wakes accept
    // Once the acceptor has ended, no thread can be added and nothing uses the listening
    // descriptor, so it can be closed.
    impl_->acceptor.join();
    ::close(impl_->listen_fd);
    std::vector<std::thread> threads;
    {
        // Taken out so that joining happens without `mu`, which ending connections need in
        // forget().
        std::lock_guard lock(impl_->mu);
        threads.swap(impl_->threads);
    }
    for (auto& t : threads) {
        t.join();
    }
}

std::uint16_t HttpsServer::port() const { return impl_->port; }

std::string HttpsServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

namespace {
// Replaces a route already stored under the path. Lookup drops the query, so a path containing '?'
// would never match.
void add(HttpsServer::Impl& impl, std::string path, Route route) {
    std::lock_guard lock(impl.mu);
    impl.routes[std::move(path)] = std::move(route);
}
} // namespace

// head() adds Content-Length from the body's size, so giving one in `headers` would send it twice.
void HttpsServer::serve_bytes(std::string path, std::string body, int status,
                              std::vector<std::pair<std::string, std::string>> headers) {
    Route r;
    r.kind = Route::Kind::Bytes;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    add(*impl_, std::move(path), std::move(r));
}

void HttpsServer::serve_file(std::string path, std::filesystem::path file) {
    Route r;
    r.kind = Route::Kind::File;
    r.file = std::move(file);
    add(*impl_, std::move(path), std::move(r));
}

void HttpsServer::serve_length(std::string path, std::uint64_t n, bool declare_length) {
    Route r;
    r.kind = Route::Kind::Length;
    r.length = n;
    r.declare_length = declare_length;
    add(*impl_, std::move(path), std::move(r));
}

void HttpsServer::redirect(std::string path, std::string location, int status) {
    Route r;
    r.kind = Route::Kind::Redirect;
    r.status = status;
    r.location = std::move(location);
    add(*impl_, std::move(path), std::move(r));
}

// The client is left waiting only if `declared_length` exceeds the bytes sent: with 100 declared
// and "abc" sent, it waits for 97 more.
void HttpsServer::stall(std::string path, std::string first_bytes, std::uint64_t declared_length) {
    Route r;
    r.kind = Route::Kind::Stall;
    r.body = std::move(first_bytes);
    r.length = declared_length;
    add(*impl_, std::move(path), std::move(r));
}

void HttpsServer::close_early(std::string path, std::string first_bytes, std::uint64_t declared_length) {
    Route r;
    r.kind = Route::Kind::CloseEarly;
    r.body = std::move(first_bytes);
    r.length = declared_length;
    add(*impl_, std::move(path), std::move(r));
}

void HttpsServer::gate(std::string path, std::string body) {
    Route r;
    r.kind = Route::Kind::Gated;
    r.body = std::move(body);
    add(*impl_, std::move(path), std::move(r));
}

void HttpsServer::open_gates() {
    {
        // Setting the flag under the lock keeps a thread that has just tested it from missing the
        // wake-up.
        std::lock_guard lock(impl_->mu);
        impl_->gates_open = true;
    }
    impl_->stopped_cv.notify_all();
}

std::size_t HttpsServer::gated_in_flight() const {
    std::lock_guard lock(impl_->mu);
    return impl_->gated_now;
}

std::size_t HttpsServer::most_gated_in_flight() const {
    std::lock_guard lock(impl_->mu);
    return impl_->gated_most;
}

// Returns a copy, so the caller can walk through it while further requests arrive.
std::vector<HttpsServer::Request> HttpsServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

} // namespace tolvex::test
