// The line shunt: the FOSSIL hook that takes a channel's port from the
// host during a transfer, the line primitives the engine uses, the line
// configuration and the operator's abort keys.
#pragma once

#include <cstdint>

#include "engine/line_port.h"
#include "engine/variable.h"
#include "platform/regs.h"
#include "platform/vectors.h"

namespace lineshunt {

// Port word of each channel, 1..32: the driver's port number in the low
// byte, and the flags below. The engine sets the shunted bit through the
// line port, the keyboard hook the abort bit; each writes only its own.
extern uint16_t com[engine::max_channels + 1];
inline constexpr uint16_t com_shunted = 0x100;
inline constexpr uint16_t com_abort = 0x200;
// Data bits of each channel's line, 1..32; 0 for a background channel.
extern uint8_t ndata[engine::max_channels + 1];
// Version cap of each channel, 1..32 ("VERSION="): a version letter, or
// no_version_cap.
extern char version_cap[engine::max_channels + 1];
inline constexpr char no_version_cap = '9';

// Port word and data bits of a channel before the configuration is read.
inline constexpr uint16_t com_default = 0x000F;
inline constexpr uint8_t ndata_default = 7;
// Puts com, ndata and version_cap back to their values before
// configuration.
void reset_line_tables();

// The driver's port number of a channel.
inline uint16_t port_of(uint8_t voie) { return static_cast<uint16_t>(com[voie] & 0xFF); }

// The engine's line, over the FOSSIL driver and the port table.
engine::LinePort& fossil_line_port();

// Interrupt 14h and 16h handlers.
void inter(platform::Regs& r);
void interclav1(platform::Regs& r);

// Put the two handlers in front of the saved vectors / put the saved ones
// back. Each is harmless when repeated.
void instainter();
void desinter();
bool hooks_installed();
// The keyboard handler the hook chains to.
platform::Handler saved_keyboard();

// Port word of a channel: take the port from the host / give it back
// (shunted and abort bits cleared).
void shuntzel(uint8_t voie);
void validzel(uint8_t voie);

// Appends every character waiting at the port to buf from position count
// on, up to capacity - 1 held characters (the rest stays in the driver),
// then stores a zero byte after the last one. buf holds capacity bytes,
// the channel's input buffer unless said otherwise.
void recbuf3(uint16_t port, uint8_t* buf, uint16_t& count,
             uint16_t capacity = engine::InbufferSize);
// Hands the first count bytes of buf to the driver's output without
// waiting; returns how many it took (the first ones), fewer when its
// buffer is full.
uint16_t sendbuf3(uint16_t port, const uint8_t* buf, uint16_t count);
// Free bytes in the port's output buffer, from the driver's information;
// 0 when the driver gives none.
uint16_t output_free(uint16_t port);
// Carrier present on the port.
bool porteuse(uint16_t port);

// Reads "zodida.cfg" from the current directory into com, ndata and
// version_cap.
// A missing file writes a line on the console and ends the process with
// exit code 5.
void comextract();
// The same reading; false when the file cannot be opened.
bool read_line_config();

}  // namespace lineshunt
