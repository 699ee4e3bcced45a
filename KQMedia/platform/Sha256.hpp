#pragma once
// SHA-256 digests (OpenSSL EVP), written as 64 lower-case hexadecimal digits.
#include <cstddef>
#include <memory>
#include <string>

namespace kq {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t count);
    // The digest of everything fed so far; the object is spent afterwards.
    std::string finishHex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

} // namespace kq
