#include "tests/support/test_host.h"

#include <cctype>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "host/config.h"
#include "host/report.h"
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

// After the last command: a second for the last bytes to reach the peers.
constexpr int flush_steps = 20;
constexpr uint64_t flush_step_ms = 50;

host::Variant host_variant(Variant v) { return v == Variant::lineshunt ? host::Variant::shunt : host::Variant::dial; }

// What the host makes of a command's parameters: the plug-ins take the
// mode from the last one's first letter.
host::JobMode job_mode(const std::vector<std::string>& params, Entry entry) {
    if (entry == Entry::racc) return host::JobMode::hangup;
    char mode = 0;
    // Each turn overwrites mode, so only the last parameter counts: {"L", "r"} receives, while
    // {"R", ""} sends, as does an empty list.
    for (const auto& p : params) mode = p.empty() ? 0 : static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
    if (mode == 'R') return host::JobMode::receive;
    if (mode == 'L') return host::JobMode::batch;
    return host::JobMode::send;
}

std::string read_config() {
    std::ifstream in("zodida.cfg", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

struct Host::Channel {
    enum class Kind { lineshunt, dialup, scripted } kind;
    uint8_t voie = 0;
    uint16_t port = 0;
    int data_bits = 7;  // dial-up: its line's
    std::shared_ptr<TapLine> tap;
    std::shared_ptr<host::CountingLine> line;  // the host's view of the tap
    std::shared_ptr<ScriptedPeer> peer;
    std::string peer_out;  // what the peer said that the line has not taken yet
    std::unique_ptr<host::Channel> command;  // the command running, or the last one
    std::unique_ptr<host::Channel> next;     // started, its first call at the next cycle
    std::vector<std::string> later_lists;    // of the batch started next
    std::optional<size_t> slot;              // the channel's place in the runner
    host::LinePolicy policy;
    ChannelReport report;

    // A scripted channel also reports dialup here, so callers must test kind first.
    Variant variant() const { return kind == Kind::lineshunt ? Variant::lineshunt : Variant::dialup; }
    // Needs kind and port set first, because a line-shunt channel is registered with
    // platform::fossil under its port. Tap counts start again at zero, and peer output the former
    // line had not taken is dropped.
    void attach(std::shared_ptr<platform::Line> l) {
        tap = std::make_shared<TapLine>(std::move(l));
        line = std::make_shared<host::CountingLine>(tap);
        peer_out.clear();
        if (kind == Kind::lineshunt) platform::fossil::attach(port, line);
    }
};

// Every status text the host reports, per channel.
class Host::Recorder : public host::Reporter {
public:
    explicit Recorder(const std::vector<std::unique_ptr<Channel>>& channels) : channels_(channels) {}

    void status(const host::ChannelState& s) override {
        for (const auto& c : channels_) {
            if (c->command.get() != s.channel) continue;
            ChannelReport& r = c->report;
            r.text = platform::console::cp437_to_utf8(s.channel->text());
            // Only repeats in a row are dropped: A, A, B, A is kept as A, B, A.
            if (r.history.empty() || r.history.back() != r.text) r.history.push_back(r.text);
            return;
        }
    }
    void note(const std::string&) override {}
    void started(const host::ChannelState&) override {}
    void ended(const host::ChannelState&) override {}
    void file_ended(const host::ChannelState&, const host::FileOutcome&) override {}
    void tick(const std::vector<host::ChannelState>&, host::Clock::time_point) override {}

private:
    const std::vector<std::unique_ptr<Channel>>& channels_;
};

Host::Host(uint64_t start_ms_since_midnight) {
    platform::reset_vectors();
    platform::fossil::reset();
    platform::keyboard::clear();
    platform::screen::clear();
    platform::console::clear_recording();
    platform::dos::clear_faults();
    platform::clock::set_virtual(start_ms_since_midnight);
    // Read after the switch to the virtual clock, because now_ms() subtracts it from that clock's
    // readings.
    start_mono_ms_ = platform::clock::monotonic_ms();
    // The plug-ins' banners are recorded by the platform; the test output
    // stays quiet.
    platform::console::set_sink([](const std::string&) {});
    recorder_ = std::make_unique<Recorder>(channels_);
    runner_ = std::make_unique<host::Runner>(*recorder_, host::RunOptions{}, clock_);
}

// Order matters: the runner was given the recorder, and the channels were built on the plug-in
// objects, so each goes before what it was given.
Host::~Host() {
    runner_.reset();
    channels_.clear();
    // WEP of each plug-in before unloading, as the host does on shutdown.
    plugins_.clear();
    platform::fossil::reset();
    platform::dos::clear_faults();
    platform::console::set_sink([](const std::string& line) { std::cerr << line << '\n'; });
}

void Host::load(Variant v) {
    auto& slot = plugins_[v];
    if (!slot) slot = host::Plugin::load(host_variant(v), host::default_plugin_directory(), read_config());
}

void Host::unload(Variant v) {
    // The host stops calling the library's channels before it unloads it.
    for (auto& c : channels_) {
        if (c->kind == Channel::Kind::scripted || c->variant() != v) continue;
        // A command not yet launched is dropped, while command stays so that report() can still
        // give its calls.
        c->next.reset();
        if (c->slot) runner_->stop_calling(*c->slot);
    }
    plugins_.erase(v);
}

// The index serves as the id. Channels are not removed one by one, so ids hold for the Host's
// life, and unique_ptr keeps a Channel in place as the vector grows.
int Host::add(std::unique_ptr<Channel> c) {
    channels_.push_back(std::move(c));
    return static_cast<int>(channels_.size() - 1);
}

int Host::add_lineshunt(uint8_t voie, std::shared_ptr<platform::Line> line, uint16_t driver_port) {
    load(Variant::lineshunt);
    auto c = std::make_unique<Channel>();
    c->kind = Channel::Kind::lineshunt;
    c->voie = voie;
    c->port = driver_port;
    c->attach(std::move(line));
    return add(std::move(c));
}

int Host::add_dialup(uint8_t voie, std::shared_ptr<platform::Line> line, int data_bits) {
    load(Variant::dialup);
    auto c = std::make_unique<Channel>();
    c->kind = Channel::Kind::dialup;
    c->voie = voie;
    c->data_bits = data_bits;
    c->attach(std::move(line));
    return add(std::move(c));
}

int Host::add_scripted(std::shared_ptr<ScriptedPeer> peer, std::shared_ptr<platform::Line> line) {
    auto c = std::make_unique<Channel>();
    c->kind = Channel::Kind::scripted;
    c->peer = std::move(peer);
    c->attach(std::move(line));
    return add(std::move(c));
}

// A command already made by start() was given the earlier line, so the new one serves only
// commands started afterwards.
void Host::set_line(int id, std::shared_ptr<platform::Line> line) { channel(id).attach(std::move(line)); }

void Host::wait_for_caller(int id) { channel(id).policy.caller_wait = host::LinePolicy::CallerWait::carrier; }

void Host::keep_caller(int id) {
    host::LinePolicy& p = channel(id).policy;
    p.hangup_seen = true;
    p.wait_for_peer = true;
}

void Host::start(int id, const std::vector<std::string>& params, const std::string& registre, Entry entry) {
    Channel& c = channel(id);
    if (c.kind == Channel::Kind::scripted) throw std::logic_error("a scripted peer runs by itself");
    load(c.variant());
    const host::Job job{c.voie, host_variant(c.variant()), job_mode(params, entry), registre, false, {}};
    c.next = std::make_unique<host::Channel>(c.voie, job, platform::console::utf8_to_cp437(registre),
                                             *plugins_.at(c.variant()), c.line, c.port);
    std::vector<std::string> given = params;
    if (c.kind == Channel::Kind::dialup) given.insert(given.begin(), host::data_bits_parameter(c.data_bits));
    c.next->set_parameters(given);
    c.later_lists.clear();
}

void Host::start_batch(int id, const std::vector<std::string>& lists) {
    start(id, 'L', lists.at(0));
    channel(id).later_lists.assign(lists.begin() + 1, lists.end());
}

// Commands started since the last cycle make their first call, in the
// order of the channels.
void Host::launch_pending() {
    for (auto& c : channels_) {
        if (!c->next) continue;
        c->command = std::move(c->next);
        c->report = ChannelReport{};
        host::ChannelState state;
        state.channel = c->command.get();
        state.label = c->command->job().path;
        state.address = c->tap->describe();
        state.later_lists = std::exchange(c->later_lists, {});
        if (!c->slot) c->slot = runner_->add(state, c->policy);
        runner_->start(*c->slot, state);
    }
}

void Host::step_scripted(Channel& c) {
    std::string in;
    uint8_t buf[4096];
    while (size_t got = c.tap->read(buf, sizeof buf)) in.append(reinterpret_cast<const char*>(buf), got);
    // Called even with no input, so that a peer can open the session or repeat itself as time
    // passes.
    c.peer_out += c.peer->exchange(in, now_ms());
    if (!c.peer_out.empty()) {
        const size_t put = c.tap->write(reinterpret_cast<const uint8_t*>(c.peer_out.data()), c.peer_out.size());
        // The line may take only part; the rest stays ahead of later output, so the order holds.
        c.peer_out.erase(0, put);
    }
}

// Scripted channels have neither slot nor next, so run() does not wait for them.
bool Host::any_running() const {
    for (int id = 0; id < static_cast<int>(channels_.size()); ++id)
        if (running(id)) return true;
    return false;
}

RunResult Host::run(const RunLimits& limits, const std::function<void(Host&)>& on_cycle) {
    RunResult r;
    const uint64_t start = now_ms();
    launch_pending();
    while (any_running() && r.cycles < limits.max_cycles && now_ms() - start < limits.max_virtual_ms) {
        runner_->cycle();
        clock_.end_cycle();
        for (auto& c : channels_)
            if (c->kind == Channel::Kind::scripted) step_scripted(*c);
        for (uint16_t key : host::Runner::drain_keyboard()) host_keys_.push_back(key);
        ++r.cycles;
        if (on_cycle) on_cycle(*this);
        launch_pending();
    }
    r.finished = !any_running();
    // Only the peers are stepped here, not the runner. The 20 steps of 50 ms add 1000 ms to
    // virtual_ms, also when a limit ended the run.
    for (int i = 0; i < flush_steps; ++i) {
        platform::clock::advance_ms(flush_step_ms);
        for (auto& c : channels_)
            if (c->kind == Channel::Kind::scripted) step_scripted(*c);
    }
    r.virtual_ms = now_ms() - start;
    return r;
}

// An id out of range throws std::out_of_range; a negative one becomes a huge index and throws too.
Host::Channel& Host::channel(int id) const { return *channels_.at(static_cast<size_t>(id)); }

ChannelReport Host::report(int id) const {
    const Channel& c = channel(id);
    ChannelReport r = c.report;
    r.running = running(id);
    r.calls = c.command ? c.command->calls() : 0;
    return r;
}

bool Host::running(int id) const {
    const Channel& c = channel(id);
    // A command still in next counts as running, so one started from on_cycle keeps run() going.
    return c.next || (c.slot && runner_->active(*c.slot));
}

// set_line() puts another tap in place, so fetch the reference again after it.
TapLine& Host::tap(int id) { return *channel(id).tap; }

uint64_t Host::now_ms() const { return platform::clock::monotonic_ms() - start_mono_ms_; }

}  // namespace testhost
