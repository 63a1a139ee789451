#pragma once

// ICU's common library, opened the first time text needs its Unicode data
// (see shared_library.hpp): case mapping and character properties. Only the
// files that use ICU include this header.

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <string>
#include <string_view>

namespace tolvex {

struct IcuLibrary {
    decltype(&::u_strFromUTF8WithSub) u_strFromUTF8WithSub = nullptr;
    decltype(&::u_strToUTF8WithSub) u_strToUTF8WithSub = nullptr;
    decltype(&::u_strToLower) u_strToLower = nullptr;
    decltype(&::u_strToUpper) u_strToUpper = nullptr;
    decltype(&::u_hasBinaryProperty) u_hasBinaryProperty = nullptr;
    decltype(&::u_charType) u_charType = nullptr;
};

// The loaded library. The program cannot handle text without it: a library
// that cannot be loaded ends the process (exit_for_missing_library).
const IcuLibrary& icu_library();

// `text` as UTF-16; malformed UTF-8 becomes U+FFFD.
std::u16string utf16_of(std::string_view text);

// `text` as UTF-8; unpaired surrogates become U+FFFD.
std::string utf8_of(std::u16string_view text);

// Full case mappings of the root locale, the same on every machine: the
// whole text at once, so that context-dependent ("Σ" at a word's end) and
// one-to-many ("ß" to "SS") mappings come out right.
std::string full_lowercase(std::string_view text);
std::string full_uppercase(std::string_view text);

} // namespace tolvex
