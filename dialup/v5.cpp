#include "dialup/v5.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "dialup/engine.h"
#include "dialup/pacing.h"
#include "dialup/texts.h"
#include "dialup/transport.h"
#include "platform/clock.h"
#include "protocol/blocks.h"
#include "protocol/framing.h"
#include "protocol/v5_stream.h"

namespace dialup {

namespace v5 = protocol::v5;
namespace dos = platform::dos;

namespace {

bool capped_below_v5(const Channel& c) { return c.version_cap < v5::version; }

bool read_at(dos::Handle h, uint64_t offset, uint8_t* buf, size_t n) {
    uint64_t pos = 0;
    size_t got = 0;
    return dos::seek(h, static_cast<int64_t>(offset), dos::Whence::set, pos) == dos::ok &&
           dos::read(h, buf, n, got) == dos::ok && got == n;
}

uint64_t now_ms() { return platform::clock::monotonic_ms(); }

// The file a channel sends; the pacer hears of each block read to be sent.
class ChannelSource final : public v5::SourceFile {
public:
    ChannelSource(Channel& c, Pacer& pacer) : c_(c), pacer_(pacer) {}
    bool read(uint64_t offset, uint8_t* buf, size_t n) override {
        pacer_.sent(offset / Oct8PBloc_2 + 1, now_ms());
        return read_at(c_.fichier, offset, buf, n);
    }

private:
    Channel& c_;
    Pacer& pacer_;
};

// The copy a channel receives into. Marked complete as a file received
// in older versions is: committed, closed, no attribute left.
class ChannelCopy final : public v5::CopyFile {
public:
    explicit ChannelCopy(Channel& c) : c_(c) {}
    bool append(const uint8_t* data, size_t n) override {
        uint64_t pos = 0;
        size_t written = 0;
        return dos::seek(c_.fichier, 0, dos::Whence::end, pos) == dos::ok &&
               dos::write(c_.fichier, data, n, written) == dos::ok && written == n;
    }
    bool read(uint64_t offset, uint8_t* buf, size_t n) override { return read_at(c_.fichier, offset, buf, n); }
    bool cut(uint64_t size) override {
        uint64_t pos = 0;
        return dos::seek(c_.fichier, static_cast<int64_t>(size), dos::Whence::set, pos) == dos::ok &&
               dos::truncate(c_.fichier) == dos::ok;
    }
    bool mark_complete() override {
        const int committed = dos::commit(c_.fichier);
        const int closed = dos::close(c_.fichier);
        c_.fichier = dos::no_handle;
        return committed == dos::ok && closed == dos::ok && dos::set_attributes(c_.nomfic, 0) == dos::ok;
    }

private:
    Channel& c_;
};

// Room left in O_Buffer, its closing zero byte kept.
size_t output_room(const TPar& P) { return OBufferSize - 1 - strnlen(P.O_Buffer, OBufferSize); }

}  // namespace

// One file's exchange and the channel's file seen through its interfaces.
struct V5Exchange {
    explicit V5Exchange(Channel& c) : source(c, pacer), copy(c) {}
    Pacer pacer;
    ChannelSource source;
    ChannelCopy copy;
    std::unique_ptr<v5::Sender> sender;
    std::unique_ptr<v5::Receiver> receiver;
    bool checking = false;  // the receiver was checking its copy at the last call
};

bool may_speak_v5(const Channel& c) { return c.ndata == 8 && !capped_below_v5(c); }

bool speaks_v5(const Channel& c) { return c.verproto == v5::version; }

char version_offered(const Channel& c) { return c.offer5 ? v5::version : c.verproto; }

void take_opening_answer(Channel& c, std::string_view answer) {
    // "Razu-RIZ5.0", 4 digits of window, DC3 "A"; older answers have
    // their letter 3 bytes before the DC3. A "5" whose window does not
    // read is taken as older answers are.
    const size_t dc3 = answer.size() - 2;
    size_t letter = dc3 - 3;
    if (c.offer5 && dc3 >= 15 && answer[dc3 - 7] == v5::version) {
        if (const auto w = v5::read_window(answer.substr(dc3 - 4, 4))) {
            c.verproto = v5::version;
            c.window5 = std::min(*w, v5::default_window);
            return;
        }
        letter = dc3 - 7;
    }
    c.verproto = protocol::answered_version(answer[letter]);
}

std::string opening_answer(Channel& c, char offered) {
    if (offered == v5::version && may_speak_v5(c)) {
        c.verproto = v5::version;
        return NomProg + c.verproto + ".0" + v5::window_field(v5::default_window) + protocol::Envoi;
    }
    if (static_cast<uint8_t>(c.verproto) > static_cast<uint8_t>(offered)) c.verproto = offered;
    return NomProg + c.verproto + ".0" + protocol::Envoi;
}

void start_v5_send(Ctx& x, const v5::HeaderAnswer& a) {
    Channel& c = x.c;
    c.retry = 0;
    c.v5 = std::make_shared<V5Exchange>(c);
    c.v5->sender = std::make_unique<v5::Sender>(c.v5->source, c.size5, c.window5, now_ms());
    c.v5->sender->start(a);
    if (a.kind == v5::HeaderAnswer::Kind::verify) x.status = texts::Reconstruction;
    else if (a.held > 0) x.status = texts::ReconstRapide;
    if (!a.stored_as.empty()) x.status = texts::EnregistreSous + a.stored_as;
    c.state = State::v5_send;
    c.relance = true;
}

void start_v5_receive(Ctx& x, bool verify) {
    Channel& c = x.c;
    c.retry = 0;
    c.v5 = std::make_shared<V5Exchange>(c);
    c.v5->receiver = std::make_unique<v5::Receiver>(c.v5->copy, c.size5, c.held5, verify);
    c.v5->checking = c.v5->receiver->checking();
    c.state = State::v5_receive;
    c.relance = true;
}

void run_v5_send(Ctx& x) {
    Channel& c = x.c;
    x.ret = true;
    // Three waits of 45 s without a byte from the receiver: it is gone.
    // The sender's own resends, slower on a slow line, do not wait for
    // ever; a receiver of this variant asks again after 15 s of silence,
    // so one that is there is heard.
    if (x.arrived) {
        c.relance = true;
        c.retry = 0;
    }
    arm(c, 45);
    V5Exchange& e = *c.v5;
    v5::Sender& tx = *e.sender;
    const std::string in = take_held(c);
    const uint64_t now = now_ms();
    const size_t room = e.pacer.room(output_room(x.P), tx.next_to_send());
    const std::string out = tx.exchange(in, room, e.pacer.output_left(now), now);
    e.pacer.after(out.size(), v5::blocks_of(tx.confirmed_bytes()), now);
    append_text(x.P, out);
    switch (tx.outcome()) {
        case v5::Outcome::running:
            if (!passed(c)) return;
            c.relance = true;
            if (++c.retry >= 3) fail(x, texts::TimeOut);
            return;
        case v5::Outcome::complete:
            append_text(x.P, v5::session_end());
            return fail(x, c.nomfic + texts::Envoye);
        case v5::Outcome::refused: return fail(x, texts::FichierRefuse);
        case v5::Outcome::file_error: return fail(x, texts::FichierIntrouvable);
        case v5::Outcome::given_up: return fail(x, texts::TransfertInterrompu);
    }
}

// 15 s of silence: the receiver asks again for what follows what it holds
// (or the checks after those made), as the blocks of older versions do,
// in case the sender missed its question; the third silence in a row ends
// the transfer.
void ask_again(Ctx& x, const v5::Receiver& rx) {
    Channel& c = x.c;
    c.relance = true;
    if (++c.retry >= 3) return fail(x, texts::TimeOut);
    const uint64_t held = v5::blocks_of(rx.written_bytes());
    append_text(x.P, v5::answer(rx.checking() ? v5::Answer::check_again : v5::Answer::go_back, held));
}

void run_v5_receive(Ctx& x) {
    Channel& c = x.c;
    x.ret = true;
    V5Exchange& e = *c.v5;
    v5::Receiver& rx = *e.receiver;
    // The wait measures silence, as for the blocks of older versions.
    if (x.arrived) {
        c.relance = true;
        c.retry = 0;
    }
    arm(c, 15);
    append_text(x.P, rx.exchange(take_held(c)));
    if (e.checking && !rx.checking() && rx.written_bytes() < v5::block_offset(c.held5))
        x.status = texts::RepriseAuBloc;
    e.checking = rx.checking();
    switch (rx.outcome()) {
        case v5::Outcome::running:
            if (passed(c)) ask_again(x, rx);
            return;
        case v5::Outcome::complete:
            // The host takes a received text for the file's end: it comes
            // once, when the command ends.
            c.state = State::v5_linger;
            c.relance = true;
            return;
        case v5::Outcome::refused: return fail(x, texts::FichierRefuse);
        case v5::Outcome::file_error: return fail(x, texts::ProblemeDisque);
        case v5::Outcome::given_up: return fail(x, texts::Fatal);
    }
}

// The copy is complete. A sender that missed the last acknowledgement
// sends the file's end again: it is answered, for a few seconds after the
// last bytes came, and the session end ends the stay at once.
// The sender's next session (a batch's next list) opened, whole, in the
// same read as the end of this one: it is answered in this command, as a
// new command would, since a new command starts with empty buffers and
// would lose it.
void take_next_session(Ctx& x) {
    Channel& c = x.c;
    x.status = c.nomfic + texts::Recu;
    c.v5.reset();
    c.verproto = std::min('3', c.version_cap);
    c.state = State::opening;
    c.relance = true;
    x.ret = false;
}

void run_v5_linger(Ctx& x) {
    Channel& c = x.c;
    x.ret = true;
    if (x.arrived) c.relance = true;
    arm(c, 3);
    const std::string_view held(reinterpret_cast<const char*>(c.Inbuffer.get()), c.held);
    const v5::LateInput late = v5::read_late_input(held, v5::blocks_of(c.size5));
    append_text(x.P, late.answer);
    drop_held(c, late.used);
    if (late.session_end && protocol::holds_opening({reinterpret_cast<const char*>(c.Inbuffer.get()), c.held}))
        return take_next_session(x);
    if (late.session_end || passed(c)) fail(x, c.nomfic + texts::Recu);
}

}  // namespace dialup
