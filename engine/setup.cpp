// First call of a command: mode, file names, per-channel buffers, port.
#include <algorithm>
#include <cctype>
#include <new>

#include "engine/library_state.h"
#include "protocol/naming.h"

namespace engine {

namespace {

unsigned allocations_until_failure = 0;  // 0: allocations never fail on purpose

uint8_t* allocate_buffer(size_t n) {
    if (allocations_until_failure != 0 && --allocations_until_failure == 0) {
        allocations_until_failure = 1;  // this one and every later one fail
        return nullptr;
    }
    return new (std::nothrow) uint8_t[n];
}

void free_buffer(uint8_t*& b) {
    delete[] b;
    b = nullptr;
}

// The last parameter's first character decides; none keeps the old mode.
void read_mode(Ctx& c) {
    for (int k = 0; k < c.p.ParCount && k < 10; ++k) {
        const auto& par = c.p.ParStr[k];
        if (par.len > 0) c.v.mode = static_cast<char>(std::toupper(par.s[0]));
    }
}

void name_files(Ctx& c) {
    Variable& v = c.v;
    const std::string name = c.p.RegistreA.str();
    switch (v.mode) {
    case 'E':
        v.nbfic = 1;
        protocol::filenom(v.fichier, name);
        break;
    case 'R':
        v.nbfic = 1;
        protocol::filenom(v.fichier, name);
        protocol::repexist(v.fichier);
        protocol::mef1(v.fichier);  // the split of the directory that remains
        break;
    case 'L':
        v.nbfic = 255;
        protocol::filetext(v.ficlot, name);
        break;
    default:
        break;
    }
}

// All four buffers, or none.
void allocate_channel_buffers(Variable& v) {
    v.Inbuffer = allocate_buffer(InbufferSize);
    v.Outbuffer = allocate_buffer(OutbufferSize);
    v.Blocs[1].Data = allocate_buffer(BlocDataSize);
    v.Blocs[2].Data = allocate_buffer(BlocDataSize);
    if (!has_buffers(v)) release_channel(v);
}

void empty_buffers(Variable& v) {
    v.lin = v.pin = v.din = 0;
    v.lout = v.pout = v.dout = 0;
    if (v.Inbuffer != nullptr) v.Inbuffer[0] = 0;
    if (v.Outbuffer != nullptr) v.Outbuffer[0] = 0;
}

}  // namespace

void fail_buffer_allocations_after(unsigned n) { allocations_until_failure = n; }

bool has_buffers(const Variable& v) {
    return v.Inbuffer != nullptr && v.Outbuffer != nullptr && v.Blocs[1].Data != nullptr &&
           v.Blocs[2].Data != nullptr;
}

void release_channel(Variable& v) {
    free_buffer(v.Inbuffer);
    free_buffer(v.Outbuffer);
    free_buffer(v.Blocs[1].Data);
    free_buffer(v.Blocs[2].Data);
    v.lin = v.pin = v.din = 0;
    v.lout = v.pout = v.dout = 0;
    while (v.Ptelfic != nullptr) {
        telelist* next = v.Ptelfic->p;
        delete v.Ptelfic;
        v.Ptelfic = next;
    }
}

bool PREMENTREE(Ctx& c) {
    Variable& v = c.v;
    bool result = true;
    v.Recode0d = true;
    const uint8_t bits = line_port().data_bits(c.voie);
    // The version offered, and the highest one answered: the line's,
    // within the channel's cap; "5" first where the line carries 8 bits.
    v.verproto = std::min(bits == 8 ? '4' : '3', line_port().max_version(c.voie));
    v.offer5 = bits == 8 && line_port().max_version(c.voie) >= '5';
    v.v5.reset();
    if (bits == 0) result = false;  // background channel; the set-up still runs
    v.reconst = 2;
    read_mode(c);
    v.nufic = 1;
    v.fault = false;
    // Nothing of an earlier command that never ended may leak.
    protocol::close_quietly(v.fichier);
    protocol::close_quietly(v.ficlot);
    release_channel(v);
    name_files(c);
    allocate_channel_buffers(v);
    empty_buffers(v);
    line_port().take(c.voie);
    return result;
}

}  // namespace engine
