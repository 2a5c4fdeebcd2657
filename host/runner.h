// The host's cycle: one poll over every line and the terminal, then one
// call per running channel, until every command has ended.
#pragma once

#include <cstdint>
#include <optional>
#include <poll.h>
#include <vector>

#include "host/command_watch.h"
#include "host/cycle_clock.h"
#include "host/end_reason.h"
#include "host/gathering.h"
#include "host/report.h"
#include "host/slot_timers.h"
#include "host/terminal.h"

namespace host {

// How the host treats a channel's line when a command ends.
struct LinePolicy {
    // Keep the line until the command's last answer has left the machine
    // (the host's queue, the FOSSIL ring, the tty's or socket's output
    // queue), for a receiving command whose sender still waits for it.
    // Not for in-process lines, whose peer is here.
    bool wait_for_peer = false;
    // The line shows its caller's hang-up (a socket, a serial line whose
    // carrier is watched): a receiving command that completed while the
    // caller stays then waits on it for another session, as a sender of
    // several lists opens one per list.
    bool hangup_seen = false;
    // Drop the caller before a repeated job starts again, so the next run
    // waits for a new one (TCP listener, modem).
    bool hang_up_between_runs = false;
    // A line a caller comes to: each run of the command starts only once
    // the caller is there, so the plug-in's opening wait runs for that
    // caller alone, and a line nobody calls costs no call and no event. A
    // listener's socket wakes the host when a caller comes; a pty or a
    // serial line is looked at once a second for its carrier.
    enum class CallerWait { none, listener, carrier };
    CallerWait caller_wait = CallerWait::none;
};

// How a whole run ended: its exit status, whether a signal stopped it, and
// whether a command it stopped left a file partly sent or received, which
// the same command run again resumes.
struct RunEnd {
    int status = 0;
    bool interrupted = false;
    bool resumable = false;
};

// How the host watches the commands it runs.
struct RunOptions {
    // A command whose files have not moved for this long is ended ("TIME-OUT"),
    // so a line that only brings noise cannot hold a channel; 0 = no limit.
    std::chrono::seconds no_progress_limit{180};
    // How long a command waits for its caller before it ends ("TIME-OUT");
    // 0 = for ever. A repeated job waits for ever anyway: a server is
    // there for its next caller.
    std::chrono::seconds caller_wait_limit{0};
    // SIGINT or SIGTERM ends a serve run with status 0 (a clean stop); the
    // other commands exit 130 or 143 (128 + the signal).
    bool stop_is_success = false;
};

// Another user of the host's poll (the web console): its descriptors join
// each cycle's poll, it is served after the poll, and the keys it was
// asked to press go the way the terminal's go.
class PollGuest {
public:
    virtual ~PollGuest() = default;
    virtual void add_watches(std::vector<pollfd>& fds) = 0;
    // What the poll found for the descriptors it added, in their order.
    virtual void serve(const pollfd* fds, size_t count, Clock::time_point now) = 0;
    virtual Clock::time_point next_deadline() const = 0;
    virtual std::vector<Key> take_keys() = 0;
};

// The host's cycle is event-driven: one poll sleeps until a line is
// readable, a line with output waiting is writable, a listening line has
// a caller, the terminal has a key, or the nearest deadline comes. A
// channel is called when its line moved, when its last call moved
// something (then at once again), or when its idle deadline passed (a few
// times a second, for the plug-ins' timers). Waits between runs (sending
// what is left, a hang-up) are phases with deadlines, never sleeps.
class Runner {
public:
    explicit Runner(Reporter& reporter, RunOptions options = {}, CycleClock& clock = system_cycle_clock())
        : reporter_(reporter), clock_(clock), options_(options) {}

    // Adds a channel; returns its slot.
    size_t add(ChannelState s, LinePolicy policy);
    // The console's keyboard: arrows select a channel, F7 and Escape go to
    // the plug-ins' keyboard hook.
    void use_terminal(RawTerminal* t) { terminal_ = t; }
    void use_guest(PollGuest* g) { guest_ = g; }

    // Runs to the end; the exit status is 0 when all completed, else 1
    // (a stop: RunOptions::stop_is_success).
    RunEnd run();

    // Safe from a signal handler: ends the run at the next cycle. The
    // signal decides the exit status.
    static void request_stop(int signal);
    static bool stop_pending();
    // The signal that asked for the stop, 0 before one did.
    static int stop_signal();

    // For a driver that runs the cycles itself (the test host): starts a
    // new command in a slot (its first call is made now), stops calling a
    // slot's channel (its plug-in is being unloaded), runs one cycle.
    void start(size_t slot, ChannelState s);
    void stop_calling(size_t slot) { slots_.at(slot).phase = Phase::done; }
    void cycle();
    // The slot's command runs, or its line still has the host's attention.
    bool active(size_t slot) const { return slots_.at(slot).phase != Phase::done; }

    // Asks the BIOS keyboard service for every waiting key, as a DOS host
    // does: a plug-in's hook in front of it takes F7 and Escape. Returns
    // the keys that came through to the host, which has no use for them.
    static std::vector<uint16_t> drain_keyboard();

private:
    enum class Phase {
        held,           // the job is not ready (files, outgoing line): looked at again later
        awaiting_caller,  // the line has no caller yet: the command is not started
        running,        // the command runs: calls when due
        draining,       // command over, its last answer still leaving
        restart_wait,   // repeated job, before its next start
        restart_flush,  // sending what is left before the next start
        hanging_up,     // dropping the caller before the next start
        done,
    };
    // A receiving command started again on the same caller, which has
    // not opened a new session yet: nothing of it is reported unless the
    // caller does. Its deadline is the timer continuation.
    struct Continuation {
        bool active = false;
        std::string waiting_text;  // its text while it waits
    };
    struct Slot {
        ChannelState state;
        LinePolicy policy;
        Phase phase = Phase::running;
        Timers timers;
        Gathering gathering;
        CommandWatch watch;
        Continuation continuation;
        std::optional<FileTracker> files;
        uint64_t caller = 0;       // the line's caller count when the command or its wait began
        size_t lists_started = 0;  // of the batch's later lists
        int quiet_calls = 0;       // calls in a row that moved nothing
        int empty_looks = 0;       // draining: looks that found the output gone
        std::string held_for;      // held: what keeps the job from starting
    };
    enum class Event { input, output, caller_to_turn_away };
    struct Watched {
        size_t slot;  // slots_.size() for the terminal
        Event event;
    };

    // new_caller: a caller the line took in while a command waited on the
    // last one; what it sent is kept.
    void start(Slot& s, bool new_caller = false);
    void launch(Slot& s, bool new_caller);
    bool job_ready(Slot& s);
    void look_for_caller(Slot& s, Clock::time_point now);
    void end_waiting(Slot& s, HostEnd why);
    void end_continuation(Slot& s);
    void continue_receiving(Slot& s);
    // The file the channel's new text completes, if it does.
    std::optional<FileOutcome> note_file(Slot& s);
    // A file's end goes to the reporter and into the command's list.
    void report_file(Slot& s, const FileOutcome& f);
    void watch(Slot& s, Clock::time_point now);
    HostEnd host_end(const Slot& s, EndReason r) const;
    void end_now(Slot& s, HostEnd why);
    bool press_abort_key(int channel);
    void begin_stop();
    void after_call(Slot& s);
    void end_run(Slot& s);
    bool more_lists(const Slot& s) const;
    void serve(Slot& s, Clock::time_point now);
    void call(Slot& s, Clock::time_point now);
    void advance_phase(Slot& s, Clock::time_point now);
    void watch_lines(Clock::time_point now);
    int poll_timeout(Clock::time_point now) const;
    void look_at_lines(Clock::time_point now);
    void note_events();
    void handle_terminal();
    void serve_guest(Clock::time_point now);
    void press(Key k);
    void select(int step);
    void show_selection() const;
    void drain_output();
    bool any_active() const;
    std::vector<ChannelState> states() const;

    Reporter& reporter_;
    CycleClock& clock_;
    RawTerminal* terminal_ = nullptr;
    PollGuest* guest_ = nullptr;
    size_t guest_first_ = 0;  // the guest's descriptors in fds_ start here
    std::vector<Slot> slots_;
    std::vector<pollfd> fds_;
    std::vector<Watched> watches_;
    RunOptions options_;
    size_t selected_ = 0;
    bool any_failed_ = false;
    bool stopping_ = false;
    bool line_moved_ = true;  // the last cycle's calls moved bytes on a line
    int polls_skipped_ = 0;   // cycles in a row that did not poll
    Clock::time_point stop_deadline_{};
};

}  // namespace host
