// A whole sending channel of the dial-up variant fed any answers through
// I_Buffer: it must end by itself, leave the file it sends untouched and
// create nothing. Options byte: bit 0 an 8-bit line (the sender offers
// version "5"), bits 1-2 pick the file (1, 1680, 3361 or 5000 bytes).
#include "dialup_rig.h"
#include "messages.h"
#include "sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Sandbox box;
    static bool written = (box.write_files_to_send(), true);
    (void)written;

    fuzz::Input in(data, size);
    uint8_t options = in.byte();
    size_t file_size = fuzz::Sandbox::send_sizes[(options >> 1) & 3];
    fuzz::DialupChannel ch('E', fuzz::Sandbox::send_name(file_size), options & 1);
    while (!in.empty() && !ch.finished()) {
        fuzz::Chunk c = fuzz::next_chunk(in);
        ch.cycle(c.bytes, c.advance_ms);
    }
    ch.drain();

    box.check_tree(false);
    box.check_file_to_send(file_size);
    return 0;
}
