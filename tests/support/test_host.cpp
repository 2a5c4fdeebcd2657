#include "tests/support/test_host.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "host/input_buffer.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/dosfile.h"
#include "platform/faults.h"
#include "platform/fossil.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/vectors.h"

namespace testhost {

namespace {

constexpr int quiet_before_idle = 3;
constexpr int flush_cycles = 20;

}  // namespace

struct Host::Channel {
    enum class Kind { lineshunt, dialup, scripted } kind;
    Plugin* plugin = nullptr;
    uint8_t voie = 0;
    uint16_t port = 0;
    std::shared_ptr<TapLine> line;
    std::shared_ptr<ScriptedPeer> peer;
    std::unique_ptr<TPar> par = std::make_unique<TPar>();
    Entry entry = Entry::razu;
    bool running = false;
    bool first_call = false;
    std::string pending_in;   // line bytes not yet handed over in I_Buffer
    std::string pending_out;  // O_Buffer text the line has not taken yet
    ChannelReport report;
};

Host::Host(uint64_t start_ms_since_midnight) : start_ms_(start_ms_since_midnight) {
    platform::reset_vectors();
    platform::fossil::reset();
    platform::keyboard::clear();
    platform::screen::clear();
    platform::console::clear_recording();
    platform::dos::clear_faults();
    platform::clock::set_virtual(start_ms_);
    // The plug-ins' banners are recorded by the platform; the test output
    // stays quiet.
    platform::console::set_sink([](const std::string&) {});
}

Host::~Host() {
    channels_.clear();
    // WEP of each plug-in before unloading, as the host does on shutdown.
    plugins_.clear();
    platform::fossil::reset();
    platform::dos::clear_faults();
    platform::console::set_sink([](const std::string& line) { std::cerr << line << '\n'; });
}

namespace {

bool serves(Variant v, bool lineshunt_channel) { return (v == Variant::lineshunt) == lineshunt_channel; }

}  // namespace

Plugin& Host::load(Variant v) {
    auto& slot = plugins_[v];
    if (!slot) {
        slot = std::make_unique<Plugin>(v);
        for (auto& c : channels_)
            if (c->kind != Channel::Kind::scripted && serves(v, c->kind == Channel::Kind::lineshunt))
                c->plugin = slot.get();
    }
    return *slot;
}

void Host::unload(Variant v) {
    // The host stops calling the library's channels before it unloads it.
    for (auto& c : channels_) {
        if (c->kind != Channel::Kind::scripted && serves(v, c->kind == Channel::Kind::lineshunt)) {
            c->running = false;
            c->plugin = nullptr;
        }
    }
    plugins_.erase(v);
}

int Host::add_lineshunt(uint8_t voie, std::shared_ptr<platform::Line> line, uint16_t driver_port) {
    auto c = std::make_unique<Channel>();
    c->kind = Channel::Kind::lineshunt;
    c->plugin = &load(Variant::lineshunt);
    c->voie = voie;
    c->port = driver_port;
    c->line = std::make_shared<TapLine>(std::move(line));
    platform::fossil::attach(driver_port, c->line);
    channels_.push_back(std::move(c));
    return static_cast<int>(channels_.size() - 1);
}

int Host::add_dialup(uint8_t voie, std::shared_ptr<platform::Line> line) {
    auto c = std::make_unique<Channel>();
    c->kind = Channel::Kind::dialup;
    c->plugin = &load(Variant::dialup);
    c->voie = voie;
    c->line = std::make_shared<TapLine>(std::move(line));
    channels_.push_back(std::move(c));
    return static_cast<int>(channels_.size() - 1);
}

int Host::add_scripted(std::shared_ptr<ScriptedPeer> peer, std::shared_ptr<platform::Line> line) {
    auto c = std::make_unique<Channel>();
    c->kind = Channel::Kind::scripted;
    c->peer = std::move(peer);
    c->line = std::make_shared<TapLine>(std::move(line));
    channels_.push_back(std::move(c));
    return static_cast<int>(channels_.size() - 1);
}

void Host::set_line(int id, std::shared_ptr<platform::Line> line) {
    Channel& c = *channels_.at(static_cast<size_t>(id));
    c.line = std::make_shared<TapLine>(std::move(line));
    c.pending_in.clear();
    c.pending_out.clear();
    if (c.kind == Channel::Kind::lineshunt) platform::fossil::attach(c.port, c.line);
}

void Host::start(int id, const std::vector<std::string>& params, const std::string& registre, Entry entry) {
    Channel& c = *channels_.at(static_cast<size_t>(id));
    if (c.kind == Channel::Kind::scripted) throw std::logic_error("a scripted peer runs by itself");
    if (params.size() > 10) throw std::logic_error("at most 10 parameters");
    TPar& p = *c.par;
    std::memset(&p, 0, sizeof p);
    p.Etat_entree = Initial;
    p.NumVoie = c.voie;
    p.RegistreA.assign(platform::console::utf8_to_cp437(registre));
    p.ParCount = static_cast<uint8_t>(params.size());
    for (size_t k = 0; k < params.size(); ++k) p.ParStr[k].assign(params[k]);
    c.entry = entry;
    c.running = true;
    c.first_call = true;
    c.pending_in.clear();
    c.pending_out.clear();
    c.report = ChannelReport{};
    c.report.running = true;
}

void Host::call(Channel& c) {
    TPar& p = *c.par;
    p.Etat_entree = c.first_call ? Initial : Retour;
    c.first_call = false;
    RazuEntry fn = c.entry == Entry::razu ? c.plugin->razu() : c.plugin->racc();
    fn(&p);
    ++c.report.calls;
    std::string text = platform::console::cp437_to_utf8(p.RegistreA.str());
    c.report.text = text;
    if (!text.empty() && (c.report.history.empty() || c.report.history.back() != text))
        c.report.history.push_back(text);
}

void Host::step_lineshunt(Channel& c) {
    call(c);
    if (c.par->Etat_Sortie == Sors) c.running = false;
}

void Host::step_dialup(Channel& c) {
    TPar& p = *c.par;
    if (!c.first_call) {
        // Reads at most one I_Buffer's worth ahead, so the line paces the
        // calls as it does in the real host; the hand-over is the host's own.
        uint8_t buf[host::input_per_call];
        const size_t room = sizeof buf - std::min(sizeof buf, c.pending_in.size());
        c.pending_in.append(reinterpret_cast<const char*>(buf), c.line->read(buf, room));
        c.pending_in.erase(c.pending_in.begin(),
                           host::fill_input_buffer(p, c.pending_in.begin(), c.pending_in.end()));
    }
    call(c);
    uint8_t out = p.Etat_Sortie;
    if (out == Affiche_et_reviens || out == Affiche_et_sors) {
        c.pending_out.append(p.O_Buffer, strnlen(p.O_Buffer, sizeof p.O_Buffer));
        p.O_Buffer[0] = 0;
    }
    if (!c.pending_out.empty()) {
        size_t put = c.line->write(reinterpret_cast<const uint8_t*>(c.pending_out.data()), c.pending_out.size());
        c.pending_out.erase(0, put);
    }
    if (out == Affiche_et_sors || out == Sors) c.running = false;
}

void Host::step_scripted(Channel& c) {
    std::string in;
    uint8_t buf[4096];
    while (size_t got = c.line->read(buf, sizeof buf)) in.append(reinterpret_cast<const char*>(buf), got);
    c.pending_out += c.peer->exchange(in, elapsed_ms_);
    if (!c.pending_out.empty()) {
        size_t put = c.line->write(reinterpret_cast<const uint8_t*>(c.pending_out.data()), c.pending_out.size());
        c.pending_out.erase(0, put);
    }
}

void Host::poll_keyboard() {
    uint16_t key = 0;
    if (platform::keyboard::read_through_interrupt(key)) host_keys_.push_back(key);
}

uint64_t Host::traffic() const {
    uint64_t sum = 0;
    for (const auto& c : channels_) sum += c->line->bytes_in() + c->line->bytes_out();
    return sum;
}

void Host::cycle() {
    uint64_t before = traffic();
    poll_keyboard();
    platform::fossil::pump();
    for (auto& c : channels_) {
        switch (c->kind) {
            case Channel::Kind::lineshunt:
                if (c->running) step_lineshunt(*c);
                break;
            case Channel::Kind::dialup:
                if (c->running) step_dialup(*c);
                break;
            case Channel::Kind::scripted:
                step_scripted(*c);
                break;
        }
    }
    platform::fossil::pump();
    // Waits of many seconds cost few cycles: when nothing moves, the clock
    // takes bigger steps, still small against every protocol time-out.
    quiet_cycles_ = traffic() == before ? quiet_cycles_ + 1 : 0;
    uint32_t dt = quiet_cycles_ >= quiet_before_idle ? idle_ms_ : step_ms_;
    platform::clock::advance_ms(dt);
    elapsed_ms_ += dt;
}

bool Host::any_running() const {
    for (const auto& c : channels_)
        if (c->running) return true;
    return false;
}

RunResult Host::run(const RunLimits& limits, const std::function<void(Host&)>& on_cycle) {
    RunResult r;
    uint64_t start = elapsed_ms_;
    while (any_running() && r.cycles < limits.max_cycles && elapsed_ms_ - start < limits.max_virtual_ms) {
        cycle();
        ++r.cycles;
        if (on_cycle) on_cycle(*this);
    }
    r.finished = !any_running();
    for (int i = 0; i < flush_cycles; ++i) cycle();
    r.virtual_ms = elapsed_ms_ - start;
    for (auto& c : channels_) c->report.running = c->running;
    return r;
}

ChannelReport Host::report(int id) const {
    ChannelReport r = channels_.at(static_cast<size_t>(id))->report;
    r.running = channels_.at(static_cast<size_t>(id))->running;
    return r;
}

bool Host::running(int id) const { return channels_.at(static_cast<size_t>(id))->running; }
TapLine& Host::tap(int id) { return *channels_.at(static_cast<size_t>(id))->line; }
TPar& Host::tpar(int id) { return *channels_.at(static_cast<size_t>(id))->par; }
uint64_t Host::now_ms() const { return elapsed_ms_; }

}  // namespace testhost
