#pragma once

// libcurl, loaded when the first request or URL needs it (see
// core/base/shared_library.hpp). Only the files that talk to libcurl include
// this header.

#include "core/base/result.hpp"

#include <curl/curl.h>

#include <string>

namespace tolvex::net {

struct CurlLibrary {
    decltype(&::curl_global_init) curl_global_init = nullptr;
    decltype(&::curl_easy_init) curl_easy_init = nullptr;
    decltype(&::curl_easy_setopt) curl_easy_setopt = nullptr;
    decltype(&::curl_easy_perform) curl_easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) curl_easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) curl_easy_strerror = nullptr;
    decltype(&::curl_easy_cleanup) curl_easy_cleanup = nullptr;
    decltype(&::curl_slist_append) curl_slist_append = nullptr;
    decltype(&::curl_slist_free_all) curl_slist_free_all = nullptr;
    decltype(&::curl_url) curl_url = nullptr;
    decltype(&::curl_url_set) curl_url_set = nullptr;
    decltype(&::curl_url_get) curl_url_get = nullptr;
    decltype(&::curl_url_cleanup) curl_url_cleanup = nullptr;
    decltype(&::curl_free) curl_free = nullptr;
    decltype(&::curl_mime_init) curl_mime_init = nullptr;
    decltype(&::curl_mime_addpart) curl_mime_addpart = nullptr;
    decltype(&::curl_mime_name) curl_mime_name = nullptr;
    decltype(&::curl_mime_data) curl_mime_data = nullptr;
    decltype(&::curl_mime_filename) curl_mime_filename = nullptr;
    decltype(&::curl_mime_type) curl_mime_type = nullptr;
    decltype(&::curl_mime_free) curl_mime_free = nullptr;
};

// The loaded library with `curl_global_init` done, or why it could not be
// loaded ("failed to load libcurl.so.4: …"). Loaded once; safe from any thread.
Result<const CurlLibrary*, std::string> curl_library();

} // namespace tolvex::net
