/*
 * Checks a file name in UTF-8 and returns it in code page 437, throwing UsageError rather than
 * altering it.
 */
#include "host/dosname.h"

#include "host/errors.h"
#include "platform/console.h"

namespace host {

std::string dos_file_name(const std::string& name, size_t room) {
    if (name.empty()) throw UsageError("empty file name");
    for (unsigned char c : name) {
        if (c <= 0x20 || c == 0x7F)
            throw UsageError("name \"" + name + "\" holds a blank or control character, which the plug-ins drop");
        if (c == '\\' || c == ':')
            throw UsageError("name \"" + name + "\" holds \"\\\" or \":\", which DOS names keep for directories");
    }
    const std::string cp437 = platform::console::utf8_to_cp437(name);
    // Converting back exposes a character that was replaced on the way, since the result then
    // differs from name.
    if (platform::console::cp437_to_utf8(cp437) != name)
        throw UsageError("name \"" + name + "\" holds characters outside code page 437");
    // Length is counted after conversion: "é" takes two bytes in UTF-8 but one here.
    if (cp437.size() > room)
        throw UsageError("name \"" + name + "\" is longer than the " + std::to_string(room) +
                         " characters the plug-ins keep of it");
    return cp437;
}

}  // namespace host
