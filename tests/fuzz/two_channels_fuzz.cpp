// Two receiving channels of the line-shunt variant served in the same host
// cycles: channel 1 gets a known file's blocks in order, channel 2 any
// stream after a valid opening and header. Whatever channel 2 is fed, and
// although both share the library's work areas, channel 1 receives its
// file intact.
#include "block_stream.h"
#include "lineshunt_rig.h"
#include "platform/dosfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Sandbox box;
    static bool loaded = (fuzz::load_lineshunt(box), true);
    (void)loaded;
    static const fuzz::BlockStream known(5040, '3');

    fuzz::Input in(data, size);
    uint8_t options = in.byte();
    char version = static_cast<char>('1' + (options & 3));

    box.clear_in();
    fuzz::LineshuntChannel one(1, 'R', "IN");
    fuzz::LineshuntChannel two(2, 'R', "IN", false);
    one.cycle(fuzz::opening_request('3'), 10);
    two.cycle(fuzz::opening_request(version), 0);
    one.cycle(fuzz::file_header("F.TXT", 5040, 0x5A8E6000, true, '3'), 10);
    two.cycle(fuzz::file_header("G.TXT", in.word(), 0x5A8E6000, true, version), 0);

    // A block for channel 1 every third cycle, a chunk of the input for
    // channel 2 every cycle, until both run out. The input's clock steps
    // count only once channel 1 is done, whose peer never repeats a block.
    // (A finished channel's cycle does not move the clock.)
    const auto& blocks = known.messages();
    for (size_t cycle = 0; cycle < 3 * blocks.size() || !in.empty(); ++cycle) {
        one.cycle(cycle % 3 == 0 && cycle / 3 < blocks.size() ? blocks[cycle / 3] : "", 10);
        fuzz::Chunk c = in.empty() ? fuzz::Chunk{"", 0, false} : fuzz::next_chunk(in);
        two.cycle(c.bytes, one.finished() ? c.advance_ms : 0, c.hangup);
    }
    for (int i = 0; i < 1200 && !(one.finished() && two.finished()); ++i) {
        one.cycle({}, 500);
        two.cycle({}, 500);
    }
    one.check_ended();
    two.check_ended();

    box.check_tree(true);
    uint16_t attr = 0xFF;
    FUZZ_CHECK(platform::dos::get_attributes("IN\\F.TXT", attr) == platform::dos::ok && attr == 0);
    FUZZ_CHECK(fuzz::read_file(box.in() / "F.TXT") == known.source());
    return 0;
}
