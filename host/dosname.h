// Turning the user's Linux paths into the DOS names the plug-ins take.
#pragma once

#include <string>

namespace host {

// The plug-ins keep at most 79 characters of a name.
inline constexpr size_t max_dos_name = 79;

// A Linux path as a DOS name in code page 437: "\" between directories
// (the plug-ins split names at backslashes), a leading "/" kept for the
// Linux root. A path too long as given is tried relative to the current
// directory. Throws UsageError for a name the plug-ins would change or
// cut: blanks, control bytes, characters outside code page 437, too long.
std::string dos_name(const std::string& path);

}  // namespace host
