#include "core/base/icu_library.hpp"

#include "core/base/shared_library.hpp"
#include "core/base/text.hpp"
#include "generated/sonames.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

// ICU names its functions with its version appended (u_strToLower_72); the
// headers map the plain names onto those, so a name is looked up as the
// headers spell it once expanded.
#define TOLVEX_ICU_SYMBOL(name) TOLVEX_ICU_STRING(name)
#define TOLVEX_ICU_STRING(name) #name
#define TOLVEX_BIND_ICU(lib, table, name) (lib).bind((table).name, TOLVEX_ICU_SYMBOL(name))

namespace tolvex {

namespace {

constexpr UChar32 kReplacement = 0xFFFD;

// Runs an ICU conversion that writes at most `capacity` units into `out`,
// once to learn the length and once more when the first guess was short.
template <class Unit, class Convert>
std::basic_string<Unit> convert_all(std::size_t guess, Convert convert) {
    std::basic_string<Unit> out(guess, Unit{});
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t length = convert(out.data(), static_cast<std::int32_t>(out.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(length), Unit{});
            continue;
        }
        if (U_FAILURE(status)) {
            return {};
        }
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return {};
}

std::int32_t length_of(std::size_t size) {
    return size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
               ? std::numeric_limits<std::int32_t>::max()
               : static_cast<std::int32_t>(size);
}

using CaseMapping = decltype(&::u_strToLower);

// Text of ASCII characters alone converts and case-maps one byte to one unit
// under every Unicode rule, so it needs no library (and a short command that
// only sorts ASCII names never loads ICU).
template <class Unit>
bool all_ascii(std::basic_string_view<Unit> text) {
    for (const Unit unit : text) {
        if (static_cast<std::uint32_t>(unit) > 0x7F) {
            return false;
        }
    }
    return true;
}

std::string map_case(std::string_view text, CaseMapping mapping) {
    const std::u16string source = utf16_of(text);
    const auto mapped = convert_all<char16_t>(source.size() + 16, [&](UChar* dest, std::int32_t capacity,
                                                                      UErrorCode* status) {
        return mapping(dest, capacity, source.data(), length_of(source.size()), "", status);
    });
    return utf8_of(mapped);
}

} // namespace

const IcuLibrary& icu_library() {
    return required_library_table<IcuLibrary>(kIcuSoname, [](SharedLibrary& lib, IcuLibrary& t) {
        TOLVEX_BIND_ICU(lib, t, u_strFromUTF8WithSub);
        TOLVEX_BIND_ICU(lib, t, u_strToUTF8WithSub);
        TOLVEX_BIND_ICU(lib, t, u_strToLower);
        TOLVEX_BIND_ICU(lib, t, u_strToUpper);
        TOLVEX_BIND_ICU(lib, t, u_hasBinaryProperty);
        TOLVEX_BIND_ICU(lib, t, u_charType);
    });
}

std::u16string utf16_of(std::string_view text) {
    if (all_ascii(text)) {
        return std::u16string(text.begin(), text.end());
    }
    const auto& icu = icu_library();
    return convert_all<char16_t>(text.size(), [&](UChar* dest, std::int32_t capacity, UErrorCode* status) {
        std::int32_t length = 0;
        icu.u_strFromUTF8WithSub(dest, capacity, &length, text.data(), length_of(text.size()), kReplacement,
                                 nullptr, status);
        return length;
    });
}

std::string utf8_of(std::u16string_view text) {
    if (all_ascii(text)) {
        std::string out(text.size(), '\0');
        std::transform(text.begin(), text.end(), out.begin(), [](char16_t unit) { return static_cast<char>(unit); });
        return out;
    }
    const auto& icu = icu_library();
    return convert_all<char>(text.size() * 3, [&](char* dest, std::int32_t capacity, UErrorCode* status) {
        std::int32_t length = 0;
        icu.u_strToUTF8WithSub(dest, capacity, &length, text.data(), length_of(text.size()), kReplacement,
                               nullptr, status);
        return length;
    });
}

std::string full_lowercase(std::string_view text) {
    return all_ascii(text) ? ascii_lowercase(text) : map_case(text, icu_library().u_strToLower);
}

std::string full_uppercase(std::string_view text) {
    return all_ascii(text) ? ascii_uppercase(text) : map_case(text, icu_library().u_strToUpper);
}

} // namespace tolvex
