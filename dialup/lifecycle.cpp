/*
 * Loading sets a flag and announces the library with a tone and a blinking line. Unloading, if the
 * flag is still set, clears it and cleans up the channels before the farewell.
 */
#include "dialup/lifecycle.h"

#include "dialup/engine.h"
#include "dialup/texts.h"
#include "platform/console.h"

namespace dialup {

namespace console = platform::console;

namespace {

constexpr uint8_t blinking_white = 0x8F;
constexpr uint8_t light_grey = 7;
bool loaded = false;

void announce(const std::string& line, uint16_t hz, uint16_t ms) {
    console::write_line("");
    console::set_color(blinking_white);
    console::tone(hz, ms);
    console::write_line(line);
    console::set_color(light_grey);
}

}  // namespace

void start_up() {
    loaded = true;
    announce(texts::Banner, 220, 2000);
}

void shut_down() {
    if (!loaded) return;
    loaded = false;
    // Starts at 1: channel_of_call refuses number 0, so no command's buffers or file sit there.
    for (uint8_t v = 1; v <= max_voie; ++v) clean_up(channel(v));
    announce(texts::Goodbye, 440, 100);
}

}  // namespace dialup
