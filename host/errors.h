// The kinds of failure the host reports before or outside a transfer.
#pragma once

#include <stdexcept>

namespace host {

// Bad usage or configuration: the command line, zodida.cfg, the jobs file,
// a line address. The message names the wrong item; the exit status is 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Something the host needs that failed at run time (a plug-in that does not
// load, a line that cannot be reached); the exit status is 1.
class HostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The peer of an outgoing line (tcp:, ws://, wss://) could not be reached.
class UnreachableError : public HostError {
public:
    using HostError::HostError;
};

inline constexpr int exit_completed = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;

}  // namespace host
