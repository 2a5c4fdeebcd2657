// The host's cycle: one poll over every line and the terminal, then one
// call per running channel, until every command has ended.
#pragma once

#include <vector>

#include "host/report.h"
#include "host/terminal.h"

namespace host {

class Runner {
public:
    explicit Runner(Reporter& reporter) : reporter_(reporter) {}

    // hangup_between_runs: drop the caller before a repeated job starts
    // again, so the next run waits for a new one (TCP listener, modem).
    void add(ChannelState s, bool hangup_between_runs);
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
        bool hangup_between_runs;
    };
    void start(Slot& s);
    void cycle_channels();
    void after_call(Slot& s);
    void handle_terminal();
    void select(int step);
    void show_selection() const;
    void drain_keyboard();
    void drain_output();
    bool any_running() const;
    std::vector<ChannelState> states() const;

    Reporter& reporter_;
    RawTerminal* terminal_ = nullptr;
    std::vector<Slot> slots_;
    size_t selected_ = 0;
    bool any_failed_ = false;
};

}  // namespace host
