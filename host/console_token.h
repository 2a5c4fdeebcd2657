// The token the console in a browser asks for when it listens beyond
// loopback: 32 random bytes in hexadecimal, made at the first start and
// kept in the state directory, readable by its owner alone.
#pragma once

#include <optional>
#include <string>

namespace host {

// The state directory: the one given, else systemd's $STATE_DIRECTORY,
// else $XDG_STATE_HOME/razu, else ~/.local/state/razu.
std::string state_directory(const std::string& given);
std::string console_token_file(const std::string& state_dir);

// The token kept in state_dir, made there (with the directory) when there
// is none. Throws UsageError for a file that others may read or that holds
// no token.
std::string console_token(const std::string& state_dir);
// The token kept in state_dir, if there is one (same checks).
std::optional<std::string> stored_console_token(const std::string& state_dir);

// Whether presented is the token, in a time that does not depend on where
// they differ.
bool is_console_token(const std::string& presented, const std::string& token);

}  // namespace host
