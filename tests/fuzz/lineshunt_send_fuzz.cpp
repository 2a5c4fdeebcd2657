// A whole sending channel of the line-shunt variant fed any answers: it
// must end by itself, leave the file it sends untouched and create
// nothing. Options byte: bit 0 picks the channel (7 or 8 data bits),
// bits 1-2 the file (1, 1680, 3361 or 5000 bytes).
#include "lineshunt_rig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Sandbox box;
    static bool loaded = (fuzz::load_lineshunt(box), box.write_files_to_send(), true);
    (void)loaded;

    fuzz::Input in(data, size);
    uint8_t options = in.byte();
    size_t file_size = fuzz::Sandbox::send_sizes[(options >> 1) & 3];
    fuzz::LineshuntChannel ch((options & 1) ? 2 : 1, 'E', fuzz::Sandbox::send_name(file_size));
    while (!in.empty() && !ch.finished()) {
        fuzz::Chunk c = fuzz::next_chunk(in);
        ch.cycle(c.bytes, c.advance_ms, c.hangup);
    }
    ch.drain();

    box.check_tree(false);
    box.check_file_to_send(file_size);
    return 0;
}
