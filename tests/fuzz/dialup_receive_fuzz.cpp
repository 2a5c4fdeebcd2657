// A whole receiving channel of the dial-up variant fed any byte stream
// through I_Buffer after a valid session opening and file header (name
// from the input): it must end by itself, leave the complete file already
// there untouched and write nothing outside the current directory, where
// it receives. Options byte: bits 0-1 the peer's version "1" to "4", bit 2
// an incomplete copy is waiting under the next free name (see Sandbox),
// bit 3 an 8-bit line and version "5" instead.
#include <unistd.h>

#include <string>

#include "dialup_rig.h"
#include "messages.h"
#include "protocol/v5_wire.h"
#include "sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Sandbox box;
    static bool entered = chdir(box.in().c_str()) == 0;
    FUZZ_CHECK(entered);

    fuzz::Input in(data, size);
    uint8_t options = in.byte();
    const bool v5 = options & 8;
    char version = v5 ? '5' : static_cast<char>('1' + (options & 3));
    uint32_t file_size = in.word();
    std::string name = in.bytes(in.byte());

    box.incomplete_copy = options & 4;
    box.prepare_in("");

    fuzz::DialupChannel ch('R', "", v5);
    ch.cycle(fuzz::opening_request(version), 10);
    ch.cycle(v5 ? protocol::v5::file_header(name, '@', true, file_size, 0x5A8E6000)
                : fuzz::file_header(name, file_size, 0x5A8E6000, true, version),
             10);
    while (!in.empty() && !ch.finished()) {
        fuzz::Chunk c = fuzz::next_chunk(in);
        ch.cycle(c.bytes, c.advance_ms);
    }
    ch.drain();

    box.check_in();
    return 0;
}
