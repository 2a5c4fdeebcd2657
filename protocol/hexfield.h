// Numbers on the wire: fixed-width runs of hexadecimal digits, most
// significant first; written upper case, read in either case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace protocol {

std::string Hexb(uint8_t v);
std::string HexW(uint16_t v);

// Reads a field as a hexadecimal number. Leading spaces are skipped; an
// empty field or any other character is an error: the value is 0 and
// Errval is the 1-based position of the offending character (the field's
// length + 1 when it is empty). Errval is 0 after a good conversion.
int32_t readhex(std::string_view field, int16_t& Errval);

}  // namespace protocol
