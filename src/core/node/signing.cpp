/*
 * Verifies detached OpenPGP signatures with librnp, which is loaded at run time and called through
 * a table of function pointers. Keyring::from_armored comes first: it tests that the library
 * loaded, creates the rnp context and imports the keys into it. A keyring whose context is null
 * stands for "no keys", and both the verification and the fingerprint listing test for that before
 * they touch the library. Verification reads the status of each signature and reduces them to one
 * outcome, which shasums_verify_message puts into words for the user.
 */
#include "core/node/signing.hpp"

#include "core/base/shared_library.hpp"
#include "generated/sonames.hpp"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdint>
#include <optional>

namespace tolvex::node::signing {

// prod_keyring passes this as a string_view, which measures it with strlen, so the text must end
// in a NUL.
extern const char* const kReleaseKeysArmored;

namespace {

// librnp, loaded by the first keyring (see core/base/shared_library.hpp).
struct RnpLibrary {
    // decltype takes each type from rnp's header without calling the function, so the pointers
    // keep the exact prototypes. A new function needs a member here and a TOLVEX_BIND line in
    // rnp_library.
    decltype(&::rnp_buffer_destroy) rnp_buffer_destroy = nullptr;
    decltype(&::rnp_ffi_create) rnp_ffi_create = nullptr;
    decltype(&::rnp_ffi_destroy) rnp_ffi_destroy = nullptr;
    decltype(&::rnp_identifier_iterator_create) rnp_identifier_iterator_create = nullptr;
    decltype(&::rnp_identifier_iterator_destroy) rnp_identifier_iterator_destroy = nullptr;
    decltype(&::rnp_identifier_iterator_next) rnp_identifier_iterator_next = nullptr;
    decltype(&::rnp_import_keys) rnp_import_keys = nullptr;
    decltype(&::rnp_input_destroy) rnp_input_destroy = nullptr;
    decltype(&::rnp_input_from_memory) rnp_input_from_memory = nullptr;
    decltype(&::rnp_key_handle_destroy) rnp_key_handle_destroy = nullptr;
    decltype(&::rnp_key_is_primary) rnp_key_is_primary = nullptr;
    decltype(&::rnp_locate_key) rnp_locate_key = nullptr;
    decltype(&::rnp_op_verify_destroy) rnp_op_verify_destroy = nullptr;
    decltype(&::rnp_op_verify_detached_create) rnp_op_verify_detached_create = nullptr;
    decltype(&::rnp_op_verify_execute) rnp_op_verify_execute = nullptr;
    decltype(&::rnp_op_verify_get_signature_at) rnp_op_verify_get_signature_at = nullptr;
    decltype(&::rnp_op_verify_get_signature_count) rnp_op_verify_get_signature_count = nullptr;
    decltype(&::rnp_op_verify_signature_get_handle) rnp_op_verify_signature_get_handle = nullptr;
    decltype(&::rnp_op_verify_signature_get_status) rnp_op_verify_signature_get_status = nullptr;
    decltype(&::rnp_signature_get_key_fprint) rnp_signature_get_key_fprint = nullptr;
    decltype(&::rnp_signature_get_keyid) rnp_signature_get_keyid = nullptr;
    decltype(&::rnp_signature_handle_destroy) rnp_signature_handle_destroy = nullptr;
};

Result<const RnpLibrary*, std::string> rnp_library() {
    return library_table<RnpLibrary>(kRnpSoname, [](SharedLibrary& lib, RnpLibrary& t) {
        // A member left out of this list would stay null, and the first call through it would
        // crash.
        TOLVEX_BIND(lib, t, rnp_buffer_destroy);
        TOLVEX_BIND(lib, t, rnp_ffi_create);
        TOLVEX_BIND(lib, t, rnp_ffi_destroy);
        TOLVEX_BIND(lib, t, rnp_identifier_iterator_create);
        TOLVEX_BIND(lib, t, rnp_identifier_iterator_destroy);
        TOLVEX_BIND(lib, t, rnp_identifier_iterator_next);
        TOLVEX_BIND(lib, t, rnp_import_keys);
        TOLVEX_BIND(lib, t, rnp_input_destroy);
        TOLVEX_BIND(lib, t, rnp_input_from_memory);
        TOLVEX_BIND(lib, t, rnp_key_handle_destroy);
        TOLVEX_BIND(lib, t, rnp_key_is_primary);
        TOLVEX_BIND(lib, t, rnp_locate_key);
        TOLVEX_BIND(lib, t, rnp_op_verify_destroy);
        TOLVEX_BIND(lib, t, rnp_op_verify_detached_create);
        TOLVEX_BIND(lib, t, rnp_op_verify_execute);
        TOLVEX_BIND(lib, t, rnp_op_verify_get_signature_at);
        TOLVEX_BIND(lib, t, rnp_op_verify_get_signature_count);
        TOLVEX_BIND(lib, t, rnp_op_verify_signature_get_handle);
        TOLVEX_BIND(lib, t, rnp_op_verify_signature_get_status);
        TOLVEX_BIND(lib, t, rnp_signature_get_key_fprint);
        TOLVEX_BIND(lib, t, rnp_signature_get_keyid);
        TOLVEX_BIND(lib, t, rnp_signature_handle_destroy);
    });
}

// The loaded library; only reached once a keyring holds an object of it.
const RnpLibrary& librnp() {
    // Dereferences the result and then the pointer in it, with no check of its own. from_armored
    // makes that check before its first call, and the other users need a keyring with a live
    // context.
    return **rnp_library();
}

} // namespace

// Owns the rnp context. Copies of a Keyring share one Impl, so the context goes when the last copy
// does; a null ffi means the empty keyring and leaves nothing to destroy.
struct Keyring::Impl {
    rnp_ffi_t ffi = nullptr;
    ~Impl() {
        if (ffi) {
            librnp().rnp_ffi_destroy(ffi);
        }
    }
};

namespace {

// Holds an rnp input over bytes in memory. The final false tells rnp not to copy them, so the
// bytes must outlive this object. If creation fails, in stays null, and callers test it before
// use.
struct Input {
    rnp_input_t in = nullptr;
    Input(std::string_view bytes) {
        librnp().rnp_input_from_memory(&in, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), false);
    }
    ~Input() {
        if (in) {
            librnp().rnp_input_destroy(in);
        }
    }
    // A copy would hold the same handle and destroy it a second time.
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
};

// Takes over a string that rnp allocated: copies it, then frees it with rnp's own function on each
// path where there is one. Failure, null and an empty string all become none, so that issuer_of
// can try its next source.
std::optional<std::string> take_buffer(rnp_result_t result, char* buffer) {
    if (buffer == nullptr) {
        return std::nullopt;
    }
    if (result != RNP_SUCCESS) {
        librnp().rnp_buffer_destroy(buffer);
        return std::nullopt;
    }
    std::string out(buffer);
    librnp().rnp_buffer_destroy(buffer);
    if (out.empty()) {
        return std::nullopt;
    }
    return out;
}

// Names the key that a signature claims as its maker, for the UnknownSigner outcome. The full
// fingerprint is preferred; the shorter key id is asked for only when the signature gives no
// fingerprint.
std::string issuer_of(rnp_op_verify_signature_t sig) {
    rnp_signature_handle_t handle = nullptr;
    if (librnp().rnp_op_verify_signature_get_handle(sig, &handle) != RNP_SUCCESS || handle == nullptr) {
        return "<no issuer in signature>";
    }
    char* fp = nullptr;
    const rnp_result_t fp_result = librnp().rnp_signature_get_key_fprint(handle, &fp);
    auto fingerprint = take_buffer(fp_result, fp);
    std::optional<std::string> keyid;
    if (!fingerprint) {
        char* id = nullptr;
        const rnp_result_t id_result = librnp().rnp_signature_get_keyid(handle, &id);
        keyid = take_buffer(id_result, id);
    }
    // Both texts are copies by now, so the handle can be released once, ahead of the three
    // returns.
    librnp().rnp_signature_handle_destroy(handle);
    if (fingerprint) {
        return *fingerprint;
    }
    if (keyid) {
        return *keyid;
    }
    return "<no issuer in signature>";
}

} // namespace

Keyring Keyring::from_armored(std::string_view text) {
    auto impl = std::make_shared<Impl>();
    // Without the library the keyring is empty, so nothing verifies.
    if (!rnp_library() || librnp().rnp_ffi_create(&impl->ffi, "GPG", "GPG") != RNP_SUCCESS) {
        impl->ffi = nullptr;
        return Keyring(std::move(impl));
    }
    // Several armoured blocks follow one another; each import takes the
    // keys it can read and skips the rest.
    std::size_t pos = 0;
    constexpr std::string_view kBegin = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
    constexpr std::string_view kEnd = "-----END PGP PUBLIC KEY BLOCK-----";
    while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
        // A block runs from its BEGIN line through the whole END marker, and text between blocks
        // is ignored. A block without an END marker stops the scan, but the keys imported before
        // it stay.
        std::size_t end = text.find(kEnd, pos);
        if (end == std::string_view::npos) {
            break;
        }
        end += kEnd.size();
        Input block(text.substr(pos, end - pos));
        if (block.in) {
            // The result is not looked at: a block that fails adds nothing, and the following
            // blocks are still imported.
            librnp().rnp_import_keys(impl->ffi, block.in,
                            RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_PERMISSIVE, nullptr);
        }
        // Searching on from behind the END marker moves the loop forward; from the old position it
        // would find the same block again.
        pos = end;
    }
    return Keyring(std::move(impl));
}

std::vector<std::string> Keyring::fingerprints() const {
    std::vector<std::string> out;
    if (!impl_->ffi) {
        return out;
    }
    rnp_identifier_iterator_t it = nullptr;
    if (librnp().rnp_identifier_iterator_create(impl_->ffi, &it, "fingerprint") != RNP_SUCCESS) {
        return out;
    }
    const char* id = nullptr;
    // The iterator owns the id text, so a fingerprint to be returned is copied into the list.
    while (librnp().rnp_identifier_iterator_next(it, &id) == RNP_SUCCESS && id != nullptr) {
        rnp_key_handle_t key = nullptr;
        if (librnp().rnp_locate_key(impl_->ffi, "fingerprint", id, &key) == RNP_SUCCESS && key != nullptr) {
            bool primary = false;
            // The iterator also yields subkeys; this keeps one entry for each primary key.
            if (librnp().rnp_key_is_primary(key, &primary) == RNP_SUCCESS && primary) {
                out.emplace_back(id);
            }
            librnp().rnp_key_handle_destroy(key);
        }
    }
    librnp().rnp_identifier_iterator_destroy(it);
    return out;
}

const Keyring& prod_keyring() {
    // A local static is built on the first call, and the language makes that initialisation
    // thread-safe.
    static const Keyring keyring = Keyring::from_armored(kReleaseKeysArmored);
    return keyring;
}

VerifyOutcome verify_shasums_against_keyring(std::string_view message, std::string_view signature,
                                             const Keyring& keyring) {
    // The answer for every early exit; an outcome improves on it only through an explicit finding
    // below.
    const VerifyOutcome bad{VerifyOutcome::Kind::BadSignature, {}};
    // Only the binary form is accepted: an OpenPGP packet starts with its
    // high bit set, armour with "-----".
    if (signature.empty() || (static_cast<unsigned char>(signature.front()) & 0x80) == 0 || !keyring.impl().ffi) {
        return bad;
    }
    // Both inputs must stay alive while the operation uses them, so op is destroyed before each
    // return that follows its creation.
    Input data(message);
    Input sig(signature);
    if (!data.in || !sig.in) {
        return bad;
    }
    rnp_op_verify_t op = nullptr;
    if (librnp().rnp_op_verify_detached_create(&op, keyring.impl().ffi, data.in, sig.in) != RNP_SUCCESS) {
        return bad;
    }
    (void)librnp().rnp_op_verify_execute(op);
    // The overall result of the run is dropped on purpose: the status of each signature decides,
    // so one signature by an unknown key does not spoil a good one beside it.
    std::size_t count = 0;
    VerifyOutcome outcome = bad;
    if (librnp().rnp_op_verify_get_signature_count(op, &count) == RNP_SUCCESS && count > 0) {
        bool any_known = false;
        std::optional<std::string> first_unknown;
        for (std::size_t i = 0; i < count; ++i) {
            rnp_op_verify_signature_t s = nullptr;
            if (librnp().rnp_op_verify_get_signature_at(op, i, &s) != RNP_SUCCESS) {
                continue;
            }
            const rnp_result_t status = librnp().rnp_op_verify_signature_get_status(s);
            // One good signature by a key of the ring is enough; the rest are not looked at.
            if (status == RNP_SUCCESS) {
                librnp().rnp_op_verify_destroy(op);
                return VerifyOutcome{VerifyOutcome::Kind::Verified, {}};
            }
            if (status == RNP_ERROR_KEY_NOT_FOUND) {
                if (!first_unknown) {
                    first_unknown = issuer_of(s);
                }
            } else {
                // Every status other than "key not found" lands here, so a signature that fails
                // for another reason counts as one by a known key.
                any_known = true;
            }
        }
        // Two signatures by unknown keys give UnknownSigner with the first one's issuer. One
        // unknown and one failing give BadSignature, so a failed check is not presented as a mere
        // missing key.
        if (!any_known && first_unknown) {
            outcome = VerifyOutcome{VerifyOutcome::Kind::UnknownSigner, *first_unknown};
        }
    }
    librnp().rnp_op_verify_destroy(op);
    return outcome;
}

// Call this only for a failed outcome: there is no branch for Verified, which would get the "did
// not verify" text.
std::string shasums_verify_message(std::string_view version, const VerifyOutcome& outcome) {
    if (outcome.kind == VerifyOutcome::Kind::UnknownSigner) {
        return "Node release verification failed: " + std::string(version) + "'s SHASUMS256 are signed by key " +
               outcome.issuer +
               ", which this build of Tolvex doesn't recognize. Node periodically adds new release signers — update "
               "Tolvex to install this version. (Refusing to install unverified bytes.)";
    }
    return "Node release verification failed: the SHASUMS256 signature for " + std::string(version) +
           " did not verify. The download may have been tampered with or corrupted; refusing to install. Try again — "
           "if it persists, the mirror may be compromised.";
}

} // namespace tolvex::node::signing
