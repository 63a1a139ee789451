#include "support/report_service.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

namespace tolvex::test {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The value of `key="..."` (or unquoted) in a header's parameters.
std::optional<std::string> param(std::string_view header, std::string_view key) {
    const std::string h = lower(header);
    const std::string needle = std::string(key) + "=";
    std::size_t at = 0;
    while ((at = h.find(needle, at)) != std::string::npos) {
        if (at == 0 || h[at - 1] == ' ' || h[at - 1] == ';') {
            break;
        }
        at += needle.size();
    }
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::size_t begin = at + needle.size();
    if (begin < header.size() && header[begin] == '"') {
        const auto end = header.find('"', begin + 1);
        return std::string(header.substr(begin + 1, end - begin - 1));
    }
    const auto end = header.find(';', begin);
    return std::string(header.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
}

} // namespace

std::optional<std::string> request_header(const HttpsServer::Request& request, std::string_view name) {
    for (const auto& [k, v] : request.headers) {
        if (lower(k) == lower(name)) {
            return v;
        }
    }
    return std::nullopt;
}

std::vector<FormField> form_fields(const HttpsServer::Request& request) {
    const auto type = request_header(request, "Content-Type");
    if (!type || lower(*type).rfind("multipart/form-data", 0) != 0) {
        return {};
    }
    const auto boundary = param(*type, "boundary");
    if (!boundary) {
        return {};
    }
    const std::string delim = "--" + *boundary;
    const std::string& body = request.body;
    std::vector<FormField> out;
    std::size_t pos = body.find(delim);
    while (pos != std::string::npos) {
        pos += delim.size();
        if (body.compare(pos, 2, "--") == 0) {
            break; // the closing delimiter
        }
        pos += 2; // CRLF after the delimiter
        const auto head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) {
            break;
        }
        FormField field;
        std::string_view head(body.data() + pos, head_end - pos);
        std::size_t line_start = 0;
        while (line_start < head.size()) {
            auto line_end = head.find("\r\n", line_start);
            if (line_end == std::string_view::npos) {
                line_end = head.size();
            }
            const auto line = head.substr(line_start, line_end - line_start);
            const auto colon = line.find(':');
            const std::string key = lower(line.substr(0, colon));
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            if (key == "content-disposition") {
                field.name = param(value, "name").value_or("");
                field.file_name = param(value, "filename");
            } else if (key == "content-type") {
                field.content_type = std::string(value);
            }
            line_start = line_end + 2;
        }
        const std::size_t data_start = head_end + 4;
        const auto next = body.find("\r\n" + delim, data_start);
        if (next == std::string::npos) {
            break;
        }
        field.data = body.substr(data_start, next - data_start);
        out.push_back(std::move(field));
        pos = next + 2;
    }
    return out;
}

std::vector<BundleEntry> read_tar_gz(const std::string& bytes) {
    std::unique_ptr<archive, decltype(&archive_read_free)> ar(archive_read_new(), archive_read_free);
    archive_read_support_filter_gzip(ar.get());
    archive_read_support_format_tar(ar.get());
    if (archive_read_open_memory(ar.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        throw std::runtime_error("not a tar.gz archive");
    }
    std::vector<BundleEntry> out;
    archive_entry* entry = nullptr;
    int rc = 0;
    while ((rc = archive_read_next_header(ar.get(), &entry)) == ARCHIVE_OK) {
        BundleEntry e;
        e.name = archive_entry_pathname(entry);
        e.mode = archive_entry_perm(entry);
        e.mtime = archive_entry_mtime(entry);
        char buf[16384];
        la_ssize_t n = 0;
        while ((n = archive_read_data(ar.get(), buf, sizeof buf)) > 0) {
            e.data.append(buf, static_cast<std::size_t>(n));
        }
        if (n < 0) {
            throw std::runtime_error("damaged archive entry");
        }
        out.push_back(std::move(e));
    }
    if (rc != ARCHIVE_EOF) {
        throw std::runtime_error("damaged tar.gz archive");
    }
    return out;
}

} // namespace tolvex::test
