/*
 * Gives each distinct directory a drive letter and builds DOS names from it; install() then passes
 * the collected table on, so it must follow the last drive_of() or file_name() call.
 */
#include "host/drives.h"

#include <filesystem>

#include "host/dosname.h"
#include "host/errors.h"
#include "platform/dosfile.h"

namespace host {
namespace fs = std::filesystem;

namespace {

constexpr char letters[] = "DEFGHIJKLMNOPQRSTUVWXYZABC";

std::string canonical_directory(const std::string& directory) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(directory.empty() ? "." : directory, ec);
    if (ec) throw UsageError("directory " + directory + ": " + ec.message());
    const fs::path canonical = fs::weakly_canonical(absolute, ec);
    // One spelling per directory lets drive_of() compare plain strings: "/srv/x/" becomes
    // "/srv/x", while "/" stays.
    std::string dir = (ec ? absolute : canonical).lexically_normal().string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

}  // namespace

std::string DriveMap::drive_of(const std::string& directory) {
    const std::string dir = canonical_directory(directory);
    for (const auto& [letter, mapped] : drives_)
        if (mapped == dir) return std::string(1, letter) + ":\\";
    // sizeof counts the terminating zero, 27 in all, so the 26th directory still gets a letter and
    // the 27th is refused.
    if (drives_.size() + 1 >= sizeof letters)
        throw UsageError("directory " + directory + ": all " + std::to_string(sizeof letters - 1) +
                         " DOS drive letters are taken by other directories of this command");
    // Entries are only appended, so the table's size is the index of the next free letter.
    const char letter = letters[drives_.size()];
    drives_.emplace_back(letter, dir);
    return std::string(1, letter) + ":\\";
}

std::string DriveMap::file_name(const std::string& path) {
    const fs::path p(path);
    const std::string name = p.filename().string();
    if (name.empty() || name == "." || name == "..") throw UsageError("\"" + path + "\" names no file");
    // The prefix leaves 79 - 3 = 76 characters. A refused name throws before drive_of() can use up
    // a letter.
    const std::string dos = dos_file_name(name, max_dos_name - drive_prefix);
    const std::string dir = p.parent_path().string();
    return drive_of(dir.empty() ? "." : dir) + dos;
}

void DriveMap::install() const {
    for (const auto& [letter, dir] : drives_) platform::dos::map_drive(letter, dir);
}

}  // namespace host
