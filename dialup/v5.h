// Version "5" in the dial-up plug-in: whether a channel may speak it, the
// session opening's offer and answers, and the states that run one file's
// exchange through the shared version 5 core (protocol/v5_stream.h) over
// the host's buffers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dialup/tables.h"
#include "protocol/v5_wire.h"

namespace dialup {

// The line carries 8 bits and nothing caps the version below "5".
bool may_speak_v5(const Channel& c);
bool speaks_v5(const Channel& c);

// The letter a sender's opening offers.
char version_offered(const Channel& c);
// The sender takes the version, and the window, from the receiver's
// answer: every held byte through its DC3 "A".
void take_opening_answer(Channel& c, std::string_view answer);
// The receiver's answer to an opening offering `offered`; sets verproto.
std::string opening_answer(Channel& c, char offered);

// The file's exchange starts: the header was answered (sender), or the
// copy chosen, c.held5 whole blocks of it kept or to be checked (receiver).
void start_v5_send(Ctx& x, const protocol::v5::HeaderAnswer& a);
void start_v5_receive(Ctx& x, bool verify);

// One call of the states v5_send, v5_receive and v5_linger.
void run_v5_send(Ctx& x);
void run_v5_receive(Ctx& x);
void run_v5_linger(Ctx& x);

}  // namespace dialup
