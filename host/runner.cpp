#include "host/runner.h"

#include <algorithm>
#include <atomic>

#include "host/errors.h"
#include "platform/fossil.h"
#include "platform/keyboard.h"
#include "platform/regs.h"
#include "platform/screen.h"
#include "platform/vectors.h"
#include "status/status.h"

namespace host {
namespace {

std::atomic<int> stop_requested{0};  // the signal that asked for the stop

// A line whose bytes move only inside its own calls cannot wake the host:
// its channel is called every cycle of this length while it runs.
constexpr auto calls_cycle = std::chrono::milliseconds(5);
// An idle channel is called a few times a second, often enough for the
// plug-ins' timers (55 ms ticks, limits in seconds); one without carrier
// (no caller yet, or gone) once a second. Deadlines fall on a grid, so the
// idle channels of a server share their wake-ups, and come at least half
// a step after the last call, so a channel whose line wakes it about as
// often (a sender at each acknowledgement) seldom gets one in between.
constexpr auto idle_call = std::chrono::milliseconds(250);
constexpr auto idle_call_without_carrier = std::chrono::seconds(1);
// Calls in a row that moved nothing before a channel waits for its line or
// its idle deadline.
constexpr int settle_calls = 3;
// While output leaves a line (no poll event tells when a tty's or a
// socket's queue is empty) or a hang-up goes on, the host looks this often.
constexpr auto output_check = std::chrono::milliseconds(2);
constexpr auto hangup_check = std::chrono::milliseconds(10);
constexpr auto drain_limit = std::chrono::seconds(3);
// A repeated job starts at most once a second, so one that ends at once
// (a background channel, a missing file) does not spin.
constexpr auto restart_interval = std::chrono::seconds(1);
constexpr uint8_t scan_escape = 0x01;
// How long a receiving command started again on the same caller waits for
// a new session: the line-shunt sender opens its next session at once, and
// again 10 s later when that opening was lost.
constexpr auto continue_wait = std::chrono::seconds(12);

// A plug-in asked to end its command does so at its next call; one that
// has not after this long is left.
constexpr auto end_limit = std::chrono::milliseconds(500);
constexpr auto stop_limit = std::chrono::seconds(2);

// The first point of the grid of step `step` after `t`.
Clock::time_point next_on_grid(Clock::time_point t, Clock::duration step) {
    const auto since = t.time_since_epoch();
    return Clock::time_point((since / step + 1) * step);
}

class SystemCycleClock : public CycleClock {
public:
    Clock::time_point now() const override { return Clock::now(); }
    int wait(pollfd* fds, size_t count, int timeout_ms) override { return ::poll(fds, count, timeout_ms); }
};

}  // namespace

CycleClock& system_cycle_clock() {
    static SystemCycleClock clock;
    return clock;
}

void Runner::request_stop(int signal) { stop_requested = signal; }
bool Runner::stop_pending() { return stop_requested != 0; }
int Runner::stop_signal() { return stop_requested; }

size_t Runner::add(ChannelState s, LinePolicy policy) {
    Slot slot;
    slot.state = s;
    slot.policy = policy;
    slots_.push_back(slot);
    return slots_.size() - 1;
}

void Runner::start(size_t slot, ChannelState s) {
    Slot& target = slots_.at(slot);
    target.state = std::move(s);
    target.continuation = {};
    start(target);
}

// A command on a line without its caller waits for one first, unless it
// hangs a modem up (that needs no caller).
void Runner::start(Slot& s, bool new_caller) {
    Channel& c = *s.state.channel;
    if (!job_ready(s)) return;
    s.caller = c.line().callers_taken();
    if (s.policy.caller_wait == LinePolicy::CallerWait::none || new_caller || c.job().mode == JobMode::hangup)
        return launch(s, new_caller);
    s.phase = Phase::awaiting_caller;
    s.state.started = clock_.now();
    s.timers.set(Timer::call, s.state.started);
    const auto limit = options_.caller_wait_limit;
    if (limit.count() > 0 && !c.job().repeat) s.timers.set(Timer::caller_limit, s.state.started + limit);
    if (c.runs() == 0) reporter_.note("channel " + std::to_string(c.number()) + ": waiting for a caller on " +
                                      c.line().describe());
}

// A job of a server that is not ready (its files, its outgoing line)
// waits, said once per change of what is wrong, or fails at its turn; the
// other channels serve meanwhile.
bool Runner::job_ready(Slot& s) {
    if (!s.state.ready) return true;
    const Readiness r = s.state.ready(s.state);
    if (r.problem.empty()) {
        s.state.ready = nullptr;
        if (!s.held_for.empty())
            reporter_.note("channel " + std::to_string(s.state.channel->number()) + ": ready, the job starts");
        return true;
    }
    if (!r.retry) {
        s.state.started = clock_.now();
        end_waiting(s, {EndReason::not_ready, r.problem});
        return false;
    }
    if (r.problem != s.held_for) reporter_.note(r.problem + "; the job waits for it");
    s.held_for = r.problem;
    s.phase = Phase::held;
    s.timers.set(Timer::call, clock_.now() + r.retry_after);
    return false;
}

void Runner::launch(Slot& s, bool new_caller) {
    s.phase = Phase::running;
    s.state.started = clock_.now();
    s.timers = {};
    s.timers.set(Timer::call, s.state.started);
    s.gathering = {.gap = gather_gap(s.state.channel->line().chars_per_second())};
    s.watch = {};
    s.quiet_calls = 0;
    s.lists_started = 0;
    s.files.emplace(s.state.to_send, s.state.sources, s.state.directory);
    s.state.files.clear();
    s.state.first_byte = {};
    s.state.channel->start(new_caller);
    reporter_.started(s.state);
    after_call(s);
}

// A receiving command that completed while its caller stays on the line:
// a line-shunt sender whose file was found whole by the block check opens
// a new session for the rest of its batch, and one whose list ended with
// that file may go on with its next list, so the command starts again on
// the same caller, keeping what the line already brought.
void Runner::continue_receiving(Slot& s) {
    Channel& c = *s.state.channel;
    s.continuation.active = true;
    s.timers.set(Timer::continuation, clock_.now() + continue_wait);
    s.caller = c.line().callers_taken();
    s.files.emplace(s.state.to_send, s.state.sources, s.state.directory);
    s.timers.set(Timer::call, clock_.now());
    s.quiet_calls = 0;
    c.start(true);
    c.take_status_change();
    s.continuation.waiting_text = c.text();
    if (!c.running()) {
        s.continuation = {};
        end_run(s);
    }
}

// Ends a command waiting on a caller that left, or stays silent, without a
// new session. A caller that came in meanwhile gets a fresh command of a
// repeated job, with what it already sent.
void Runner::end_continuation(Slot& s) {
    Channel& c = *s.state.channel;
    const bool new_caller = c.line().callers_taken() != s.caller;
    if (!new_caller && c.line().carrier() && !s.timers.passed(Timer::continuation, clock_.now())) return;
    c.abandon();
    s.continuation = {};
    if (new_caller && c.job().repeat && !stopping_) {
        start(s, true);
        return;
    }
    c.release_port();
    end_run(s);
}

std::optional<FileOutcome> Runner::note_file(Slot& s) {
    const Channel& c = *s.state.channel;
    auto outcome = s.files->on_text(c.text(), c.file_bytes(), c.line().announced_name());
    s.state.final_file_reported = outcome.has_value();
    return outcome;
}

void Runner::after_call(Slot& s) {
    Channel& c = *s.state.channel;
    if (!c.take_status_change()) return;
    if (s.continuation.active) {
        if (c.running() && (c.text() == s.continuation.waiting_text ||
                            status::read_status(c.text()).kind == status::Kind::waiting_for_session))
            return;
        s.continuation = {};
        if (!c.running()) {  // ended before any new session: nothing to report
            c.release_port();
            end_run(s);
            return;
        }
        // The caller opened a new session: a run like any other.
        s.state.started = clock_.now();
        reporter_.started(s.state);
    }
    const auto file = note_file(s);
    if (c.running()) {
        reporter_.status(s.state);
        if (file) report_file(s, *file);
        return;
    }
    if (more_lists(s)) {
        if (file) report_file(s, *file);
        c.start_next_list(s.state.later_lists[s.lists_started++]);
        after_call(s);
        return;
    }
    s.state.ended = clock_.now();
    std::vector<FileOutcome> unsent;
    if (c.job().mode == JobMode::batch) unsent = s.files->unsent(c.completed(), c.text());
    if (!unsent.empty()) c.mark_incomplete();  // a batch that left files out is not completed
    s.state.left_out = unsent.size();
    s.state.host_end = c.completed() ? HostEnd{} : s.watch.ending;
    s.state.reason = c.completed() ? std::string() : system_reason(c.text(), s.state.directory, s.state.sources);
    reporter_.status(s.state);
    if (file) report_file(s, *file);
    for (const auto& f : unsent) report_file(s, f);
    if (const auto cut = c.completed() ? std::nullopt : s.files->unfinished(c.file_bytes())) s.state.files.push_back(*cut);
    reporter_.ended(s.state);
    if (!c.completed()) any_failed_ = true;
    // A receiver's final text for a file the block check found whole: its
    // sender then opens a new session for the rest of its batch.
    const bool found_whole = status::read_status(c.text()).kind == status::Kind::found_whole;
    if (c.job().mode == JobMode::receive && c.completed() && (found_whole || s.policy.hangup_seen) &&
        s.policy.wait_for_peer && c.line().carrier() && !stopping_) {
        continue_receiving(s);
        return;
    }
    if (s.policy.wait_for_peer) {
        s.phase = Phase::draining;
        s.timers.set(Timer::phase_end, s.state.ended + drain_limit);
        s.timers.set(Timer::call, s.state.ended);
        s.empty_looks = 0;
        return;
    }
    end_run(s);
}

// A batch whose list completed goes on with its next list, a new session
// on the same caller, while that caller stays.
bool Runner::more_lists(const Slot& s) const {
    const Channel& c = *s.state.channel;
    return c.job().mode == JobMode::batch && c.completed() && s.lists_started < s.state.later_lists.size() &&
           c.line().carrier() && !stopping_;
}

void Runner::report_file(Slot& s, const FileOutcome& f) {
    s.state.files.push_back(f);
    reporter_.file_ended(s.state, f);
}

// After the command (and its last answer): run the job again if asked.
void Runner::end_run(Slot& s) {
    reporter_.summary(s.state);
    if (!s.state.channel->job().repeat || stopping_) {
        s.phase = Phase::done;
        return;
    }
    s.phase = Phase::restart_wait;
    s.timers.set(Timer::call, std::max(clock_.now(), s.state.started + restart_interval));
}

// One call of a running channel, with its FOSSIL port pumped around it,
// and what the line did then decides when the next comes.
void Runner::call(Slot& s, Clock::time_point now) {
    Channel& c = *s.state.channel;
    CountingLine& line = c.line();
    const uint64_t in_before = line.bytes_in(), out_before = line.bytes_out();
    // The line is read only when the poll found it readable, or when a
    // gather gap is over (the call at its end takes what it gathered), so
    // that bytes held back stay in the kernel until then.
    const bool gap_ended = Gathering::end_gap(s.timers, now);
    const bool read = s.gathering.woke_read || gap_ended || line.moves_in_calls() || line.fd() < 0;
    c.pump(read);
    const bool moved = c.cycle(read);
    c.flush();
    after_call(s);
    if (s.state.first_byte == Clock::time_point{} && (line.bytes_in() > in_before || c.file_bytes_moved() > 0))
        s.state.first_byte = now;
    LineMoves m;
    m.in = line.bytes_in() - in_before;
    m.out = line.bytes_out() - out_before;
    m.out_before = out_before;
    m.out_after = line.bytes_out();
    m.unknown_speed = line.chars_per_second() == 0;
    s.gathering.after_call(s.timers, now, m, gap_ended);
    if (m.in > 0 || m.out > 0) line_moved_ = true;
    if (s.phase != Phase::running) return;
    if (c.running() && !s.continuation.active) watch(s, now);
    if (s.phase != Phase::running || !c.running()) return;
    // Bytes taken in, and steps of the plug-in the host cannot see (it
    // takes the next block number in one call and sends the block in the
    // next): after a call that moved, the next come at once until a few in
    // a row have moved nothing.
    if (moved || m.in > 0) s.quiet_calls = 0;
    else ++s.quiet_calls;
    if (s.quiet_calls < settle_calls) {
        s.timers.set(Timer::call, now);
    } else if (line.moves_in_calls()) {
        s.timers.set(Timer::call, now + calls_cycle);
    } else if (s.timers.armed(Timer::read_held)) {
        // While input is held, the call at the end of the gap takes the
        // idle call's place: one wake-up for both.
        s.timers.set(Timer::call, s.timers.at(Timer::read_held));
    } else {
        // Without carrier a line that has a descriptor wakes the host when
        // a caller comes; one without (a pty nobody holds) does not.
        const auto step = std::chrono::duration_cast<Clock::duration>(
            line.carrier() || line.fd() < 0 ? idle_call : idle_call_without_carrier);
        s.timers.set(Timer::call, next_on_grid(now + step / 2, step));
    }
    // The watch's own deadlines: a carrier lost for its grace, an end asked for.
    s.timers.call_by(Timer::carrier_grace);
    s.timers.call_by(Timer::ending);
}

// A listener takes its caller in when the poll finds one (answer()); a
// websocket listener does so, and runs the caller's handshake, in its own
// calls, which a read of nothing makes. A caller that came and went at
// once counts: its command sees the hang-up.
void Runner::look_for_caller(Slot& s, Clock::time_point now) {
    CountingLine& line = s.state.channel->line();
    uint8_t none = 0;
    if (!line.awaiting_caller()) line.read(&none, 0);
    if (line.carrier() || line.callers_taken() != s.caller) return launch(s, false);
    if (s.timers.passed(Timer::caller_limit, now))
        return end_waiting(s, {EndReason::no_caller, std::to_string(options_.caller_wait_limit.count())});
    s.timers.set(Timer::call, line.moves_in_calls() ? now + calls_cycle
                                                    : next_on_grid(now + idle_call_without_carrier / 2,
                                                                   idle_call_without_carrier));
    s.timers.call_by(Timer::caller_limit);
}

// A command that never started (no caller came, its job could not serve)
// ends for the host's reason.
void Runner::end_waiting(Slot& s, HostEnd why) {
    Channel& c = *s.state.channel;
    c.give_up(end_status_text(why.reason));
    c.take_status_change();
    s.state.ended = clock_.now();
    s.state.left_out = 0;
    s.state.host_end = std::move(why);
    s.state.reason.clear();
    reporter_.ended(s.state);
    any_failed_ = true;
    s.phase = Phase::done;
}

void Runner::advance_phase(Slot& s, Clock::time_point now) {
    Channel& c = *s.state.channel;
    switch (s.phase) {
    case Phase::awaiting_caller: return look_for_caller(s, now);
    case Phase::held: return start(s);
    case Phase::draining:
        // Sends what is left, then gives the port back so nothing more is
        // read from the line.
        // Empty at two looks in a row: a byte on its way between the
        // kernel's buffers is not taken for gone.
        if (c.output_left()) ++s.empty_looks;
        else s.empty_looks = 0;
        if (s.empty_looks < 2 && c.line().carrier() && !s.timers.passed(Timer::phase_end, now) && !stopping_) {
            s.timers.set(Timer::call, now + output_check);
            return;
        }
        c.release_port();
        end_run(s);
        return;
    case Phase::restart_wait:
        s.phase = Phase::restart_flush;
        s.timers.set(Timer::phase_end, now + drain_limit);
        [[fallthrough]];
    case Phase::restart_flush:
        if (!c.flush() && c.line().carrier() && !s.timers.passed(Timer::phase_end, now)) {
            s.timers.set(Timer::call, now + hangup_check);
            return;
        }
        if (!s.policy.hang_up_between_runs) return start(s);
        c.hang_up();
        s.phase = Phase::hanging_up;
        [[fallthrough]];
    case Phase::hanging_up:
        if (!c.hang_up_done()) {
            s.timers.set(Timer::call, now + hangup_check);
            return;
        }
        return start(s);
    case Phase::running:
    case Phase::done: return;
    }
}

void Runner::serve(Slot& s, Clock::time_point now) {
    const bool due = s.gathering.woke() || s.timers.passed(Timer::call, now);
    if (s.phase == Phase::running) {
        if (s.continuation.active) end_continuation(s);
        if (s.phase == Phase::running && s.state.channel->running() && due) call(s, now);
    } else if (s.phase != Phase::done && due) {
        advance_phase(s, now);
    }
    s.gathering.woke_read = s.gathering.woke_write = false;
}

bool Runner::any_active() const {
    for (const auto& s : slots_)
        if (s.phase != Phase::done) return true;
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

void Runner::press(Key k) {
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

void Runner::handle_terminal() {
    if (!terminal_) return;
    for (Key k : decode_keys(terminal_->read_available())) press(k);
    drain_keyboard();
}

void Runner::serve_guest(Clock::time_point now) {
    if (!guest_) return;
    guest_->serve(fds_.data() + guest_first_, fds_.size() - guest_first_, now);
    const auto keys = guest_->take_keys();
    for (Key k : keys) press(k);
    if (!keys.empty()) drain_keyboard();
}

std::vector<uint16_t> Runner::drain_keyboard() {
    std::vector<uint16_t> came_through;
    for (uint16_t key = 0; platform::keyboard::read_through_interrupt(key);) came_through.push_back(key);
    return came_through;
}

// Ends a command whose line was dropped, or whose files have not moved
// for the limit: the plug-ins notice neither before their own time-outs.
void Runner::watch(Slot& s, Clock::time_point now) {
    Channel& c = *s.state.channel;
    if (s.timers.armed(Timer::ending)) {
        // The plug-in asked to end has not: the host ends its command.
        if (s.timers.passed(Timer::ending, now)) {
            c.end_by_host();
            after_call(s);
        }
        return;
    }
    if (c.job().mode == JobMode::hangup) return;  // the modem hangs up: that is the point
    CommandFacts f;
    f.carrier = c.line().carrier();
    f.caller_came = c.line().callers_taken() != s.caller;
    f.file_bytes_moved = c.file_bytes_moved();
    f.opening_limited = c.job().variant == Variant::dial && c.job().mode == JobMode::receive;
    f.no_progress_limit = options_.no_progress_limit;
    const EndReason r = s.watch.look(s.timers, f, now);
    if (r == EndReason::none) return;
    const HostEnd why = host_end(s, r);
    reporter_.note("channel " + std::to_string(c.number()) + ": " + end_note_text(why));
    end_now(s, why);
}

// The host's reason with what it names.
HostEnd Runner::host_end(const Slot& s, EndReason r) const {
    switch (r) {
    case EndReason::no_progress: return {r, std::to_string(options_.no_progress_limit.count())};
    case EndReason::line_dropped: return {r, s.state.channel->line().describe()};
    case EndReason::silent_caller: return {r, std::to_string(CommandWatch::limit_for_opening.count())};
    case EndReason::no_caller: return {r, std::to_string(options_.caller_wait_limit.count())};
    default: return {r, {}};
    }
}

// The line-shunt plug-in ends a command at its next call when the
// operator presses F7 on its channel: the host does the same, so the
// plug-in closes its file and gives the port back itself. The dial-up
// plug-in has no such key; its command is left, and its next start (or
// the unloading) cleans up after it. An incomplete copy stays marked as
// such either way, for the next transfer to resume.
void Runner::end_now(Slot& s, HostEnd why) {
    Channel& c = *s.state.channel;
    if (!c.running() || s.timers.armed(Timer::ending)) return;
    const std::string text = end_status_text(why.reason);
    s.watch.ending = std::move(why);
    c.set_end_text(text);
    if (c.job().variant == Variant::shunt && press_abort_key(c.number())) {
        s.timers.set(Timer::ending, clock_.now() + end_limit);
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
    stop_deadline_ = clock_.now() + stop_limit;
    reporter_.note("interrupted");
    for (auto& s : slots_) {
        s.state.interrupted = true;
        if (s.phase == Phase::restart_wait || s.phase == Phase::restart_flush || s.phase == Phase::hanging_up ||
            s.phase == Phase::held ||
            (s.phase == Phase::awaiting_caller && s.state.channel->job().repeat))
            s.phase = Phase::done;
        if (s.phase == Phase::awaiting_caller) {
            end_waiting(s, {EndReason::stopped_before_caller, {}});
            continue;
        }
        // No transfer under way (a command waiting on the same caller, or a
        // repeated job's run waiting for its caller): nothing to report.
        const bool idle_run = s.state.channel->job().repeat && !s.watch.had_carrier;
        if (s.phase == Phase::running && (s.continuation.active || idle_run)) {
            if (s.continuation.active) reporter_.summary(s.state);  // the sessions before were a batch's
            s.state.channel->abandon();
            s.state.channel->release_port();
            s.continuation = {};
            s.phase = Phase::done;
            continue;
        }
        end_now(s, {EndReason::stopped, {}});
    }
}

// The descriptors this cycle waits on: input of running channels (the
// listening socket of a line without caller), output room where output
// waits, and the terminal.
void Runner::watch_lines(Clock::time_point now) {
    fds_.clear();
    watches_.clear();
    for (size_t i = 0; i < slots_.size(); ++i) {
        const Slot& s = slots_[i];
        const Channel& c = *s.state.channel;
        const bool running = s.phase == Phase::running;
        const bool callers_wake = s.phase == Phase::awaiting_caller &&
                                  s.policy.caller_wait == LinePolicy::CallerWait::listener;
        if ((running || callers_wake) && c.line().fd() >= 0 && !s.timers.pending(Timer::read_held, now)) {
            fds_.push_back({c.line().fd(), POLLIN, 0});
            watches_.push_back({i, Event::input});
        }
        // Callers that come while the line has one are turned away at once;
        // those that come between two runs of a job wait for the next run.
        if (running && c.line().turn_away_fd() >= 0) {
            fds_.push_back({c.line().turn_away_fd(), POLLIN, 0});
            watches_.push_back({i, Event::caller_to_turn_away});
        }
        const bool sending = running || s.phase == Phase::draining || s.phase == Phase::restart_flush;
        if (sending && c.wants_write() && c.line().write_fd() >= 0 && !s.timers.pending(Timer::write_held, now)) {
            fds_.push_back({c.line().write_fd(), POLLOUT, 0});
            watches_.push_back({i, Event::output});
        }
    }
    if (terminal_) {
        fds_.push_back({terminal_->fd(), POLLIN, 0});
        watches_.push_back({slots_.size(), Event::input});
    }
    guest_first_ = fds_.size();
    if (guest_) guest_->add_watches(fds_);
}

// Until the nearest deadline: a call due, a phase to look at, the end of a
// gather gap, the reporter's next tick.
int Runner::poll_timeout(Clock::time_point now) const {
    Clock::time_point next = reporter_.next_tick();
    if (guest_) next = std::min(next, guest_->next_deadline());
    if (stopping_) next = std::min(next, stop_deadline_);
    for (const auto& s : slots_)
        if (s.phase != Phase::done) next = std::min(next, s.timers.next(now, s.state.channel->wants_write()));
    if (next <= now) return 0;
    if (next == Clock::time_point::max()) return -1;
    // Rounded up, so a wake-up never comes just before its deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

void Runner::note_events() {
    for (size_t k = 0; k < watches_.size(); ++k) {
        if (fds_[k].revents == 0) continue;
        const Watched w = watches_[k];
        if (w.slot == slots_.size()) {
            handle_terminal();
            continue;
        }
        Slot& s = slots_[w.slot];
        CountingLine& line = s.state.channel->line();
        switch (w.event) {
        case Event::output: s.gathering.woke_write = true; break;
        case Event::caller_to_turn_away: line.turn_away_callers(); break;
        case Event::input:
            // A listening line deals with a caller only when one is there.
            if (line.awaiting_caller()) line.answer();
            s.gathering.woke_read = true;
            break;
        }
    }
}

// Polls the lines until the next deadline. A cycle of calls due at once
// after one that moved nothing on any line (a plug-in's own steps) does
// not look at the lines first: nothing it did can have made them ready,
// and what came meanwhile waits a few calls at most.
void Runner::look_at_lines(Clock::time_point now) {
    const int timeout = poll_timeout(now);
    if (timeout == 0 && !line_moved_ && polls_skipped_ < settle_calls) {
        ++polls_skipped_;
        // What the last poll found has been dealt with.
        for (auto& p : fds_) p.revents = 0;
        return;
    }
    polls_skipped_ = 0;
    watch_lines(now);
    if (fds_.empty() && timeout == 0) return;  // nothing to look at, nothing to wait for
    if (clock_.wait(fds_.data(), fds_.size(), timeout) > 0) note_events();
}

void Runner::drain_output() {
    const auto until = clock_.now() + drain_limit;
    for (;;) {
        fds_.clear();
        for (auto& s : slots_) {
            Channel& c = *s.state.channel;
            // A line that has gone takes nothing more: no use waiting for it.
            if (!c.flush() && c.line().carrier() && c.line().write_fd() >= 0)
                fds_.push_back({c.line().write_fd(), POLLOUT, 0});
        }
        if (fds_.empty() || clock_.now() >= until) return;
        clock_.wait(fds_.data(), fds_.size(), static_cast<int>(hangup_check.count()));
    }
}

// One look at the lines (or none, right after a quiet cycle), then every
// channel served, and the reporter ticked when it asks.
void Runner::cycle() {
    Clock::time_point now = clock_.now();
    look_at_lines(now);
    now = clock_.now();
    serve_guest(now);
    line_moved_ = false;
    for (auto& s : slots_) serve(s, now);
    if (now >= reporter_.next_tick()) reporter_.tick(states(), now);
}

RunEnd Runner::run() {
    show_selection();
    for (auto& s : slots_) start(s);
    for (;;) {
        if (stop_requested && !stopping_) begin_stop();
        // A stop may have ended every command at once: nothing to wait for.
        if (!any_active() || (stopping_ && clock_.now() >= stop_deadline_)) break;
        cycle();
    }
    drain_output();
    // The loop ends with every command over, or on a stop.
    RunEnd end;
    end.interrupted = stopping_;
    if (stopping_) end.status = options_.stop_is_success ? exit_completed : exit_for_signal(stop_requested);
    else end.status = any_failed_ ? exit_failed : exit_completed;
    for (const auto& s : slots_) {
        const Channel& c = *s.state.channel;
        if (stopping_ && !c.completed() && c.file_bytes() > 0) end.resumable = true;
    }
    reporter_.finish(states());
    return end;
}

}  // namespace host
