// Block sending: blocks of 1680 bytes, at most two unconfirmed, each read
// from the file again whenever it has to be sent.
#include "engine/block_rules.h"
#include "engine/steps.h"
#include "engine/steps_util.h"
#include "protocol/blocks.h"
#include "protocol/framing.h"

namespace engine {

using namespace protocol;

namespace dos = platform::dos;

namespace {

// The file is sent: nothing of this file's exchange may be read as the
// answer to the next file's header.
uint8_t file_sent(Ctx& c) {
    Variable& v = c.v;
    empty_input(c);
    v.msg = st_emis;
    close_quietly(v.fichier);
    if (v.nufic > 0) --v.nufic;
    return v.nufic == 0 ? 4 : 3;
}

}  // namespace

void RAZBLOC(Ctx& c) { start_blocks(c.v); }

uint8_t EMBLOCK(Ctx& c) {
    Variable& v = c.v;
    uint8_t result = 0;
    for (WindowMove m = next_move(v, 1); m.what != WindowMove::What::none; m = next_move(v, m.slot + 1)) {
        if (m.what == WindowMove::What::numbered) return 2;  // the new block goes out at the next call
        EMISBLOCK(c, v.BEC[m.slot].Num);
        if (v.fault) return 0;
        v.BEC[m.slot].Env = true;
        result = 2;
    }
    return result;
}

void EMISBLOCK(Ctx& c, uint16_t k) {
    Variable& v = c.v;
    const int64_t offset = block_offset(static_cast<uint16_t>(k - 1));
    const auto got = read_block(v.fichier, offset, c.g.Buf);
    uint64_t size = 0;
    if (!got || *got == 0 || dos::size(v.fichier.h, size) != dos::ok) {
        fail(c, st_fichier_inconnu);  // the file changed or cannot be read
        return;
    }
    c.g.Bufs = *got;
    empty_output(c);
    append(c, outgoing_block(block_format, v, v.verproto, v.Recode0d, k, c.g.Buf, c.g.Bufs, static_cast<int64_t>(size),
                             {c.g.bp, c.g.ptemp}));
}

uint8_t AKBLOCK(Ctx& c) {
    Variable& v = c.v;
    const bool cut_one = cut(c, "????\x13?");
    uint8_t result = 0;
    if (v.DernierCorrect == static_cast<uint16_t>(v.Blocfin - 1) && v.lin == 5 && !v.flagfin) {
        v.flagfin = true;
        result = 5;
    }
    // What follows the acknowledgement stays: with two blocks in flight the
    // second acknowledgement often arrives in the same read, and dropping
    // it would stall the sender until the receiver asks for a restart.
    if (!cut_one) return result;
    const std::string ack = c.g.chaine;
    const auto number = read_field(c, std::string_view(ack).substr(0, 4));
    if (!number) {
        v.msg = st_err_num_bloc;
        return 1;
    }
    switch (acknowledge(v, static_cast<uint16_t>(*number), static_cast<uint8_t>(ack[5]), v.Blocfin)) {
    case Ack::restart:
        v.msg = st_reprise;
        return 2;
    case Ack::resend:
        result = 2;
        break;
    case Ack::file_confirmed:
        result = file_sent(c);
        [[fallthrough]];
    case Ack::confirmed:
        if (!v.Nomore) result = 2;
        break;
    case Ack::none:
        break;
    case Ack::given_up:
        fail(c, st_inter_transfert);  // the receiver refuses the same blocks again and again
        return 0;
    }
    v.TailleTotale = static_cast<int32_t>(block_offset(v.DernierCorrect));
    return result;
}

}  // namespace engine
