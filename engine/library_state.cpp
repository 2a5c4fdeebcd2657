// The channel table and the shared work areas of the line-shunt library.
#include "engine/library_state.h"

namespace engine {

// Both tables are initialised ahead of every ordinary initialiser, so that
// the library's load-time start-up finds them ready and nothing resets them
// after it.
Variable VR[max_channels + 1] __attribute__((init_priority(101)));
Shared G __attribute__((init_priority(101)));

namespace {
LinePort* line = nullptr;  // constant-initialised: set by the start-up, never reset by a constructor
}

void set_line_port(LinePort* port) { line = port; }
bool has_line_port() { return line != nullptr; }
LinePort& line_port() { return *line; }

void RESERVMEM() {
    if (G.ptemp == nullptr) G.ptemp = new uint8_t[PtempSize]();
    if (G.Buf == nullptr) G.Buf = new uint8_t[TailleBuf]();
    if (G.bp == nullptr) G.bp = new uint8_t[TailleBuf]();
}

void LIBERMEM() {
    delete[] G.bp;
    G.bp = nullptr;
    delete[] G.Buf;
    G.Buf = nullptr;
    delete[] G.ptemp;
    G.ptemp = nullptr;
}

}  // namespace engine
