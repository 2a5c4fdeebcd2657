// The two block checks: the table-driven CRC-16 (polynomial 0x1021, the
// bytes entering the register directly, no final inversion) and the old
// checksum of version "1" and "2" peers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace protocol {

// count >= 1. "123456789" gives 0xBEEF, "A" gives 0x0041.
uint16_t chek1(const uint8_t* bytes, size_t count);
// Empty gives 0x55AA, "abc" gives 0x7BCA.
uint16_t chek0(const uint8_t* bytes, size_t count);

}  // namespace protocol
