#include "protocol/blocks.h"

#include <algorithm>

#include "protocol/check.h"
#include "protocol/framing.h"
#include "protocol/hexfield.h"

namespace protocol {

namespace {

std::optional<int32_t> read_hex(std::string_view field) {
    int16_t err = 0;
    const int32_t value = readhex(field, err);
    if (err != 0) return std::nullopt;
    return value;
}

bool old_format(char verproto) { return verproto == '1'; }

// Longest 7-bit payload run taken. A unit takes one or two bytes, so a
// longer run holds more units than the units area; shorter ones the decoder
// cuts off when that area is full, and what it yields then is longer than
// any block.
constexpr uint16_t max_sevenbit_run = TailleBuf * 8 / 7;

// The decoded form of a payload must fit bp, and a 7-bit one the units.
bool payload_fits(char verproto, uint16_t m) {
    if (m == 0) return false;
    if (old_format(verproto)) return 3u * ((m + 3u) / 4u) <= TailleBuf;
    if (!at_least(verproto, '4')) return m <= max_sevenbit_run;
    return m <= TailleBuf;
}

}  // namespace

uint16_t blocks_of(int32_t size) { return static_cast<uint16_t>((size + Oct8PBloc_2 - 1) / Oct8PBloc_2); }

uint16_t block_length(int32_t size, uint16_t k) {
    if (k == 0 || k > blocks_of(size)) return 0;
    const int64_t rest = static_cast<int64_t>(size) - block_offset(static_cast<uint16_t>(k - 1));
    return static_cast<uint16_t>(std::min<int64_t>(rest, Oct8PBloc_2));
}

// Block messages.

std::string block_header_pattern(char verproto) {
    const size_t fields = old_format(verproto) ? 6 : verproto == '2' ? 7 : 9;
    return std::string(1, static_cast<char>(FF)) + std::string(fields, '?') + Envoi;
}

BlockHeader read_block_header(char verproto, std::string_view h) {
    BlockHeader r;
    const auto number = read_hex(h.substr(1, 4));
    if (!number) return r;
    r.number = static_cast<uint16_t>(*number);
    if (r.number == 0) {
        r.read = BlockHeader::Read::text;
        return r;
    }
    const auto c6 = static_cast<uint8_t>(h[5]);
    r.packets = c6 & 0x1F;
    r.read = BlockHeader::Read::bad_fields;
    if (old_format(verproto)) {
        r.remainder = static_cast<uint8_t>(sixbit_value(static_cast<uint8_t>(h[6])) + ((c6 & 0x40) ? 48 : 0));
        r.length = static_cast<uint16_t>(r.packets * TailleP8_1 + r.remainder);
        r.read = BlockHeader::Read::ok;
        return r;
    }
    const auto remainder = read_hex(h.substr(6, 2));
    if (!remainder) return r;
    r.remainder = static_cast<uint8_t>(*remainder);
    if (at_least(verproto, '3')) {
        const auto key = read_hex(h.substr(8, 2));
        if (!key) return r;
        r.key = static_cast<uint8_t>(*key);
    }
    r.read = BlockHeader::Read::ok;
    return r;
}

namespace {

void free_buffers(BlockState& b) {
    for (int k = 1; k <= 2; ++k) b.Blocs[k].BlocS = b.Blocs[k].BlocN = 0;
}

// The block check of a version: chek1 from "3" on, chek0 below.
uint16_t block_check(char verproto, const uint8_t* bytes, uint16_t n) {
    return at_least(verproto, '3') ? chek1(bytes, n) : chek0(bytes, n);
}

}  // namespace

std::string block_taken(uint16_t k) { return HexW(k) + Suite; }

std::string block_asked_again(uint16_t k) { return HexW(k) + Annulation; }

std::string blocks_taken(uint16_t first, uint16_t last) {
    std::string acks;
    for (uint16_t k = first;; ++k) {
        acks += block_taken(k);
        if (k == last) return acks;
    }
}

std::string restart_request(BlockState& b) {
    free_buffers(b);
    b.loss_seen = true;
    return HexW(b.DernierCorrect) + Retour;
}

// Sending window.

namespace {

void empty_slots(BlockState& b) { b.BEC[1] = b.BEC[2] = {}; }

}  // namespace

void start_blocks(BlockState& b) {
    b.Nomore = false;
    b.Numbloc = 0;
    b.resends = 0;
    b.best = 0;
    empty_slots(b);
}

void restart_after(BlockState& b, uint16_t n) {
    b.DernierCorrect = b.Numbloc = n;
    empty_slots(b);
}

namespace {

// Whether block k (n bytes read at its offset, of a file of `size` bytes)
// is the last one there is to send.
bool last_block(uint16_t k, uint16_t n, int64_t size) {
    return n < Oct8PBloc_2 || block_offset(static_cast<uint16_t>(k - 1)) + n >= size;
}

// Encodes the n file bytes of `data` into bp for the session's version,
// leaving the key used in `key`; returns the payload length.
uint16_t encode_payload(const BlockFormat& format, char verproto, bool recode0d, const uint8_t* data, uint16_t n,
                        uint8_t* bp, uint8_t* units, uint8_t& key) {
    key = RazuXor;
    if (at_least(verproto, '4')) {
        if (format.key_per_block) key = choose_key8(data, n);
        return SupCvt8To8c4(data, bp, n, key);
    }
    return SupCvt8To7_4(data, bp, n, recode0d, !at_least(verproto, '3'), key, units);
}

// The block message of block k whose file bytes are `data` (n bytes) and
// whose payload is `payload` (m bytes, encoded with `key`).
std::string block_message(char verproto, uint16_t k, const uint8_t* data, uint16_t n, const uint8_t* payload,
                          uint16_t m, uint8_t key) {
    std::string msg(1, static_cast<char>(FF));
    msg += HexW(k);
    msg += static_cast<char>(0x20 + n / TailleP8_2);
    msg += Hexb(static_cast<uint8_t>(n % TailleP8_2));
    if (at_least(verproto, '3')) msg += Hexb(key);
    msg += Envoi;
    msg.append(reinterpret_cast<const char*>(payload), m);
    msg += HexW(block_check(verproto, data, n)) + Guide;
    return msg;
}

}  // namespace

std::string outgoing_block(const BlockFormat& format, BlockState& b, char verproto, bool recode0d, uint16_t k,
                           const uint8_t* data, uint16_t n, int64_t size, const WorkAreas& areas) {
    if (last_block(k, n, size)) b.Nomore = true;
    uint8_t key = RazuXor;
    const uint16_t m = encode_payload(format, verproto, recode0d, data, n, areas.bp, areas.units, key);
    return block_message(verproto, k, data, n, areas.bp, m, key);
}

WindowMove next_move(BlockState& b, int from) {
    for (int s = from; s <= 2; ++s) {
        BECT& slot = b.BEC[s];
        if (slot.Num == 0) {
            if (static_cast<uint16_t>(b.Numbloc - b.DernierCorrect) <= 1 && !b.Nomore) {
                slot.Num = ++b.Numbloc;
                return {WindowMove::What::numbered, s};
            }
        } else if (!slot.Env) {
            return {WindowMove::What::send, s};
        }
    }
    return {};
}

bool in_flight(const BlockState& b, uint16_t n) { return n != 0 && (b.BEC[1].Num == n || b.BEC[2].Num == n); }

namespace {

Ack confirm(BlockState& b, BECT& slot, BECT& other, uint16_t n, uint16_t blocks) {
    slot.Ack = true;
    if (n == next_block(b)) {
        b.DernierCorrect = n;
        slot = {};
    }
    if (other.Num != 0 && other.Env && other.Ack) {
        ++b.DernierCorrect;
        other = {};
    }
    return b.DernierCorrect == blocks ? Ack::file_confirmed : Ack::confirmed;
}

}  // namespace

namespace {

// Whether the confirmed blocks passed their highest mark; the count of
// setbacks starts again then.
bool progressed(BlockState& b) {
    if (b.DernierCorrect <= b.best) return false;
    b.best = b.DernierCorrect;
    b.resends = 0;
    return true;
}

// A restart or a block asked for again without progress.
Ack setback(BlockState& b, Ack a) { return ++b.resends > max_resends ? Ack::given_up : a; }

}  // namespace

Ack acknowledge(BlockState& b, uint16_t n, uint8_t letter, uint16_t blocks) {
    if (letter == T_Ret) {
        restart_after(b, n);
        b.Nomore = false;
        return progressed(b) ? Ack::restart : setback(b, Ack::restart);
    }
    for (int s = 1; s <= 2; ++s) {
        BECT& slot = b.BEC[s];
        if (slot.Num == 0 || slot.Num != n) continue;
        if (letter != T_Sui) {
            slot.Env = false;
            return setback(b, Ack::resend);
        }
        const Ack a = confirm(b, slot, b.BEC[3 - s], n, blocks);
        progressed(b);
        return a;
    }
    return Ack::none;
}

bool resume_at(BlockState& b, int32_t n, uint16_t blocks) {
    if (n < 0 || n >= blocks) return false;
    restart_after(b, static_cast<uint16_t>(n));
    return true;
}

// Receiving.

void start_reception(BlockState& b) {
    b.TailleTotale = 0;
    b.Actbloc = 1;
    b.Blocs[1].BlocS = b.Blocs[2].BlocS = 0;
    b.DernierCorrect = 0;
    b.Written[0] = b.Written[1] = {};
    b.loss_seen = false;
    b.doubts = 0;
    b.best = 0;
}

namespace {

uint8_t other_buffer(uint8_t actbloc) { return actbloc == 1 ? 2 : 1; }

// The receiver's own evidence that the file is complete: its blocks in
// order cover the announced size and the bytes written make it exactly.
bool reception_complete(const BlockState& b) {
    return block_offset(b.DernierCorrect) >= b.TailleFic && b.TailleTotale == b.TailleFic;
}

// The payload run of a block message of n bytes (at least 7).
uint16_t payload_length(const BlockFormat& format, char verproto, uint16_t n) {
    return static_cast<uint16_t>(n - (old_format(verproto) ? format.v1_after_run : 6));
}

// Decodes the m payload bytes held in `b` into bp: the block's byte count,
// or 0 when the payload does not decode within the work areas. A version
// "1" block counts BlocL bytes and needs that many decoded.
uint16_t decode_payload(const BlockFormat& format, char verproto, const CleverBloc& b, uint16_t m,
                        const WorkAreas& areas) {
    if (!payload_fits(verproto, m)) return 0;
    if (old_format(verproto)) return sixbit_decode(b.Data, areas.bp, m) < b.BlocL ? 0 : b.BlocL;
    if (!at_least(verproto, '4'))
        return SupCvt7To8_1(b.Data, areas.bp, m, b.vXor, areas.units, PtempSize, format.unknown);
    return SupCvt8To8e(b.Data, areas.bp, m, b.vXor);
}

// A decoded block is taken when its length is its number's share of the
// announced size (a damaged digit or a number past the last block is
// asked for again) and its check field matches.
bool block_is_good(const BlockState& b, uint16_t n, uint16_t crc, std::string_view check) {
    return n != 0 && n == block_length(b.TailleFic, b.BlocEnCours) && HexW(crc) == check;
}

void count_written(BlockState& b, uint16_t n, uint16_t check) {
    ++b.DernierCorrect;
    b.TailleTotale += n;
    b.Asauver = n;
    b.Written[0] = b.Written[1];
    b.Written[1] = {b.DernierCorrect, check};
    b.loss_seen = false;
    if (b.DernierCorrect > b.best) {
        b.best = b.DernierCorrect;
        b.doubts = 0;
    }
}

// What the receiver wrote under number k, if it still knows.
const WrittenBlock* written_as(const BlockState& b, uint16_t k) {
    for (const WrittenBlock& w : b.Written)
        if (w.number != 0 && w.number == k) return &w;
    return nullptr;
}

// Blocks from `first` on are in doubt: the count goes back before the
// first of them that was written, and both buffers are given up.
Taken doubt_from(BlockState& b, uint16_t first) {
    if (first <= b.DernierCorrect) {
        b.DernierCorrect = static_cast<uint16_t>(first - 1);
        b.TailleTotale = static_cast<int32_t>(block_offset(b.DernierCorrect));
        b.Written[0] = b.Written[1] = {};
    }
    free_buffers(b);
    return ++b.doubts > max_doubts ? Taken::unsettled : Taken::in_doubt;
}

// A good block numbered two past the last written: with a loss seen, a
// sender keeping to the window may have sent it, and it is kept until its
// turn, unless a copy held already says otherwise.
Taken hold_ahead(BlockState& b, uint16_t m, uint16_t check) {
    CleverBloc& other = b.Blocs[other_buffer(b.Actbloc)];
    if (other.BlocS != 0) {
        if (other.BlocN != b.BlocEnCours || other.Check != check) return doubt_from(b, next_block(b));
        return Taken::held;
    }
    CleverBloc& held = b.Blocs[b.Actbloc];
    held.BlocS = m;
    held.Check = check;
    b.Actbloc = other_buffer(b.Actbloc);
    return Taken::held;
}

}  // namespace

Taken take_block(const BlockFormat& format, BlockState& b, char verproto, uint16_t n, const WorkAreas& areas) {
    CleverBloc& held = b.Blocs[b.Actbloc];
    held.BlocS = 0;
    if (n < 7) return Taken::refused;
    const uint16_t m = payload_length(format, verproto, n);
    const uint16_t got = decode_payload(format, verproto, held, m, areas);
    const uint16_t check = block_check(verproto, areas.bp, got);
    // Only a message of at least 7 bytes gets here, so the check field lies within it.
    const std::string_view field(reinterpret_cast<const char*>(held.Data) + n - 6, 4);
    if (!block_is_good(b, got, check, field)) return Taken::refused;
    const uint16_t k = b.BlocEnCours;
    if (k == next_block(b)) {
        held.BlocS = m;
        count_written(b, got, check);
        return Taken::next;
    }
    if (k <= b.DernierCorrect) {
        const WrittenBlock* w = written_as(b, k);
        return w != nullptr && w->check != check ? doubt_from(b, k) : Taken::repeat;
    }
    if (k == static_cast<uint16_t>(b.DernierCorrect + 2) && b.loss_seen) return hold_ahead(b, m, check);
    return doubt_from(b, next_block(b));
}

std::string refuse_block(BlockState& b) {
    b.Blocs[b.Actbloc].BlocS = 0;
    CleverBloc& other = b.Blocs[other_buffer(b.Actbloc)];
    if (other.BlocS != 0 && other.BlocN == b.BlocEnCours) other.BlocS = 0;
    b.loss_seen = true;
    return block_asked_again(b.BlocEnCours);
}

AfterWrite after_write(const BlockFormat& format, BlockState& b, char verproto, const WorkAreas& areas) {
    CleverBloc& other = b.Blocs[other_buffer(b.Actbloc)];
    if (other.BlocS != 0 && other.BlocN == next_block(b)) {
        count_written(b, decode_payload(format, verproto, other, other.BlocS, areas), other.Check);
        other.BlocS = 0;
        return AfterWrite::held_block;
    }
    free_buffers(b);
    if (b.TailleTotale < b.TailleFic) return AfterWrite::more;
    return reception_complete(b) ? AfterWrite::complete : AfterWrite::wrong_count;
}

// Verification of a partial copy.

CheckRead read_check(BlockState& b, std::string_view m, uint16_t& their_crc) {
    const auto number = read_hex(m.substr(0, 4));
    if (!number) return CheckRead::unreadable;
    b.BlocEnCours = static_cast<uint16_t>(*number);
    if (b.BlocEnCours == 0) return CheckRead::end;
    const auto crc = read_hex(m.substr(4, 4));
    if (!crc) return CheckRead::unreadable;
    their_crc = static_cast<uint16_t>(*crc);
    return CheckRead::check;
}

bool take_check(BlockState& b, const uint8_t* bytes, uint16_t got, uint16_t their_crc) {
    // Not "at most next_block": after block 65535 the next number is 0.
    if (b.BlocEnCours > b.DernierCorrect && b.BlocEnCours != next_block(b)) return false;
    if (got == 0 || got != block_length(b.TailleFic, b.BlocEnCours) || chek1(bytes, got) != their_crc) return false;
    if (b.BlocEnCours > b.DernierCorrect) {
        ++b.DernierCorrect;
        b.TailleTotale += Oct8PBloc_2;
    }
    return true;
}

VerifiedEnd verified_end(const BlockState& b, uint64_t copy_size) {
    const auto announced = static_cast<uint64_t>(b.TailleFic);
    if (block_offset(b.DernierCorrect) < b.TailleFic || copy_size < announced) return VerifiedEnd::interrupted;
    return copy_size > announced ? VerifiedEnd::cut_then_complete : VerifiedEnd::complete;
}

std::string check_message(uint16_t k, uint16_t crc) { return HexW(k) + HexW(crc) + Envoi; }

// File header.

std::string file_header(char verproto, std::string_view name, char type, bool last, uint32_t size,
                        uint32_t date) {
    std::string h(1, static_cast<char>(SOH));
    h += name;
    h += static_cast<char>(EOT);
    h += type;
    h += static_cast<char>(0x40 + (last ? 1 : 0));
    h += HexW(static_cast<uint16_t>(size >> 16)) + HexW(static_cast<uint16_t>(size));
    if (at_least(verproto, '3')) h += HexW(static_cast<uint16_t>(date >> 16)) + HexW(static_cast<uint16_t>(date));
    h += Envoi;
    return h;
}

std::optional<FileHeader> read_file_header(char verproto, std::string h) {
    const bool v3 = at_least(verproto, '3');
    if (h.size() > 255) return std::nullopt;
    // SOH, a name of at least one byte, EOT, type, flag, size, date, DC3 "A";
    // bytes before the SOH (line noise, a remote program's banner) are not
    // part of it.
    const size_t fixed = v3 ? 23 : 15;
    if (h.size() < fixed) return std::nullopt;
    FileHeader f;
    h.resize(h.size() - 2);
    if (v3) {
        f.date = read_hex(std::string_view(h).substr(h.size() - 8)).value_or(0);
        h.resize(h.size() - 8);
    }
    const auto size = read_hex(std::string_view(h).substr(h.size() - 8));
    if (!size) return std::nullopt;
    f.size = *size;
    h.resize(h.size() - 8);
    f.last = !v3 || (static_cast<uint8_t>(h.back()) & 1) != 0;
    h.resize(h.size() - 3);
    const size_t soh = h.rfind(static_cast<char>(SOH));
    if (soh == std::string::npos || soh + 1 == h.size()) return std::nullopt;
    f.name = h.substr(soh + 1);
    return f;
}

std::string answer_flag(char verproto, bool recode0d, uint8_t plus) {
    if (!at_least(verproto, '3')) return {};
    return std::string(1, static_cast<char>(0x40 + 2 * recode0d + plus));
}

}  // namespace protocol
