/*
 * Codes the fields of the scripted peers' frames: hex numbers, two 16-bit checks and three payload
 * codings. The keyed encoders XOR each value with the key and then escape the result; the decoders
 * take the escapes out first and then XOR with the same key. None of the codings leaves a bare
 * 0x13, the DC3 that marks a frame's keys, so a reader can find the end of a payload by searching
 * for it.
 */
#include "tests/support/wire.h"

#include <array>

namespace testhost::wire {

namespace {

std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t r = static_cast<uint16_t>(i << 8);
        for (int b = 0; b < 8; ++b) r = static_cast<uint16_t>((r & 0x8000) ? (r << 1) ^ 0x1021 : r << 1);
        t[i] = r;
    }
    return t;
}

const char* const digits = "0123456789ABCDEF";

// Escape letter of a 7-bit unit value, or 0 when it goes out as itself.
char escape7(uint8_t v, bool recode0d) {
    switch (v) {
        case 0x00:
            return 'A';
        case 0x05:
            return 'E';
        case 0x07:
            return 'G';
        case 0x0D:
            return recode0d ? 'M' : 0;
        case 0x13:
            return 'S';
        case 0x1B:
            return '#';
        case 0x7F:
            return 'R';
        default:
            return 0;
    }
}

}  // namespace

uint16_t crc16(std::string_view data) {
    static const auto table = make_crc_table();
    uint16_t r = 0;
    // Data enters at the low end, so the last two bytes are not run through the table: one byte
    // gives its own value, and two bytes give b1 * 256 + b2. The form that XORs data into the high
    // byte gives other results.
    for (unsigned char b : data) r = static_cast<uint16_t>((((r & 0xFF) << 8) | b) ^ table[r >> 8]);
    return r;
}

uint16_t checksum0(std::string_view data) {
    uint16_t sum = 0x55AA;
    // Wraps at 16 bits. One byte 0x01 gives 0x0100 + 0x55AB = 0x56AB, and empty data gives the
    // start value.
    for (unsigned char b : data) sum = static_cast<uint16_t>((b << 8) + (sum ^ b));
    return sum;
}

std::string hex2(uint8_t v) { return {digits[v >> 4], digits[v & 15]}; }
std::string hex4(uint16_t v) { return hex2(static_cast<uint8_t>(v >> 8)) + hex2(static_cast<uint8_t>(v)); }
std::string hex8(uint32_t v) { return hex4(static_cast<uint16_t>(v >> 16)) + hex4(static_cast<uint16_t>(v)); }

std::optional<uint32_t> parse_hex(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return std::nullopt;
        // More than eight digits wrap, which keeps the last eight.
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
}

std::string encode7(std::string_view data, uint8_t key, bool recode0d) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    auto put = [&](uint8_t unit) {
        uint8_t v = static_cast<uint8_t>((unit ^ key) & 0x7F);
        if (char letter = escape7(v, recode0d)) {
            out += '\x7F';
            out += letter;
        } else {
            out += static_cast<char>(v);
        }
    };
    for (unsigned char b : data) {
        // Units are cut from the low end: FF 00 with key 0 gives 7F, 01 and 00, sent as 7F R, 01
        // and 7F A.
        acc |= static_cast<uint32_t>(b) << bits;
        bits += 8;
        while (bits >= 7) {
            put(static_cast<uint8_t>(acc & 0x7F));
            acc >>= 7;
            bits -= 7;
        }
    }
    if (bits > 0) put(static_cast<uint8_t>(acc & 0x7F));
    return out;
}

std::string decode7(std::string_view run, uint8_t key) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < run.size(); ++i) {
        uint8_t v = static_cast<uint8_t>(run[i]);
        if (v == 0x7F && i + 1 < run.size()) {
            char letter = run[++i];
            // The mask turns E, G, M and S back into 05, 07, 0D and 13; A, # and R do not fit it
            // and are named.
            v = letter == 'A'   ? 0x00
                : letter == '#' ? 0x1B
                : letter == 'R' ? 0x7F
                                : static_cast<uint8_t>(letter & 0x1F);
        }
        acc |= static_cast<uint32_t>((v ^ key) & 0x7F) << bits;
        bits += 7;
        if (bits >= 8) {
            out += static_cast<char>(acc & 0xFF);
            acc >>= 8;
            bits -= 8;
        }
    }
    // Fewer than eight bits left over are padding: three bytes travel as four units, 28 bits, and
    // the last 4 are dropped.
    return out;
}

std::string encode8(std::string_view data, uint8_t key) {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        uint8_t v = static_cast<uint8_t>(data[i] ^ key);
        if (v == 0x13) {
            out += "\x7FM";
        } else if (v == 0x00) {
            // Split in two, because \x7FA would be read as a single hex escape.
            out +=
                "\x7F"
                "A";
        } else if (v == 0x7F && i + 1 < data.size()) {
            char d = static_cast<char>(data[i + 1] ^ key);
            out += '\x7F';
            // A 0x7F followed by an escape letter must itself be escaped;
            // otherwise it goes out bare and the next byte on its own.
            if (d == 'R' || d == 'M' || d == 'A') {
                out += 'R';
                out += d;
                ++i;
            }
        } else {
            out += static_cast<char>(v);
        }
    }
    return out;
}

std::string decode8(std::string_view run, uint8_t key) {
    std::string out;
    for (size_t i = 0; i < run.size(); ++i) {
        uint8_t v = static_cast<uint8_t>(run[i]);
        if (v == 0x7F && i + 1 < run.size()) {
            // A 0x7F before any other byte, or at the end, stands for itself, matching what
            // encode8() leaves bare.
            char next = run[i + 1];
            if (next == 'R' || next == 'M' || next == 'A') {
                v = next == 'R' ? 0x7F : next == 'M' ? 0x13 : 0x00;
                ++i;
            }
        }
        out += static_cast<char>(v ^ key);
    }
    return out;
}

// Moves bit 5 up to bit 6, so 0 to 31 become 0x20 to 0x3F and 32 to 63 become 0x60 to 0x7F.
char sixbit_char(uint8_t x) { return static_cast<char>(0x20 | (x & 0x1F) | ((x & 0x20) << 1)); }

// Every started group of three bytes gives four characters, low bits first, filled with zeros, so
// the length must travel separately. FF alone gives 7F 23 20 20.
std::string encode_sixbit(std::string_view data) {
    std::string out;
    for (size_t i = 0; i < data.size(); i += 3) {
        uint8_t b1 = static_cast<uint8_t>(data[i]);
        uint8_t b2 = i + 1 < data.size() ? static_cast<uint8_t>(data[i + 1]) : 0;
        uint8_t b3 = i + 2 < data.size() ? static_cast<uint8_t>(data[i + 2]) : 0;
        out += sixbit_char(b1 & 0x3F);
        out += sixbit_char(static_cast<uint8_t>((b1 >> 6) | ((b2 & 0x0F) << 2)));
        out += sixbit_char(static_cast<uint8_t>((b2 >> 4) | ((b3 & 0x03) << 4)));
        out += sixbit_char(b3 >> 2);
    }
    return out;
}

}  // namespace testhost::wire
