// What razu checks before a line opens, so that a command that cannot work
// is refused (exit 2) naming every bad item before any byte goes on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/drives.h"
#include "host/plugin.h"

namespace host {

// Versions up to "4" number blocks of 1680 bytes on 16 bits; version "5",
// which a channel whose line carries 8 bits offers first unless a cap
// keeps it below, carries any size up to 2^63 - 1 bytes.
inline constexpr uint64_t largest_file = uint64_t{65535} * 1680;
inline constexpr uint64_t largest_wide_file = (uint64_t{1} << 63) - 1;

struct FileToSend {
    std::string path;  // as the user gave it
    std::string dos;   // "X:\NAME", for the plug-in
    uint64_t size = 0;
};

// Each problem found, one line each: the item and the reason.
using Problems = std::vector<std::string>;

// A file to send: exists, is a regular file, readable, not empty, at most
// `largest` bytes, with a name the plug-in carries unchanged. Adds what is
// wrong to problems and returns nothing in that case.
std::optional<FileToSend> check_file_to_send(const std::string& path, Variant v, DriveMap& drives,
                                             Problems& problems, uint64_t largest = largest_file);

// The receiving directory exists or can be made, and is writable.
void check_receiving_directory(const std::string& dir, Problems& problems);

// Throws UsageError listing every problem, if there is any.
void refuse_if_any(const Problems& problems);

}  // namespace host
