// OpenSSL, opened the first time the program calls one of its functions.
//
// Linked into the program, libssl and libcrypto would be mapped and
// relocated at every start (a fifth of a short command's page faults), while
// most commands never hash, verify or speak TLS. The program is therefore
// not linked against them: this file defines each OpenSSL function the
// program calls, under its own name and with the signature its header
// declares (the compiler refuses a mismatch), and each definition forwards
// to the library's function through a table filled when the first of them
// is called (core/base/shared_library.hpp). Code elsewhere, Asio's TLS
// stream included, calls OpenSSL as usual.
//
// The definitions are hidden: the libraries never see them, so their own
// calls between each other stay theirs. A program that links the libraries
// directly (the tests) leaves this file out.
//
// A function missing here is a link error of the program; a library that
// cannot be opened at run time ends the process with the loader's message,
// as the loader itself would have at start.

#include "core/base/shared_library.hpp"
#include "generated/sonames.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

// Each function once: its return type, name, parameters and arguments.
#define TOLVEX_LIBCRYPTO_FUNCTIONS(X)                                                                          \
    X(long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg))                        \
    X(size_t, BIO_ctrl_pending, (BIO * b), (b))                                                               \
    X(int, BIO_free, (BIO * a), (a))                                                                          \
    X(int, BIO_new_bio_pair, (BIO * *bio1, size_t writebuf1, BIO** bio2, size_t writebuf2),                   \
      (bio1, writebuf1, bio2, writebuf2))                                                                     \
    X(BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))                                          \
    X(int, BIO_read, (BIO * b, void* data, int dlen), (b, data, dlen))                                        \
    X(int, BIO_write, (BIO * b, const void* data, int dlen), (b, data, dlen))                                 \
    X(void, ERR_clear_error, (void), ())                                                                      \
    X(unsigned long, ERR_get_error, (void), ())                                                               \
    X(const char*, ERR_lib_error_string, (unsigned long e), (e))                                              \
    X(const char*, ERR_reason_error_string, (unsigned long e), (e))                                           \
    X(int, EVP_DecodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))                     \
    X(int, EVP_EncodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))                     \
    X(int, EVP_Digest,                                                                                        \
      (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,             \
       ENGINE* impl),                                                                                         \
      (data, count, md, size, type, impl))                                                                    \
    X(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s), (ctx, md, s))          \
    X(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl))        \
    X(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt))                    \
    X(int, EVP_DigestVerify,                                                                                  \
      (EVP_MD_CTX * ctx, const unsigned char* sigret, size_t siglen, const unsigned char* tbs, size_t tbslen), \
      (ctx, sigret, siglen, tbs, tbslen))                                                                     \
    X(int, EVP_DigestVerifyInit,                                                                              \
      (EVP_MD_CTX * ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey),                 \
      (ctx, pctx, type, e, pkey))                                                                             \
    X(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))                                                       \
    X(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())                                                                \
    X(void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))                                                         \
    X(EVP_PKEY*, EVP_PKEY_new_raw_public_key, (int type, ENGINE* e, const unsigned char* pub, size_t len),    \
      (type, e, pub, len))                                                                                    \
    X(const EVP_MD*, EVP_blake2b512, (void), ())                                                              \
    X(const EVP_MD*, EVP_sha1, (void), ())                                                                    \
    X(const EVP_MD*, EVP_sha256, (void), ())                                                                  \
    X(unsigned char*, HMAC,                                                                                   \
      (const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data, size_t data_len,         \
       unsigned char* md, unsigned int* md_len),                                                              \
      (evp_md, key, key_len, data, data_len, md, md_len))                                                     \
    X(int, OPENSSL_sk_num, (const OPENSSL_STACK* st), (st))                                                   \
    X(void, OPENSSL_sk_pop_free, (OPENSSL_STACK * st, void (*func)(void*)), (st, func))                       \
    X(void*, OPENSSL_sk_value, (const OPENSSL_STACK* st, int i), (st, i))                                     \
    X(X509*, PEM_read_bio_X509, (BIO * bp, X509** x, pem_password_cb* cb, void* u), (bp, x, cb, u))           \
    X(void, X509_STORE_CTX_free, (X509_STORE_CTX * ctx), (ctx))                                               \
    X(STACK_OF(X509)*, X509_STORE_CTX_get1_certs, (X509_STORE_CTX * st, const X509_NAME* nm), (st, nm))       \
    X(int, X509_STORE_CTX_init,                                                                               \
      (X509_STORE_CTX * ctx, X509_STORE* store, X509* target, STACK_OF(X509) * untrusted),                    \
      (ctx, store, target, untrusted))                                                                        \
    X(X509_STORE_CTX*, X509_STORE_CTX_new, (void), ())                                                        \
    X(void, X509_STORE_free, (X509_STORE * v), (v))                                                           \
    X(X509_STORE*, X509_STORE_new, (void), ())                                                                \
    X(int, X509_STORE_set_default_paths, (X509_STORE * ctx), (ctx))                                           \
    X(int, X509_cmp, (const X509* a, const X509* b), (a, b))                                                  \
    X(void, X509_free, (X509 * a), (a))                                                                       \
    X(X509_NAME*, X509_get_subject_name, (const X509* a), (a))                                                \
    X(int, i2d_X509, (const X509* a, unsigned char** out), (a, out))                                          \
    X(X509_NAME*, X509_get_issuer_name, (const X509* a), (a))                                                 \
    X(int, X509_NAME_cmp, (const X509_NAME* a, const X509_NAME* b), (a, b))                                   \
    X(int, X509_NAME_get_text_by_NID, (const X509_NAME* name, int nid, char* buf, int len),                   \
      (name, nid, buf, len))                                                                                  \
    X(char*, X509_NAME_oneline, (const X509_NAME* a, char* buf, int size), (a, buf, size))                    \
    X(const char*, X509_get_default_cert_file, (void), ())                                                    \
    X(const char*, X509_get_default_cert_file_env, (void), ())                                                \
    X(X509*, d2i_X509, (X509 * *a, const unsigned char** in, long len), (a, in, len))

// Each row calls X with four arguments. Parameters and arguments keep their own parentheses so
// that their commas do not split the row: SSL_read passes int, SSL_read, (SSL * ssl, void* buf,
// int num) and (ssl, buf, num). The last group must repeat the parameter names in order, since two
// swapped arguments of the same type would still compile. Only real functions are listed; header
// macros such as SSL_set_tlsext_host_name expand to SSL_ctrl and need no row of their own.
#define TOLVEX_LIBSSL_FUNCTIONS(X)                                                                             \
    X(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))            \
    X(void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))                                                             \
    X(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * ctx), (ctx))                                  \
    X(void*, SSL_CTX_get_ex_data, (const SSL_CTX* ctx, int idx), (ctx, idx))                                  \
    X(SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx))                                \
    X(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))                                                \
    X(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* u), (ctx, u))                       \
    X(int, SSL_CTX_set_ex_data, (SSL_CTX * ctx, int idx, void* data), (ctx, idx, data))                       \
    X(uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op))                                 \
    X(void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback))     \
    X(int, SSL_accept, (SSL * ssl), (ssl))                                                                    \
    X(int, SSL_connect, (SSL * ssl), (ssl))                                                                   \
    X(long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))                    \
    X(void, SSL_free, (SSL * ssl), (ssl))                                                                     \
    X(int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code))                                        \
    X(void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx))                                          \
    X(int, SSL_get_shutdown, (const SSL* ssl), (ssl))                                                         \
    X(SSL*, SSL_new, (SSL_CTX * ctx), (ctx))                                                                  \
    X(int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num))                                        \
    X(void, SSL_set_bio, (SSL * s, BIO* rbio, BIO* wbio), (s, rbio, wbio))                                    \
    X(int, SSL_set_ex_data, (SSL * ssl, int idx, void* data), (ssl, idx, data))                               \
    X(int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num))                                 \
    X(const SSL_METHOD*, TLS_client_method, (void), ())                                                       \
    X(const SSL_METHOD*, TLS_method, (void), ())                                                              \
    X(const SSL_METHOD*, TLS_server_method, (void), ())

namespace tolvex {
namespace {

// The members come from the same rows that later fill them and define the forwarders, so one new
// row extends all three together and no slot can be left out of one of them. Rows follow each
// other without separators, so the macro given to the list has to end its own declaration. Row
// order sets the member order but carries no other meaning, as the entries are matched by name.
struct LibcryptoTable {
    TOLVEX_LIBCRYPTO_FUNCTIONS(TOLVEX_FORWARDED_MEMBER)
};

// Kept apart from the libcrypto table so that each library is opened on its own demand. A command
// that only takes a digest goes through EVP_sha256 and EVP_Digest, both in the other list, and so
// never asks for libssl. The list a function stands in therefore decides which library its first
// call opens, and a row belongs here only when libssl is the library that exports it.
struct LibsslTable {
    TOLVEX_LIBSSL_FUNCTIONS(TOLVEX_FORWARDED_MEMBER)
};

// The binding macro receives only the four parts of a row. It finds the library and the table
// through the lambda's parameter names, so `lib` and `t` cannot be renamed here alone. The lambda
// captures nothing and depends only on what it is handed. The result is a reference, so the
// forwarders have no null table to test for: a library that cannot be opened ends the process
// inside this call instead of reporting an error to the OpenSSL caller.
const LibcryptoTable& libcrypto() {
    return required_library_table<LibcryptoTable>(
        kLibcryptoSoname, [](SharedLibrary& lib, LibcryptoTable& t) { TOLVEX_LIBCRYPTO_FUNCTIONS(TOLVEX_FORWARDED_BINDING) });
}

// Does not call libcrypto() first, because the dynamic loader brings in the libcrypto that libssl
// depends on. Objects do cross between the two tables: a BIO made by BIO_new_bio_pair is handed to
// SSL_set_bio. That works because the loader maps a library with a given soname once, however
// often it is opened. Both sonames must therefore belong to the same OpenSSL release, or the two
// tables would reach different copies of libcrypto with separate state.
const LibsslTable& libssl() {
    return required_library_table<LibsslTable>(
        kLibsslSoname, [](SharedLibrary& lib, LibsslTable& t) { TOLVEX_LIBSSL_FUNCTIONS(TOLVEX_FORWARDED_BINDING) });
}

} // namespace
} // namespace tolvex

// Adapts the four arguments of a row to the five that TOLVEX_FORWARD takes by putting the table in
// front. `tolvex::libcrypto()` is passed as an expression, not as a value, so expanding the list
// opens nothing by itself. The name is qualified because the expansion takes place outside the
// namespace; the unnamed namespace inside tolvex does not get in the way, as its members can be
// reached through tolvex within this file.
#define TOLVEX_LIBCRYPTO_FORWARD(ret, name, params, args) TOLVEX_FORWARD(tolvex::libcrypto(), ret, name, params, args)
// The libssl counterpart, kept as a second macro because a row does not say which library it comes
// from. The SSL_free row, for example, becomes TOLVEX_FORWARD(tolvex::libssl(), void, SSL_free,
// (SSL * ssl), (ssl)). Rows that return void have no special form, which C++ permits because a
// void function may return the result of a void call.
#define TOLVEX_LIBSSL_FORWARD(ret, name, params, args) TOLVEX_FORWARD(tolvex::libssl(), ret, name, params, args)

// Expanded at global scope because the OpenSSL headers declare these functions there; inside
// tolvex they would be different functions and the callers' references would stay unresolved.
// Arguments and results pass through unchanged, so OpenSSL's ownership rules still hold: what
// X509_STORE_new returns is released with X509_STORE_free. A callback given to SSL_CTX_set_verify
// is likewise called by the library directly. Any of these calls can be the one that opens its
// library, such as BIO_new_mem_buf when the HTTP client checks an extra root, so a first call may
// take noticeably longer.
TOLVEX_LIBCRYPTO_FUNCTIONS(TOLVEX_LIBCRYPTO_FORWARD)
TOLVEX_LIBSSL_FUNCTIONS(TOLVEX_LIBSSL_FORWARD)
