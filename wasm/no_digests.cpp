// The browser build has no CRC-32 or SHA-256 library, so its channel is
// capped at version "4" (zodida.cfg beside this file) and never reaches
// the checks of version "5". Reaching them anyway is a fault of the build.
#include <stdexcept>

#include "protocol/v5_digests.h"

namespace protocol::v5 {

namespace {

[[noreturn]] void not_in_this_build() { throw std::logic_error("version 5 is not built into the transfer page"); }

}  // namespace

uint32_t crc32_of(const uint8_t*, size_t, uint32_t) { not_in_this_build(); }

struct FileDigest::State {};

FileDigest::FileDigest() { not_in_this_build(); }
FileDigest::~FileDigest() = default;
void FileDigest::add(const uint8_t*, size_t) { not_in_this_build(); }
Digest FileDigest::value() const { not_in_this_build(); }

}  // namespace protocol::v5
