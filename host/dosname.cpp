#include "host/dosname.h"

#include <filesystem>

#include "host/errors.h"
#include "platform/console.h"

namespace host {
namespace {

std::string to_backslashes(std::string p) {
    for (size_t i = 1; i < p.size(); ++i)
        if (p[i] == '/') p[i] = '\\';
    // Collapse doubled separators so the name stays short and plain.
    std::string out;
    for (char c : p)
        if (!(c == '\\' && !out.empty() && (out.back() == '\\' || out.back() == '/'))) out += c;
    return out;
}

void check_bytes(const std::string& path) {
    for (unsigned char c : path)
        if (c <= 0x20 || c == 0x7F)
            throw UsageError("path \"" + path + "\" holds a blank or control character, which the plug-ins drop");
}

}  // namespace

std::string dos_name(const std::string& path) {
    if (path.empty()) throw UsageError("empty path");
    check_bytes(path);
    std::string chosen = path;
    if (chosen.size() > max_dos_name) {
        std::error_code ec;
        const auto rel = std::filesystem::relative(path, ec).string();
        if (!ec && !rel.empty() && rel.size() < chosen.size()) chosen = rel;
    }
    const std::string cp437 = platform::console::utf8_to_cp437(chosen);
    if (platform::console::cp437_to_utf8(cp437) != chosen)
        throw UsageError("path \"" + path + "\" holds characters outside code page 437");
    const std::string dos = to_backslashes(cp437);
    if (dos.size() > max_dos_name)
        throw UsageError("path \"" + path + "\" is longer than the " + std::to_string(max_dos_name) +
                         " characters the plug-ins keep; use a shorter or relative path");
    return dos;
}

}  // namespace host
