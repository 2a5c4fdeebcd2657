// The host's cycle: one poll over every line and the terminal, then one
// call per running channel, until every command has ended.
#pragma once

#include <optional>
#include <vector>

#include "host/report.h"
#include "host/terminal.h"

namespace host {

// How the host treats a channel's line when a command ends.
struct LinePolicy {
    // Leave the line up until the peer hangs up (5 s at most), for a
    // receiving command whose sender may still wait for the end of the
    // exchange. Not for in-process lines, whose peer is here.
    bool wait_for_peer = false;
    // Drop the caller before a repeated job starts again, so the next run
    // waits for a new one (TCP listener, modem).
    bool hang_up_between_runs = false;
};

// How the host watches the commands it runs.
struct RunOptions {
    // A command whose files have not moved for this long is ended ("TIME-OUT"),
    // so a line that only brings noise cannot hold a channel; 0 = no limit.
    std::chrono::seconds no_progress_limit{180};
    // SIGINT or SIGTERM ends a serve run with status 0 (a clean stop); the
    // other commands exit 1.
    bool stop_is_success = false;
};

class Runner {
public:
    explicit Runner(Reporter& reporter, RunOptions options = {}) : reporter_(reporter), options_(options) {}

    void add(ChannelState s, LinePolicy policy);
    // The console's keyboard: arrows select a channel, F7 and Escape go to
    // the plug-ins' keyboard hook.
    void use_terminal(RawTerminal* t) { terminal_ = t; }

    // Runs to the end; returns the exit status (0 all completed, 1 not).
    int run();

    // Safe from a signal handler: ends the run at the next cycle.
    static void request_stop();

private:
    struct Slot {
        ChannelState state;
        LinePolicy policy;
        bool lingering = false;  // command over, line held for the peer
        Clock::time_point linger_until{};
        bool restart_pending = false;  // repeated job waiting to start again
        Clock::time_point restart_at{};
        std::optional<FileTracker> files;
        // A receiving command started again on the same caller, which has
        // not opened a new session yet: nothing of it is reported unless
        // the caller does.
        bool continuing = false;
        std::string waiting_text;
        Clock::time_point continue_until{};
        uint64_t caller = 0;  // the line's caller count when it began
        // Watch over the running command.
        bool had_carrier = false;
        Clock::time_point caller_since{};
        std::optional<Clock::time_point> carrier_lost_since;
        uint64_t moved_seen = 0;
        Clock::time_point last_progress{};
        std::optional<Clock::time_point> ending_until;  // asked to end, by then at the latest
    };
    // new_caller: a caller the line took in while a command waited on the
    // last one; what it sent is kept.
    void start(Slot& s, bool new_caller = false);
    void end_continuation(Slot& s);
    void continue_receiving(Slot& s);
    // The file the channel's new text completes, if it does.
    std::optional<FileOutcome> note_file(Slot& s);
    void end_run(Slot& s);
    void linger(Slot& s);
    void restart(Slot& s);
    void cycle_channels();
    void watch(Slot& s);
    void end_now(Slot& s, const std::string& text);
    bool press_abort_key(int channel);
    void begin_stop();
    // Bytes all lines have carried, both ways.
    uint64_t bytes_moved() const;
    void after_call(Slot& s);
    void handle_terminal();
    void select(int step);
    void show_selection() const;
    void drain_keyboard();
    void drain_output();
    bool any_active() const;
    std::vector<ChannelState> states() const;

    Reporter& reporter_;
    RawTerminal* terminal_ = nullptr;
    std::vector<Slot> slots_;
    RunOptions options_;
    size_t selected_ = 0;
    bool any_failed_ = false;
    bool stopping_ = false;
    Clock::time_point stop_deadline_{};
};

}  // namespace host
