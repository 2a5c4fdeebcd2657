// DOS file services over the Linux file system.
//
// Names are code page 437 bytes, as DOS programs give them:
//  - "\" and "/" both separate directories; "X:" maps to a configured
//    directory (map_drive); a name without a drive is relative to the
//    current directory of the process;
//  - each component of an existing path is matched case-insensitively
//    (exact match first, then the first match in byte order), so upper-case
//    DOS names find lower-case Linux files; a new file is created with its
//    last component as given;
//  - names are UTF-8 on disk;
//  - a name holding a byte below 20h is refused (invalid name): with
//    file_not_found when the byte is in the last component, with
//    path_not_found when it is in a directory component;
//  - attributes: read-only <-> the owner's write permission; archive,
//    hidden and system in the extended attribute user.DOSATTRIB as the text
//    "0x" and hex digits; directory from the file type. Created or written
//    files get the archive bit; a file with no such attribute reads as 0.
//    Where the file system refuses extended attributes, each file's bits are
//    kept in a record file of the same name in the hidden directory
//    ".razu-attributes" beside it (written whole through a rename, and
//    valid only for the file it was written for), so that they outlive the
//    process; that directory is no DOS name: it is never listed, opened or
//    created;
//  - only regular files and directories are DOS files: a name that holds a
//    symbolic link, FIFO, socket or device is never written through, and
//    nothing waits on it (access_denied); reading follows links to regular
//    files;
//  - dates: DOS packed local time (date << 16 | time) <-> modification time.
//
// Every call returns a DOS error code: 0 success, else one of the codes below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::dos {

enum Error : int {
    ok = 0,
    file_not_found = 2,
    path_not_found = 3,
    too_many_open_files = 4,
    access_denied = 5,
    invalid_handle = 6,
    invalid_access = 12,
    seek_error = 25,
    no_more_files = 18,
    write_fault = 29,
    read_fault = 30,
    sharing_violation = 32,
    disk_full = 39,
};

enum Attr : uint16_t {
    attr_readonly = 0x01,
    attr_hidden = 0x02,
    attr_system = 0x04,
    attr_volume = 0x08,
    attr_directory = 0x10,
    attr_archive = 0x20,
    attr_all = 0x3F,
};

enum class OpenMode { read, write, read_write };
enum class Whence { set, current, end };
// A file opened or created exclusive is held until its handle is closed:
// every other exclusive open of it, by this process or by another one
// sharing the directory (an open file description lock), fails with
// sharing_violation. Plain opens are not held back. Exclusive needs a
// mode that writes.
enum class Share { plain, exclusive };

using Handle = int;
inline constexpr Handle no_handle = -1;

int open(const std::string& name, OpenMode mode, Handle& out, Share share = Share::plain);
// Creates or empties the file, opened for reading and writing. A file held
// by another exclusive handle is left as it is (sharing_violation).
int create(const std::string& name, Handle& out, Share share = Share::plain);
int read(Handle h, void* buf, size_t n, size_t& got);
int write(Handle h, const void* buf, size_t n, size_t& written);
int seek(Handle h, int64_t offset, Whence whence, uint64_t& pos);
// Cuts the file at its current position (DOS: a write of 0 bytes).
int truncate(Handle h);
int close(Handle h);
int remove(const std::string& name);
int size(Handle h, uint64_t& out);

int get_attributes(const std::string& name, uint16_t& attr);
int set_attributes(const std::string& name, uint16_t attr);

// DOS packed date and time: date in the high 16 bits (bits 15-9 year-1980,
// 8-5 month, 4-0 day), time in the low 16 (15-11 hours, 10-5 minutes,
// 4-0 seconds/2).
int get_file_datetime(Handle h, uint32_t& packed);
int set_file_datetime(Handle h, uint32_t packed);

struct FindResult {
    std::string name;  // code page 437, no directory part
    uint16_t attr = 0;
    uint64_t size = 0;
    uint32_t datetime = 0;
};
// Finds the first entry matching a pattern with DOS wildcards ("*", "?") in
// its last component. Entries whose hidden, system or directory attribute is
// not in attr_mask are skipped, as DOS does.
int find_first(const std::string& pattern, uint16_t attr_mask, FindResult& out);

// Free bytes on the file system of a directory ("D:\", "D:\IN", or ""
// for the current one); as much as can be said on a file system that gives
// no size.
int free_space(const std::string& directory, uint64_t& bytes);

// Bytes read from and written to files so far, all handles together: the
// host takes the difference around a plug-in's call to see how far that
// channel's file has moved.
uint64_t bytes_read();
uint64_t bytes_written();
// The same, counting only bytes beyond the furthest point the handle had
// read (or written) before: a block read again to be sent again, or
// written again, does not count twice. The file bytes a transfer has
// truly moved on.
uint64_t new_bytes_read();
uint64_t new_bytes_written();

// Maps a drive letter to a directory ("C" -> "/srv/razu").
void map_drive(char letter, const std::string& directory);
void clear_drives();

// Packs and unpacks local time (for the host and tests).
// Years outside 1980..2107 are clamped to the first or last moment DOS can
// hold.
uint32_t pack_datetime(int year, int month, int day, int hour, int minute, int second);
struct DateTime {
    int year, month, day, hour, minute, second;
};
DateTime unpack_datetime(uint32_t packed);

// Commits the file's data to the disk (DOS: commit file), so that what was
// written survives a crash; done before a file is marked complete.
int commit(Handle h);

}  // namespace platform::dos
