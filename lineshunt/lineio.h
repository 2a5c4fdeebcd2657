// The line shunt: the FOSSIL hook that takes a channel's port from the
// host during a transfer, the line primitives the engine uses, the line
// configuration and the operator's abort keys.
#pragma once

#include <cstdint>

#include "platform/regs.h"
#include "platform/vectors.h"

namespace lineshunt {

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
// on, up to 8191 held characters (the rest stays in the driver), then
// stores a zero byte after the last one. buf holds 8192 bytes.
void recbuf3(uint16_t port, uint8_t* buf, uint16_t& count);
// Sends the first count bytes of buf; returns 0x80 if a transmission
// timed out, else 0.
uint8_t sendbuf3(uint16_t port, const uint8_t* buf, uint16_t count);
// Carrier present on the port.
bool porteuse(uint16_t port);

// Reads "zodida.cfg" from the current directory into com and ndata.
// A missing file writes a line on the console and ends the process with
// exit code 5.
void comextract();
// The same reading; false when the file cannot be opened.
bool read_line_config();

}  // namespace lineshunt
