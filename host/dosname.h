// Turning the user's Linux paths into the DOS names the plug-ins take.
#pragma once

#include <string>

namespace host {

// The plug-ins keep at most 79 characters of a name.
inline constexpr size_t max_dos_name = 79;

// A file name without its directory, as a DOS name in code page 437.
// Throws UsageError naming it when the plug-ins would change or cut it:
// blanks, control bytes, "\" or ":", characters outside code page 437,
// more than room characters.
std::string dos_file_name(const std::string& name, size_t room);

}  // namespace host
