// Console text output, text colour and speaker tones, as the start-up and
// shut-down lines of the plug-ins use them. Output goes to a sink the host
// chooses (stderr by default) and is recorded for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::console {

struct Tone {
    uint16_t hz;
    uint16_t ms;
};

// Writes a line of code page 437 bytes (without its end of line).
void write_line(const std::string& cp437);
void set_color(uint8_t attr);
uint8_t color();
// Records a tone; it is the sink's business to ring a bell or not. Never
// waits.
void tone(uint16_t hz, uint16_t ms);

// The sink receives each line converted to UTF-8.
void set_sink(std::function<void(const std::string& utf8)> sink);

std::vector<std::string> recorded_lines();  // code page 437, in order
std::vector<Tone> recorded_tones();
void clear_recording();

// Code page 437 to UTF-8 (the whole table, box drawing included).
std::string cp437_to_utf8(const std::string& cp437);
// UTF-8 to code page 437; characters without a code become '?'.
std::string utf8_to_cp437(const std::string& utf8);

}  // namespace platform::console
