#include "host/runner.h"

#include <atomic>
#include <poll.h>
#include <thread>

#include "platform/fossil.h"
#include "platform/keyboard.h"
#include "platform/regs.h"
#include "platform/screen.h"
#include "platform/vectors.h"

namespace host {
namespace {

std::atomic<bool> stop_requested{false};

constexpr auto cycle_period = std::chrono::milliseconds(5);
// On a slow or idle line bytes trickle in (and room for output frees up) a
// few at a time, which would wake the host for every few bytes. After a
// cycle that moved less than a trickle's worth, the next one comes after the
// gap, so the bytes gather and an idle host wakes 50 times a second; after a
// cycle that moved more, the next one runs as soon as the lines have more.
constexpr auto trickle_gap = std::chrono::milliseconds(20);
constexpr uint64_t trickle_bytes = 512;
constexpr auto drain_limit = std::chrono::seconds(3);
constexpr auto peer_hangup_limit = std::chrono::seconds(5);
// A repeated job starts at most once a second, so one that ends at once
// (a background channel, a missing file) does not spin.
constexpr auto restart_interval = std::chrono::seconds(1);
constexpr uint8_t scan_escape = 0x01;
// How long a receiving command started again on the same caller waits for
// a new session: the line-shunt sender opens its next session at once, and
// again 10 s later when that opening was lost.
constexpr auto continue_wait = std::chrono::seconds(12);

// The texts of a receiving command that waits for a session opening.
bool waits_for_session(const std::string& text) {
    return text.find("scan header") != std::string::npos || text.find("Scan header") != std::string::npos;
}
// A line whose carrier stays down this long has been dropped: long
// enough for the plug-in to read the last bytes that came before the
// hang-up (a sender's final acknowledgement), short enough to end the
// command within two seconds.
constexpr auto carrier_grace = std::chrono::milliseconds(1000);
// A plug-in asked to end its command does so at its next call; one that
// has not after this long is left.
constexpr auto end_limit = std::chrono::milliseconds(500);
constexpr auto stop_limit = std::chrono::seconds(2);
// The dial-up receiver waits for a sender's opening for as long as it is
// called; the line-shunt one gives up after some 35 s. A caller on the
// dial-up receiver whose files have not moved this long after it came is
// hung up as the line-shunt one would be, so it cannot hold the channel.
constexpr auto dial_opening_limit = std::chrono::seconds(40);

}  // namespace

void Runner::request_stop() { stop_requested = true; }

void Runner::add(ChannelState s, LinePolicy policy) {
    Slot slot;
    slot.state = s;
    slot.policy = policy;
    slots_.push_back(slot);
}

void Runner::start(Slot& s, bool new_caller) {
    s.state.started = Clock::now();
    s.had_carrier = false;
    s.carrier_lost_since.reset();
    s.moved_seen = 0;
    s.last_progress = s.state.started;
    s.ending_until.reset();
    s.files.emplace(s.state.to_send, s.state.sources, s.state.directory);
    s.state.channel->start(new_caller);
    reporter_.started(s.state);
    after_call(s);
}

// A receiving command that completed while its caller stays on the line:
// a line-shunt sender whose file was found whole by the block check opens
// a new session for the rest of its batch, so the command starts again on
// the same caller, keeping what the line already brought.
void Runner::continue_receiving(Slot& s) {
    Channel& c = *s.state.channel;
    s.continuing = true;
    s.continue_until = Clock::now() + continue_wait;
    s.caller = c.line().callers();
    s.files.emplace(s.state.to_send, s.state.sources, s.state.directory);
    c.start(true);
    c.take_status_change();
    s.waiting_text = c.text();
    if (!c.running()) {
        s.continuing = false;
        end_run(s);
    }
}

// Ends a command waiting on a caller that left, or stays silent, without a
// new session. A caller that came in meanwhile gets a fresh command of a
// repeated job, with what it already sent.
void Runner::end_continuation(Slot& s) {
    Channel& c = *s.state.channel;
    const bool new_caller = c.line().callers() != s.caller;
    if (!new_caller && c.line().carrier() && Clock::now() < s.continue_until) return;
    c.abandon();
    s.continuing = false;
    if (new_caller && c.job().repeat && !stopping_) {
        start(s, true);
        return;
    }
    c.release_port();
    end_run(s);
}

std::optional<FileOutcome> Runner::note_file(Slot& s) {
    const Channel& c = *s.state.channel;
    auto outcome = s.files->on_text(c.text(), is_completion_text(c.text()));
    s.state.final_file_reported = outcome.has_value();
    return outcome;
}

void Runner::after_call(Slot& s) {
    Channel& c = *s.state.channel;
    if (!c.take_status_change()) return;
    if (s.continuing) {
        if (c.running() && (c.text() == s.waiting_text || waits_for_session(c.text()))) return;
        s.continuing = false;
        if (!c.running()) {  // ended before any new session: nothing to report
            c.release_port();
            end_run(s);
            return;
        }
        // The caller opened a new session: a run like any other.
        s.state.started = Clock::now();
        reporter_.started(s.state);
    }
    const auto file = note_file(s);
    if (c.running()) {
        reporter_.status(s.state);
        if (file) reporter_.file_ended(s.state, *file);
        return;
    }
    s.state.ended = Clock::now();
    std::vector<FileOutcome> unsent;
    if (c.job().mode == JobMode::batch) unsent = s.files->unsent(c.completed(), c.text());
    if (!unsent.empty()) c.mark_incomplete();  // a batch that left files out is not completed
    s.state.left_out = unsent.size();
    s.state.reason = c.completed() ? std::string() : system_reason(c.text(), s.state.directory, s.state.sources);
    reporter_.status(s.state);
    if (file) reporter_.file_ended(s.state, *file);
    for (const auto& f : unsent) reporter_.file_ended(s.state, f);
    reporter_.ended(s.state);
    if (!c.completed()) any_failed_ = true;
    if (c.job().mode == JobMode::receive && c.completed() && s.policy.wait_for_peer && c.line().carrier() &&
        !stopping_) {
        continue_receiving(s);
        return;
    }
    if (s.policy.wait_for_peer) {
        s.lingering = true;
        s.linger_until = Clock::now() + peer_hangup_limit;
        return;
    }
    end_run(s);
}

// After the command (and any wait for the peer): run the job again if asked.
void Runner::end_run(Slot& s) {
    if (!s.state.channel->job().repeat || stopping_) return;
    s.restart_pending = true;
    s.restart_at = std::max(Clock::now(), s.state.started + restart_interval);
}

void Runner::restart(Slot& s) {
    Channel& c = *s.state.channel;
    s.restart_pending = false;
    const auto until = Clock::now() + drain_limit;
    while (!c.flush() && c.line().carrier() && Clock::now() < until) std::this_thread::sleep_for(cycle_period);
    if (s.policy.hang_up_between_runs) c.hang_up();
    start(s);
}

// Sends what is left, then gives the port back so nothing more is read
// from the line, and waits for the peer to hang up.
void Runner::linger(Slot& s) {
    Channel& c = *s.state.channel;
    if (c.flush()) c.release_port();
    if (c.line().carrier() && Clock::now() < s.linger_until && !stopping_) return;
    s.lingering = false;
    end_run(s);
}

bool Runner::any_active() const {
    for (const auto& s : slots_)
        if (s.state.channel->running() || s.lingering || s.restart_pending) return true;
    return false;
}

std::vector<ChannelState> Runner::states() const {
    std::vector<ChannelState> v;
    for (const auto& s : slots_) v.push_back(s.state);
    return v;
}

void Runner::show_selection() const {
    if (slots_.empty()) return;
    const int n = slots_[selected_].state.channel->number();
    platform::screen::put(0, 64, static_cast<uint8_t>('0' + n / 10));
    platform::screen::put(0, 65, static_cast<uint8_t>('0' + n % 10));
}

void Runner::select(int step) {
    const auto n = static_cast<int>(slots_.size());
    selected_ = static_cast<size_t>(((static_cast<int>(selected_) + step) % n + n) % n);
    show_selection();
}

void Runner::handle_terminal() {
    if (!terminal_) return;
    for (Key k : decode_keys(terminal_->read_available())) {
        switch (k) {
        case Key::up:
        case Key::right: select(1); break;
        case Key::down:
        case Key::left: select(-1); break;
        case Key::f7: platform::keyboard::push(platform::keyboard::scan_f7, 0); break;
        case Key::escape: platform::keyboard::push(scan_escape, platform::keyboard::char_escape); break;
        case Key::other: break;
        }
    }
    drain_keyboard();
}

// Asks the BIOS keyboard service whether a key waits, as a DOS host does:
// a plug-in's hook in front of it sees F7 and Escape and may take them.
// Keys that come through are the host's; it has no use for them.
void Runner::drain_keyboard() {
    for (;;) {
        platform::Regs r;
        r.ax = 0x0100;
        platform::intr(platform::int_keyboard, r);
        if (r.zf()) return;
        platform::Regs read;
        read.ax = 0x0000;
        platform::intr(platform::int_keyboard, read);
    }
}

uint64_t Runner::bytes_moved() const {
    uint64_t n = 0;
    for (const auto& s : slots_) n += s.state.channel->line().bytes_in() + s.state.channel->line().bytes_out();
    return n;
}

void Runner::cycle_channels() {
    platform::fossil::pump();
    for (auto& s : slots_) {
        // Callers that come between two runs of a job wait for the next run.
        if (s.state.channel->running()) s.state.channel->line().turn_away_callers();
        if (s.lingering) linger(s);
        if (s.restart_pending && Clock::now() >= s.restart_at) restart(s);
        if (!s.state.channel->running()) continue;
        if (s.continuing) end_continuation(s);
        if (!s.state.channel->running()) continue;
        s.state.channel->cycle();
        after_call(s);
        if (s.state.channel->running() && !s.continuing) watch(s);
    }
    platform::fossil::pump();
}

// Ends a command whose line was dropped, or whose files have not moved
// for the limit: the plug-ins notice neither before their own time-outs.
void Runner::watch(Slot& s) {
    Channel& c = *s.state.channel;
    const auto now = Clock::now();
    if (s.ending_until) {
        if (now >= *s.ending_until) {
            c.end_by_host();
            after_call(s);
        }
        return;
    }
    if (c.job().mode == JobMode::hangup) return;  // the modem hangs up: that is the point
    if (c.line().carrier()) {
        if (!s.had_carrier) s.caller_since = now;
        s.had_carrier = true;
        s.carrier_lost_since.reset();
    } else if (s.had_carrier) {
        if (!s.carrier_lost_since) s.carrier_lost_since = now;
        else if (now - *s.carrier_lost_since >= carrier_grace) {
            reporter_.note("channel " + std::to_string(c.number()) + ": line " + c.line().describe() + " dropped");
            return end_now(s, "DECONNECTE");
        }
    }
    if (c.file_bytes_moved() != s.moved_seen) {
        s.moved_seen = c.file_bytes_moved();
        s.last_progress = now;
    }
    if (c.job().variant == Variant::dial && c.job().mode == JobMode::receive && s.had_carrier &&
        c.file_bytes_moved() == 0 && now - s.caller_since >= dial_opening_limit) {
        reporter_.note("channel " + std::to_string(c.number()) + ": the caller sent no file in " +
                       std::to_string(dial_opening_limit.count()) + " s, hanging up");
        return end_now(s, "TIME-OUT");
    }
    // The limit runs while a peer is there: a line still waiting for its
    // first caller holds nobody up.
    const auto progress_since = std::max(s.last_progress, s.caller_since);
    if (s.had_carrier && options_.no_progress_limit.count() > 0 &&
        now - progress_since >= options_.no_progress_limit) {
        reporter_.note("channel " + std::to_string(c.number()) + ": no progress for " +
                       std::to_string(options_.no_progress_limit.count()) + " s (--timeout), ending the command");
        end_now(s, "TIME-OUT");
    }
}

// The line-shunt plug-in ends a command at its next call when the
// operator presses F7 on its channel: the host does the same, so the
// plug-in closes its file and gives the port back itself. The dial-up
// plug-in has no such key; its command is left, and its next start (or
// the unloading) cleans up after it. An incomplete copy stays marked as
// such either way, for the next transfer to resume.
void Runner::end_now(Slot& s, const std::string& text) {
    Channel& c = *s.state.channel;
    if (!c.running() || s.ending_until) return;
    c.set_end_text(text);
    if (c.job().variant == Variant::shunt && press_abort_key(c.number())) {
        s.ending_until = Clock::now() + end_limit;
        return;
    }
    c.end_by_host(text);
    after_call(s);
}

bool Runner::press_abort_key(int channel) {
    platform::screen::put(0, 64, static_cast<uint8_t>('0' + channel / 10));
    platform::screen::put(0, 65, static_cast<uint8_t>('0' + channel % 10));
    platform::keyboard::push(platform::keyboard::scan_f7, 0);
    platform::Regs r;
    r.ax = 0x0100;
    platform::intr(platform::int_keyboard, r);
    const bool taken = r.zf();
    drain_keyboard();
    show_selection();
    return taken;
}

// SIGINT or SIGTERM: every running command is ended as the operator's
// abort would end it (its copy stays resumable), no job starts again.
void Runner::begin_stop() {
    stopping_ = true;
    stop_deadline_ = Clock::now() + stop_limit;
    reporter_.note("interrupted");
    for (auto& s : slots_) {
        s.restart_pending = false;
        if (s.continuing) {  // no transfer under way: nothing to report
            s.state.channel->abandon();
            s.state.channel->release_port();
            s.continuing = false;
            continue;
        }
        end_now(s, "interrupted");
    }
}

void Runner::drain_output() {
    const auto until = Clock::now() + drain_limit;
    for (;;) {
        bool all = true;
        // A line that has gone takes nothing more: no use waiting for it.
        for (auto& s : slots_) all = (s.state.channel->flush() || !s.state.channel->line().carrier()) && all;
        if (all || Clock::now() >= until) return;
        std::this_thread::sleep_for(cycle_period);
    }
}

int Runner::run() {
    show_selection();
    for (auto& s : slots_) start(s);
    std::vector<pollfd> fds;
    uint64_t moved_before = bytes_moved();
    Clock::time_point last_cycle = Clock::now();
    while (any_active()) {
        if (stop_requested && !stopping_) begin_stop();
        if (stopping_ && Clock::now() >= stop_deadline_) break;
        fds.clear();
        bool backlog = false;
        for (const auto& s : slots_) {
            const Channel& c = *s.state.channel;
            if (!c.running()) continue;
            backlog = backlog || c.has_backlog();
            if (c.line().fd() >= 0) fds.push_back({c.line().fd(), POLLIN, 0});
            if (c.wants_write() && c.line().write_fd() >= 0) fds.push_back({c.line().write_fd(), POLLOUT, 0});
        }
        if (terminal_) fds.push_back({terminal_->fd(), POLLIN, 0});
        if (!backlog && bytes_moved() - moved_before < trickle_bytes)
            std::this_thread::sleep_until(last_cycle + trickle_gap);
        else
            ::poll(fds.data(), fds.size(), backlog ? 0 : static_cast<int>(cycle_period.count()));
        moved_before = bytes_moved();
        last_cycle = Clock::now();
        handle_terminal();
        cycle_channels();
        reporter_.tick(states(), Clock::now());
    }
    drain_output();
    reporter_.finish(states());
    // The loop ends with every command over, or on a stop.
    if (stopping_) return options_.stop_is_success ? 0 : 1;
    return any_failed_ ? 1 : 0;
}

}  // namespace host
