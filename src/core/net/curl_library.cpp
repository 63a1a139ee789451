#include "core/net/curl_library.hpp"

#include "core/base/shared_library.hpp"
#include "core/net/net.hpp"
#include "generated/sonames.hpp"

#include <memory>

namespace tolvex::net {

Result<const CurlLibrary*, std::string> curl_library() {
    return library_table<CurlLibrary>(kCurlSoname, [](SharedLibrary& lib, CurlLibrary& t) {
        TOLVEX_BIND(lib, t, curl_global_init);
        TOLVEX_BIND(lib, t, curl_easy_init);
        TOLVEX_BIND(lib, t, curl_easy_setopt);
        TOLVEX_BIND(lib, t, curl_easy_perform);
        TOLVEX_BIND(lib, t, curl_easy_getinfo);
        TOLVEX_BIND(lib, t, curl_easy_strerror);
        TOLVEX_BIND(lib, t, curl_easy_cleanup);
        TOLVEX_BIND(lib, t, curl_slist_append);
        TOLVEX_BIND(lib, t, curl_slist_free_all);
        TOLVEX_BIND(lib, t, curl_url);
        TOLVEX_BIND(lib, t, curl_url_set);
        TOLVEX_BIND(lib, t, curl_url_get);
        TOLVEX_BIND(lib, t, curl_url_cleanup);
        TOLVEX_BIND(lib, t, curl_free);
        TOLVEX_BIND(lib, t, curl_mime_init);
        TOLVEX_BIND(lib, t, curl_mime_addpart);
        TOLVEX_BIND(lib, t, curl_mime_name);
        TOLVEX_BIND(lib, t, curl_mime_data);
        TOLVEX_BIND(lib, t, curl_mime_filename);
        TOLVEX_BIND(lib, t, curl_mime_type);
        TOLVEX_BIND(lib, t, curl_mime_free);
        if (lib.error().empty()) {
            // Once, before any other thread can reach the table.
            t.curl_global_init(CURL_GLOBAL_DEFAULT);
        }
    });
}

std::optional<std::string> url_host(std::string_view url) {
    auto lib = curl_library();
    if (!lib) {
        return std::nullopt;
    }
    const CurlLibrary& curl = **lib;
    std::unique_ptr<CURLU, decltype(curl.curl_url_cleanup)> parsed(curl.curl_url(), curl.curl_url_cleanup);
    if (!parsed || curl.curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    char* raw = nullptr;
    if (curl.curl_url_get(parsed.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr) {
        return std::nullopt;
    }
    std::string host(raw);
    curl.curl_free(raw);
    return host;
}

} // namespace tolvex::net
