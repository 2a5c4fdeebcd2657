// Block sending: blocks of 1680 bytes, at most two unconfirmed, each read
// from the file again whenever it has to be sent.
#include "protocol/check.h"
#include "protocol/encodings.h"
#include "protocol/framing.h"
#include "protocol/hexfield.h"
#include "protocol/steps.h"
#include "protocol/steps_util.h"

namespace protocol {

namespace dos = platform::dos;
using engine::BECT;
using engine::Variable;

namespace {

void empty_slots(Variable& v) { v.BEC[1] = v.BEC[2] = {}; }

// Encodes Buf into bp for the session's version; returns the payload length.
uint16_t encode_block(Ctx& c, uint8_t& key) {
    Variable& v = c.v;
    key = RazuXor;
    if (at_least(v.verproto, '4')) return SupCvt8To8c4(c.g.Buf, c.g.bp, c.g.Bufs, key);
    const bool fixed_key = !at_least(v.verproto, '3');
    return SupCvt8To7_4(c.g.Buf, c.g.bp, c.g.Bufs, v.Recode0d, fixed_key, key, c.g.ptemp);
}

// A confirmation of block n held in `slot`; `other` is the second slot.
void confirm(Ctx& c, BECT& slot, BECT& other, uint16_t n, uint8_t& result) {
    Variable& v = c.v;
    slot.Ack = true;
    if (n == static_cast<uint16_t>(v.DernierCorrect + 1)) {
        v.DernierCorrect = n;
        slot = {};
    }
    if (other.Num != 0 && other.Env && other.Ack) {
        ++v.DernierCorrect;
        other = {};
    }
    v.TailleTotale = static_cast<int32_t>(v.DernierCorrect) * engine::Oct8PBloc_2;
    if (v.DernierCorrect == v.Blocfin) {
        // Nothing of this file's exchange may be read as the answer to the
        // next file's header.
        empty_input(c);
        v.msg = engine::st_emis;
        close_quietly(v.fichier);
        if (v.nufic > 0) --v.nufic;
        result = v.nufic == 0 ? 4 : 3;
    }
    if (!v.Nomore) result = 2;
}

}  // namespace

void RAZBLOC(Ctx& c) {
    c.v.Nomore = false;
    c.v.Numbloc = 0;
    empty_slots(c.v);
}

uint8_t EMBLOCK(Ctx& c) {
    Variable& v = c.v;
    uint8_t result = 0;
    for (int s = 1; s <= 2; ++s) {
        BECT& slot = v.BEC[s];
        if (slot.Num == 0) {
            if (static_cast<uint16_t>(v.Numbloc - v.DernierCorrect) <= 1 && !v.Nomore) {
                slot.Num = ++v.Numbloc;
                return 2;  // the new block goes out at the next call
            }
        } else if (!slot.Env) {
            EMISBLOCK(c, slot.Num);
            if (v.fault) return 0;
            slot.Env = true;
            result = 2;
        }
    }
    return result;
}

void EMISBLOCK(Ctx& c, uint16_t k) {
    Variable& v = c.v;
    const int64_t offset = static_cast<int64_t>(k - 1) * engine::Oct8PBloc_2;
    const auto got = read_block(v.fichier, offset, c.g.Buf);
    uint64_t size = 0;
    if (!got || *got == 0 || dos::size(v.fichier.h, size) != dos::ok) {
        fail(c, engine::st_fichier_inconnu);  // the file changed or cannot be read
        return;
    }
    c.g.Bufs = *got;
    if (c.g.Bufs < engine::Oct8PBloc_2 || static_cast<uint64_t>(offset) + c.g.Bufs >= size) v.Nomore = true;
    uint8_t key = RazuXor;
    const uint16_t payload = encode_block(c, key);
    const bool v3 = at_least(v.verproto, '3');
    const uint16_t check = v3 ? chek1(c.g.Buf, c.g.Bufs) : chek0(c.g.Buf, c.g.Bufs);
    std::string header(1, static_cast<char>(FF));
    header += HexW(k);
    header += static_cast<char>(0x20 + c.g.Bufs / engine::TailleP8_2);
    header += Hexb(static_cast<uint8_t>(c.g.Bufs % engine::TailleP8_2));
    if (v3) header += Hexb(key);
    header += Envoi;
    empty_output(c);
    append(c, header);
    append(c, c.g.bp, payload);
    append(c, HexW(check) + Guide);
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
        v.msg = engine::st_err_num_bloc;
        return 1;
    }
    const auto n = static_cast<uint16_t>(*number);
    const char letter = ack[5];
    if (letter == T_Ret) {
        v.msg = engine::st_reprise;
        v.DernierCorrect = v.Numbloc = n;
        empty_slots(v);
        v.Nomore = false;
        return 2;
    }
    for (int s = 1; s <= 2; ++s) {
        BECT& slot = v.BEC[s];
        if (slot.Num == 0 || slot.Num != n) continue;  // no block 0 is ever in flight
        if (letter == T_Sui) {
            confirm(c, slot, v.BEC[3 - s], n, result);
        } else {
            slot.Env = false;
            result = 2;
        }
    }
    v.TailleTotale = static_cast<int32_t>(v.DernierCorrect) * engine::Oct8PBloc_2;
    return result;
}

}  // namespace protocol
