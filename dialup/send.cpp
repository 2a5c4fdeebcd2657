// Sending side: session opening (100 to 120), file header and its answer
// (130, 140), blocks and their acknowledgements (150, 160), the resume
// number (170) and the block-by-block verification (180 to 190).
#include <string>
#include <string_view>

#include "dialup/engine.h"
#include "dialup/hex.h"
#include "dialup/texts.h"
#include "dialup/transport.h"
#include "protocol/check.h"
#include "protocol/encodings.h"
#include "protocol/framing.h"
#include "protocol/hexfield.h"

namespace dialup {

namespace dos = platform::dos;

namespace {

constexpr int64_t largest_file = int64_t{0xFFFF} * Oct8PBloc_2;  // 16-bit block numbers

// A wait ran out: one try is used and the next wait starts afresh.
bool wait_ran_out(Channel& c) {
    if (!passed(c)) return false;
    c.retry -= 1;
    c.relance = true;
    return true;
}

void empty_slots(Channel& c) { c.BEC = {}; }

// Name and extension of a path: what follows its last "\", "/" or ":".
std::string name_and_extension(const std::string& path) {
    const size_t cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

void state100_start(Ctx& x) {
    x.c.retry = 5;
    x.c.state = 110;
}

void state110_opening(Ctx& x) {
    Channel& c = x.c;
    append_text(x.P, "\x1B%" + NomProto + c.verproto + ".0" + protocol::Envoi);
    c.state = 120;
    c.relance = true;
    empty_input(c);
    x.status = texts::EnvoiHeader;
    x.ret = true;
}

void state120_opening_answer(Ctx& x) {
    Channel& c = x.c;
    arm(c, 10);
    const std::string m = cut_by_pattern(c, "???????????\x13" "A");
    if (m.empty()) {
        if (wait_ran_out(c)) {
            if (c.retry == 0)
                fail(x, texts::TimeOut);
            else
                c.state = 110;
        }
        x.ret = true;
        return;
    }
    // A lower answer is taken; a higher one is not: the version offered is
    // what this line carries (version "3" on 7 data bits).
    if (!at_least(m[8], c.verproto)) c.verproto = m[8];
    empty_input(c);
    c.retry = 3;
    c.state = 130;
}

void state130_file_header(Ctx& x) {
    Channel& c = x.c;
    uint64_t size = 0;
    uint32_t date = 0;
    if (dos::size(c.fichier, size) != dos::ok || size == 0 || static_cast<int64_t>(size) > largest_file ||
        dos::get_file_datetime(c.fichier, date) != dos::ok)
        return fail(x, texts::FichierIntrouvable);
    c.TailleFic = static_cast<int32_t>(size);
    c.nomfic = name_and_extension(c.nomfic);
    const auto s = static_cast<uint32_t>(size);
    std::string h = "\x01" + c.nomfic + "\x04" "@A" + protocol::HexW(static_cast<uint16_t>(s >> 16)) +
                    protocol::HexW(static_cast<uint16_t>(s));
    if (at_least(c.verproto, '3'))
        h += protocol::HexW(static_cast<uint16_t>(date >> 16)) + protocol::HexW(static_cast<uint16_t>(date));
    append_text(x.P, h + protocol::Envoi);
    c.Nomore = false;
    c.Numbloc = 0;
    empty_slots(c);
    c.state = 140;
    c.relance = true;
    x.ret = true;
}

void state140_header_answer(Ctx& x) {
    Channel& c = x.c;
    arm(c, 10);
    const bool v3 = at_least(c.verproto, '3');
    const std::string m = cut_by_pattern(c, v3 ? "?\x13?" : "\x13?");
    if (m.empty()) {
        if (wait_ran_out(c)) {
            if (c.retry == 0) {
                c.state = 110;
                c.retry = 5;
            } else {
                c.state = 130;
                empty_input(c);
            }
        }
        x.ret = true;
        return;
    }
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
            c.state = 150;
            break;
        case 'C':
            c.state = 130;
            c.retry -= 1;
            c.relance = true;
            if (c.retry == 0) {
                c.state = 110;
                c.retry = 5;
            }
            break;
        case 'E': return fail(x, texts::FichierRefuse);
        case 'D':
            c.Recode0d = F & 2;
            c.BadBlocs = 0;
            c.retry = 9;
            c.relance = true;
            c.state = (F & 1) ? 180 : 170;
            break;
        default: break;
    }
}

// Reads block k into Buf and appends its block message. False when the
// block is empty or the file cannot be read (the latter ends the transfer).
bool emit_block(Ctx& x, uint16_t k) {
    Channel& c = x.c;
    const int64_t offset = (static_cast<int64_t>(k) - 1) * Oct8PBloc_2;
    uint64_t pos = 0;
    size_t n = 0;
    if (dos::seek(c.fichier, offset, dos::Whence::set, pos) != dos::ok ||
        dos::read(c.fichier, Buf.data(), Oct8PBloc_2, n) != dos::ok) {
        fail(x, texts::FichierIntrouvable);
        return false;
    }
    if (n < Oct8PBloc_2 || offset + static_cast<int64_t>(n) >= c.TailleFic) c.Nomore = true;
    if (n == 0) return false;
    const auto count = static_cast<uint16_t>(n);
    c.NbPaquets = static_cast<uint8_t>(c.NbPaquets + count / TailleP8_2);
    uint8_t key = protocol::RazuXor;
    uint16_t m = 0;
    if (at_least(c.verproto, '4')) {
        key = protocol::choose_key8(Buf.data(), count);
        m = protocol::SupCvt8To8c4(Buf.data(), bp.data(), count, key);
    } else {
        m = protocol::SupCvt8To7_4(Buf.data(), bp.data(), count, c.Recode0d, !at_least(c.verproto, '3'), key,
                                   units.data());
    }
    const bool v3 = at_least(c.verproto, '3');
    const uint16_t check = v3 ? protocol::chek1(Buf.data(), n) : protocol::chek0(Buf.data(), n);
    std::string msg = "\x0C" + protocol::HexW(k) + static_cast<char>(0x20 + count / TailleP8_2) +
                      protocol::Hexb(static_cast<uint8_t>(count % TailleP8_2));
    if (v3) msg += protocol::Hexb(key);
    msg += protocol::Envoi;
    msg.append(reinterpret_cast<const char*>(bp.data()), m);
    msg += protocol::HexW(check) + protocol::Guide;
    append_text(x.P, msg);
    return true;
}

void state150_blocks(Ctx& x) {
    Channel& c = x.c;
    c.state = 160;
    c.okay = true;
    c.relance = true;
    x.ret = false;
    for (int s = 1; s <= 2 && c.okay; ++s) {
        BECT& slot = c.slot(s);
        if (slot.Num == 0) {
            if (static_cast<uint16_t>(c.Numbloc - c.DernierCorrect) <= 1 && !c.Nomore) {
                c.Numbloc += 1;
                slot.Num = c.Numbloc;
                c.state = 150;
                c.okay = false;
            }
        } else if (!slot.Env) {
            if (!emit_block(x, slot.Num)) {
                if (x.end) return;
                slot = {};
                continue;
            }
            slot.Env = true;
            c.state = 150;
            c.retry = 3;
            x.ret = true;
        }
    }
}

uint16_t block_count(const Channel& c) {
    return static_cast<uint16_t>(c.TailleFic / Oct8PBloc_2 + (c.TailleFic % Oct8PBloc_2 ? 1 : 0));
}

// Block confirmed: slots free in order, possibly the early-confirmed one too.
void block_confirmed(Ctx& x, int s, uint16_t n) {
    Channel& c = x.c;
    BECT& slot = c.slot(s);
    slot.Ack = true;
    if (n == c.DernierCorrect + 1) {
        c.DernierCorrect += 1;
        slot = {};
    }
    BECT& other = c.slot(s == 1 ? 2 : 1);
    if (other.Num != 0 && other.Env && other.Ack) {
        c.DernierCorrect += 1;
        other = {};
    }
    if (c.DernierCorrect == block_count(c)) return fail(x, c.nomfic + texts::Envoye);
    if (!c.Nomore) c.state = 150;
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
    const char letter = m[5];
    // An answer about a block in flight starts the wait again: on a slow
    // line the last block may still be on its way long after it was queued.
    if (letter == 'B' || (n != 0 && (c.slot(1).Num == n || c.slot(2).Num == n))) {
        c.retry = 3;
        c.relance = true;
    }
    if (letter == 'B') {
        x.status = texts::RepriseApresErreur;
        c.DernierCorrect = n;
        c.Numbloc = n;
        empty_slots(c);
        c.Nomore = false;
        c.BadBlocs += 1;
        c.state = 150;
        return;
    }
    for (int s = 1; s <= 2; ++s) {
        if (c.slot(s).Num != n) continue;
        if (letter == 'H') {
            block_confirmed(x, s, n);
            if (x.end) return;
        } else {
            c.slot(s).Env = false;
            c.BadBlocs += 1;
            c.state = 150;
        }
    }
}

void state170_resume_number(Ctx& x) {
    Channel& c = x.c;
    arm(c, 20);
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
    const auto number = read_hex(std::string_view(m).substr(0, 4));
    if (!number) {
        fail(x, texts::RRSIncomprehensible);
        x.ret = true;
        return;
    }
    x.status = texts::ReconstRapide;
    c.DernierCorrect = c.Numbloc = static_cast<uint16_t>(*number);
    empty_slots(c);
    c.retry = 5;
    c.state = 150;
}

void state180_verification(Ctx& x) {
    Channel& c = x.c;
    x.status = texts::Reconstruction;
    c.DernierCorrect = 0;
    c.Numbloc = 0;
    empty_slots(c);
    c.retry = 5;
    c.state = 185;
}

void state185_block_check(Ctx& x) {
    Channel& c = x.c;
    x.ret = true;
    const int64_t offset = static_cast<int64_t>(c.DernierCorrect) * Oct8PBloc_2;
    if (offset >= c.TailleFic) {
        x.status = texts::ParfaitEnvoye;
        append_text(x.P, "00000000" + protocol::Envoi);
        x.end = true;
        return;
    }
    uint64_t pos = 0;
    size_t n = 0;
    if (dos::seek(c.fichier, offset, dos::Whence::set, pos) != dos::ok ||
        dos::read(c.fichier, Buf.data(), Oct8PBloc_2, n) != dos::ok || n == 0)
        return fail(x, texts::FichierIntrouvable);
    append_text(x.P, protocol::HexW(static_cast<uint16_t>(c.DernierCorrect + 1)) +
                         protocol::HexW(protocol::chek1(Buf.data(), n)) + protocol::Envoi);
    c.state = 190;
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
                c.state = 185;
            empty_input(c);
        }
        x.ret = true;
        return;
    }
    empty_input(c);
    switch (m[1]) {
        case 'C': c.state = 185; break;
        case 'H':
            c.DernierCorrect += 1;
            c.state = 185;
            break;
        case 'D':
            empty_slots(c);
            c.Numbloc = c.DernierCorrect;
            c.retry = 5;
            c.state = 150;
            break;
        default: break;
    }
}

}  // namespace

void run_send_state(Ctx& x) {
    switch (x.c.state) {
        case 100: return state100_start(x);
        case 110: return state110_opening(x);
        case 120: return state120_opening_answer(x);
        case 130: return state130_file_header(x);
        case 140: return state140_header_answer(x);
        case 150: return state150_blocks(x);
        case 160: return state160_acknowledgements(x);
        case 170: return state170_resume_number(x);
        case 180: return state180_verification(x);
        case 185: return state185_block_check(x);
        case 190: return state190_check_answer(x);
        default: x.end = true;
    }
}

}  // namespace dialup
