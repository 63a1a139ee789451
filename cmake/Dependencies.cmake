find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(date REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(RNP REQUIRED IMPORTED_TARGET librnp)
pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(RSVG REQUIRED IMPORTED_TARGET librsvg-2.0 cairo)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
find_package(OpenSSL REQUIRED)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# The DNS self-test asks one name server directly.
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)

# libcurl, libarchive, librnp, librsvg, ICU, SQLite and OpenSSL are not linked
# into the program: it opens each the first time a feature needs it
# (src/core/base/shared_library.hpp; SQLite and OpenSSL through the forwarding
# files src/core/sqlite/sqlite_library.cpp and src/core/net/openssl_library.cpp),
# so that a short command does not load them and the dozens of libraries
# they pull in. The names it opens are the shared-object names of the
# libraries that came with the headers it was compiled against.
function(tolvex_soname out library_list match)
  foreach(_lib IN LISTS library_list)
    if(_lib MATCHES "${match}")
      execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${_lib} OUTPUT_VARIABLE _dump RESULT_VARIABLE _rc
                      ERROR_QUIET)
      if(_rc EQUAL 0 AND _dump MATCHES "SONAME +([^ \n]+)")
        set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  message(FATAL_ERROR "cannot read the shared-object name of ${match} from: ${library_list}")
endfunction()
tolvex_soname(TOLVEX_CURL_SONAME "${CURL_LINK_LIBRARIES}" "libcurl")
tolvex_soname(TOLVEX_ARCHIVE_SONAME "${LIBARCHIVE_LINK_LIBRARIES}" "libarchive")
tolvex_soname(TOLVEX_RNP_SONAME "${RNP_LINK_LIBRARIES}" "librnp")
tolvex_soname(TOLVEX_RSVG_SONAME "${RSVG_LINK_LIBRARIES}" "librsvg")
tolvex_soname(TOLVEX_SQLITE_SONAME "${SQLITE3_LINK_LIBRARIES}" "libsqlite3")
tolvex_soname(TOLVEX_ICU_SONAME "${ICU_LINK_LIBRARIES}" "libicuuc")
tolvex_soname(TOLVEX_ICU_TRANSFORM_SONAME "${ICU_LINK_LIBRARIES}" "libicui18n")
tolvex_soname(TOLVEX_LIBSSL_SONAME "${OPENSSL_SSL_LIBRARY}" "libssl")
tolvex_soname(TOLVEX_LIBCRYPTO_SONAME "${OPENSSL_CRYPTO_LIBRARY}" "libcrypto")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/include/generated/sonames.hpp CONTENT
"#pragma once
// Written by the build: the libraries the program opens when first needed.
namespace tolvex {
inline constexpr const char* kCurlSoname = \"@TOLVEX_CURL_SONAME@\";
inline constexpr const char* kArchiveSoname = \"@TOLVEX_ARCHIVE_SONAME@\";
inline constexpr const char* kRnpSoname = \"@TOLVEX_RNP_SONAME@\";
inline constexpr const char* kRsvgSoname = \"@TOLVEX_RSVG_SONAME@\";
inline constexpr const char* kSqliteSoname = \"@TOLVEX_SQLITE_SONAME@\";
inline constexpr const char* kIcuSoname = \"@TOLVEX_ICU_SONAME@\";
inline constexpr const char* kIcuTransformSoname = \"@TOLVEX_ICU_TRANSFORM_SONAME@\";
inline constexpr const char* kLibsslSoname = \"@TOLVEX_LIBSSL_SONAME@\";
inline constexpr const char* kLibcryptoSoname = \"@TOLVEX_LIBCRYPTO_SONAME@\";
} // namespace tolvex
" @ONLY)

# The headers of a library the program opens when first needed, without
# linking it.
function(tolvex_headers_only name target)
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE $<TARGET_PROPERTY:${target},INTERFACE_INCLUDE_DIRECTORIES>
                                                ${CMAKE_BINARY_DIR}/include)
  target_compile_options(${name} INTERFACE $<TARGET_PROPERTY:${target},INTERFACE_COMPILE_OPTIONS>)
  target_compile_definitions(${name} INTERFACE $<TARGET_PROPERTY:${target},INTERFACE_COMPILE_DEFINITIONS>)
endfunction()
tolvex_headers_only(tolvex_curl_headers PkgConfig::CURL)
tolvex_headers_only(tolvex_archive_headers PkgConfig::LIBARCHIVE)
tolvex_headers_only(tolvex_rnp_headers PkgConfig::RNP)
tolvex_headers_only(tolvex_rsvg_headers PkgConfig::RSVG)
tolvex_headers_only(tolvex_openssl_headers OpenSSL::SSL)
tolvex_headers_only(tolvex_icu_headers PkgConfig::ICU)
tolvex_headers_only(tolvex_sqlite_headers PkgConfig::SQLITE3)

# fmt, RE2, toml++ and yaml-cpp: the libraries compile against their headers,
# and each program chooses how they are linked. Tests and benchmarks take the
# shared libraries (tolvex_third_party); the program itself takes them built
# in, with the C++ runtime, where the archives exist (src/CMakeLists.txt).
tolvex_headers_only(tolvex_fmt_headers fmt::fmt)
tolvex_headers_only(tolvex_re2_headers PkgConfig::RE2)
tolvex_headers_only(tolvex_toml_headers PkgConfig::TOMLPLUSPLUS)
tolvex_headers_only(tolvex_yamlcpp_headers PkgConfig::YAMLCPP)
add_library(tolvex_third_party INTERFACE)
target_link_libraries(tolvex_third_party INTERFACE fmt::fmt PkgConfig::RE2 PkgConfig::TOMLPLUSPLUS PkgConfig::YAMLCPP)

if(NOT EXISTS /usr/include/tl/expected.hpp)
  message(FATAL_ERROR "tl::expected not found: run scripts/install-deps")
endif()

if(TOLVEX_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TOLVEX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
