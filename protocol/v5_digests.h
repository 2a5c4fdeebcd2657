// The checks of version "5": CRC-32 (zlib's) of each block and SHA-256
// (OpenSSL's) of the whole file, fed block by block in file order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocol/v5_wire.h"

namespace protocol::v5 {

uint32_t crc32_of(const uint8_t* bytes, size_t n, uint32_t crc = 0);

class FileDigest {
public:
    FileDigest();
    ~FileDigest();
    FileDigest(const FileDigest&) = delete;
    FileDigest& operator=(const FileDigest&) = delete;

    void add(const uint8_t* bytes, size_t n);
    // The digest of every byte added; the state stays as it was.
    Digest value() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace protocol::v5
