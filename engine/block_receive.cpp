// Block receiving: headers and block messages decoded, checked, written in
// order and acknowledged, with a second buffer for one block ahead.
#include "engine/block_rules.h"
#include "engine/steps.h"
#include "engine/steps_util.h"
#include "protocol/blocks.h"
#include "protocol/framing.h"

namespace engine {

using namespace protocol;

namespace dos = platform::dos;

namespace {

WorkAreas areas(Ctx& c) { return {c.g.bp, c.g.ptemp}; }

// A block that cannot be taken: the sender is asked for it again.
uint8_t ask_again(Ctx& c) {
    append(c, refuse_block(c.v));
    c.v.msg = st_err_checksum;
    return 1;
}

// A block number in doubt: what the copy holds after the blocks still
// trusted is cut off and the sender asked to restart after them; too many
// doubts end the transfer, the copy left incomplete.
uint8_t ask_restart(Ctx& c, Taken doubt) {
    Variable& v = c.v;
    if (!cut_file_at(v.fichier, block_offset(v.DernierCorrect))) {
        fail(c, st_pb_disque);
        return 2;
    }
    if (doubt == Taken::unsettled) {
        fail(c, st_fatal);
        return 2;
    }
    append(c, restart_request(v));
    v.msg = st_bloc_perdu;
    return 1;
}

bool write_bp(Ctx& c, uint16_t n) {
    size_t written = 0;
    return dos::write(c.v.fichier.h, c.g.bp, n, written) == dos::ok && written == n;
}

// Writes the next block (decoded in bp), then the kept block if it follows.
// The blocks are acknowledged only once every write succeeded and, for the
// last one, the file is marked complete: a sender is never told of a block
// that is not on the disk.
uint8_t write_in_order(Ctx& c) {
    Variable& v = c.v;
    const uint16_t first = v.DernierCorrect;
    for (;;) {
        if (!write_bp(c, v.Asauver)) {
            fail(c, st_pb_disque);
            return 2;
        }
        switch (after_write(block_format, v, v.verproto, areas(c))) {
        case AfterWrite::held_block:
            continue;
        case AfterWrite::more:
            append(c, blocks_taken(first, v.DernierCorrect));
            return 1;
        case AfterWrite::wrong_count:
            fail(c, st_fatal);
            return 2;
        case AfterWrite::complete:
            if (!mark_complete(v.fichier, v.DateFicr)) {
                fail(c, st_pb_disque);
                return 2;
            }
            append(c, blocks_taken(first, v.DernierCorrect));
            v.msg = st_recu;
            return v.DernFic ? 2 : 3;
        }
    }
}

// The letter after the first DC3 of the input from `pin` on, or `none`
// while no DC3 with a letter has arrived.
uint8_t first_key_letter(const Variable& v, uint8_t none) {
    for (uint16_t i = v.pin; i + 1 < v.lin; ++i)
        if (v.Inbuffer[i] == DC3) return v.Inbuffer[i + 1];
    return none;
}

// Cuts the block message into the buffer `Actbloc`. Version "1" messages
// end at the first DC3 whatever letter follows it.
uint16_t cut_block_message(Ctx& c) {
    Variable& v = c.v;
    const uint8_t letter = v.verproto == '1' ? first_key_letter(v, T_Gui) : T_Gui;
    return sequenceB1(v.Inbuffer, v.Blocs[v.Actbloc].Data, BlocDataSize, letter, v.lin, v.pin, v.din);
}

}  // namespace

uint8_t REHEADBLOC(Ctx& c) {
    Variable& v = c.v;
    if (!cut(c, block_header_pattern(v.verproto))) return 0;
    const BlockHeader h = read_block_header(v.verproto, c.g.chaine);
    if (h.read == BlockHeader::Read::bad_number) {
        v.msg = st_err_head_bloc;
        block_missed(v);
        empty_input(c);
        return 1;
    }
    v.BlocEnCours = h.number;
    if (h.read == BlockHeader::Read::text) return 2;
    CleverBloc& b = v.Blocs[v.Actbloc];
    b.BlocN = v.BlocEnCours;
    b.vXor = RazuXor;
    if (h.read == BlockHeader::Read::bad_fields) {
        v.msg = st_err_head_bloc;
        block_missed(v);
        return 1;
    }
    v.NbOct = h.remainder;
    b.vXor = h.key;
    if (v.verproto == '1') {
        v.NbPaquets = h.packets;
        b.BlocL = h.length;
    }
    return 3;
}

uint8_t REBLOC(Ctx& c) {
    Variable& v = c.v;
    const uint16_t n = cut_block_message(c);
    if (n == 0) return 0;
    if (n == too_long) {
        empty_input(c);
        return ask_again(c);
    }
    switch (const Taken t = take_block(block_format, v, v.verproto, n, areas(c))) {
    case Taken::refused:
        return ask_again(c);
    case Taken::next:
        return write_in_order(c);
    case Taken::repeat:
        append(c, block_taken(v.BlocEnCours));
        return 1;
    case Taken::held:
        return 1;
    case Taken::in_doubt:
    case Taken::unsettled:
        return ask_restart(c, t);
    }
    return 1;
}

void DEPASS20(Ctx& c) {
    append(c, restart_request(c.v));
    empty_input(c);
}

// The text ends with DC3 "A". Any other key code ends it too: it was the
// end of a block whose number read as 0, so that block is missing.
bool REMESSAGE(Ctx& c) {
    Variable& v = c.v;
    const uint8_t letter = first_key_letter(v, T_Env);
    const uint16_t n = sequenceB1(v.Inbuffer, v.Blocs[v.Actbloc].Data, BlocDataSize, letter, v.lin, v.pin, v.din);
    if (n == 0) return false;
    if (n == too_long) empty_input(c);  // the text is not used: a long one is dropped
    if (letter != T_Env) block_missed(v);
    return true;
}

}  // namespace engine
