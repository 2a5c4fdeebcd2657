// A whole sending channel of the line-shunt variant fed any answers: it
// must end by itself, leave the file it sends untouched and create
// nothing. Options byte: bit 0 picks the channel (7 or 8 data bits),
// bits 1-2 the file (1, 1680, 3361 or 5000 bytes).
#include <string>

#include "lineshunt_receive.h"

namespace {

const size_t sizes[4] = {1, 1680, 3361, 5000};

std::string content_of(size_t size) {
    std::string s(size, '\0');
    uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

std::string file_name(size_t size) { return "S" + std::to_string(size) + ".BIN"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Sandbox box;
    static bool loaded = [] {
        fuzz::load_lineshunt(box);
        for (size_t s : sizes) {
            box.write_file(box.cwd() / file_name(s), content_of(s));
            box.keep(file_name(s));
        }
        return true;
    }();
    (void)loaded;

    fuzz::Input in(data, size);
    uint8_t options = in.byte();
    size_t file_size = sizes[(options >> 1) & 3];
    fuzz::LineshuntChannel ch((options & 1) ? 2 : 1, 'E', file_name(file_size));
    while (!in.empty() && !ch.finished()) {
        fuzz::Chunk c = fuzz::next_chunk(in);
        ch.cycle(c.bytes, c.advance_ms);
    }
    ch.drain();

    box.check_tree(false);
    FUZZ_CHECK(fuzz::read_file(box.cwd() / file_name(file_size)) == content_of(file_size));
    return 0;
}
