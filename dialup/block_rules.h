// Where the dial-up variant's block exchange differs from the line-shunt
// one's; the rest is the shared core (protocol/blocks.h). Its timers count
// seconds of the minute and its cuts take the earliest match from the held
// bytes (dialup/transport.h).
#pragma once

#include "protocol/blocks.h"

namespace dialup {

// Its blocks: an unknown 7-bit escape is dropped; from version "4" a key
// is chosen for each block; a version "1" payload run takes the check's
// first digit in (it ends 5 bytes before the end of the message).
inline constexpr protocol::BlockFormat block_format{protocol::UnknownEscape::drop, true, 5};

// The type byte of its file headers; its only file is the last.
inline constexpr char header_type = '@';

}  // namespace dialup
