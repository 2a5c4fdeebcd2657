// The messages a remote program sends to open a session and announce a
// file, and the chunked stream that the channel targets read from their
// input: each chunk is a clock step (low three bits of a control byte), a
// length byte and that many bytes.
#pragma once

#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "protocol/hexfield.h"

namespace fuzz {

// The line configuration of the channel targets: channel 1 runs on driver
// port 0 with 7 data bits (version "3"), channel 2 on port 1 with 8 ("4").
inline constexpr char zodida_cfg[] =
    "NOMBRE=2\r\nVOIE=V1 MODEM 1\r\nDATA=7\r\nVOIE=V2 MODEM 2\r\nDATA=8\r\n";

inline std::string opening_request(char version) {
    return std::string("\x1B%VD") + version + ".0\x13" "A";
}

inline std::string file_header(const std::string& name, uint32_t size, uint32_t date, bool last,
                               char version) {
    std::string h = "\x01" + name + "\x04" "C" + (last ? "A" : "@");
    h += protocol::HexW(static_cast<uint16_t>(size >> 16)) + protocol::HexW(static_cast<uint16_t>(size));
    if (version >= '3')
        h += protocol::HexW(static_cast<uint16_t>(date >> 16)) + protocol::HexW(static_cast<uint16_t>(date));
    return h + "\x13" "A";
}

inline constexpr uint64_t clock_steps_ms[8] = {0, 10, 100, 1000, 5000, 11000, 16000, 31000};

struct Chunk {
    std::string bytes;
    uint64_t advance_ms;
    bool hangup;
};

inline Chunk next_chunk(Input& in) {
    uint8_t control = in.byte();
    uint8_t length = in.byte();
    return {in.bytes(length), clock_steps_ms[control & 7], control == 0xFF};
}

// The chunk format, for the seed generator: pieces of at most 255 bytes.
inline std::string chunk(const std::string& bytes, uint8_t step = 1) {
    std::string out;
    size_t at = 0;
    do {
        std::string piece = bytes.substr(at, 255);
        out += static_cast<char>(step);
        out += static_cast<char>(piece.size());
        out += piece;
        at += piece.size();
    } while (at < bytes.size());
    return out;
}

}  // namespace fuzz
