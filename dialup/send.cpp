// Sending side: session opening (100 to 120), file header and its answer
// (130, 140), blocks and their acknowledgements (150, 160), the resume
// number (170) and the block-by-block verification (180 to 190).
#include <optional>
#include <string>
#include <string_view>

#include "dialup/block_rules.h"
#include "dialup/engine.h"
#include "dialup/hex.h"
#include "dialup/texts.h"
#include "dialup/transport.h"
#include "dialup/v5.h"
#include "protocol/blocks.h"
#include "protocol/check.h"
#include "protocol/framing.h"
#include "protocol/v5_wire.h"

namespace dialup {

namespace dos = platform::dos;

namespace {

// A wait ran out: one try is used and the next wait starts afresh.
bool wait_ran_out(Channel& c) {
    // Callers test retry for 0 after this returns true, so a counter set to 5 gives five full
    // waits. Setting relance makes the next arm start a new deadline.
    if (!passed(c)) return false;
    c.retry -= 1;
    c.relance = true;
    return true;
}

// Name and extension of a path: what follows its last "\", "/" or ":".
std::string name_and_extension(const std::string& path) {
    const size_t cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Sets neither ret nor end, so the opening goes out in the same call.
void state100_start(Ctx& x) {
    x.c.retry = 5;
    x.c.state = State::send_opening;
}

void state110_opening(Ctx& x) {
    Channel& c = x.c;
    append_text(x.P, "\x1B%" + NomProto + version_offered(c) + ".0" + protocol::Envoi);
    c.state = State::opening_answer;
    c.relance = true;
    empty_input(c);
    x.status = texts::EnvoiHeader;
    x.ret = true;
}

void state120_opening_answer(Ctx& x) {
    Channel& c = x.c;
    arm(c, 10);
    const std::string m = cut_through_pattern(c, "???????????\x13" "A");
    if (m.empty()) {
        if (wait_ran_out(c)) {
            // A "5" left unanswered is not offered again in this session.
            c.offer5 = false;
            if (c.retry == 0)
                fail(x, texts::TimeOut);
            else
                c.state = State::send_opening;
        }
        x.ret = true;
        return;
    }
    take_opening_answer(c, m);
    empty_input(c);
    c.retry = 3;
    c.state = State::send_file_header;
}

void state130_file_header(Ctx& x) {
    Channel& c = x.c;
    uint64_t size = 0;
    uint32_t date = 0;
    // Block numbers of versions below "5" are 16 bits.
    const uint64_t largest = speaks_v5(c) ? protocol::v5::max_size : static_cast<uint64_t>(protocol::max_file_size);
    if (dos::size(c.fichier, size) != dos::ok || size == 0 || size > largest ||
        dos::get_file_datetime(c.fichier, date) != dos::ok)
        return fail(x, texts::FichierIntrouvable);
    c.nomfic = name_and_extension(c.nomfic);
    c.size5 = size;
    if (speaks_v5(c)) {
        append_text(x.P, protocol::v5::file_header(c.nomfic, header_type, true, size, date));
    } else {
        c.TailleFic = static_cast<int32_t>(size);
        append_text(x.P,
                    protocol::file_header(c.verproto, c.nomfic, header_type, true, static_cast<uint32_t>(size), date));
        protocol::start_blocks(c);
    }
    c.state = State::header_answer;
    c.relance = true;
    x.ret = true;
}

// No answer to the file header in time: the header again, and after the
// tries the session's opening.
void header_answer_missing(Ctx& x) {
    Channel& c = x.c;
    if (wait_ran_out(c)) {
        if (c.retry == 0) {
            c.state = State::send_opening;
            c.retry = 5;
        } else {
            c.state = State::send_file_header;
            empty_input(c);
        }
    }
    x.ret = true;
}

// The header asked for again: the next try, or the session's opening.
void header_again(Channel& c) {
    c.state = State::send_file_header;
    c.retry -= 1;
    c.relance = true;
    if (c.retry == 0) {
        c.state = State::send_opening;
        c.retry = 5;
    }
}

// The receiver's answer to the header. Acknowledgements it sent late for
// the previous file's last blocks may come in front of it, in the same
// read: they are passed over, not taken for the answer.
void v5_header_answer(Ctx& x) {
    Channel& c = x.c;
    std::optional<protocol::v5::HeaderAnswer> a;
    while (!a) {
        const std::string m = cut_through_pattern(c, "\x13?");
        if (m.empty()) return header_answer_missing(x);
        a = protocol::v5::read_header_answer(m);
    }
    using Kind = protocol::v5::HeaderAnswer::Kind;
    switch (a->kind) {
        case Kind::again:
            empty_input(c);
            return header_again(c);
        case Kind::refused:
            // A full disk is told apart: the sender shows it as the receiver does.
            return fail(x, a->why == protocol::v5::Refusal::full ? texts::EspaceInsuffisant : texts::FichierRefuse);
        case Kind::go:
        case Kind::verify: return start_v5_send(x, *a);
    }
}

void state140_header_answer(Ctx& x) {
    Channel& c = x.c;
    arm(c, 10);
    if (speaks_v5(c)) return v5_header_answer(x);
    const bool v3 = at_least(c.verproto, '3');
    const std::string m = cut_by_pattern(c, v3 ? "?\x13?" : "\x13?");
    if (m.empty()) return header_answer_missing(x);
    const auto F = static_cast<uint8_t>(m[0]);
    const char letter = m.back();
    // The resume answer carries its block number right behind: keep it.
    const bool resume = letter == 'D' && !(F & 1);
    if (!resume) empty_input(c);
    switch (letter) {
        case 'H':
            c.Recode0d = v3 && (F & 2);
            c.NbPaquets = 0;
            c.BadBlocs = 0;
            c.DernierCorrect = 0;
            c.TailleTotale = 0;
            c.retry = 9;
            c.state = State::blocks;
            break;
        case 'C': return header_again(c);
        case 'E': return fail(x, texts::FichierRefuse);
        case 'D':
            c.Recode0d = F & 2;
            c.BadBlocs = 0;
            c.retry = 9;
            c.relance = true;
            c.state = (F & 1) ? State::start_verification : State::resume_number;
            break;
        default: break;
    }
}

// Reads block k into Buf and appends its block message. False when the
// block is empty or the file cannot be read (the latter ends the transfer).
bool emit_block(Ctx& x, uint16_t k) {
    Channel& c = x.c;
    // Blocks are numbered from 1, so block 1 is read at block_offset(0).
    const int64_t offset = protocol::block_offset(static_cast<uint16_t>(k - 1));
    uint64_t pos = 0;
    size_t n = 0;
    if (dos::seek(c.fichier, offset, dos::Whence::set, pos) != dos::ok ||
        dos::read(c.fichier, Buf.data(), Oct8PBloc_2, n) != dos::ok) {
        fail(x, texts::FichierIntrouvable);
        return false;
    }
    if (n == 0) {
        // The file ended before this block. Nomore later keeps state 160 from returning to the
        // blocks after each confirmation.
        c.Nomore = true;
        return false;
    }
    const auto count = static_cast<uint16_t>(n);
    // Only whole packets are added, and the sum is kept modulo 256.
    c.NbPaquets = static_cast<uint8_t>(c.NbPaquets + count / protocol::TailleP8_2);
    append_text(x.P, protocol::outgoing_block(block_format, c, c.verproto, c.Recode0d, k, Buf.data(), count,
                                              c.TailleFic, {bp.data(), units.data()}));
    return true;
}

void state150_blocks(Ctx& x) {
    Channel& c = x.c;
    // Waiting for answers is the outcome when the window has nothing left to do. A block sent or a
    // slot numbered puts the state back to blocks, so the window is looked at again first.
    c.state = State::acknowledgements;
    c.okay = true;
    c.relance = true;
    x.ret = false;
    using Move = protocol::WindowMove::What;
    for (auto m = protocol::next_move(c, 1); m.what != Move::none; m = protocol::next_move(c, m.slot + 1)) {
        BECT& slot = c.BEC[m.slot];
        // A newly numbered slot ends this pass and is sent on the next one. That pass follows in
        // the same call if nothing has been emitted yet, because ret is then still false.
        if (m.what == Move::numbered) {
            c.state = State::blocks;
            c.okay = false;
            break;
        }
        if (!emit_block(x, slot.Num)) {
            // emit_block answers false in two cases: a failed read has set end, while a block past
            // the end of the file just has its slot emptied, so that no answer is awaited for it.
            if (x.end) return;
            slot = {};
            continue;
        }
        slot.Env = true;
        c.state = State::blocks;
        c.retry = 3;
        x.ret = true;
    }
}

void state160_acknowledgements(Ctx& x) {
    Channel& c = x.c;
    arm(c, 10);
    const std::string m = cut_by_pattern(c, "????\x13?");
    if (m.empty()) {
        if (wait_ran_out(c)) {
            if (c.retry == 0) fail(x, texts::TimeOut);
            empty_input(c);
        }
        x.ret = true;
        return;
    }
    const auto number = read_hex(std::string_view(m).substr(0, 4));
    if (!number) {
        x.status = texts::NumeroIncomprehensible + m;
        return;
    }
    const auto n = static_cast<uint16_t>(*number);
    const auto letter = static_cast<uint8_t>(m[5]);
    // An answer about a block in flight starts the wait again: on a slow
    // line the last block may still be on its way long after it was queued.
    if (letter == protocol::T_Ret || protocol::in_flight(c, n)) {
        c.retry = 3;
        c.relance = true;
    }
    switch (protocol::acknowledge(c, n, letter, protocol::blocks_of(c.TailleFic))) {
        case protocol::Ack::restart:
            x.status = texts::RepriseApresErreur;
            c.BadBlocs += 1;
            c.state = State::blocks;
            break;
        case protocol::Ack::resend:
            c.BadBlocs += 1;
            c.state = State::blocks;
            break;
        case protocol::Ack::file_confirmed: return fail(x, c.nomfic + texts::Envoye);
        case protocol::Ack::confirmed:
            if (!c.Nomore) c.state = State::blocks;
            break;
        case protocol::Ack::none: break;
        case protocol::Ack::given_up: return fail(x, texts::TransfertInterrompu);
    }
}

void state170_resume_number(Ctx& x) {
    Channel& c = x.c;
    arm(c, 20);
    // The number may already be held, because state 140 did not empty the input for this answer.
    // Otherwise the wait goes on with the nine tries set there.
    const std::string m = cut_by_pattern(c, "????\x13" "D");
    if (m.empty()) {
        if (wait_ran_out(c)) {
            if (c.retry == 0) fail(x, texts::TimeOut);
            empty_input(c);
        }
        x.ret = true;
        return;
    }
    empty_input(c);
    // A peer cannot hold more whole blocks than the file has.
    const auto number = read_hex(std::string_view(m).substr(0, 4));
    // A number that does not read or that resume_at refuses ends the transfer; there is no second
    // request.
    if (!number || !protocol::resume_at(c, *number, protocol::blocks_of(c.TailleFic))) {
        fail(x, texts::RRSIncomprehensible);
        x.ret = true;
        return;
    }
    x.status = texts::ReconstRapide;
    c.retry = 5;
    c.state = State::blocks;
}

void state180_verification(Ctx& x) {
    Channel& c = x.c;
    x.status = texts::Reconstruction;
    protocol::restart_after(c, 0);
    // These five tries cover the whole verification: a matching block does not restore them, so
    // five silences spread over many blocks end it too.
    c.retry = 5;
    c.state = State::block_check;
}

void state185_block_check(Ctx& x) {
    Channel& c = x.c;
    x.ret = true;
    if (protocol::all_checked(c)) {
        x.status = texts::ParfaitEnvoye;
        append_text(x.P, "00000000" + protocol::Envoi);
        x.end = true;
        return;
    }
    uint64_t pos = 0;
    size_t n = 0;
    // DernierCorrect counts the blocks that matched, so it is also the index of the next one: with
    // 3 matched, block_offset(3) is where block 4 starts.
    if (dos::seek(c.fichier, protocol::block_offset(c.DernierCorrect), dos::Whence::set, pos) != dos::ok ||
        dos::read(c.fichier, Buf.data(), Oct8PBloc_2, n) != dos::ok || n == 0)
        return fail(x, texts::FichierIntrouvable);
    append_text(x.P, protocol::check_message(protocol::next_block(c), protocol::chek1(Buf.data(), n)));
    c.state = State::check_answer;
    c.relance = true;
}

void state190_check_answer(Ctx& x) {
    Channel& c = x.c;
    arm(c, 5);
    const std::string m = cut_by_pattern(c, "\x13?");
    if (m.empty()) {
        if (wait_ran_out(c)) {
            if (c.retry == 0)
                fail(x, texts::timeOut);
            else
                c.state = State::block_check;
            empty_input(c);
        }
        x.ret = true;
        return;
    }
    empty_input(c);
    switch (m[1]) {
        // The same block's check is sent again, since DernierCorrect has not moved. Unlike a
        // silence, this uses no try.
        case 'C': c.state = State::block_check; break;
        case 'H':
            c.DernierCorrect += 1;
            c.state = State::block_check;
            break;
        // The copies differ from here on. The receiver cuts its copy after block DernierCorrect
        // and waits for block headers, so ordinary sending takes over at the block that follows.
        case 'D':
            protocol::restart_after(c, c.DernierCorrect);
            c.retry = 5;
            c.state = State::blocks;
            break;
        default: break;
    }
}

}  // namespace

void run_send_state(Ctx& x) {
    switch (x.c.state) {
        case State::start_sending: return state100_start(x);
        case State::send_opening: return state110_opening(x);
        case State::opening_answer: return state120_opening_answer(x);
        case State::send_file_header: return state130_file_header(x);
        case State::header_answer: return state140_header_answer(x);
        case State::blocks: return state150_blocks(x);
        case State::acknowledgements: return state160_acknowledgements(x);
        case State::resume_number: return state170_resume_number(x);
        case State::start_verification: return state180_verification(x);
        case State::block_check: return state185_block_check(x);
        case State::check_answer: return state190_check_answer(x);
        case State::v5_send: return run_v5_send(x);
        default: x.end = true;
    }
}

}  // namespace dialup
