// Version "5" in the line-shunt engine: each call of one file's exchange,
// between the channel's line and the shared version 5 core.
#include <algorithm>

#include "engine/library_state.h"
#include "engine/steps_util.h"
#include "engine/v5_transfer.h"
#include "protocol/v5_stream.h"

namespace engine {

namespace v5 = protocol::v5;

namespace {

// The progress the status record and the console cell show: the counters
// of versions 1-4 hold 16-bit blocks and 32-bit sizes, so large files are
// shown scaled.
void show_progress(Variable& v, uint64_t done, uint64_t size) {
    int shift = 0;
    while ((size >> shift) > 0x7FFFFFFF) ++shift;
    v.TailleFic = static_cast<int32_t>(size >> shift);
    v.TailleTotale = static_cast<int32_t>(done >> shift);
    const uint64_t blocks = v5::blocks_of(done);
    v.DernierCorrect = static_cast<uint16_t>(std::min<uint64_t>(blocks, 65535));
}

std::string input_of(Ctx& c) {
    Variable& v = c.v;
    std::string in(reinterpret_cast<const char*>(v.Inbuffer) + v.pin, v.lin - v.pin);
    empty_input(c);
    return in;
}

uint8_t failed(Ctx& c, uint8_t status) {
    c.v.msg = status;
    return 3;
}

uint8_t status_of_refusal(v5::Refusal why) {
    switch (why) {
    case v5::Refusal::full: return st_disque_plein;
    case v5::Refusal::disk: return st_pb_disque;
    case v5::Refusal::digest: return st_fichier_refuse;
    }
    return st_fichier_refuse;
}

// What the receiver's copy ended with, as the status shown.
uint8_t end_status(v5::Outcome o) {
    switch (o) {
    case v5::Outcome::refused: return st_fichier_refuse;
    case v5::Outcome::file_error: return st_pb_disque;
    case v5::Outcome::given_up: return st_fatal;
    default: return st_inter_transfert;
    }
}

// Sends everything the engine put out so far, then `bytes`, on the line.
void send_now(Ctx& c, const std::string& bytes) {
    Variable& v = c.v;
    if (v.pout > 0) line_port().send(c.voie, v.Outbuffer, std::min(v.pout, OutbufferSize));
    empty_output(c);
    for (size_t at = 0; at < bytes.size(); at += 0x8000) {
        const size_t n = std::min<size_t>(0x8000, bytes.size() - at);
        line_port().send(c.voie, reinterpret_cast<const uint8_t*>(bytes.data() + at), static_cast<uint16_t>(n));
    }
}


}  // namespace

uint8_t V5SEND(Ctx& c) {
    Variable& v = c.v;
    v5::Sender& tx = *v.v5->sender;
    const uint16_t room = line_port().room(c.voie);
    v.room_max = std::max(v.room_max, room);
    send_now(c, tx.exchange(input_of(c), room, room == v.room_max, v5_now_ms()));
    show_progress(v, tx.confirmed_bytes(), v.size5);
    switch (tx.outcome()) {
    case v5::Outcome::running: return 0;
    case v5::Outcome::complete: break;
    case v5::Outcome::refused: return failed(c, status_of_refusal(tx.why()));
    case v5::Outcome::file_error: return failed(c, st_fichier_inconnu);
    case v5::Outcome::given_up: return failed(c, st_inter_transfert);
    }
    v.msg = st_emis;
    // The file's end is shown in this call, even when the last file's end
    // was the last text shown, and no progress record follows it.
    v.msg1 = msg1_none;
    v.mbloc = v.DernierCorrect;
    close_quietly(v.fichier);
    v.v5.reset();
    if (v.nufic > 0) --v.nufic;
    if (v.nufic > 0) return 1;
    send_now(c, v5::session_end());
    return 2;
}

uint8_t V5RECEIVE(Ctx& c) {
    Variable& v = c.v;
    v5::Receiver& rx = *v.v5->receiver;
    append(c, rx.exchange(input_of(c)));
    show_progress(v, rx.written_bytes(), v.size5);
    if (v.v5->checking && !rx.checking()) {
        v.v5->checking = false;
        v.msg = st_reprise_bloc;  // the blocks after those checked follow
        v.mbloc = v.DernierCorrect;
    }
    switch (rx.outcome()) {
    case v5::Outcome::running: return 0;
    case v5::Outcome::complete: break;
    default: return failed(c, end_status(rx.outcome()));
    }
    v.msg = st_recu;
    // A file of a batch shows its end now; the last one when the stay for
    // a late sender is over, as the command's last text.
    v.msg1 = v.DernFic ? static_cast<uint8_t>(st_recu) : msg1_none;
    v.mbloc = v.DernierCorrect;
    v.v5->receiver.reset();
    v.v5->copy.reset();
    return v.DernFic ? 2 : 1;
}

bool V5LATE(Ctx& c) {
    Variable& v = c.v;
    if (!v.v5) return false;
    const std::string_view held(reinterpret_cast<const char*>(v.Inbuffer) + v.pin, v.lin - v.pin);
    const v5::LateInput late = v5::read_late_input(held, v.v5->last_block);
    drop_input(c, late.used);
    append(c, late.answer);
    return late.session_end;
}

}  // namespace engine
