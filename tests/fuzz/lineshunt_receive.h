// A receiving channel of the line-shunt variant after a valid session
// opening and file header, fed the rest of the input as the line's bytes.
// The receiving directory already holds a complete F.TXT (which must
// survive untouched) and, when asked, an incomplete copy under its next
// free name (which the transfer may verify and resume).
#pragma once

#include <string>

#include "lineshunt_rig.h"
#include "messages.h"

namespace fuzz {

// Options byte: bits 0-1 the peer's version "1" to "4", bit 2 an incomplete
// copy is waiting. Then the announced size (16 bits) and, when
// `name_from_input`, a length byte and the announced name.
inline void receive_one(Sandbox& box, Input& in, bool name_from_input) {
    uint8_t options = in.byte();
    box.incomplete_copy = options & 4;
    char version = static_cast<char>('1' + (options & 3));
    uint32_t size = in.word();
    std::string name = "F.TXT";
    if (name_from_input) name = in.bytes(in.byte());

    box.prepare_in("IN\\");

    LineshuntChannel ch(version == '4' ? 2 : 1, 'R', "IN");
    ch.cycle(opening_request(version), 10);
    ch.cycle(file_header(name, size, 0x5A8E6000, true, version), 10);
    while (!in.empty() && !ch.finished()) {
        Chunk c = next_chunk(in);
        ch.cycle(c.bytes, c.advance_ms, c.hangup);
    }
    ch.drain();

    box.check_in();
}

}  // namespace fuzz
