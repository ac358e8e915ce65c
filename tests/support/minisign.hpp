#pragma once
// Test support: a minisign signer on libsodium, for test keys made on the spot. It writes the
// forms the updater reads: a public key or a signature file, each as one base64 text.
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

namespace velnor::testing {

inline std::string to_base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

inline std::string from_base64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        std::abort();
    out.resize(len);
    return out;
}

struct TestSigningKey {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

    static TestSigningKey generate() {
        if (sodium_init() < 0) std::abort();
        TestSigningKey k;
        crypto_sign_keypair(k.pk.data(), k.sk.data());
        randombytes_buf(k.id.data(), k.id.size());
        return k;
    }

    // Another key pair that claims this one's key id.
    TestSigningKey impostor() const {
        TestSigningKey k = generate();
        k.id = id;
        return k;
    }

    std::string bytes(std::string_view alg, std::string_view tail) const {
        std::string out(alg);
        out.append(reinterpret_cast<const char*>(id.data()), id.size());
        return out.append(tail);
    }

    // The 152-character setting: the base64 of the two-line public key file.
    std::string public_key() const {
        std::string key(reinterpret_cast<const char*>(pk.data()), pk.size());
        return to_base64("untrusted comment: minisign public key test\n" + to_base64(bytes("Ed", key)) +
                         "\n");
    }

    // The base64 of a signature file over `data`: prehashed ("ED", BLAKE2b-512) or plain ("Ed").
    std::string sign(std::string_view data, bool prehashed = true,
                     std::string_view trusted_comment = "timestamp:1700000000\tfile:velnor") const {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
        std::size_t length = data.size();
        if (prehashed) {
            crypto_generichash(hash.data(), hash.size(), message, length, nullptr, 0);
            message = hash.data();
            length = hash.size();
        }
        std::array<unsigned char, crypto_sign_BYTES> sig{};
        crypto_sign_detached(sig.data(), nullptr, message, length, sk.data());
        std::string sig_text(reinterpret_cast<const char*>(sig.data()), sig.size());
        std::string global_message = sig_text + std::string(trusted_comment);
        std::array<unsigned char, crypto_sign_BYTES> global{};
        crypto_sign_detached(global.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(global_message.data()),
                             global_message.size(), sk.data());
        std::string file =
            "untrusted comment: signature from a test key\n" +
            to_base64(bytes(prehashed ? "ED" : "Ed", sig_text)) +
            "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
            to_base64(std::string_view(reinterpret_cast<const char*>(global.data()), global.size())) + "\n";
        return to_base64(file);
    }
};

}  // namespace velnor::testing
