// Receiving side: session opening (0), file header (10), block header (20),
// block data (30), verification of an existing copy (40) and the in-band
// text message announced by block number 0 (50).
#include <algorithm>
#include <optional>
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
#include "protocol/naming.h"

namespace dialup {

namespace dos = platform::dos;
using protocol::DC3;
using protocol::FF;

namespace {

constexpr int max_free_names = 200;  // candidates tried for a received name
constexpr int64_t largest_file = int64_t{0xFFFF} * Oct8PBloc_2;  // 16-bit block numbers

// Flag byte in front of the answers to a file header, from version "3" on.
std::string flag(const Channel& c, uint8_t plus = 0) {
    if (!at_least(c.verproto, '3')) return {};
    return std::string(1, static_cast<char>(0x40 + 2 * c.Recode0d + plus));
}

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
    if (static_cast<uint8_t>(c.verproto) > static_cast<uint8_t>(m[2])) c.verproto = m[2];
    append_text(x.P, NomProg + c.verproto + ".0" + protocol::Envoi);
    c.retry = 0;
    c.relance = true;
    c.state = 10;
    x.ret = true;
}

// Takes the date, size and name out of a file header; nullopt when its
// size does not read or its fixed fields are missing.
std::optional<std::string> parse_file_header(Channel& c, std::string h) {
    if (h.size() > 255) return std::nullopt;
    const bool v3 = at_least(c.verproto, '3');
    if (!v3) {
        const size_t soh = h.find(static_cast<char>(protocol::SOH));
        h.erase(0, soh == std::string::npos ? h.size() : soh);
    }
    if (h.size() < 2) return std::nullopt;
    h.resize(h.size() - 2);
    if (v3) {
        if (h.size() < 8) return std::nullopt;
        c.DateFicr = read_hex(std::string_view(h).substr(h.size() - 8)).value_or(0);
        h.resize(h.size() - 8);
    }
    if (h.size() < 8 + 3 + 1) return std::nullopt;
    const auto size = read_hex(std::string_view(h).substr(h.size() - 8));
    if (!size) return std::nullopt;
    c.TailleFic = *size;
    h.resize(h.size() - 8 - 3);
    return h.substr(1);
}

bool finish_received_file(Ctx& x);

// Answers the header with a refusal and ends with a disk problem.
void refuse_file(Ctx& x) {
    append_text(x.P, flag(x.c) + protocol::Annulation);
    fail(x, texts::ProblemeDisque);
}

// Each way of taking a local file answers false, having sent nothing, when
// the name is not free to take (name_taken): the next name is tried.
bool failed_to_take(Ctx& x, int error) {
    x.c.fichier = dos::no_handle;
    if (protocol::name_taken(error)) return false;
    refuse_file(x);
    return true;
}

// The file is held (exclusive) for as long as this channel receives into
// it, so that no other channel takes it meanwhile.
bool create_received_file(Ctx& x, const std::string& name) {
    Channel& c = x.c;
    if (int e = dos::create(name, c.fichier, dos::Share::exclusive)) return failed_to_take(x, e);
    append_text(x.P, flag(c) + protocol::Suite);
    c.nomfic = name;
    return true;
}

void start_verification(Ctx& x, const std::string& name) {
    Channel& c = x.c;
    append_text(x.P, flag(c, 1) + protocol::Guide);
    x.status = texts::ReconstructionFiable;
    c.DernierCorrect = 0;
    c.TailleTotale = 0;
    c.state = 40;
    c.nomfic = name;
}

// An incomplete copy (some attribute set) of at least one block is
// verified from version "3" on; a shorter one, one below "3", or one of an
// empty file is replaced. A copy another channel holds is taken like a complete file.
bool take_incomplete_copy(Ctx& x, const std::string& name) {
    Channel& c = x.c;
    if (!at_least(c.verproto, '3') || c.TailleFic == 0) return create_received_file(x, name);
    if (int e = dos::open(name, dos::OpenMode::read_write, c.fichier, dos::Share::exclusive))
        return failed_to_take(x, e);
    uint64_t size = 0, pos = 0;
    if (dos::size(c.fichier, size) != dos::ok) {
        refuse_file(x);
        return true;
    }
    if (size >= Oct8PBloc_2) {
        start_verification(x, name);
        return true;
    }
    if (dos::seek(c.fichier, 0, dos::Whence::set, pos) != dos::ok || dos::truncate(c.fichier) != dos::ok) {
        refuse_file(x);
        return true;
    }
    append_text(x.P, flag(c) + protocol::Suite);
    c.nomfic = name;
    return true;
}

// Chooses the local file for a received name. A complete file (no
// attribute), a read-only one, a directory, a name that holds no regular
// file and a copy another channel is receiving are never touched: the next
// free name is taken instead.
void choose_local_file(Ctx& x, const std::string& received) {
    std::string name = protocol::safe_received_name(received);
    for (int i = 0; i < max_free_names && !name.empty(); ++i) {
        uint16_t attr = 0;
        const int e = dos::get_attributes(name, attr);
        if (e == dos::file_not_found) {
            if (create_received_file(x, name)) return;
        } else if (e == dos::ok) {
            const bool incomplete = attr != 0 && !(attr & (dos::attr_readonly | dos::attr_directory | dos::attr_volume));
            if (incomplete && take_incomplete_copy(x, name)) return;
        } else if (!protocol::name_taken(e)) {
            break;
        }
        protocol::FileHandle f;
        protocol::filenom(f, name);
        const std::string next = protocol::nomsuiv1(f);
        if (next == name || next == f.name) break;
        name = next;
    }
    refuse_file(x);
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
    const auto name = parse_file_header(c, h);
    if (!name) {
        c.retry += 1;
        if (c.retry >= 4)
            fail(x, texts::Fatal);
        else
            append_text(x.P, flag(c) + protocol::Repetition);
        return;
    }
    // Sizes from 2^31 read as negative; block numbers are 16 bits.
    if (c.TailleFic < 0 || c.TailleFic > largest_file) return refuse_file(x);
    // Received files go to the current directory: its file system counts.
    uint64_t space = 0;
    if (dos::free_space("", space) != dos::ok || static_cast<uint64_t>(c.TailleFic) > space) {
        append_text(x.P, flag(c) + protocol::Annulation);
        fail(x, texts::EspaceInsuffisant);
        return;
    }
    c.state = 20;
    c.retry = 0;
    c.TailleTotale = 0;
    c.Actbloc = 1;
    c.bloc(1).BlocS = c.bloc(2).BlocS = 0;
    c.BadBlocs = 0;
    c.DernierCorrect = 0;
    choose_local_file(x, *name);
    // An empty file has no block to wait for.
    if (!x.end && c.state == 20 && c.TailleFic == 0) finish_received_file(x);
}

// Asks the sender to start again after the last block written.
void ask_restart(Ctx& x) {
    Channel& c = x.c;
    append_text(x.P, protocol::HexW(c.DernierCorrect) + protocol::Retour);
    for (auto& b : c.Blocs) b.BlocS = b.BlocN = 0;
    empty_input(c);
}

void state20_block_header(Ctx& x) {
    Channel& c = x.c;
    arm(c, 15);
    const char v = c.verproto;
    const std::string pattern = v == '1'   ? "\x0C??????\x13" "A"
                                : v == '2' ? "\x0C???????\x13" "A"
                                           : "\x0C?????????\x13" "A";
    const std::string m = cut_by_pattern(c, pattern);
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
    const auto number = read_hex(std::string_view(m).substr(1, 4));
    if (!number) return;
    c.BlocEnCours = static_cast<uint16_t>(*number);
    if (c.BlocEnCours == 0) {
        c.state = 50;
        c.relance = true;
        return;
    }
    CleverBloc& b = c.bloc(c.Actbloc);
    b.BlocN = c.BlocEnCours;
    c.okay = false;
    b.vXor = protocol::RazuXor;
    const auto c6 = static_cast<uint8_t>(m[5]);
    if (v == '1') {
        c.NbOct = static_cast<uint8_t>(protocol::sixbit_value(static_cast<uint8_t>(m[6])) + ((c6 & 0x40) ? 48 : 0));
        c.okay = true;
    } else {
        const auto remainder = read_hex(std::string_view(m).substr(6, 2));
        if (!remainder) return;
        c.NbOct = static_cast<uint8_t>(*remainder);
        if (at_least(v, '3')) {
            const auto key = read_hex(std::string_view(m).substr(8, 2));
            if (!key) return;
            c.okay = true;
            b.vXor = static_cast<uint8_t>(*key);
        } else if (v == '2') {
            c.okay = true;
        }
    }
    if (c.okay) {
        c.NbPaquets = c6 & 0x1F;
        c.state = 30;
        c.relance = true;
    }
}

// Largest encoded runs whose decoding fits bp.
constexpr size_t max_sixbit_run = TailleBuf / 3 * 4;
constexpr size_t max_sevenbit_run = TailleBuf * 8 / 7;

// Decodes a payload of m bytes into bp; the decoded length, or nullopt
// when the run does not fit the work areas.
std::optional<uint16_t> decode_payload(const Channel& c, const uint8_t* run, size_t m, uint8_t key) {
    if (m == 0) return std::nullopt;
    if (c.verproto == '1') {
        if (m > max_sixbit_run) return std::nullopt;
        return protocol::sixbit_decode(run, bp.data(), static_cast<uint16_t>(m));
    }
    if (m > max_sevenbit_run) return std::nullopt;
    return protocol::SupCvt7To8_1(run, bp.data(), static_cast<uint16_t>(m), key, units.data(), units.size(),
                                  protocol::UnknownEscape::drop);
}

uint16_t block_check(const Channel& c, const uint8_t* bytes, size_t n) {
    return at_least(c.verproto, '3') ? protocol::chek1(bytes, n) : protocol::chek0(bytes, n);
}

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
// size and marked complete like a received file only when the receiver's
// own count of identical blocks covers that size and the copy holds it; an
// earlier end leaves the copy incomplete and the transfer fails.
void finish_verified_file(Ctx& x) {
    Channel& c = x.c;
    uint64_t size = 0, pos = 0;
    const bool sized = dos::size(c.fichier, size) == dos::ok;
    if (sized && (static_cast<int64_t>(c.DernierCorrect) * Oct8PBloc_2 < c.TailleFic ||
                  size < static_cast<uint64_t>(c.TailleFic))) {
        dos::close(c.fichier);
        c.fichier = dos::no_handle;
        fail(x, texts::TransfertInterrompu);
        return;
    }
    const bool cut = sized && (size == static_cast<uint64_t>(c.TailleFic) ||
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

// Bytes block k of a file of `size` bytes holds: 1680, less in the last
// block, 0 for a number outside the file.
uint16_t block_length(int32_t size, uint16_t k) {
    const int64_t rest = static_cast<int64_t>(size) - (static_cast<int64_t>(k) - 1) * Oct8PBloc_2;
    if (k == 0 || rest <= 0) return 0;
    return static_cast<uint16_t>(std::min<int64_t>(rest, Oct8PBloc_2));
}

void acknowledge(Ctx& x) { append_text(x.P, protocol::HexW(x.c.BlocEnCours) + protocol::Suite); }

// Writes the block just checked, then the block held in the other buffer
// when it is the next one. The block is acknowledged only once every write
// succeeded and, for the last one, the file is marked complete.
void write_in_order(Ctx& x) {
    Channel& c = x.c;
    c.DernierCorrect += 1;
    c.TailleTotale += c.Asauver;
    if (!write_block(x, c.Asauver)) return;
    CleverBloc& other = c.bloc(c.Actbloc == 1 ? 2 : 1);
    if (other.BlocS != 0) {
        if (other.BlocN == c.DernierCorrect + 1) {
            c.DernierCorrect += 1;
            const uint16_t n = c.verproto == '1'
                                   ? std::min<uint16_t>(other.Taille, protocol::sixbit_decode(other.Data.get(), bp.data(), other.BlocS))
                                   : decode_payload(c, other.Data.get(), other.BlocS, other.vXor).value_or(0);
            c.TailleTotale += n;
            other.BlocS = 0;
            if (!write_block(x, n)) return;
        } else {
            return fail(x, texts::Fatal);
        }
    }
    if (c.TailleTotale < c.TailleFic) return acknowledge(x);
    // Every block was checked against its number: the count is exact.
    if (c.TailleTotale != c.TailleFic) return fail(x, texts::Fatal);
    if (finish_received_file(x)) acknowledge(x);
}

// A block ahead of the next one stays in its buffer; with both buffers
// taken, the one with the higher number is given up and the missing block
// asked for.
void keep_ahead(Ctx& x) {
    Channel& c = x.c;
    c.Actbloc = c.Actbloc == 1 ? 2 : 1;
    if (c.bloc(c.Actbloc).BlocS != 0) {
        c.Actbloc = c.bloc(1).BlocN > c.bloc(2).BlocN ? 1 : 2;
        append_text(x.P, protocol::HexW(static_cast<uint16_t>(c.DernierCorrect + 1)) + protocol::Annulation);
    }
}

void reject_block(Ctx& x) {
    Channel& c = x.c;
    append_text(x.P, protocol::HexW(c.BlocEnCours) + protocol::Annulation);
    c.bloc(c.Actbloc).BlocS = 0;
    c.state = 20;
}

void state30_block_data(Ctx& x) {
    Channel& c = x.c;
    x.ret = true;
    // The wait for block data measures silence: while the block is still
    // arriving the deadline starts again, so a slow line can carry a block
    // that takes longer than the wait.
    if (x.arrived) c.relance = true;
    arm(c, 15);
    CleverBloc& b = c.bloc(c.Actbloc);
    const size_t k = cut_data_message(c, b.Data.get(), BufT2);
    if (k == 0) {
        if (passed(c)) {
            c.relance = true;
            c.retry += 1;
            if (c.retry >= 3) {
                fail(x, texts::TransfertInterrompu);
            } else {
                x.status = texts::LiaisonDefectueuse2;
                ask_restart(x);
                c.state = 20;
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
    const bool v1 = c.verproto == '1';
    const size_t run = v1 ? k - 5 : k - 6;
    std::optional<uint16_t> decoded = k < 7 ? std::nullopt : decode_payload(c, b.Data.get(), run, b.vXor);
    if (decoded && v1) {
        c.Asauver = static_cast<uint16_t>(c.NbPaquets * TailleP8_1 + c.NbOct);
        if (c.Asauver > *decoded) decoded.reset();
    } else if (decoded) {
        c.Asauver = *decoded;
    }
    if (!decoded || c.Asauver == 0) return reject_block(x);
    // Block k holds exactly its share of the announced size: a length that
    // contradicts the number, or a number past the last block, is asked for
    // again like a bad check.
    if (c.Asauver != block_length(c.TailleFic, c.BlocEnCours)) return reject_block(x);
    // Only a message of at least 7 bytes decodes, so the check field lies within it.
    const std::string_view field(reinterpret_cast<const char*>(b.Data.get()) + k - 6, 4);
    if (protocol::HexW(block_check(c, bp.data(), c.Asauver)) != field) return reject_block(x);

    c.state = 20;
    b.BlocS = static_cast<uint16_t>(run);
    b.Taille = c.Asauver;
    if (c.BlocEnCours == c.DernierCorrect + 1) {
        write_in_order(x);
    } else {
        acknowledge(x);
        if (c.BlocEnCours > c.DernierCorrect + 1) keep_ahead(x);
    }
    c.bloc(c.Actbloc).BlocS = 0;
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
    const auto number = read_hex(std::string_view(m).substr(0, 4));
    if (!number) {
        append_text(x.P, protocol::Repetition);
        return;
    }
    c.BlocEnCours = static_cast<uint16_t>(*number);
    if (c.BlocEnCours == 0) return finish_verified_file(x);
    const auto check = read_hex(std::string_view(m).substr(4, 4));
    if (!check) {
        append_text(x.P, protocol::Repetition);
        return;
    }
    uint64_t pos = 0;
    size_t got = 0;
    const int64_t offset = (static_cast<int64_t>(c.BlocEnCours) - 1) * Oct8PBloc_2;
    if (dos::seek(c.fichier, offset, dos::Whence::set, pos) != dos::ok ||
        dos::read(c.fichier, bp.data(), Oct8PBloc_2, got) != dos::ok)
        return fail(x, texts::ProblemeDisque);
    // A check counts when it names the next block, or one already counted
    // (sent again), and the copy holds that block whole with the same CRC.
    c.okay = c.BlocEnCours <= c.DernierCorrect + 1 && got > 0 && got == block_length(c.TailleFic, c.BlocEnCours) &&
             protocol::chek1(bp.data(), got) == static_cast<uint16_t>(*check);
    if (c.okay) {
        append_text(x.P, protocol::Suite);
        if (c.BlocEnCours > c.DernierCorrect) {
            c.DernierCorrect += 1;
            c.TailleTotale += Oct8PBloc_2;
        }
        return;
    }
    append_text(x.P, protocol::Guide);
    c.state = 20;
    if (dos::seek(c.fichier, static_cast<int64_t>(c.DernierCorrect) * Oct8PBloc_2, dos::Whence::set, pos) != dos::ok ||
        dos::truncate(c.fichier) != dos::ok)
        return fail(x, texts::ProblemeDisque);
    x.status = texts::RepriseAuBloc;
}

// The text after a block header numbered 0 is taken off the line and
// dropped; with no end in sight the wait gives up and headers are read
// again.
void state50_text_message(Ctx& x) {
    Channel& c = x.c;
    arm(c, 15);
    if (cut_through_envoi(c)) {
        c.relance = true;
        c.state = 20;
        return;
    }
    if (passed(c)) {
        c.relance = true;
        c.state = 20;
    }
    x.ret = true;
}

}  // namespace

void run_receive_state(Ctx& x) {
    switch (x.c.state) {
        case 0: return state0_opening(x);
        case 10: return state10_file_header(x);
        case 20: return state20_block_header(x);
        case 30: return state30_block_data(x);
        case 40: return state40_verification(x);
        case 50: return state50_text_message(x);
        default: x.end = true;
    }
}

}  // namespace dialup
