/*
 * Streams data through an OpenSSL digest context owned by the object. Splitting the input over
 * several update calls does not change the result; finishHex closes the context, so it comes last
 * and once.
 */
#include "platform/Sha256.hpp"

#include <new>
#include <openssl/evp.h>

namespace kq {

struct Sha256::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    // When this throws, context_ is already built and its destructor frees the OpenSSL context.
    if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t count) {
    if (count) EVP_DigestUpdate(context_->ctx, data, count);
}

std::string Sha256::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->ctx, digest, &length);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        // High half first: byte 0xA3 gives "a3".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

} // namespace kq
