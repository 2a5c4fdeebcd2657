// Hexadecimal fields as they come off the line: fixed widths of at most
// eight characters, any bytes. Each result is compared with a plain
// reading of the field; written fields must read back.
#include <string>

#include "fuzz_input.h"
#include "protocol/hexfield.h"

namespace {

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

struct Reading {
    bool ok;
    uint32_t value;
    size_t bad_position;  // 1-based; 0 when the field is empty after its spaces
};

Reading read_plain(const std::string& field) {
    size_t i = 0;
    while (i < field.size() && field[i] == ' ') ++i;
    if (i == field.size()) return {false, 0, 0};
    uint32_t v = 0;
    for (; i < field.size(); ++i) {
        int d = digit(field[i]);
        if (d < 0) return {false, 0, i + 1};
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return {true, v, 0};
}

bool upper_hex(const std::string& s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    uint16_t w = in.word();
    while (!in.empty()) {
        std::string field = in.bytes(in.byte() % 9);
        int16_t Errval = -1;
        int32_t got = protocol::readhex(field, Errval);
        Reading want = read_plain(field);
        if (want.ok) {
            FUZZ_CHECK(Errval == 0);
            FUZZ_CHECK(static_cast<uint32_t>(got) == want.value);
        } else {
            FUZZ_CHECK(got == 0);
            FUZZ_CHECK(Errval != 0);
            if (want.bad_position != 0) FUZZ_CHECK(static_cast<size_t>(Errval) == want.bad_position);
        }
    }
    std::string hw = protocol::HexW(w);
    std::string hb = protocol::Hexb(static_cast<uint8_t>(w));
    FUZZ_CHECK(hw.size() == 4 && upper_hex(hw));
    FUZZ_CHECK(hb.size() == 2 && upper_hex(hb));
    int16_t Errval = -1;
    FUZZ_CHECK(protocol::readhex(hw, Errval) == w && Errval == 0);
    FUZZ_CHECK(protocol::readhex(hb, Errval) == (w & 0xFF) && Errval == 0);
    return 0;
}
