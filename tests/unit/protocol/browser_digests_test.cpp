// The browser build's CRC-32 and SHA-256 against zlib and OpenSSL, on the
// lengths that matter to their padding and tables, fed whole and in pieces.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <random>
#include <string>

#include "protocol/v5_digests.h"

namespace protocol::v5 {
namespace {

Digest openssl_sha256(const std::string& s) {
    Digest d{};
    unsigned len = 0;
    EVP_Digest(s.data(), s.size(), d.data(), &len, EVP_sha256(), nullptr);
    return d;
}

TEST(BrowserDigests, AgreeWithTheLibraries) {
    std::mt19937 g(7);
    for (size_t n : {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 1680, 100000}) {
        std::string s(n, '\0');
        for (auto& ch : s) ch = static_cast<char>(g());
        const auto* p = reinterpret_cast<const uint8_t*>(s.data());
        EXPECT_EQ(crc32_of(p, n), static_cast<uint32_t>(crc32_z(0, p, n))) << n;
        EXPECT_EQ(crc32_of(p + n / 2, n - n / 2, crc32_of(p, n / 2)), static_cast<uint32_t>(crc32_z(0, p, n))) << n;
        FileDigest whole, pieces;
        whole.add(p, n);
        for (size_t at = 0; at < n; at += 37) pieces.add(p + at, std::min<size_t>(37, n - at));
        EXPECT_EQ(whole.value(), openssl_sha256(s)) << n;
        EXPECT_EQ(pieces.value(), openssl_sha256(s)) << n;
        EXPECT_EQ(whole.value(), whole.value()) << "value() leaves the state as it was";
    }
}

}  // namespace
}  // namespace protocol::v5
