// Reading a hexadecimal field of a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/hexfield.h"

namespace dialup {

// The field's value, or nothing when it does not read.
inline std::optional<int32_t> read_hex(std::string_view field) {
    int16_t err = 0;
    const int32_t v = protocol::readhex(field, err);
    if (err != 0) return std::nullopt;
    return v;
}

}  // namespace dialup
