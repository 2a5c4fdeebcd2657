#include "protocol/v5_digests.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <stdexcept>

namespace protocol::v5 {

uint32_t crc32_of(const uint8_t* bytes, size_t n, uint32_t crc) {
    return static_cast<uint32_t>(crc32_z(crc, bytes, n));
}

struct FileDigest::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(ctx); }
};

FileDigest::FileDigest() : s_(std::make_unique<State>()) {
    if (s_->ctx == nullptr || EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

FileDigest::~FileDigest() = default;

void FileDigest::add(const uint8_t* bytes, size_t n) { EVP_DigestUpdate(s_->ctx, bytes, n); }

Digest FileDigest::value() const {
    Digest d{};
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned len = 0;
    if (copy != nullptr && EVP_MD_CTX_copy_ex(copy, s_->ctx) == 1) EVP_DigestFinal_ex(copy, d.data(), &len);
    EVP_MD_CTX_free(copy);
    return d;
}

}  // namespace protocol::v5
