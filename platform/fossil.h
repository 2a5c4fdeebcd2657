// The FOSSIL serial driver behind interrupt 14h. Each port has a receive
// and a transmit ring buffer; pump() moves bytes between the rings and the
// line endpoints, so a driver call per byte costs no system call per byte.
//
// Functions (AH, port in DX):
//   01h transmit AL, waiting for room   -> AH line status (bit 7 time-out)
//   03h status                          -> AH line status, AL modem status
//                                          (bit 7 carrier detect)
//   19h write the CX bytes at ES:DI     -> AX bytes taken: as many as the
//                                          transmit ring has room for now
//   1Bh driver information: at most CX  -> AX bytes filled
//       bytes of the structure below
//       at ES:DI
//   20h read a waiting character        -> AH 0 and AL the byte, or AH FFh
//   others: harmless answers (AX 0 or unchanged registers)
// A full transmit ring refuses bytes: 01h times out, 19h takes fewer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/line.h"
#include "platform/regs.h"

namespace platform::fossil {

inline constexpr uint16_t max_ports = 64;
inline constexpr size_t ring_size = 16384;

// The structure of function 1Bh, words little-endian:
//    0 word  its size (19)              2 byte  FOSSIL revision (5)
//    3 byte  driver revision            4 dword identification (0: none)
//    8 word  receive ring size         10 word  receive ring free bytes
//   12 word  transmit ring size        14 word  transmit ring free bytes
//   16 byte  screen columns            17 byte  screen rows
//   18 byte  line setting of function 00h (0: the lines keep their own)
inline constexpr uint16_t info_size = 19;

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
// Bytes the transmit ring has refused since the port's line was attached
// (tests and diagnostics).
uint64_t tx_refused(uint16_t port);

// Detaches every port (tests).
void reset();

// The driver entry itself (what vector 14h holds when the platform loads).
void service(Regs& r);

}  // namespace platform::fossil
