// File names as the transfer steps handle them: cleaned (blanks removed,
// letters upper-cased), kept with the file handle together with a split
// into directory, base name and extension. Names follow DOS conventions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/dosfile.h"
#include "protocol/file_choice.h"

namespace protocol {

// A file handle with its name (at most 79 characters) and its split.
struct FileHandle {
    std::string name;
    uint8_t dirlen = 0;   // through the last backslash (or slash); 0 if none
    uint8_t baselen = 0;  // base name, between directory and extension
    uint8_t extoff = 0;   // position of the dot of the extension; 0 if none
    uint8_t extlen = 0;   // extension with its dot; 0 if none
    platform::dos::Handle h = platform::dos::no_handle;

    bool is_open() const { return h != platform::dos::no_handle; }
};

inline constexpr size_t max_handle_name = 79;

std::string trst(const std::string& s);
// Gives the handle the cleaned name (cut to 79, ending at a zero byte) and
// its split. Nothing is opened.
void filenom(FileHandle& f, const std::string& s);
inline void filetext(FileHandle& f, const std::string& s) { filenom(f, s); }
void mef1(FileHandle& f);
// 0 whole name, 1 directory, 2 base, 3 extension, 4 base and extension.
std::string eleseul1(const FileHandle& f, uint8_t selector);
// The file exists, opens for reading and is not empty.
bool filexist(const FileHandle& f);
// The name is an existing directory: it then ends with a backslash.
// Otherwise the name is emptied. The split is not recomputed.
bool repexist(FileHandle& f);
// The next candidate name for a received file.
std::string nomsuiv1(const FileHandle& f);
// Cuts a list-file line after its first word; true when it holds one.
bool voirlign(std::string& line);

// An open or create of a received file's name refused because the name is
// not free to take: it holds no regular file, a read-only one, or a file
// another channel holds. The receiver then tries the next name.
inline bool name_taken(int dos_error) {
    return dos_error == platform::dos::access_denied || dos_error == platform::dos::sharing_violation;
}

// What a received file's candidate name holds (protocol/file_choice.h):
// nothing, a complete file, a name not free to take, or an incomplete
// copy, which is then opened into `h` and held (exclusive) for this
// channel. Nullopt when the disk could not tell; `h` is then closed.
std::optional<Candidate::Holds> what_name_holds(const std::string& name, platform::dos::Handle& h,
                                                uint64_t& copy_size);

// Closes the handle's file if open, ignoring errors.
void close_quietly(FileHandle& f);

// A received name reduced to its last component, "\" and "/" both
// separating, and without a drive prefix ("C:"); "" when the result is
// empty, "." or "..", or holds a control byte (below 20h, or DEL 7Fh; the
// caller refuses such a name).
std::string safe_received_name(const std::string& name);

}  // namespace protocol
