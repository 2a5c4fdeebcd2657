// Any name in a file header, through the whole receiving path of the
// line-shunt variant: whatever the name, nothing is created outside the
// receiving directory.
#include "lineshunt_receive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Sandbox box;
    static bool loaded = (fuzz::load_lineshunt(box), true);
    (void)loaded;
    fuzz::Input in(data, size);
    fuzz::receive_one(box, in, true);
    return 0;
}
