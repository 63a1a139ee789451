#pragma once

// ICU's common library, opened the first time text needs its Unicode data
// (see shared_library.hpp): case mapping, normalization and character
// properties; and its library of transforms, opened the first time a text
// holds a letter that normalization cannot take to ASCII. Only the files
// that use ICU include this header.

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utrans.h>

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
    decltype(&::u_strFoldCase) u_strFoldCase = nullptr;
    decltype(&::unorm2_getNFKDInstance) unorm2_getNFKDInstance = nullptr;
    decltype(&::unorm2_normalize) unorm2_normalize = nullptr;
};

struct IcuTransformLibrary {
    decltype(&::utrans_openU) utrans_openU = nullptr;
    decltype(&::utrans_transUChars) utrans_transUChars = nullptr;
};

// The loaded library. The program cannot handle text without it: a library
// that cannot be loaded ends the process (exit_for_missing_library).
const IcuLibrary& icu_library();
const IcuTransformLibrary& icu_transform_library();

// `text` as UTF-16; malformed UTF-8 becomes U+FFFD.
std::u16string utf16_of(std::string_view text);

// `text` as UTF-8; unpaired surrogates become U+FFFD.
std::string utf8_of(std::u16string_view text);

// Full case mappings of the root locale, the same on every machine: the
// whole text at once, so that context-dependent ("Σ" at a word's end) and
// one-to-many ("ß" to "SS") mappings come out right.
std::string full_lowercase(std::string_view text);
std::string full_uppercase(std::string_view text);

// `text` with the differences a reader passes over when comparing words
// taken out, so that a word written in its own alphabet compares equal to
// its plain-Latin spelling ("Contraseña" and "contrasena", "HASŁO" and
// "haslo", "Straße" and "strasse"): full case folding, compatibility
// decomposition (NFKD) with the non-spacing marks it splits off dropped,
// and what is still outside ASCII taken through ICU's "Latin-ASCII"
// transform, which knows the letters that decomposition does not split
// ("ł", "ø", "đ"). Letters of other scripts stay as they are, folded.
// ASCII text is only lower-cased, without the library.
std::string folded_for_comparison(std::string_view text);

} // namespace tolvex
