// The wire formats as a peer program sees them, written independently of the
// plug-ins so that scripted peers check the deliverables against the
// protocol rather than against their own codecs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testhost::wire {

inline constexpr char DC3 = 0x13;
inline constexpr char SOH = 0x01;
inline constexpr char EOT = 0x04;
inline constexpr char FF = 0x0C;
inline constexpr char ESC = 0x1B;
inline constexpr uint8_t default_key = 0x5D;
inline constexpr size_t block_size = 1680;

uint16_t crc16(std::string_view data);      // the block CRC (no final xor, no zero padding)
uint16_t checksum0(std::string_view data);  // the old checksum of versions 1 and 2

std::string hex2(uint8_t v);
std::string hex4(uint16_t v);
std::string hex8(uint32_t v);
// Upper- or lower-case hexadecimal digits only; nullopt otherwise.
std::optional<uint32_t> parse_hex(std::string_view digits);

// 7-bit payload with a fixed key (what a version 2 peer sends).
std::string encode7(std::string_view data, uint8_t key, bool recode0d);
std::string decode7(std::string_view run, uint8_t key);
std::string encode8(std::string_view data, uint8_t key);
std::string decode8(std::string_view run, uint8_t key);
// Version 1 payload: three bytes to four six-bit characters.
std::string encode_sixbit(std::string_view data);
char sixbit_char(uint8_t value);

}  // namespace testhost::wire
