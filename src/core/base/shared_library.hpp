#pragma once

// System libraries opened the first time a feature needs them. Linking them
// into the program would make every run map and relocate them (and the
// dozens of libraries they pull in) before `main`, which is most of the time
// a short command spends; most commands never fetch, unpack, verify a
// signature or draw an icon.
//
// A library's functions are reached through a table of pointers, one member
// per function, named as the library names it:
//
//   struct CurlLibrary { decltype(&::curl_easy_init) curl_easy_init = nullptr; ... };
//
//   Result<const CurlLibrary*, std::string> curl = library_table<CurlLibrary>(soname,
//       [](SharedLibrary& lib, CurlLibrary& t) { TOLVEX_BIND(lib, t, curl_easy_init); ... });
//
// The library stays loaded for the life of the process.

#include "core/base/result.hpp"

#include <string>
#include <utility>

namespace tolvex {

class SharedLibrary {
public:
    // Opens `soname` with every symbol resolved now and none made visible to
    // other libraries. The error is the loader's message.
    static Result<SharedLibrary, std::string> open(const char* soname);

    // Points `slot` at the library's function `name`; a missing one leaves
    // the slot empty and is reported by `error`.
    template <class Fn>
    void bind(Fn*& slot, const char* name) {
        slot = reinterpret_cast<Fn*>(find(name));
    }

    // The first failed `bind`'s message, empty when every function was found.
    const std::string& error() const { return error_; }

private:
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    void* find(const char* name);

    void* handle_ = nullptr;
    std::string error_;
};

// Opens `soname` and fills a `Table` with `bind_all(SharedLibrary&, Table&)`,
// or says why it could not: "failed to load {soname}: {loader message}".
template <class Table, class Bind>
Result<Table, std::string> load_library(const char* soname, Bind&& bind_all) {
    auto lib = SharedLibrary::open(soname);
    if (!lib) {
        return Err("failed to load " + std::string(soname) + ": " + lib.error());
    }
    Table table;
    std::forward<Bind>(bind_all)(*lib, table);
    if (!lib->error().empty()) {
        return Err("failed to load " + std::string(soname) + ": " + lib->error());
    }
    return table;
}

// The `Table` of a library, loaded by the first call for that table type and
// kept, with its outcome, for the life of the process. Safe from any thread;
// `bind_all` runs once, before any caller sees the table.
template <class Table, class Bind>
Result<const Table*, std::string> library_table(const char* soname, Bind&& bind_all) {
    static const Result<Table, std::string> loaded = load_library<Table>(soname, std::forward<Bind>(bind_all));
    if (!loaded) {
        return Err(loaded.error());
    }
    return &*loaded;
}

// Ends the process for a library it cannot go on without:
// "tolvex: {message}" on standard error, exit status 127, as the loader
// would have ended a program linked against it.
[[noreturn]] void exit_for_missing_library(const std::string& message);

// The `Table` of a library the program cannot work without (its own text
// handling, SQLite, OpenSSL): as `library_table`, but a library that cannot
// be loaded ends the process (exit_for_missing_library). After the first
// call a call costs one check of a static, as it is made for every call into
// such a library.
template <class Table, class Bind>
const Table& required_library_table(const char* soname, Bind&& bind_all) {
    static const Table& table = [&]() -> const Table& {
        auto loaded = library_table<Table>(soname, std::forward<Bind>(bind_all));
        if (!loaded) {
            exit_for_missing_library(loaded.error());
        }
        return **loaded;
    }();
    return table;
}

} // namespace tolvex

// Points the member `name` of `table` at the library's function of that name.
#define TOLVEX_BIND(lib, table, name) (lib).bind((table).name, #name)

// A library reached by the program under the library's own names: a list
// X(return type, name, (parameters), (arguments)) of its functions gives the
// table's members (TOLVEX_FORWARDED_MEMBER), its bindings inside a
// `[](SharedLibrary& lib, Table& t)` (TOLVEX_FORWARDED_BINDING), and one
// definition per function that calls through the table `table_expr`
// returns (TOLVEX_FORWARD). The definitions carry the signatures the
// library's header declares, so a mismatch does not compile; they are hidden,
// so that the library never sees them in place of its own.
#define TOLVEX_FORWARDED_MEMBER(ret, name, params, args) decltype(&::name) name = nullptr;
#define TOLVEX_FORWARDED_BINDING(ret, name, params, args) TOLVEX_BIND(lib, t, name);
#define TOLVEX_FORWARD(table_expr, ret, name, params, args)                                                     \
    extern "C" __attribute__((visibility("hidden"))) ret name params { return (table_expr).name args; }
