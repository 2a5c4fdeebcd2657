// The channel table and the shared work areas of the line-shunt library.
#include "engine/library_state.h"

namespace engine {

Variable VR[max_channels + 1];

namespace {
Shared make_shared_state() {
    Shared s;
    for (int ch = 1; ch <= max_channels; ++ch) {
        s.com[ch] = com_default;
        s.ndata[ch] = ndata_default;
    }
    return s;
}
}  // namespace

Shared G = make_shared_state();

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
