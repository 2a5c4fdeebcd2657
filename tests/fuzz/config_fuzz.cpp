// Any "zodida.cfg": the reading ends, stays within the 32 channels of the
// tables, and leaves no flag bits in any port word.
#include <string>

#include "lineshunt/lineio.h"
#include "sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Sandbox box;
    box.write_file(box.cwd() / "zodida.cfg", std::string(reinterpret_cast<const char*>(data), size));
    lineshunt::reset_line_tables();
    FUZZ_CHECK(lineshunt::read_line_config());
    for (int ch = 1; ch <= engine::max_channels; ++ch) FUZZ_CHECK((lineshunt::com[ch] & 0xFF00) == 0);
    return 0;
}
