#include "core/frameworks/manifest.hpp"

#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/frameworks/lockfile.hpp"
#include "core/persistence/bounded_read.hpp"

#include <array>
#include <set>

namespace tolvex::frameworks {

namespace {

constexpr std::array<std::string_view, 4> kReadKeys = {"name", "scripts", "dependencies", "devDependencies"};

// Walks the parser's events to find a read key given twice in the outermost
// object. Keys the manifest record skips may repeat, as may keys inside the
// maps (the last one wins there, as in the parsed value).
class OuterDuplicates {
public:
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::Value::number_integer_t) { return true; }
    bool number_unsigned(json::Value::number_unsigned_t) { return true; }
    bool number_float(json::Value::number_float_t, const json::Value::string_t&) { return true; }
    bool string(json::Value::string_t&) { return true; }
    bool binary(json::Value::binary_t&) { return true; }
    bool start_object(std::size_t) { return ++depth_, true; }
    bool start_array(std::size_t) { return ++depth_, true; }
    bool end_object() { return --depth_, true; }
    bool end_array() { return --depth_, true; }
    bool key(json::Value::string_t& k) {
        if (depth_ != 1 || std::find(kReadKeys.begin(), kReadKeys.end(), k) == kReadKeys.end()) {
            return true;
        }
        if (!seen_.insert(k).second) {
            duplicate_ = true;
            return false;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool duplicate() const { return duplicate_; }

private:
    std::size_t depth_ = 0;
    std::set<std::string, std::less<>> seen_;
    bool duplicate_ = false;
};

bool has_outer_duplicate(std::string_view text) {
    OuterDuplicates walker;
    try {
        json::Value::sax_parse(text, &walker, json::Value::input_format_t::json, /*strict=*/true,
                               /*ignore_comments=*/false);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        // The text already parsed once; nothing here is expected to throw.
        return true;
    }
    return walker.duplicate();
}

} // namespace

bool PackageJson::has_script(std::string_view script) const {
    return scripts && scripts->find(std::string(script)) != scripts->end();
}

std::optional<PackageJson> parse_package_json(const std::filesystem::path& dir) {
    static const auto record = json::Record<PackageJson>("struct PackageJson")
                                   .optional("name", &PackageJson::name)
                                   .optional("scripts", &PackageJson::scripts)
                                   .optional("dependencies", &PackageJson::dependencies)
                                   .optional("devDependencies", &PackageJson::dev_dependencies);
    auto read = bounded_read::read_file_capped(dir / "package.json", kMaxPackageJsonBytes);
    if (!read || !read->has_value() || !is_valid_utf8(**read)) {
        return std::nullopt;
    }
    const std::string& text = **read;
    auto doc = json::parse(text);
    if (!doc || has_outer_duplicate(text)) {
        return std::nullopt;
    }
    auto manifest = record.read(*doc);
    if (!manifest) {
        return std::nullopt;
    }
    return std::move(*manifest);
}

bool has_dependency(const PackageJson& manifest, std::string_view package) {
    const std::string key(package);
    return (manifest.dependencies && manifest.dependencies->contains(key)) ||
           (manifest.dev_dependencies && manifest.dev_dependencies->contains(key));
}

PackageManager detect_package_manager(const std::filesystem::path& dir) {
    if (auto lockfile = detect_lockfile_with_name(dir)) {
        return lockfile->manager;
    }
    return PackageManager::Npm;
}

} // namespace tolvex::frameworks
