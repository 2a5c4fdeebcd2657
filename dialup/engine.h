// The state machine of the dial-up plug-in: receiving states 0 to 50,
// sending states 100 to 190. Each state runs on the call's context and
// sets ret (back to the host), end (transfer over), or neither (the next
// state runs in the same call).
#pragma once

#include "dialup/tables.h"

namespace dialup {

void run_receive_state(Ctx& x);
void run_send_state(Ctx& x);

// One pass of the state loop.
inline void run_state(Ctx& x) {
    if (x.c.state < State::start_sending)
        run_receive_state(x);
    else
        run_send_state(x);
}

using protocol::at_least;

// Ends the transfer with a status sentence.
inline void fail(Ctx& x, const std::string& text) {
    x.status = text;
    x.end = true;
}

// Set-up of the first call of a command, and the clean-up of its end.
void set_up(Ctx& x);
void clean_up(Channel& c);

}  // namespace dialup
