// The FOSSIL serial driver behind interrupt 14h. Each port has a receive
// and a transmit ring buffer; pump() moves bytes between the rings and the
// line endpoints, so a driver call per byte costs no system call per byte.
//
// Functions (AH, port in DX):
//   01h transmit AL, waiting for room   -> AH line status (bit 7 time-out)
//   03h status                          -> AH line status, AL modem status
//                                          (bit 7 carrier detect)
//   20h read a waiting character        -> AH 0 and AL the byte, or AH FFh
//   others: harmless answers (AX 0 or unchanged registers)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/line.h"
#include "platform/regs.h"

namespace platform::fossil {

inline constexpr uint16_t max_ports = 64;
inline constexpr size_t ring_size = 16384;

// Binds a line to a port (replacing any line already there) and empties
// its rings. A port without a line has no carrier and swallows output.
void attach(uint16_t port, std::shared_ptr<Line> line);
void detach(uint16_t port);
std::shared_ptr<Line> line_of(uint16_t port);

// Moves waiting bytes: transmit rings to their lines, lines to receive
// rings. The host calls it every cycle; tests call it between RAZU calls.
void pump();
// The same for one port (the host pumps only the ports whose lines moved);
// without `read`, only the transmit ring moves.
void pump(uint16_t port, bool read = true);

// Bytes waiting in a port's rings (tests and the console).
size_t rx_waiting(uint16_t port);
size_t tx_waiting(uint16_t port);

// Detaches every port (tests).
void reset();

// The driver entry itself (what vector 14h holds when the platform loads).
void service(Regs& r);

}  // namespace platform::fossil
