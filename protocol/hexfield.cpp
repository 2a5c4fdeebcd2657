#include "protocol/hexfield.h"

namespace protocol {

namespace {

constexpr char digits[] = "0123456789ABCDEF";

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string Hexb(uint8_t v) { return {digits[v >> 4], digits[v & 0x0F]}; }

std::string HexW(uint16_t v) { return Hexb(static_cast<uint8_t>(v >> 8)) + Hexb(static_cast<uint8_t>(v)); }

// A value needing more than 32 bits is an error at the digit that overflows;
// eight digits from 80000000 up read as negative numbers.
int32_t readhex(std::string_view field, int16_t& Errval) {
    size_t i = field.find_first_not_of(' ');
    if (i == std::string_view::npos) {
        Errval = static_cast<int16_t>(field.size() + 1);
        return 0;
    }
    uint32_t value = 0;
    for (; i < field.size(); ++i) {
        const int d = digit_value(field[i]);
        if (d < 0 || value > 0x0FFFFFFF) {
            Errval = static_cast<int16_t>(i + 1);
            return 0;
        }
        value = (value << 4) | static_cast<uint32_t>(d);
    }
    Errval = 0;
    return static_cast<int32_t>(value);
}

}  // namespace protocol
