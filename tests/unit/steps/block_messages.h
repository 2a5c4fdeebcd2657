// Block messages as a peer builds them, for feeding the receiving steps.
#pragma once

#include <string>

#include "protocol/check.h"
#include "protocol/encodings.h"
#include "protocol/framing.h"
#include "protocol/hexfield.h"

namespace stepstest {

// Version "4": 8-bit payload with the default key, CRC-16.
inline std::string block_v4(uint16_t k, const std::string& data) {
    const auto* src = reinterpret_cast<const uint8_t*>(data.data());
    const auto n = static_cast<uint16_t>(data.size());
    std::string payload(2 * n, '\0');
    payload.resize(protocol::SupCvt8To8c4(src, reinterpret_cast<uint8_t*>(payload.data()), n, protocol::RazuXor));
    std::string m(1, '\x0C');
    m += protocol::HexW(k);
    m += static_cast<char>(0x20 + n / 112);
    m += protocol::Hexb(static_cast<uint8_t>(n % 112)) + protocol::Hexb(protocol::RazuXor) + protocol::Envoi;
    return m + payload + protocol::HexW(protocol::chek1(src, n)) + protocol::Guide;
}

// Version "1": six-bit payload (four characters per three bytes), the old
// checksum, and a header giving 96-byte packets and a remainder.
inline char sixbit_char(unsigned x) { return static_cast<char>((x & 0x1F) | ((x & 0x20) << 1) | 0x20); }

inline std::string block_v1(uint16_t k, const std::string& data) {
    std::string payload;
    for (size_t i = 0; i < data.size(); i += 3) {
        auto at = [&](size_t j) { return j < data.size() ? static_cast<uint8_t>(data[j]) : 0u; };
        const unsigned b1 = at(i), b2 = at(i + 1), b3 = at(i + 2);
        payload += sixbit_char(b1 & 0x3F);
        payload += sixbit_char((b1 >> 6) | ((b2 & 0x0F) << 2));
        payload += sixbit_char((b2 >> 4) | ((b3 & 0x03) << 4));
        payload += sixbit_char(b3 >> 2);
    }
    const size_t packets = data.size() / 96, rest = data.size() % 96;
    std::string m(1, '\x0C');
    m += protocol::HexW(k);
    m += static_cast<char>(0x20 | packets | (rest >= 48 ? 0x40 : 0));
    m += sixbit_char(rest >= 48 ? rest - 48 : rest);
    m += protocol::Envoi;
    const auto* src = reinterpret_cast<const uint8_t*>(data.data());
    return m + payload + protocol::HexW(protocol::chek0(src, data.size())) + protocol::Guide;
}

}  // namespace stepstest
