// Receiving side: session opening (0), file header (10), block header (20),
// block data (30), verification of an existing copy (40) and the in-band
// text message announced by block number 0 (50).
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "dialup/block_rules.h"
#include "dialup/engine.h"
#include "dialup/texts.h"
#include "dialup/transport.h"
#include "dialup/v5.h"
#include "protocol/blocks.h"
#include "protocol/file_choice.h"
#include "protocol/framing.h"
#include "protocol/naming.h"
#include "protocol/v5_stream.h"
#include "protocol/v5_wire.h"

namespace dialup {

namespace dos = platform::dos;
namespace v5 = protocol::v5;

namespace {

// Flag byte in front of the answers to a file header, from version "3" on.
std::string flag(const Channel& c, uint8_t plus = 0) { return protocol::answer_flag(c.verproto, c.Recode0d, plus); }

void state0_opening(Ctx& x) {
    Channel& c = x.c;
    arm(c, 5);
    const std::string m = cut_by_pattern(c, "VD???\x13" "A");
    if (m.empty()) {
        if (passed(c)) {
            c.relance = true;
            x.status = texts::ScanHeader;
            empty_input(c);
        } else {
            x.ret = true;
        }
        return;
    }
    empty_input(c);
    append_text(x.P, opening_answer(c, m[2]));
    c.retry = 0;
    c.relance = true;
    c.state = State::file_header;
    x.ret = true;
}

bool finish_received_file(Ctx& x);

// The answers to a file header in the session's version.
// From version "5" a copy kept under another name than the one announced
// is named (`renamed`, "" for none).
std::string answer_go(const Channel& c, std::string_view renamed = {}) {
    return speaks_v5(c) ? v5::go_ahead(0, renamed) : flag(c) + protocol::Suite;
}
std::string answer_again(const Channel& c) { return speaks_v5(c) ? v5::header_again() : flag(c) + protocol::Repetition; }
std::string answer_refused(const Channel& c, v5::Refusal why) {
    return speaks_v5(c) ? v5::refusal(why) : flag(c) + protocol::Annulation;
}

// Answers the header with a refusal and ends with a disk problem.
void refuse_file(Ctx& x) {
    append_text(x.P, answer_refused(x.c, v5::Refusal::disk));
    fail(x, texts::ProblemeDisque);
}

// Answers the header with a refusal, v5's reason "F" for a full disk.
void refuse_for(Ctx& x, protocol::FileChoice::Why why) {
    if (why != protocol::FileChoice::Why::full) return refuse_file(x);
    append_text(x.P, answer_refused(x.c, v5::Refusal::full));
    fail(x, texts::EspaceInsuffisant);
}

// The facts of one candidate name; nullopt when the disk could not tell.
std::optional<protocol::Candidate> look_at(Channel& c, const std::string& name, bool usable, unsigned tried) {
    protocol::Candidate local{usable, protocol::Candidate::Holds::nothing, 0, tried};
    if (!usable) return local;
    const auto holds = protocol::what_name_holds(name, c.fichier, local.copy_size);
    if (!holds) return std::nullopt;
    local.holds = *holds;
    return local;
}

void close_copy(Channel& c) {
    if (c.fichier == dos::no_handle) return;
    dos::close(c.fichier);
    c.fichier = dos::no_handle;
}

bool cut_copy(Channel& c, uint64_t size) {
    uint64_t pos = 0;
    return dos::seek(c.fichier, static_cast<int64_t>(size), dos::Whence::set, pos) == dos::ok &&
           dos::truncate(c.fichier) == dos::ok;
}

// The file is held (exclusive) for as long as this channel receives into
// it, so that no other channel takes it meanwhile. False, having sent
// nothing, when the name turned out not to be free (name_taken).
bool create_received_file(Ctx& x, const std::string& name, const std::string& renamed) {
    Channel& c = x.c;
    if (int e = dos::create(name, c.fichier, dos::Share::exclusive)) {
        c.fichier = dos::no_handle;
        if (protocol::name_taken(e)) return false;
        refuse_file(x);
        return true;
    }
    append_text(x.P, answer_go(c, renamed));
    c.nomfic = name;
    return true;
}

void replace_copy(Ctx& x, const std::string& name, const std::string& renamed) {
    Channel& c = x.c;
    if (!cut_copy(c, 0)) return refuse_file(x);
    append_text(x.P, answer_go(c, renamed));
    c.nomfic = name;
}

// Version "5" checks the whole blocks of the copy that the exchange keeps;
// the bytes after them go, since the blocks that follow are appended.
void start_verification(Ctx& x, const std::string& name, uint64_t blocks, const std::string& renamed) {
    Channel& c = x.c;
    if (speaks_v5(c)) {
        c.held5 = blocks;
        if (!cut_copy(c, protocol::v5::block_offset(blocks))) return refuse_file(x);
        append_text(x.P, v5::verify_request(blocks, renamed));
    } else {
        append_text(x.P, flag(c, 1) + protocol::Guide);
    }
    x.status = texts::ReconstructionFiable;
    c.DernierCorrect = 0;
    c.TailleTotale = 0;
    c.state = State::verification;
    c.nomfic = name;
}

// The next candidate name; "" when the naming helper has none.
std::string next_name(const std::string& name) {
    protocol::FileHandle f;
    protocol::filenom(f, name);
    const std::string next = protocol::nomsuiv1(f);
    return next == name || next == f.name ? std::string() : next;
}

// Chooses the local file for a received name (protocol/file_choice.h) and
// answers the header; from version "5" the answer names a copy kept under
// another name.
void choose_local_file(Ctx& x, const protocol::Offer& offer, const std::string& received) {
    Channel& c = x.c;
    using Kind = protocol::FileChoice::Kind;
    std::string name = protocol::safe_received_name(received);
    for (unsigned tried = 0;; ++tried) {
        const auto local = look_at(c, name, !name.empty(), tried);
        if (!local) return refuse_file(x);
        const protocol::FileChoice choice = protocol::choose_file(offer, *local);
        const std::string renamed = tried > 0 ? name : std::string();
        switch (choice.kind) {
            case Kind::create:
                if (create_received_file(x, name, renamed)) return;
                break;
            case Kind::replace: return replace_copy(x, name, renamed);
            case Kind::resume:
            case Kind::verify: return start_verification(x, name, choice.blocks, renamed);
            case Kind::next_name: close_copy(c); break;
            case Kind::refuse: close_copy(c); return refuse_for(x, choice.why);
        }
        name = next_name(name);
    }
}

// The header in the session's version, its size 64 bits wide.
std::optional<protocol::FileHeader> read_header(Channel& c, const std::string& h) {
    if (!speaks_v5(c)) {
        auto header = protocol::read_file_header(c.verproto, h);
        if (header) c.size5 = static_cast<uint64_t>(std::max(header->size, 0));
        return header;
    }
    // As long as the longest header of older versions, with the 8 more
    // digits of its size.
    if (h.size() > 255 + 8) return std::nullopt;
    const auto wide = v5::read_file_header(h);
    if (!wide) return std::nullopt;
    c.size5 = wide->size;
    return protocol::FileHeader{0, static_cast<int32_t>(wide->date), wide->last, wide->name};
}

void state10_file_header(Ctx& x) {
    Channel& c = x.c;
    x.ret = true;
    arm(c, 30);
    const std::string h = cut_file_header(c);
    if (h.empty()) {
        if (passed(c)) fail(x, texts::TimeOut);
        return;
    }
    empty_input(c);
    c.relance = true;
    const auto header = read_header(c, h);
    if (!header) {
        c.retry += 1;
        if (c.retry >= 4)
            fail(x, texts::Fatal);
        else
            append_text(x.P, answer_again(c));
        return;
    }
    c.DateFicr = header->date;
    c.TailleFic = header->size;
    // Below version "5" sizes from 2^31 read as negative. This variant
    // checks an incomplete copy block by block, at every version.
    protocol::Offer offer{speaks_v5(c) ? static_cast<int64_t>(c.size5) : header->size, c.verproto,
                          protocol::Reconstruction::verify, std::nullopt};
    // Received files go to the current directory: its file system counts.
    uint64_t space = 0;
    if (dos::free_space("", space) == dos::ok) offer.free_space = space;
    c.state = State::block_header;
    c.retry = 0;
    protocol::start_reception(c);
    c.BadBlocs = 0;
    c.held5 = 0;
    choose_local_file(x, offer, header->name);
    if (x.end) return;
    // An empty file has no block to wait for.
    if (c.state == State::block_header && c.size5 == 0) {
        finish_received_file(x);
        return;
    }
    if (speaks_v5(c)) start_v5_receive(x, c.state == State::verification);
}

// Asks the sender to start again after the last block written.
void ask_restart(Ctx& x) {
    Channel& c = x.c;
    append_text(x.P, protocol::restart_request(c));
    empty_input(c);
}

void state20_block_header(Ctx& x) {
    Channel& c = x.c;
    arm(c, 15);
    const std::string m = cut_by_pattern(c, protocol::block_header_pattern(c.verproto));
    x.ret = m.empty();
    if (m.empty()) {
        if (passed(c)) {
            c.retry += 1;
            c.relance = true;
            if (c.retry >= 3)
                fail(x, texts::LiaisonDefectueuse);
            else
                ask_restart(x);
        }
        return;
    }
    // An unreadable field drops the header.
    const protocol::BlockHeader h = protocol::read_block_header(c.verproto, m);
    if (h.read == protocol::BlockHeader::Read::bad_number) return protocol::block_missed(c);
    c.BlocEnCours = h.number;
    if (h.read == protocol::BlockHeader::Read::text) {
        c.state = State::text_message;
        c.relance = true;
        return;
    }
    CleverBloc& b = c.Blocs[c.Actbloc];
    b.BlocN = c.BlocEnCours;
    c.okay = h.read == protocol::BlockHeader::Read::ok;
    b.vXor = protocol::RazuXor;
    if (!c.okay) return protocol::block_missed(c);
    c.NbOct = h.remainder;
    b.vXor = h.key;
    b.BlocL = h.length;
    c.NbPaquets = h.packets;
    c.state = State::block_data;
    c.relance = true;
}

protocol::WorkAreas areas() { return {bp.data(), units.data()}; }

bool write_block(Ctx& x, size_t n) {
    size_t written = 0;
    if (dos::write(x.c.fichier, bp.data(), n, written) == dos::ok && written == n) return true;
    fail(x, texts::ProblemeDisque);
    return false;
}

// A completely received file is committed to the disk, closed and marked
// complete (no attribute), so that no later transfer overwrites it. False
// when that failed.
bool finish_received_file(Ctx& x) {
    Channel& c = x.c;
    const int committed = dos::commit(c.fichier);
    const int closed = dos::close(c.fichier);
    c.fichier = dos::no_handle;
    if (committed != dos::ok || closed != dos::ok || dos::set_attributes(c.nomfic, 0) != dos::ok) {
        fail(x, texts::ProblemeDisque);
        return false;
    }
    fail(x, c.nomfic + texts::Recu);
    return true;
}

// The sender says every block matched. The copy is cut to the announced
// size and marked complete like a received file only on the receiver's own
// evidence (verified_end); an earlier end leaves the copy incomplete and
// the transfer fails.
void finish_verified_file(Ctx& x) {
    Channel& c = x.c;
    uint64_t size = 0, pos = 0;
    const bool sized = dos::size(c.fichier, size) == dos::ok;
    const protocol::VerifiedEnd end = protocol::verified_end(c, size);
    if (sized && end == protocol::VerifiedEnd::interrupted) {
        dos::close(c.fichier);
        c.fichier = dos::no_handle;
        fail(x, texts::TransfertInterrompu);
        return;
    }
    const bool cut = sized && (end == protocol::VerifiedEnd::complete ||
                               (dos::seek(c.fichier, c.TailleFic, dos::Whence::set, pos) == dos::ok &&
                                dos::truncate(c.fichier) == dos::ok));
    const bool committed = cut && dos::commit(c.fichier) == dos::ok;
    const int closed = dos::close(c.fichier);
    c.fichier = dos::no_handle;
    if (!committed || closed != dos::ok || dos::set_attributes(c.nomfic, 0) != dos::ok) {
        fail(x, texts::ProblemeDisque);
        return;
    }
    fail(x, texts::ParfaitRecu);
}

// Writes the block just checked, then the block held in the other buffer
// when it is the next one. The blocks are acknowledged only once every
// write succeeded and, for the last one, the file is marked complete.
void write_in_order(Ctx& x) {
    Channel& c = x.c;
    const uint16_t first = c.DernierCorrect;
    for (;;) {
        if (!write_block(x, c.Asauver)) return;
        switch (protocol::after_write(block_format, c, c.verproto, areas())) {
            case protocol::AfterWrite::held_block: continue;
            case protocol::AfterWrite::more:
                append_text(x.P, protocol::blocks_taken(first, c.DernierCorrect));
                return;
            case protocol::AfterWrite::wrong_count: return fail(x, texts::Fatal);
            case protocol::AfterWrite::complete:
                if (finish_received_file(x)) append_text(x.P, protocol::blocks_taken(first, c.DernierCorrect));
                return;
        }
    }
}

void reject_block(Ctx& x) {
    append_text(x.P, protocol::refuse_block(x.c));
    x.c.state = State::block_header;
}

// A block number in doubt: the copy is cut after the blocks still trusted
// and the sender asked to restart there; too many doubts end the transfer
// with the copy incomplete.
void restart_after_doubt(Ctx& x, protocol::Taken doubt) {
    Channel& c = x.c;
    uint64_t pos = 0;
    if (dos::seek(c.fichier, protocol::block_offset(c.DernierCorrect), dos::Whence::set, pos) != dos::ok ||
        dos::truncate(c.fichier) != dos::ok)
        return fail(x, texts::ProblemeDisque);
    if (doubt == protocol::Taken::unsettled) return fail(x, texts::Fatal);
    append_text(x.P, protocol::restart_request(c));
}

void state30_block_data(Ctx& x) {
    Channel& c = x.c;
    x.ret = true;
    // The wait for block data measures silence: while the block is still
    // arriving the deadline starts again, so a slow line can carry a block
    // that takes longer than the wait.
    if (x.arrived) c.relance = true;
    arm(c, 15);
    CleverBloc& b = c.Blocs[c.Actbloc];
    const size_t k = cut_data_message(c, b.Data, BufT2);
    if (k == 0) {
        if (passed(c)) {
            c.relance = true;
            c.retry += 1;
            if (c.retry >= 3) {
                fail(x, texts::TransfertInterrompu);
            } else {
                x.status = texts::LiaisonDefectueuse2;
                ask_restart(x);
                c.state = State::block_header;
            }
        }
        return;
    }
    c.relance = true;
    c.retry = 0;
    if (k == too_long) {
        empty_input(c);
        return reject_block(x);
    }
    c.state = State::block_header;
    using protocol::Taken;
    switch (const Taken t = protocol::take_block(block_format, c, c.verproto, static_cast<uint16_t>(k), areas())) {
        case Taken::refused: return reject_block(x);
        case Taken::next: return write_in_order(x);
        case Taken::repeat: append_text(x.P, protocol::block_taken(c.BlocEnCours)); return;
        case Taken::held: return;
        case Taken::in_doubt:
        case Taken::unsettled: return restart_after_doubt(x, t);
    }
}

void state40_verification(Ctx& x) {
    Channel& c = x.c;
    arm(c, 15);
    const std::string m = cut_by_pattern(c, "????????\x13" "A");
    if (m.empty()) {
        if (passed(c)) x.end = true;
        x.ret = true;
        return;
    }
    empty_input(c);
    c.relance = true;
    uint16_t crc = 0;
    switch (protocol::read_check(c, m, crc)) {
        case protocol::CheckRead::unreadable:
            append_text(x.P, protocol::Repetition);
            return;
        case protocol::CheckRead::end: return finish_verified_file(x);
        case protocol::CheckRead::check: break;
    }
    uint64_t pos = 0;
    size_t got = 0;
    const int64_t offset = protocol::block_offset(static_cast<uint16_t>(c.BlocEnCours - 1));
    if (dos::seek(c.fichier, offset, dos::Whence::set, pos) != dos::ok ||
        dos::read(c.fichier, bp.data(), Oct8PBloc_2, got) != dos::ok)
        return fail(x, texts::ProblemeDisque);
    c.okay = protocol::take_check(c, bp.data(), static_cast<uint16_t>(got), crc);
    if (c.okay) {
        append_text(x.P, protocol::Suite);
        return;
    }
    append_text(x.P, protocol::Guide);
    c.state = State::block_header;
    if (dos::seek(c.fichier, protocol::block_offset(c.DernierCorrect), dos::Whence::set, pos) != dos::ok ||
        dos::truncate(c.fichier) != dos::ok)
        return fail(x, texts::ProblemeDisque);
    x.status = texts::RepriseAuBloc;
}

// The text after a block header numbered 0 is taken off the line and
// dropped; with no end in sight the wait gives up and headers are read
// again. It ends with DC3 "A": another key code ended a block whose number
// read as 0, which is then missing.
void state50_text_message(Ctx& x) {
    Channel& c = x.c;
    arm(c, 15);
    if (const uint8_t letter = cut_through_key(c)) {
        if (letter != protocol::T_Env) protocol::block_missed(c);
        c.relance = true;
        c.state = State::block_header;
        return;
    }
    if (passed(c)) {
        c.relance = true;
        c.state = State::block_header;
    }
    x.ret = true;
}

}  // namespace

void run_receive_state(Ctx& x) {
    switch (x.c.state) {
        case State::opening: return state0_opening(x);
        case State::file_header: return state10_file_header(x);
        case State::block_header: return state20_block_header(x);
        case State::block_data: return state30_block_data(x);
        case State::verification: return state40_verification(x);
        case State::text_message: return state50_text_message(x);
        case State::v5_receive: return run_v5_receive(x);
        case State::v5_linger: return run_v5_linger(x);
        default: x.end = true;
    }
}

}  // namespace dialup
