// Block receiving: headers and block messages decoded, checked, written in
// order and acknowledged, with a second buffer for one block ahead.
#include "protocol/check.h"
#include "protocol/encodings.h"
#include "protocol/framing.h"
#include "protocol/hexfield.h"
#include "protocol/steps.h"
#include "protocol/steps_util.h"

namespace protocol {

namespace dos = platform::dos;
using engine::CleverBloc;
using engine::Variable;

namespace {

bool old_format(const Variable& v) { return v.verproto == '1'; }

// Version "1" headers: FF, block number, packet count c6, remainder c7.
constexpr uint16_t packet_size_v1 = 96;

std::string header_pattern(const Variable& v) {
    const size_t fields = old_format(v) ? 6 : v.verproto == '2' ? 7 : 9;
    return std::string(1, static_cast<char>(FF)) + std::string(fields, '?') + Envoi;
}

// The decoded form of a payload must fit bp, and a 7-bit one ptemp.
bool payload_fits(const Variable& v, const uint8_t* run, uint16_t m) {
    if (m == 0) return false;
    if (old_format(v)) return 3u * ((m + 3u) / 4u) <= engine::TailleBuf;
    if (!at_least(v.verproto, '4')) return units_in_run(run, m) <= engine::PtempSize;
    return m <= engine::TailleBuf;
}

// Decodes a payload held in `b` into bp; returns the byte count of the block.
uint16_t decode(Ctx& c, const CleverBloc& b, uint16_t m) {
    const Variable& v = c.v;
    if (old_format(v)) {
        const uint16_t got = sixbit_decode(b.Data, c.g.bp, m);
        return got < b.BlocL ? 0 : b.BlocL;
    }
    if (!at_least(v.verproto, '4')) return SupCvt7To8_1(b.Data, c.g.bp, m, b.vXor, c.g.ptemp, engine::PtempSize);
    return SupCvt8To8e(b.Data, c.g.bp, m, b.vXor);
}

uint16_t check_of(const Variable& v, const uint8_t* bytes, uint16_t n) {
    return at_least(v.verproto, '3') ? chek1(bytes, n) : chek0(bytes, n);
}

uint8_t other_of(uint8_t actbloc) { return actbloc == 1 ? 2 : 1; }

// A block that cannot be taken: the sender is asked for it again.
uint8_t ask_again(Ctx& c) {
    Variable& v = c.v;
    append(c, HexW(v.BlocEnCours) + Annulation);
    v.Blocs[v.Actbloc].BlocS = 0;
    v.msg = engine::st_err_checksum;
    return 1;
}

bool write_bp(Ctx& c, uint16_t n) {
    size_t written = 0;
    return dos::write(c.v.fichier.h, c.g.bp, n, written) == dos::ok && written == n;
}

void acknowledge(Ctx& c) { append(c, HexW(c.v.BlocEnCours) + Suite); }

// Writes the next block (decoded in bp), then the kept block if it follows.
// The block is acknowledged only once every write succeeded and, for the
// last one, the file is marked complete: a sender is never told of a block
// that is not on the disk.
uint8_t write_in_order(Ctx& c) {
    Variable& v = c.v;
    ++v.DernierCorrect;
    v.TailleTotale += v.Asauver;
    if (!write_bp(c, v.Asauver)) {
        fail(c, engine::st_pb_disque);
        return 2;
    }
    CleverBloc& other = v.Blocs[other_of(v.Actbloc)];
    if (other.BlocS != 0) {
        if (other.BlocN != static_cast<uint16_t>(v.DernierCorrect + 1)) {
            v.msg = engine::st_fatal;
            return 2;
        }
        ++v.DernierCorrect;
        const uint16_t n = decode(c, other, other.BlocS);
        v.TailleTotale += n;
        other.BlocS = 0;
        if (!write_bp(c, n)) {
            fail(c, engine::st_pb_disque);
            return 2;
        }
    }
    v.Blocs[v.Actbloc].BlocS = 0;
    if (v.TailleTotale < v.TailleFic) {
        acknowledge(c);
        return 1;
    }
    // Every block was checked against its number: the count is exact.
    if (v.TailleTotale != v.TailleFic) {
        fail(c, engine::st_fatal);
        return 2;
    }
    if (!mark_complete(v.fichier, v.DateFicr)) {
        fail(c, engine::st_pb_disque);
        return 2;
    }
    acknowledge(c);
    v.msg = engine::st_recu;
    return v.DernFic ? 2 : 3;
}

// A block ahead of the next one stays in its buffer; with both buffers
// taken the higher-numbered block is given up and the missing one asked for.
uint8_t keep_ahead(Ctx& c) {
    Variable& v = c.v;
    v.Actbloc = other_of(v.Actbloc);
    if (v.Blocs[v.Actbloc].BlocS != 0) {
        v.msg = engine::st_deux_blocs_pleins;
        v.Actbloc = v.Blocs[1].BlocN > v.Blocs[2].BlocN ? 1 : 2;
        append(c, HexW(static_cast<uint16_t>(v.DernierCorrect + 1)) + Annulation);
    }
    v.Blocs[v.Actbloc].BlocS = 0;
    return 1;
}

// Cuts the block message into the buffer `Actbloc`. Version "1" messages
// end at the first DC3 whatever letter follows it.
uint16_t cut_block_message(Ctx& c) {
    Variable& v = c.v;
    uint8_t letter = T_Gui;
    if (old_format(v)) {
        for (uint16_t i = v.pin; i + 1 < v.lin; ++i) {
            if (v.Inbuffer[i] == DC3) {
                letter = v.Inbuffer[i + 1];
                break;
            }
        }
    }
    return sequenceB1(v.Inbuffer, v.Blocs[v.Actbloc].Data, engine::BlocDataSize, letter, v.lin, v.pin, v.din);
}

}  // namespace

uint8_t REHEADBLOC(Ctx& c) {
    Variable& v = c.v;
    if (!cut(c, header_pattern(v))) return 0;
    const std::string h = c.g.chaine;
    const auto number = read_field(c, std::string_view(h).substr(1, 4));
    if (!number) {
        v.msg = engine::st_err_head_bloc;
        empty_input(c);
        return 1;
    }
    v.BlocEnCours = static_cast<uint16_t>(*number);
    if (v.BlocEnCours == 0) return 2;
    CleverBloc& b = v.Blocs[v.Actbloc];
    b.BlocN = v.BlocEnCours;
    b.vXor = RazuXor;
    if (old_format(v)) {
        const auto c6 = static_cast<uint8_t>(h[5]);
        v.NbPaquets = c6 & 0x1F;
        v.NbOct = static_cast<uint8_t>(sixbit_value(static_cast<uint8_t>(h[6])) + ((c6 & 0x40) ? 48 : 0));
        b.BlocL = static_cast<uint16_t>(v.NbPaquets * packet_size_v1 + v.NbOct);
        return 3;
    }
    const auto remainder = read_field(c, std::string_view(h).substr(6, 2));
    if (!remainder) {
        v.msg = engine::st_err_head_bloc;
        return 1;
    }
    v.NbOct = static_cast<uint8_t>(*remainder);
    if (at_least(v.verproto, '3')) {
        const auto key = read_field(c, std::string_view(h).substr(8, 2));
        if (!key) {
            v.msg = engine::st_err_head_bloc;
            return 1;
        }
        b.vXor = static_cast<uint8_t>(*key);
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
    CleverBloc& b = v.Blocs[v.Actbloc];
    if (n < 7 || !payload_fits(v, b.Data, static_cast<uint16_t>(n - 6))) return ask_again(c);
    const auto m = static_cast<uint16_t>(n - 6);
    b.BlocS = m;  // decode() reads the length of a version "1" block from BlocL
    v.Asauver = decode(c, b, m);
    if (v.Asauver == 0) return ask_again(c);
    // Block k holds exactly its share of the announced size: a length that
    // contradicts the number (a damaged digit) or a number past the last
    // block is asked for again like a bad check.
    if (v.Asauver != block_length(v.TailleFic, v.BlocEnCours)) return ask_again(c);
    const std::string field(reinterpret_cast<const char*>(b.Data) + m, 4);
    if (HexW(check_of(v, c.g.bp, v.Asauver)) != field) return ask_again(c);
    if (v.BlocEnCours == static_cast<uint16_t>(v.DernierCorrect + 1)) return write_in_order(c);
    acknowledge(c);
    if (v.BlocEnCours <= v.DernierCorrect) {
        b.BlocS = 0;  // a repeat of a block already written
        return 1;
    }
    return keep_ahead(c);
}

void DEPASS20(Ctx& c) {
    Variable& v = c.v;
    append(c, HexW(v.DernierCorrect) + Retour);
    for (int k = 1; k <= 2; ++k) v.Blocs[k].BlocS = v.Blocs[k].BlocN = 0;
    empty_input(c);
}

bool REMESSAGE(Ctx& c) {
    Variable& v = c.v;
    const uint16_t n = sequenceB1(v.Inbuffer, v.Blocs[v.Actbloc].Data, engine::BlocDataSize, T_Env, v.lin, v.pin,
                                  v.din);
    if (n == 0) return false;
    if (n == too_long) empty_input(c);  // the text is not used: a long one is dropped
    return true;
}

}  // namespace protocol
