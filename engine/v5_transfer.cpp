#include "engine/v5_transfer.h"

#include <algorithm>
#include <memory>

#include "engine/steps.h"
#include "engine/steps_util.h"
#include "platform/clock.h"
#include "protocol/framing.h"
#include "protocol/v5_stream.h"

namespace engine {

namespace v5 = protocol::v5;
namespace dos = platform::dos;

namespace {

bool read_at(protocol::FileHandle& f, uint64_t offset, uint8_t* buf, size_t n) {
    uint64_t pos = 0;
    size_t got = 0;
    return dos::seek(f.h, static_cast<int64_t>(offset), dos::Whence::set, pos) == dos::ok &&
           dos::read(f.h, buf, n, got) == dos::ok && got == n;
}

class ChannelSource final : public v5::SourceFile {
public:
    explicit ChannelSource(protocol::FileHandle& f) : f_(f) {}
    bool read(uint64_t offset, uint8_t* buf, size_t n) override { return read_at(f_, offset, buf, n); }

private:
    protocol::FileHandle& f_;
};

class ChannelCopy final : public v5::CopyFile {
public:
    ChannelCopy(protocol::FileHandle& f, int32_t date) : f_(f), date_(date) {}
    bool append(const uint8_t* data, size_t n) override {
        uint64_t pos = 0;
        size_t written = 0;
        return dos::seek(f_.h, 0, dos::Whence::end, pos) == dos::ok &&
               dos::write(f_.h, data, n, written) == dos::ok && written == n;
    }
    bool read(uint64_t offset, uint8_t* buf, size_t n) override { return read_at(f_, offset, buf, n); }
    bool cut(uint64_t size) override { return cut_file_at(f_, static_cast<int64_t>(size)); }
    bool mark_complete() override { return engine::mark_complete(f_, date_); }

private:
    protocol::FileHandle& f_;
    int32_t date_;
};

}  // namespace

uint64_t v5_now_ms() { return platform::clock::monotonic_ms(); }

bool speaks_v5(const Variable& v) { return v.verproto == v5::version; }

void drop_input(Ctx& c, size_t n) {
    Variable& v = c.v;
    const size_t from = std::min<size_t>(v.pin + n, v.lin);
    const std::string rest(reinterpret_cast<const char*>(v.Inbuffer) + from, v.lin - from);
    empty_input(c);
    std::copy(rest.begin(), rest.end(), v.Inbuffer);
    v.lin = static_cast<uint16_t>(rest.size());
    v.Inbuffer[v.lin] = 0;
}

std::string cut_through_key(Ctx& c) {
    Variable& v = c.v;
    for (uint16_t i = v.pin; i + 1 < v.lin; ++i) {
        if (v.Inbuffer[i] != protocol::DC3) continue;
        std::string m(reinterpret_cast<const char*>(v.Inbuffer) + v.pin, i + 2 - v.pin);
        drop_input(c, m.size());
        return m;
    }
    return {};
}

char version_offered(Ctx& c) {
    Variable& v = c.v;
    const char offer = v.offer5 ? v5::version : v.verproto;
    v.offer5 = false;  // an opening sent again offers what every peer knows
    v.offered = offer;
    return offer;
}

bool take_opening_answer(Ctx& c, const std::string& answer) {
    Variable& v = c.v;
    if (answer.size() < 13 || !answer.ends_with(protocol::Envoi)) return false;
    const std::string_view body = std::string_view(answer).substr(0, answer.size() - 2);
    // "Razu-RIZ5.0" and the window.
    if (v.offered == v5::version && body.size() >= 15 && body.substr(body.size() - 7, 3) == "5.0") {
        if (const auto w = v5::read_window(body.substr(body.size() - 4))) {
            v.verproto = v5::version;
            v.window5 = std::min(*w, v5::default_window);
            return true;
        }
    }
    v.verproto = protocol::answered_version(body[body.size() - 3]);
    return true;
}

std::string opening_answer(Ctx& c, char offered) {
    Variable& v = c.v;
    if (offered == v5::version && v.offer5) {
        v.verproto = v5::version;
        return NomProg + v.verproto + ".0" + v5::window_field(v5::default_window) + protocol::Envoi;
    }
    if (!protocol::at_least(offered, v.verproto)) v.verproto = offered;
    return NomProg + v.verproto + ".0" + protocol::Envoi;
}

std::string answer_go(const Variable& v, std::string_view renamed) {
    return speaks_v5(v) ? v5::go_ahead(0, renamed) : answer_flag(v) + protocol::Suite;
}

std::string answer_verify(const Variable& v, uint64_t held, std::string_view renamed) {
    return speaks_v5(v) ? v5::verify_request(held, renamed) : answer_flag(v, 1) + protocol::Guide;
}

std::string answer_again(const Variable& v) {
    return speaks_v5(v) ? v5::header_again() : answer_flag(v) + protocol::Repetition;
}

std::string answer_refused(const Variable& v, uint8_t status) {
    if (!speaks_v5(v)) return answer_flag(v) + protocol::Annulation;
    return v5::refusal(status == st_disque_plein ? v5::Refusal::full : v5::Refusal::disk);
}

void start_v5_send(Ctx& c, const v5::HeaderAnswer& a) {
    Variable& v = c.v;
    v.v5 = std::make_shared<V5Transfer>();
    v.v5->source = std::make_unique<ChannelSource>(v.fichier);
    v.v5->sender = std::make_unique<v5::Sender>(*v.v5->source, v.size5, v.window5, v5_now_ms());
    v.v5->sender->start(a);
    v.room_max = 0;
    if (a.kind == v5::HeaderAnswer::Kind::verify) v.msg = st_reconstruction;
    v.stored5 = a.stored_as;
    if (!v.stored5.empty()) v.msg = st_enregistre_sous;
}

void start_v5_receive(Ctx& c, uint64_t held, bool verify) {
    Variable& v = c.v;
    v.v5 = std::make_shared<V5Transfer>();
    v.v5->copy = std::make_unique<ChannelCopy>(v.fichier, v.DateFicr);
    v.v5->receiver = std::make_unique<v5::Receiver>(*v.v5->copy, v.size5, held, verify);
    v.v5->last_block = v5::blocks_of(v.size5);
    v.v5->checking = v.v5->receiver->checking();
    if (!verify && held > 0) v.msg = st_reconst_stat_r;
    if (verify) v.msg = st_reconst_dyn_r;
}

}  // namespace engine
