// File announcement: the sending side checks and announces each file, the
// receiving side chooses the local file and answers.
#include <algorithm>
#include <optional>

#include "engine/block_rules.h"
#include "engine/steps.h"
#include "engine/steps_util.h"
#include "protocol/blocks.h"
#include "protocol/file_choice.h"
#include "protocol/framing.h"
#include "protocol/hexfield.h"
#include "engine/v5_transfer.h"

namespace engine {

using namespace protocol;

namespace dos = platform::dos;

namespace {

// A missing, empty or oversized file to send costs its place in the list.
uint8_t skip_file(Variable& v) {
    if (v.nbfic > 0) --v.nbfic;
    if (v.nufic > 0) --v.nufic;
    return v.nufic == 0 ? 0 : 3;
}

std::optional<uint64_t> size_of(const FileHandle& f) {
    uint64_t size = 0;
    if (dos::size(f.h, size) != dos::ok) return std::nullopt;
    return size;
}

uint8_t refuse(Ctx& c, uint8_t code) {
    c.v.msg = code;
    append(c, answer_refused(c.v, code));
    return 255;
}

// The facts of one candidate name; nullopt when the disk could not tell.
std::optional<Candidate> look_at(Variable& v, bool usable, unsigned tried) {
    Candidate local{usable, Candidate::Holds::nothing, 0, tried};
    if (!usable) return local;
    const auto holds = what_name_holds(v.fichier.name, v.fichier.h, local.copy_size);
    if (!holds) return std::nullopt;
    local.holds = *holds;
    return local;
}

// The file is held (exclusive) for as long as this channel receives into
// it, so that no other channel takes it meanwhile. Nullopt when the name
// turned out not to be free (name_taken): the next name is tried.
std::optional<uint8_t> create_new_file(Ctx& c, const std::string& renamed) {
    Variable& v = c.v;
    if (int e = dos::create(v.fichier.name, v.fichier.h, dos::Share::exclusive)) {
        v.fichier.h = dos::no_handle;
        if (name_taken(e)) return std::nullopt;
        return refuse(c, engine::st_pb_disque);
    }
    append(c, answer_go(v, renamed));
    v.held5 = 0;
    return 2;
}

uint8_t replace_copy(Ctx& c, const std::string& renamed) {
    Variable& v = c.v;
    if (!cut_file_at(v.fichier, 0)) return refuse(c, engine::st_pb_disque);
    append(c, answer_go(v, renamed));
    v.held5 = 0;
    return 2;
}

// Keeps the whole blocks of an incomplete copy and names them to the sender.
uint8_t resume_copy(Ctx& c, uint64_t blocks, const std::string& renamed) {
    Variable& v = c.v;
    v.held5 = blocks;
    v.msg = engine::st_reconst_stat_r;
    if (speaks_v5(v)) {
        if (!cut_file_at(v.fichier, static_cast<int64_t>(protocol::v5::block_offset(blocks))))
            return refuse(c, engine::st_pb_disque);
        append(c, protocol::v5::go_ahead(blocks, renamed));
        return 2;
    }
    v.DernierCorrect = static_cast<uint16_t>(blocks);
    v.TailleTotale = static_cast<int32_t>(v.DernierCorrect) * engine::Oct8PBloc_2;
    if (!cut_file_at(v.fichier, v.TailleTotale)) return refuse(c, engine::st_pb_disque);
    append(c, answer_flag(v) + Guide + HexW(v.DernierCorrect) + Guide);
    return 2;
}

uint8_t verify_copy(Ctx& c, uint64_t blocks, const std::string& renamed) {
    Variable& v = c.v;
    v.held5 = blocks;
    append(c, answer_verify(v, v.held5, renamed));
    v.msg = engine::st_reconst_dyn_r;
    v.DernierCorrect = 0;
    v.TailleTotale = 0;
    return 3;
}

// The next candidate name; false when the naming helper has none.
bool take_next_name(Variable& v) {
    const std::string before = v.fichier.name;
    filenom(v.fichier, nomsuiv1(v.fichier));
    return v.fichier.baselen > 0 && v.fichier.name != before;
}

// Chooses the local file for the received name (protocol/file_choice.h)
// and answers the header: 2 blocks follow, 3 the copy is checked, 255
// refused. From version "5" the answer names a copy kept under another
// name.
uint8_t choose_local_file(Ctx& c, const Offer& offer, bool usable) {
    Variable& v = c.v;
    for (unsigned tried = 0;; ++tried) {
        const auto local = look_at(v, usable, tried);
        if (!local) return refuse(c, engine::st_pb_disque);
        const FileChoice choice = choose_file(offer, *local);
        const std::string renamed = tried > 0 ? eleseul1(v.fichier, 4) : std::string();
        switch (choice.kind) {
        case FileChoice::Kind::create:
            if (const auto r = create_new_file(c, renamed)) return *r;
            break;
        case FileChoice::Kind::replace: return replace_copy(c, renamed);
        case FileChoice::Kind::resume: return resume_copy(c, choice.blocks, renamed);
        case FileChoice::Kind::verify: return verify_copy(c, choice.blocks, renamed);
        case FileChoice::Kind::next_name: close_quietly(v.fichier); break;
        case FileChoice::Kind::refuse:
            close_quietly(v.fichier);
            return refuse(c, choice.why == FileChoice::Why::full ? engine::st_disque_plein : engine::st_pb_disque);
        }
        usable = take_next_name(v);
    }
}

// An announced size of 0 has no block to wait for: the new file is complete
// at once.
uint8_t finish_empty_file(Ctx& c) {
    Variable& v = c.v;
    if (!mark_complete(v.fichier, v.DateFicr)) {
        fail(c, engine::st_pb_disque);
        return 255;
    }
    v.msg = engine::st_recu;
    return v.DernFic ? 4 : 5;
}

// A version "5" header: its 64-bit size is kept in size5, the counters of
// older versions hold what fits in them.
std::optional<FileHeader> read_v5_header(Variable& v, const std::string& h) {
    if (h.size() > 255 + 30) return std::nullopt;
    const auto wide = protocol::v5::read_file_header(h);
    if (!wide) return std::nullopt;
    v.size5 = wide->size;
    return FileHeader{static_cast<int32_t>(std::min<uint64_t>(wide->size, INT32_MAX)),
                      static_cast<int32_t>(wide->date), wide->last, wide->name};
}

}  // namespace

uint8_t EMFICHVERIF(Ctx& c) {
    Variable& v = c.v;
    v.Blocs[1].BlocS = v.Blocs[2].BlocS = 0;
    v.flagfin = false;
    v.mbloc = 15;
    v.DernierCorrect = 0;
    v.TailleTotale = 0;
    if (v.nbfic == 255) return 3;
    if (!filexist(v.fichier)) return skip_file(v);
    close_quietly(v.fichier);
    if (dos::open(v.fichier.name, dos::OpenMode::read, v.fichier.h) != dos::ok) {
        v.fichier.h = dos::no_handle;
        fail(c, engine::st_fichier_inconnu);
        return 0;
    }
    const auto size = size_of(v.fichier);
    const uint64_t largest = v.offer5 || speaks_v5(v) ? protocol::v5::max_size : static_cast<uint64_t>(max_file_size);
    if (!size || *size > largest) {
        // Block numbers are 16 bits below version "5": such a file is left
        // out like a missing one.
        close_quietly(v.fichier);
        v.msg = engine::st_fichier_inconnu;
        return skip_file(v);
    }
    return v.nufic == v.nbfic ? 1 : 2;
}

void EMHEADERFICH(Ctx& c) {
    Variable& v = c.v;
    empty_output(c);
    v.DernFic = v.nufic == 1;
    const auto size = size_of(v.fichier);
    uint32_t date = 0;
    if (!size || dos::get_file_datetime(v.fichier.h, date) != dos::ok) {
        fail(c, engine::st_fichier_inconnu);
        return;
    }
    if (speaks_v5(v)) {
        v.size5 = *size;
        v.TailleFic = static_cast<int32_t>(std::min<uint64_t>(*size, INT32_MAX));
        append(c, protocol::v5::file_header(eleseul1(v.fichier, 4), header_type, v.DernFic, *size, date));
        return;
    }
    if (*size > static_cast<uint64_t>(max_file_size)) {
        fail(c, engine::st_fichier_inconnu);  // the peer answered a version without room for its blocks
        return;
    }
    v.TailleFic = static_cast<int32_t>(*size);
    v.Blocfin = blocks_of(v.TailleFic);
    append(c, file_header(v.verproto, eleseul1(v.fichier, 4), header_type, v.DernFic,
                          static_cast<uint32_t>(v.TailleFic), date));
}

namespace {

// The receiver's answer to the header. Acknowledgements it sent late for
// the previous file's last blocks may come in front of it, in the same
// read: they are passed over, not taken for the answer.
uint8_t take_v5_answer(Ctx& c) {
    std::optional<protocol::v5::HeaderAnswer> a;
    while (!a) {
        const std::string m = cut_through_key(c);
        if (m.empty()) return 0;
        a = protocol::v5::read_header_answer(m);
    }
    empty_input(c);
    switch (a->kind) {
    case protocol::v5::HeaderAnswer::Kind::again: return 2;
    case protocol::v5::HeaderAnswer::Kind::refused:
        // A full disk is told apart: the sender shows it as the receiver does.
        if (a->why == protocol::v5::Refusal::full) fail(c, engine::st_disque_plein);
        return 3;
    default: start_v5_send(c, *a); return 6;
    }
}

}  // namespace

uint8_t AKHEADERFICH(Ctx& c) {
    Variable& v = c.v;
    if (speaks_v5(v)) return take_v5_answer(c);
    const bool v3 = at_least(v.verproto, '3');
    if (!cut(c, v3 ? "?\x13?" : "\x13?")) return 0;
    // Below "3" there is no flag byte: its bits count as clear.
    const uint8_t flag = v3 ? static_cast<uint8_t>(c.g.chaine[0]) : 0x40;
    const char letter = c.g.chaine.back();
    // The resume answer carries its block number behind these bytes (AKRSS).
    const bool resume = letter == T_Gui && (flag & 1) == 0;
    if (!resume) empty_input(c);
    switch (letter) {
    case T_Sui:
        v.Recode0d = (flag & 2) != 0;
        v.NbPaquets = v.BadBlocs = v.DernierCorrect = 0;
        v.TailleTotale = 0;
        return 1;
    case T_Rep:
        return 2;
    case T_Ann:
        return 3;
    case T_Gui:
        v.Recode0d = (flag & 2) != 0;
        v.BadBlocs = 0;
        if (resume) return 5;
        v.msg = engine::st_reconstruction;
        v.DernierCorrect = 0;
        v.BEC[1] = v.BEC[2] = {};
        v.TailleTotale = 0;
        v.Numbloc = 0;
        return 4;
    default:
        return 0;
    }
}

uint8_t REACKDEB(Ctx& c) {
    Variable& v = c.v;
    std::string h = sequenceV1(v.Inbuffer, v.lin, v.pin, v.din);
    if (h.empty()) return 0;
    empty_input(c);
    empty_output(c);
    const auto header = speaks_v5(v) ? read_v5_header(v, h) : read_file_header(v.verproto, std::move(h));
    if (header && !speaks_v5(v)) v.size5 = static_cast<uint64_t>(std::max(header->size, 0));
    if (!header) {
        append(c, answer_again(v));
        return 1;
    }
    v.DateFicr = header->date;
    v.TailleFic = header->size;
    Offer offer{speaks_v5(v) ? static_cast<int64_t>(v.size5) : header->size, v.verproto,
                static_cast<Reconstruction>(v.reconst), std::nullopt};
    // The space that counts is that of the receiving directory's file system.
    uint64_t space = 0;
    if (dos::free_space(eleseul1(v.fichier, 1), space) == dos::ok) offer.free_space = space;
    v.DernFic = header->last;
    start_reception(v);
    v.BadBlocs = 0;
    close_quietly(v.fichier);
    // Only the received name's last component is used, in the directory of
    // the command: a name holding a path never leaves it.
    const std::string name = safe_received_name(trst(header->name));
    filetext(v.ficlot, name);
    mef1(v.fichier);
    filenom(v.fichier, eleseul1(v.fichier, 1) + eleseul1(v.ficlot, 4));
    const uint8_t r = choose_local_file(c, offer, !name.empty());
    if (r == 2 && v.TailleFic == 0) return finish_empty_file(c);
    if (speaks_v5(v) && (r == 2 || r == 3)) {
        start_v5_receive(c, v.held5, r == 3);
        return 6;
    }
    return r;
}

}  // namespace engine
