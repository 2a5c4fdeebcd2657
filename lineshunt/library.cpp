// Load-time start-up and the exit entry WEP of the line-shunt library.
#include "engine/library_state.h"
#include "lineshunt/lineio.h"
#include "platform/console.h"
#include "protocol/naming.h"

namespace {

bool loaded = false;

void announce() {
    namespace console = platform::console;
    console::write_line("");
    console::tone(700, 2000);
    console::write_line("DLL VEDEDEVU SHUNT Version \xE1" "3.10 install\x82" "e");
    console::set_color(7);
}

void say_goodbye() {
    namespace console = platform::console;
    console::write_line("");
    console::tone(440, 100);
    console::write_line("DLL VEDEDEVU d\x82" "sinstall\x82" "e");
    console::set_color(7);
}

// Every channel's file is closed, so a partial reception stays on disk as
// an incomplete copy; transfers still running lose their buffers and give
// their ports back.
void desinst() {
    for (uint8_t ch = 1; ch <= engine::max_channels; ++ch) {
        engine::Variable& v = engine::VR[ch];
        protocol::close_quietly(v.fichier);
        protocol::close_quietly(v.ficlot);
        if (engine::has_buffers(v)) {
            engine::release_channel(v);
            lineshunt::validzel(ch);
        }
    }
    lineshunt::desinter();
    engine::set_line_port(nullptr);
    engine::LIBERMEM();
    say_goodbye();
}

// The configuration is read before the hooks go in: a missing file ends the
// process with no hook left pointing into this library.
__attribute__((constructor)) void start_up() {
    engine::RESERVMEM();
    lineshunt::comextract();
    lineshunt::instainter();
    engine::set_line_port(&lineshunt::fossil_line_port());
    announce();
    loaded = true;
}

}  // namespace

extern "C" void WEP() {
    if (!loaded) return;
    loaded = false;
    desinst();
}
