#include "core/base/icu_library.hpp"

#include "core/base/shared_library.hpp"
#include "core/base/text.hpp"
#include "generated/sonames.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>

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
        TOLVEX_BIND_ICU(lib, t, u_strFoldCase);
        TOLVEX_BIND_ICU(lib, t, unorm2_getNFKDInstance);
        TOLVEX_BIND_ICU(lib, t, unorm2_normalize);
    });
}

const IcuTransformLibrary& icu_transform_library() {
    return required_library_table<IcuTransformLibrary>(kIcuTransformSoname,
                                                       [](SharedLibrary& lib, IcuTransformLibrary& t) {
                                                           TOLVEX_BIND_ICU(lib, t, utrans_openU);
                                                           TOLVEX_BIND_ICU(lib, t, utrans_transUChars);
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

namespace {

// The "Latin-ASCII" transform, made once: its rules are compiled when it is
// opened, and one instance serves every thread under a lock (a transform
// keeps no state between calls, but ICU promises nothing of sharing one).
struct LatinToAscii {
    std::mutex mutex;
    UTransliterator* transform = nullptr;
};

LatinToAscii& latin_to_ascii() {
    static LatinToAscii shared;
    static const bool opened = [] {
        static constexpr std::u16string_view kId = u"Latin-ASCII";
        UErrorCode status = U_ZERO_ERROR;
        UTransliterator* transform = icu_transform_library().utrans_openU(
            kId.data(), static_cast<std::int32_t>(kId.size()), UTRANS_FORWARD, nullptr, 0, nullptr, &status);
        shared.transform = U_FAILURE(status) ? nullptr : transform;
        return true;
    }();
    static_cast<void>(opened);
    return shared;
}

std::u16string transformed_to_ascii(std::u16string text) {
    LatinToAscii& latin = latin_to_ascii();
    if (latin.transform == nullptr) return text;
    // A transform may lengthen the text ("æ" is "ae"): room for three units
    // of each, and the text as it was when even that is short.
    std::u16string out = text;
    out.resize(text.size() * 3 + 16);
    std::int32_t length = length_of(text.size());
    std::int32_t limit = length;
    UErrorCode status = U_ZERO_ERROR;
    {
        std::lock_guard lock(latin.mutex);
        icu_transform_library().utrans_transUChars(latin.transform, reinterpret_cast<UChar*>(out.data()), &length,
                                                   length_of(out.size()), 0, &limit, &status);
    }
    if (U_FAILURE(status)) return text;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

} // namespace

std::string folded_for_comparison(std::string_view text) {
    if (all_ascii(text)) return ascii_lowercase(text);
    const auto& icu = icu_library();
    const std::u16string source = utf16_of(text);
    const auto folded = convert_all<char16_t>(source.size() + 16, [&](UChar* dest, std::int32_t capacity,
                                                                      UErrorCode* status) {
        return icu.u_strFoldCase(dest, capacity, source.data(), length_of(source.size()), U_FOLD_CASE_DEFAULT,
                                 status);
    });
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfkd = icu.unorm2_getNFKDInstance(&status);
    if (U_FAILURE(status)) return utf8_of(folded);
    const auto decomposed = convert_all<char16_t>(folded.size() * 2 + 16, [&](UChar* dest, std::int32_t capacity,
                                                                            UErrorCode* err) {
        return icu.unorm2_normalize(nfkd, folded.data(), length_of(folded.size()), dest, capacity, err);
    });
    std::u16string bare;
    bare.reserve(decomposed.size());
    bool beyond_ascii = false;
    for (std::size_t i = 0; i < decomposed.size(); ++i) {
        UChar32 c = decomposed[i];
        std::size_t units = 1;
        if (U16_IS_LEAD(decomposed[i]) && i + 1 < decomposed.size() && U16_IS_TRAIL(decomposed[i + 1])) {
            c = U16_GET_SUPPLEMENTARY(decomposed[i], decomposed[i + 1]);
            units = 2;
        }
        if (icu.u_charType(c) != U_NON_SPACING_MARK) {
            bare.append(decomposed, i, units);
            beyond_ascii = beyond_ascii || c > 0x7F;
        }
        i += units - 1;
    }
    return utf8_of(beyond_ascii ? transformed_to_ascii(std::move(bare)) : bare);
}

} // namespace tolvex
