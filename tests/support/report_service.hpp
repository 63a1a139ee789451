#pragma once

// The problem-report service as tests see it: the loopback HTTPS server
// (https_server.hpp) answers the scripted status and body, and these helpers
// read what a client posted to it (the multipart form, RFC 7578) and the
// diagnostics bundle it carried.

#include "support/https_server.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::test {

struct FormField {
    std::string name;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
    std::string data;
};

// The first header of that name (ASCII case-insensitive).
std::optional<std::string> request_header(const HttpsServer::Request& request, std::string_view name);

// The fields of a multipart/form-data body, split at the boundary its
// Content-Type names; empty when it names none.
std::vector<FormField> form_fields(const HttpsServer::Request& request);

struct BundleEntry {
    std::string name;
    unsigned mode = 0;
    long long mtime = 0;
    std::string data;
};

// The regular-file entries of a gzip-compressed tar archive, in order;
// throws when the bytes are not one.
std::vector<BundleEntry> read_tar_gz(const std::string& bytes);

} // namespace tolvex::test
