// SQLite, opened the first time the program calls one of its functions:
// most commands never open a store, and linked, the library would be mapped
// and relocated at every start. Each function the program calls is defined
// here under its own name and forwards through a table loaded at the first
// call (TOLVEX_FORWARD in core/base/shared_library.hpp); the rest of the
// program calls SQLite as usual. A library that cannot be opened ends the
// process at that first call with the loader's message, as the loader would
// have at start.

#include "core/base/shared_library.hpp"
#include "generated/sonames.hpp"

#include <sqlite3.h>

// Each entry gives a return type, a function name, the parameter list and the argument list. The
// two lists are wrapped in parentheses so that their commas do not split them into further macro
// arguments. The arguments must repeat the parameter names in the same order: swapping two of the
// same type, such as current and highest, would still compile. A signature has to agree with the
// declaration in sqlite3.h, which is included above. A further SQLite function used by the program
// needs an entry here to be forwarded.
#define TOLVEX_SQLITE_FUNCTIONS(X)                                                                             \
    X(int, sqlite3_bind_int64, (sqlite3_stmt * stmt, int index, sqlite3_int64 value), (stmt, index, value))   \
    X(int, sqlite3_bind_null, (sqlite3_stmt * stmt, int index), (stmt, index))                                \
    X(int, sqlite3_bind_text64,                                                                               \
      (sqlite3_stmt * stmt, int index, const char* text, sqlite3_uint64 size, void (*destructor)(void*),      \
       unsigned char encoding),                                                                               \
      (stmt, index, text, size, destructor, encoding))                                                        \
    X(int, sqlite3_busy_timeout, (sqlite3 * db, int ms), (db, ms))                                            \
    X(sqlite3_int64, sqlite3_changes64, (sqlite3 * db), (db))                                                 \
    X(sqlite3_int64, sqlite3_total_changes64, (sqlite3 * db), (db))                                           \
    X(int, sqlite3_db_status, (sqlite3 * db, int op, int* current, int* highest, int reset),                  \
      (db, op, current, highest, reset))                                                                      \
    X(int, sqlite3_clear_bindings, (sqlite3_stmt * stmt), (stmt))                                             \
    X(int, sqlite3_close_v2, (sqlite3 * db), (db))                                                            \
    X(const void*, sqlite3_column_blob, (sqlite3_stmt * stmt, int column), (stmt, column))                    \
    X(int, sqlite3_column_bytes, (sqlite3_stmt * stmt, int column), (stmt, column))                           \
    X(int, sqlite3_column_count, (sqlite3_stmt * stmt), (stmt))                                               \
    X(const char*, sqlite3_column_decltype, (sqlite3_stmt * stmt, int column), (stmt, column))                \
    X(double, sqlite3_column_double, (sqlite3_stmt * stmt, int column), (stmt, column))                       \
    X(sqlite3_int64, sqlite3_column_int64, (sqlite3_stmt * stmt, int column), (stmt, column))                 \
    X(const char*, sqlite3_column_name, (sqlite3_stmt * stmt, int column), (stmt, column))                    \
    X(const unsigned char*, sqlite3_column_text, (sqlite3_stmt * stmt, int column), (stmt, column))           \
    X(int, sqlite3_column_type, (sqlite3_stmt * stmt, int column), (stmt, column))                            \
    X(sqlite3_filename, sqlite3_db_filename, (sqlite3 * db, const char* name), (db, name))                    \
    X(const char*, sqlite3_errmsg, (sqlite3 * db), (db))                                                      \
    X(const char*, sqlite3_errstr, (int code), (code))                                                        \
    X(int, sqlite3_exec,                                                                                      \
      (sqlite3 * db, const char* sql, int (*callback)(void*, int, char**, char**), void* context,             \
       char** error),                                                                                         \
      (db, sql, callback, context, error))                                                                    \
    X(int, sqlite3_extended_result_codes, (sqlite3 * db, int on), (db, on))                                   \
    X(int, sqlite3_finalize, (sqlite3_stmt * stmt), (stmt))                                                   \
    X(void, sqlite3_free, (void* memory), (memory))                                                           \
    X(int, sqlite3_get_autocommit, (sqlite3 * db), (db))                                                      \
    X(sqlite3_int64, sqlite3_last_insert_rowid, (sqlite3 * db), (db))                                         \
    X(int, sqlite3_open_v2, (const char* filename, sqlite3** db, int flags, const char* vfs),                 \
      (filename, db, flags, vfs))                                                                             \
    X(int, sqlite3_prepare_v2,                                                                                \
      (sqlite3 * db, const char* sql, int size, sqlite3_stmt** stmt, const char** tail),                      \
      (db, sql, size, stmt, tail))                                                                            \
    X(int, sqlite3_reset, (sqlite3_stmt * stmt), (stmt))                                                      \
    X(int, sqlite3_step, (sqlite3_stmt * stmt), (stmt))

namespace tolvex {
namespace {

// Expands the list into the members of the table, one entry at a time. The members, their binding
// and the forwarding definitions all come from the same list, so an added or removed entry changes
// the three together.
struct SqliteTable {
    TOLVEX_SQLITE_FUNCTIONS(TOLVEX_FORWARDED_MEMBER)
};

// Hands required_library_table the library name and a callback that fills the table by expanding
// the list once more. The callback captures nothing and works only on its two parameters. The
// names lib and t are not passed to TOLVEX_FORWARDED_BINDING as arguments, so check what that
// macro expands to before renaming them.
const SqliteTable& sqlite_library() {
    return required_library_table<SqliteTable>(
        kSqliteSoname, [](SharedLibrary& lib, SqliteTable& t) { TOLVEX_SQLITE_FUNCTIONS(TOLVEX_FORWARDED_BINDING) });
}

} // namespace
} // namespace tolvex

// Adapts the four values of a list entry to TOLVEX_FORWARD, which takes the table expression in
// front of them. The entry for sqlite3_step becomes TOLVEX_FORWARD(tolvex::sqlite_library(), int,
// sqlite3_step, (sqlite3_stmt * stmt), (stmt)). The call is pasted in as text, so defining this
// macro loads nothing. The tolvex:: prefix is needed because the expansion below stands outside
// that namespace.
#define TOLVEX_SQLITE_FORWARD(ret, name, params, args) TOLVEX_FORWARD(tolvex::sqlite_library(), ret, name, params, args)

// Stands at global scope, where sqlite3.h declares these functions, and after sqlite_library(),
// which the expansions name. Statement::step, for instance, calls sqlite3_step as declared in the
// header, arrives at the definition made here and goes on through the table to the library. The
// list includes sqlite3_free, whose return type is void, so TOLVEX_FORWARD has to work for
// functions without a result too.
TOLVEX_SQLITE_FUNCTIONS(TOLVEX_SQLITE_FORWARD)
