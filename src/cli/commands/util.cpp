#include "cli/commands/util.hpp"

#include "core/base/text.hpp"
#include "core/units/selector.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace tolvex::commands::util {

std::string InvalidBool::display() const {
    return fmt::format("Invalid boolean value: \"{}\". Use true/false, yes/no, or 1/0.", value);
}

Result<bool, InvalidBool> parse_bool(std::string_view value) {
    const auto lower = units::unicode_lowercase(value);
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
    if (!prompt.empty() && std::fwrite(prompt.data(), 1, prompt.size(), out) != prompt.size()) {
        return std::nullopt;
    }
    if (std::fflush(out) != 0) {
        return std::nullopt;
    }
    char* buffer = nullptr;
    std::size_t capacity = 0;
    const ssize_t n = ::getline(&buffer, &capacity, in);
    std::optional<std::string> line;
    if (n > 0) {
        line.emplace(buffer, static_cast<std::size_t>(n));
    }
    std::free(buffer);
    return line;
}

bool confirm(std::string_view question, bool default_yes, std::FILE* in, std::FILE* out) {
    const auto prompt = fmt::format("{} {} ", question, default_yes ? "[Y/n]" : "[y/N]");
    auto line = prompt_line(prompt, in, out);
    if (!line) {
        return false;
    }
    const auto answer = units::unicode_lowercase(trim(*line));
    if (answer.empty()) {
        return default_yes;
    }
    return answer == "y" || answer == "yes";
}

} // namespace tolvex::commands::util
