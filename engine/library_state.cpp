// The channel table and the shared work areas of the line-shunt library.
#include "engine/library_state.h"

namespace engine {

// Both tables are initialised ahead of every ordinary initialiser, so that
// the library's load-time start-up finds them ready and nothing resets them
// after it. com and ndata get their values from reset_line_tables(), which
// the reading of the line configuration starts with.
Variable VR[max_channels + 1] __attribute__((init_priority(101)));
Shared G __attribute__((init_priority(101)));

void reset_line_tables() {
    for (int ch = 1; ch <= max_channels; ++ch) {
        G.com[ch] = com_default;
        G.ndata[ch] = ndata_default;
    }
}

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
