// The kinds of failure the host reports before or outside a transfer.
#pragma once

#include <csignal>
#include <stdexcept>

namespace host {

// Bad usage or configuration: the command line, zodida.cfg, the jobs file,
// a line address. The message names the wrong item; the exit status is 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Something the host needs that failed at run time (a plug-in that does not
// load); the exit status is 1.
class HostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The peer of an outgoing line (tcp:, ws://, wss://) could not be reached;
// the exit status is 3.
class UnreachableError : public HostError {
public:
    using HostError::HostError;
};

// razu's exit statuses.
inline constexpr int exit_completed = 0;    // every transfer completed, or serve stopped cleanly
inline constexpr int exit_failed = 1;       // a transfer failed (or a plug-in did not load)
inline constexpr int exit_usage = 2;        // refused before any call: usage, configuration, files
inline constexpr int exit_unreachable = 3;  // the peer of an outgoing line was not reached
inline constexpr int exit_interrupted = 130;  // stopped by SIGINT (Ctrl-C): 128 + 2
inline constexpr int exit_terminated = 143;   // stopped by SIGTERM: 128 + 15

// The exit status of a run stopped by SIGINT or SIGTERM, the two signals
// razu stops on: 128 + the signal's number, as a shell gives it.
constexpr int exit_for_signal(int signal) { return signal == SIGTERM ? exit_terminated : exit_interrupted; }

}  // namespace host
