// Block messages as a sending side builds them, for every version, made
// with the system's own encoders and checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/check.h"
#include "protocol/encodings.h"
#include "protocol/hexfield.h"

namespace fuzz {

using protocol::Hexb;
using protocol::HexW;

inline std::string u8(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The sequence depends only on n and seed, so an input that fails replays with the same source
// file. The uint32_t state wraps on overflow by definition.
inline std::string random_bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (char& c : s) {
        seed = seed * 1103515245 + 12345;
        c = static_cast<char>(seed >> 16);
    }
    return s;
}

inline const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

inline uint16_t check_of(const std::string& data, char version) {
    return version >= '3' ? protocol::chek1(bytes_of(data), data.size())
                          : protocol::chek0(bytes_of(data), data.size());
}

// A block message as the sending side builds it, versions "2" to "4".
inline std::string block_message(uint16_t k, const std::string& data, char version) {
    uint16_t n = static_cast<uint16_t>(data.size());
    // Room for either encoder: the 8-bit run needs at most 2 * n bytes, the 7-bit run at most
    // twice its units.
    std::vector<uint8_t> run(2 * protocol::units_for(n) + 2 * n);
    uint8_t key = protocol::RazuXor;
    uint16_t r;
    if (version >= '4') {
        r = protocol::SupCvt8To8c4(bytes_of(data), run.data(), n, key);
    } else {
        std::vector<uint8_t> ptemp(protocol::ptemp_size);
        r = protocol::SupCvt8To7_4(bytes_of(data), run.data(), n, true, version < '3', key,
                                   ptemp.data());
    }
    run.resize(r);
    // The length is split by 112: 1680 bytes give 0x20 + 15 = 0x2F and a remainder of 0.
    std::string m = "\x0C" + HexW(k) + static_cast<char>(0x20 + n / 112) + Hexb(n % 112);
    if (version >= '3') m += Hexb(key);
    // The check covers the source data, not the encoded run. "\x13" and "A" are separate literals
    // because A is a hex digit and would be read as part of the escape.
    return m + "\x13" "A" + u8(run) + HexW(check_of(data, version)) + "\x13" "D";
}

// A version "1" block message: six-bit payload, old checksum.
inline std::string block_message_v1(uint16_t k, const std::string& data) {
    auto six = [](uint8_t v) { return static_cast<char>((v & 0x1F) | ((v & 0x20) << 1) | 0x20); };
    size_t n = data.size();
    uint8_t remainder = static_cast<uint8_t>(n % 96);
    // A remainder of 48 or more sets bit 6 here and is sent less 48, so that it fits six bits:
    // 1680 = 17 * 96 + 48 gives 0x71, then six(0). n / 96 must stay below 32, or it runs into the
    // 0x20 bit.
    char c6 = static_cast<char>(0x20 | (n / 96) | (remainder >= 48 ? 0x40 : 0));
    std::string m = "\x0C" + HexW(k) + c6 + six(remainder >= 48 ? remainder - 48 : remainder);
    m += "\x13" "A";
    // Zero bytes fill the last group of three; the length field and the check still count only the
    // n real bytes.
    std::string padded = data + std::string((3 - n % 3) % 3, '\0');
    for (size_t i = 0; i < padded.size(); i += 3) {
        uint8_t b1 = static_cast<uint8_t>(padded[i]), b2 = static_cast<uint8_t>(padded[i + 1]),
                b3 = static_cast<uint8_t>(padded[i + 2]);
        m += six(b1 & 0x3F);
        m += six(static_cast<uint8_t>((b1 >> 6) | ((b2 & 0x0F) << 2)));
        m += six(static_cast<uint8_t>((b2 >> 4) | ((b3 & 0x03) << 4)));
        m += six(b3 >> 2);
    }
    return m + HexW(protocol::chek0(bytes_of(data), n)) + "\x13" "D";
}

}  // namespace fuzz
