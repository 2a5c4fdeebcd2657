// Resuming an incomplete copy: the resume block number of the static
// reconstruction, and the block-by-block check on both sides.
#include "engine/steps.h"
#include "engine/steps_util.h"
#include "protocol/blocks.h"
#include "protocol/check.h"
#include "protocol/framing.h"

namespace engine {

using namespace protocol;

namespace dos = platform::dos;

namespace {

// The sender says every block matched. The copy becomes the received file,
// cut to the announced size, dated and marked complete, only on the
// receiver's own evidence (verified_end); an earlier end leaves the copy as
// it was, incomplete, and the transfer fails.
uint8_t finish_verified_copy(Ctx& c) {
    Variable& v = c.v;
    uint64_t size = 0;
    bool good = dos::size(v.fichier.h, size) == dos::ok;
    const VerifiedEnd end = verified_end(v, size);
    if (good && end == VerifiedEnd::interrupted) {
        close_quietly(v.fichier);
        fail(c, st_inter_transfert);
        return 3;
    }
    if (good && end == VerifiedEnd::cut_then_complete) good = cut_file_at(v.fichier, v.TailleFic);
    if (!good) close_quietly(v.fichier);
    if (!good || !mark_complete(v.fichier, v.DateFicr)) fail(c, st_pb_disque);
    return 3;
}

}  // namespace

uint8_t AKRSS(Ctx& c) {
    Variable& v = c.v;
    if (!cut(c, "????" + Guide)) return 0;
    empty_input(c);
    const auto n = read_field(c, std::string_view(c.g.chaine).substr(0, 4));
    if (!n || !resume_at(v, *n, v.Blocfin)) {
        v.msg = st_err_rrs;
        return 1;
    }
    v.msg = st_reconst_stat_e;
    v.TailleTotale = static_cast<int32_t>(block_offset(v.DernierCorrect));
    return 2;
}

uint8_t EMRDD(Ctx& c) {
    Variable& v = c.v;
    empty_output(c);
    if (all_checked(v)) {
        v.msg = engine::st_fichier_parfait_e;
        append(c, "00000000" + Envoi);
        close_quietly(v.fichier);
        if (v.nufic > 0) --v.nufic;
        if (v.nufic == 0) return 1;
        v.nbfic = v.nufic;  // the receiver ends its command: the next file opens a new session
        return 3;
    }
    const auto got = read_block(v.fichier, block_offset(v.DernierCorrect), c.g.Buf);
    if (!got || *got == 0) {
        fail(c, engine::st_fichier_inconnu);
        return 0;
    }
    c.g.lu = *got;
    c.g.checksum = chek1(c.g.Buf, c.g.lu);
    append(c, check_message(next_block(v), c.g.checksum));
    return 2;
}

uint8_t AKRDD(Ctx& c) {
    Variable& v = c.v;
    if (!cut(c, "\x13?")) return 0;
    empty_input(c);
    switch (c.g.chaine[1]) {
    case T_Rep:
        return 1;
    case T_Sui:
        ++v.DernierCorrect;
        v.TailleTotale += Oct8PBloc_2;
        v.msg = engine::st_reconst_dyn_e;
        return 1;
    case T_Gui:
        restart_after(v, v.DernierCorrect);
        return 2;
    default:
        return 0;
    }
}

uint8_t RRECONST(Ctx& c) {
    Variable& v = c.v;
    if (!cut(c, std::string(8, '?') + Envoi)) return 0;
    uint16_t crc = 0;
    switch (read_check(v, c.g.chaine, crc)) {
    case CheckRead::unreadable:
        append(c, Repetition);
        return 1;
    case CheckRead::end:
        return finish_verified_copy(c);
    case CheckRead::check:
        break;
    }
    c.g.w = crc;
    const auto got = read_block(v.fichier, block_offset(static_cast<uint16_t>(v.BlocEnCours - 1)), c.g.bp);
    if (!got) {
        fail(c, engine::st_pb_disque);
        return 0;
    }
    c.g.lu = *got;
    if (take_check(v, c.g.bp, c.g.lu, c.g.w)) {
        append(c, Suite);
        return 1;
    }
    append(c, Guide);
    if (!cut_file_at(v.fichier, block_offset(v.DernierCorrect))) {
        fail(c, engine::st_pb_disque);
        return 0;
    }
    v.msg = engine::st_reprise_bloc;
    return 2;
}

}  // namespace engine
