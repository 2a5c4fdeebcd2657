// A whole receiving channel of the line-shunt variant fed any byte stream
// through its FOSSIL port: it must end by itself, never touch the complete
// file already there, and write nothing outside its receiving directory.
#include "lineshunt_receive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Sandbox box;
    static bool loaded = (fuzz::load_lineshunt(box), true);
    (void)loaded;
    fuzz::Input in(data, size);
    fuzz::receive_one(box, in, false);
    return 0;
}
