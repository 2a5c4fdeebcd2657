// A receiving channel of the dial-up variant given the block messages of a
// known file through a damaging line (see BlockStream): a file reported
// received (" reçu") must equal the source, any other must hold whole
// blocks of it in order. Options byte: bits 1-3 the file size.
#include <unistd.h>

#include "block_stream.h"
#include "dialup_rig.h"
#include "sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Sandbox box;
    static bool entered = chdir(box.in().c_str()) == 0;
    FUZZ_CHECK(entered);

    fuzz::Input in(data, size);
    uint8_t options = in.byte();
    size_t file_size = fuzz::stream_sizes[(options >> 1) & 7];
    fuzz::BlockStream stream(file_size, '3');

    box.clear_in();
    fuzz::DialupChannel ch('R', "");
    ch.cycle(fuzz::opening_request('3'), 10);
    ch.cycle(fuzz::file_header("F.TXT", static_cast<uint32_t>(file_size), 0x5A8E6000, true, '3'), 10);
    for (const fuzz::Delivery& d : stream.read(in)) ch.cycle(d.bytes, d.advance_ms);
    ch.drain();

    box.check_tree(true);
    if (fuzz::fs::exists(box.in() / "F.TXT"))
        stream.check_received(fuzz::read_file(box.in() / "F.TXT"), ch.status() == "F.TXT re\x87u");
    return 0;
}
