// What the engine needs of a channel's line during a transfer. The engine
// owns this interface; the line shunt implements it over the FOSSIL driver
// and hands it to the engine when the library starts.
#pragma once

#include <cstdint>

namespace engine {

class LinePort {
public:
    virtual ~LinePort() = default;

    // Data bits of the channel's line: 7, 8, or 0 for a background channel.
    virtual uint8_t data_bits(uint8_t voie) const = 0;
    // Highest protocol version letter the channel may offer or answer, for
    // a peer that misbehaves above it; '9', above every version, when the
    // channel has no cap.
    virtual char max_version(uint8_t voie) const = 0;
    // Takes the channel's port from the host for a transfer / gives it back
    // (and forgets an abort request).
    virtual void take(uint8_t voie) = 0;
    virtual void give_back(uint8_t voie) = 0;
    // The operator asked for the channel's transfer to stop.
    virtual bool abort_requested(uint8_t voie) const = 0;

    // Appends every byte waiting on the line to buf from position count on,
    // up to capacity - 1 held bytes (the rest stays waiting), then stores a
    // zero byte after the last one.
    virtual void receive(uint8_t voie, uint8_t* buf, uint16_t capacity, uint16_t& count) = 0;
    // Sends the first count bytes of buf.
    virtual void send(uint8_t voie, const uint8_t* buf, uint16_t count) = 0;
    // Bytes the channel's output takes at once. A send of more holds the rest
    // back, to go out in order before anything sent later.
    virtual uint16_t room(uint8_t voie) = 0;
    // Carrier present on the channel's line.
    virtual bool carrier(uint8_t voie) = 0;
};

// The line every channel of the library uses. RAZU ends every command at
// once while none is set.
void set_line_port(LinePort* port);
bool has_line_port();
LinePort& line_port();

}  // namespace engine
