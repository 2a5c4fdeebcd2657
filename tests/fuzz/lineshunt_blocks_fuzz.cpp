// A receiving channel of the line-shunt variant given the block messages
// of a known file through a damaging line (see BlockStream): a file marked
// complete (no attribute left) must equal the source, any other must hold
// whole blocks of it in order. Options byte: bit 0 version "3" or "4",
// bits 1-3 the file size.
#include "block_stream.h"
#include "lineshunt_rig.h"
#include "platform/dosfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Sandbox box;
    static bool loaded = (fuzz::load_lineshunt(box), true);
    (void)loaded;

    fuzz::Input in(data, size);
    uint8_t options = in.byte();
    char version = (options & 1) ? '4' : '3';
    size_t file_size = fuzz::stream_sizes[(options >> 1) & 7];
    fuzz::BlockStream stream(file_size, version);

    box.clear_in();
    fuzz::LineshuntChannel ch(version == '4' ? 2 : 1, 'R', "IN");
    ch.cycle(fuzz::opening_request(version), 10);
    ch.cycle(fuzz::file_header("F.TXT", static_cast<uint32_t>(file_size), 0x5A8E6000, true, version), 10);
    for (const fuzz::Delivery& d : stream.read(in)) ch.cycle(d.bytes, d.advance_ms);
    ch.drain();

    box.check_tree(true);
    uint16_t attr = 0;
    if (platform::dos::get_attributes("IN\\F.TXT", attr) == platform::dos::ok)
        stream.check_received(fuzz::read_file(box.in() / "F.TXT"), attr == 0);
    return 0;
}
