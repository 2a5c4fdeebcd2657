#include "platform/dosfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/console.h"
#include "platform/fault_hooks.h"

namespace platform::dos {
namespace {

constexpr const char* attr_name = "user.DOSATTRIB";
// Where attributes live when the file system refuses extended attributes.
constexpr const char* record_dir = ".razu-attributes";
// The bits kept in the extended attribute; read-only and directory come
// from the file itself.
constexpr uint16_t stored_bits = attr_archive | attr_hidden | attr_system;
// Handles 0 to 4 are the standard devices under DOS.
constexpr Handle first_handle = 5;
// The bound is exclusive: handles 5 to 254 can be given out, 250 at a time.
constexpr Handle handle_limit = 255;

struct OpenFile {
    int fd = -1;
    OpenMode mode = OpenMode::read;
    std::string path;
    bool archived = false;                 // archive bit already set by this handle
    std::optional<struct timespec> stamp;  // date given by set_file_datetime, kept at close
    bool exclusive = false;                // held against other exclusive opens
    dev_t dev = 0;
    ino_t ino = 0;
    // How far this handle has read and written: bytes up to there, read or
    // written again, are no new bytes of the file.
    uint64_t read_reach = 0, write_reach = 0;
};

struct State {
    std::recursive_mutex lock;
    std::array<OpenFile, handle_limit> files{};
    std::map<char, std::string> drives;
    bool warned_no_xattr = false;
    bool warned_no_locks = false;
    uint64_t read_total = 0, written_total = 0;
    uint64_t new_read_total = 0, new_written_total = 0;
};

State& state() {
    // Never destroyed, so files can still be closed while the process exits.
    static State& s = *new State;
    return s;
}

using Guard = std::lock_guard<std::recursive_mutex>;

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool has_wildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

std::string join(const std::string& dir, const std::string& name) {
    // An empty directory leaves the name alone, and one ending in a slash, such as the root, gets
    // no second slash.
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Folds UTF-8 text for name comparison: ASCII letters and the Latin-1
// capitals (C3 80..C3 9E but the multiplication sign) to lower case.
std::string fold(const std::string& utf8) {
    std::string out = utf8;
    for (size_t i = 0; i < out.size(); ++i) {
        const auto b = static_cast<uint8_t>(out[i]);
        if (b >= 'A' && b <= 'Z') {
            out[i] = static_cast<char>(b + 0x20);
        } else if (b == 0xC3 && i + 1 < out.size()) {
            const auto next = static_cast<uint8_t>(out[i + 1]);
            // Both cases differ by 20h in the second byte: C3 89 becomes C3 A9. The length never
            // changes.
            if (next >= 0x80 && next <= 0x9E && next != 0x97) out[i + 1] = static_cast<char>(next + 0x20);
            ++i;
        }
    }
    return out;
}

// DOS wildcard match on folded names: "*" any run, "?" one byte; "*.*"
// matches every name, with or without a dot.
bool wildcard_match(const std::string& pattern, const std::string& name) {
    if (pattern == "*.*") return true;
    // star remembers the last "*" and resume the place in the name up to which it has swallowed
    // text. On a mismatch the star takes one more byte and matching restarts behind it. With "*.c"
    // against "a.b.c" the first dot matches, "b" fails against "c", and the star grows until the
    // second dot fits.
    size_t p = 0, n = 0, star = std::string::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Stars left at the end match nothing; other pattern text left over means the name was too
    // short.
    return p == pattern.size();
}

// The directory of attribute records is no DOS name.
bool is_record_dir(const std::string& utf8) { return fold(utf8) == record_dir; }

// Finds the entry of dir whose name equals name ignoring case: the exact
// name first, else the first match in byte order.
std::optional<std::string> find_entry(const std::string& dir, const std::string& name) {
    struct stat st {};
    // lstat finds a dangling link too. An exact match avoids reading the directory.
    if (name == "." || name == ".." || ::lstat(join(dir, name).c_str(), &st) == 0) return name;
    // A directory that cannot be read looks the same to the caller as one without the name.
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::nullopt;
    const std::string wanted = fold(name);
    std::optional<std::string> best;
    while (const dirent* e = ::readdir(d)) {
        const std::string entry = e->d_name;
        // Taking the smallest name makes the choice independent of the order in which readdir
        // returns entries that differ in case alone.
        if (fold(entry) == wanted && (!best || entry < *best)) best = entry;
    }
    ::closedir(d);
    return best;
}

// A DOS name taken apart: the Linux directory it starts from and its
// components, UTF-8.
struct SplitName {
    std::string base;
    std::vector<std::string> parts;
};

// Works on the text alone and does not look at the disk. "C:\DATA\A.TXT" gives the directory
// mapped to C as base and the parts DATA and A.TXT; an unmapped letter is a path error.
int split_name(const std::string& name, SplitName& out) {
    if (name.empty()) return file_not_found;
    const size_t last_separator = name.find_last_of("\\/");
    for (size_t i = 0; i < name.size(); ++i) {
        // A control character is refused. Before the last separator it spoils the path, after it
        // the file name, and the error code tells which.
        if (static_cast<uint8_t>(name[i]) < 0x20)
            return last_separator != std::string::npos && i < last_separator ? path_not_found : file_not_found;
    }
    std::string rest = name;
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
        const auto& drives = state().drives;
        const auto it = drives.find(static_cast<char>(std::toupper(static_cast<unsigned char>(name[0]))));
        if (it == drives.end()) return path_not_found;
        out.base = it->second;
        // What follows the colon starts at the mapped directory with or without a separator, so
        // "C:X" and "C:\X" are the same name.
        rest = name.substr(2);
    } else {
        // Without a drive letter, a leading separator starts at the Linux root, anything else at
        // the current directory.
        out.base.assign(1, is_separator(name[0]) ? '/' : '.');
    }
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = start;
        while (end < rest.size() && !is_separator(rest[end])) ++end;
        // Empty components are dropped, so doubled and trailing separators have no effect.
        if (end > start) out.parts.push_back(console::cp437_to_utf8(rest.substr(start, end - start)));
        start = end + 1;
    }
    return ok;
}

// Walks every component but the last, each of which must be an existing
// directory.
int walk_directories(const SplitName& split, std::string& dir) {
    dir = split.base;
    for (size_t i = 0; i + 1 < split.parts.size(); ++i) {
        const auto entry = find_entry(dir, split.parts[i]);
        struct stat st {};
        // stat follows links, so a link to a directory can be walked through.
        if (!entry || ::stat(join(dir, *entry).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return path_not_found;
        dir = join(dir, *entry);
    }
    return ok;
}

// The outcome of resolving a name. st describes the target and has meaning when exists is true.
// For a new file, path is the place where it would be created.
struct Resolved {
    std::string path;
    bool exists = false;  // the name leads to something (links followed)
    bool link = false;    // the name itself is a symbolic link, dangling or not
    struct stat st {};
};

// Resolves a name for the calls that take no wildcards: a wildcard in it
// is refused as DOS refuses it.
int resolve(const std::string& name, Resolved& out) {
    SplitName split;
    if (int e = split_name(name, split)) return e;
    for (size_t i = 0; i < split.parts.size(); ++i) {
        // A bad component before the last is a path error, one in last place a file error. The
        // record directory gets the same treatment, but named last it is denied.
        if (has_wildcard(split.parts[i])) return i + 1 < split.parts.size() ? path_not_found : file_not_found;
        if (is_record_dir(split.parts[i])) return i + 1 < split.parts.size() ? path_not_found : access_denied;
    }
    std::string dir;
    if (int e = walk_directories(split, dir)) return e;
    // A bare drive or root, such as "C:" or "\", names the starting directory itself.
    if (split.parts.empty()) {
        out.path = dir;
    } else {
        const auto entry = find_entry(dir, split.parts.back());
        // An existing entry keeps the spelling it has on disk; a new one takes the caller's.
        out.path = join(dir, entry ? *entry : split.parts.back());
    }
    struct stat own {};
    // lstat looks at the name itself, stat at its target: a dangling link gives link true and
    // exists false.
    out.link = ::lstat(out.path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    out.exists = ::stat(out.path.c_str(), &out.st) == 0;
    return ok;
}

int resolve_existing(const std::string& name, Resolved& out) {
    if (int e = resolve(name, out)) return e;
    // A dangling link counts as not found here, since it leads to nothing.
    return out.exists ? ok : file_not_found;
}

int error_from_errno(int err) {
    switch (err) {
        case ENOENT: return file_not_found;
        case ENOTDIR: return path_not_found;
        case EMFILE:
        case ENFILE: return too_many_open_files;
        case EBADF: return invalid_handle;
        case ENOSPC:
        case EDQUOT: return disk_full;
        // Whatever has no closer DOS code, a permission error among them, becomes access denied.
        default: return access_denied;
    }
}

// The owner's write bit stands for the DOS read-only attribute. The bit itself counts, not whether
// this process could write, so the attribute binds even a privileged process.
bool read_only(const struct stat& st) { return (st.st_mode & S_IWUSR) == 0; }

void warn_no_xattr_once(State& s) {
    if (s.warned_no_xattr) return;
    // Set before writing, so a console sink that leads back here does not repeat the line.
    s.warned_no_xattr = true;
    console::write_line(std::string("DOS attributes are not kept by this file system: kept in ") + record_dir +
                        " beside the files");
}

bool xattrs_unavailable(int err) { return fault::xattrs_refused() || err == ENOTSUP; }

// The record of a file's attributes: its name in the directory of records
// beside it.
std::string record_of(const std::string& path) {
    // For "data/a.txt" the record is "data/.razu-attributes/a.txt".
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    return join(join(dir, record_dir), leaf);
}

// A record holds "0x<bits> <inode>"; one left by a file of the same name
// that is gone no longer counts.
uint16_t recorded_attributes(const std::string& path, const struct stat& st) {
    // The flags refuse a link in the record's place and keep a FIFO there from blocking the open.
    // A record that cannot be opened means no stored bits.
    const int fd = ::open(record_of(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    // Zero-filled, and the read leaves the last byte alone, so sscanf finds an end to the text.
    std::array<char, 64> text{};
    const ssize_t n = ::read(fd, text.data(), text.size() - 1);
    ::close(fd);
    if (n <= 0) return 0;
    unsigned bits = 0;
    unsigned long long inode = 0;
    if (std::sscanf(text.data(), "0x%x %llu", &bits, &inode) != 2 || inode != st.st_ino) return 0;
    return static_cast<uint16_t>(bits) & stored_bits;
}

// Writes the record whole under a temporary name, then renames it over the
// old one, so that a reader never sees half a record.
int write_record(const std::string& path, uint16_t bits) {
    const std::string record = record_of(path);
    // No bits are expressed by having no record, so one that is already absent counts as success.
    if (bits == 0) return ::unlink(record.c_str()) == 0 || errno == ENOENT ? ok : error_from_errno(errno);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return error_from_errno(errno);
    const std::string dir = record.substr(0, record.rfind('/'));
    // A record directory that exists already is the usual case, not an error.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return error_from_errno(errno);
    // Created in the record directory itself, because rename replaces a file in one step only
    // within one file system.
    std::string temp = dir + "/.new-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return error_from_errno(errno);
    std::array<char, 64> text{};
    const int len = std::snprintf(text.data(), text.size(), "0x%x %llu\n", bits,
                                  static_cast<unsigned long long>(st.st_ino));
    // Readable by every process that reads the files themselves.
    const bool written = ::fchmod(fd, 0644) == 0 && ::write(fd, text.data(), static_cast<size_t>(len)) == len &&
                         ::fsync(fd) == 0;
    // Saved at once, because close may overwrite errno before the failure is classified below.
    const int err = errno;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), record.c_str()) != 0) {
        const int e = written ? errno : err;
        ::unlink(temp.c_str());
        return e == ENOSPC || e == EDQUOT ? disk_full : write_fault;
    }
    // The new name reaches the disk before any byte of the file it marks.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A rename is an entry in the directory, so the directory needs its own fsync for the new name
    // to be on disk.
    const bool synced = dir_fd >= 0 && ::fsync(dir_fd) == 0;
    if (dir_fd >= 0) ::close(dir_fd);
    return synced ? ok : write_fault;
}

uint16_t stored_attributes(const std::string& path, const struct stat& st) {
    std::array<char, 32> text{};
    // Gives errno a defined value when the fault hook skips the system call, so that the test
    // below leads to the record.
    errno = ENOTSUP;
    const ssize_t n = fault::xattrs_refused() ? -1 : ::getxattr(path.c_str(), attr_name, text.data(), text.size() - 1);
    if (n >= 0) return static_cast<uint16_t>(std::strtoul(text.data(), nullptr, 16)) & stored_bits;
    // The record is consulted when extended attributes are unavailable. Any other failure, such as
    // a file that has no such attribute, reads as no bits set.
    return xattrs_unavailable(errno) ? recorded_attributes(path, st) : 0;
}

uint16_t stored_attributes(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? stored_attributes(path, st) : 0;
}

int set_xattr(const std::string& path, uint16_t bits) {
    // Clearing the bits removes the attribute, and a file that had none counts as cleared.
    if (bits == 0) return ::removexattr(path.c_str(), attr_name) == 0 || errno == ENODATA ? 0 : -1;
    std::array<char, 16> text{};
    const int len = std::snprintf(text.data(), text.size(), "0x%x", bits);
    return ::setxattr(path.c_str(), attr_name, text.data(), static_cast<size_t>(len), 0);
}

int store_attributes(const std::string& path, uint16_t bits) {
    // Read-only and directory bits fall away here; attributes_of derives them from the file's mode
    // and type.
    bits &= stored_bits;
    errno = ENOTSUP;
    if (!fault::xattrs_refused() && set_xattr(path, bits) == 0) return ok;
    // An error other than lack of support is reported and does not fall back to a record, which
    // readers would ignore while extended attributes work.
    if (!xattrs_unavailable(errno)) return errno == ENOSPC || errno == EDQUOT ? disk_full : access_denied;
    warn_no_xattr_once(state());
    return write_record(path, bits);
}

uint16_t attributes_of(const std::string& path, const struct stat& st) {
    // Joins the two sources: archive, hidden and system bits from storage, read-only and directory
    // from the mode.
    uint16_t attr = stored_attributes(path, st);
    if (read_only(st)) attr |= attr_readonly;
    if (S_ISDIR(st.st_mode)) attr |= attr_directory;
    return attr;
}

// Gives the slot of an open handle, or null for a standard device number, a number out of range or
// a free slot. Callers turn null into invalid_handle.
OpenFile* file_of(Handle h) {
    if (h < first_handle || h >= handle_limit) return nullptr;
    OpenFile& f = state().files[static_cast<size_t>(h)];
    return f.fd >= 0 ? &f : nullptr;
}

// Takes over the descriptor: it goes into the lowest free slot, or is closed when the table is
// full, so the caller must not close it in either case.
int take_handle(int fd, OpenMode mode, const std::string& path, const struct stat& st, Share share, Handle& out) {
    auto& files = state().files;
    for (Handle h = first_handle; h < handle_limit; ++h) {
        OpenFile& f = files[static_cast<size_t>(h)];
        if (f.fd < 0) {
            f = OpenFile{fd, mode, path, false, std::nullopt, share == Share::exclusive, st.st_dev, st.st_ino};
            out = h;
            return ok;
        }
    }
    ::close(fd);
    return too_many_open_files;
}

// Compares device and inode, so another spelling or a hard link to the same file is recognised.
// Shared opens are passed over: they neither block an exclusive open nor are blocked by one.
bool held_here(const struct stat& st) {
    for (const OpenFile& f : state().files)
        if (f.fd >= 0 && f.exclusive && f.dev == st.st_dev && f.ino == st.st_ino) return true;
    return false;
}

// Holds the file against other exclusive opens: those of this process
// through its table of handles, every process through a write lock on the
// whole file, bound to this open file description. Where the file system
// takes no such lock, the handles of this process still hold it.
int hold(State& s, int fd, const struct stat& st) {
    // Checked before the system lock, because this table is what still holds the file where the
    // file system takes no locks.
    if (held_here(st)) return sharing_violation;
    // Start and length stay zero, which for fcntl means the whole file, including bytes added
    // later.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) return ok;
    if (errno == EAGAIN || errno == EACCES) return sharing_violation;
    if (!s.warned_no_locks) {
        s.warned_no_locks = true;
        console::write_line("This file system takes no file locks: files are held within this process only");
    }
    // The open succeeds without a system lock; the exclusive mark that take_handle stores then
    // does the work for this process.
    return ok;
}

// Opens the Linux file without waiting (a FIFO or device would block) and
// without following a link when it is to be written; only a regular file
// is kept.
int open_regular(const std::string& path, int flags, struct stat& st, int& fd) {
    const bool writes = (flags & O_ACCMODE) != O_RDONLY;
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (writes ? O_NOFOLLOW : 0), 0666);
    // ELOOP is how O_NOFOLLOW reports a link in the last component; DOS callers see access denied.
    if (fd < 0) return errno == ELOOP ? access_denied : error_from_errno(errno);
    const int status = ::fcntl(fd, F_GETFL);
    // These tests look at the opened descriptor, so they hold for the file really opened even if
    // the name has changed hands since it was resolved. O_NONBLOCK served the open alone and is
    // cleared before the descriptor is used.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (writes && read_only(st)) || status < 0 ||
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        ::close(fd);
        fd = -1;
        return access_denied;
    }
    return ok;
}

int flags_of(OpenMode mode) {
    switch (mode) {
        case OpenMode::read: return O_RDONLY;
        case OpenMode::write: return O_WRONLY;
        case OpenMode::read_write: return O_RDWR;
    }
    return O_RDONLY;
}

int mark_archived(OpenFile& f) {
    // Remembered per handle, so a run of writes looks up the attributes once.
    if (f.archived) return ok;
    const uint16_t bits = stored_attributes(f.path);
    if (!(bits & attr_archive)) {
        // On failure the flag stays clear, and the next write tries again.
        if (int e = store_attributes(f.path, bits | attr_archive)) return e;
    }
    f.archived = true;
    return ok;
}

// DOS dates are local time, so the conversion follows the system's time zone.
uint32_t pack_time(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    return pack_datetime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                         local.tm_sec);
}

struct timespec unpack_time(uint32_t packed) {
    const DateTime d = unpack_datetime(packed);
    std::tm local{};
    local.tm_year = d.year - 1900;
    local.tm_mon = d.month - 1;
    local.tm_mday = d.day;
    local.tm_hour = d.hour;
    local.tm_min = d.minute;
    local.tm_sec = d.second;
    // Minus one lets mktime work out whether daylight saving applied on that date, which the
    // packed form does not record.
    local.tm_isdst = -1;
    return timespec{std::mktime(&local), 0};
}

int set_mtime(int fd, const struct timespec& mtime) {
    // The access time is left as it is; the modification time is the one DOS keeps.
    const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
    return ::futimens(fd, times) == 0 ? ok : error_from_errno(errno);
}

FindResult found_entry(const std::string& name, const struct stat& st, uint16_t attr) {
    // The name goes back to code page 437, where a character without a code turns into "?".
    // Directories report size 0.
    return FindResult{console::utf8_to_cp437(name), attr,
                      S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size), pack_time(st.st_mtime)};
}

// The entry passes the mask unless it has a hidden, system or directory
// bit the caller did not ask for.
bool passes_mask(uint16_t attr, uint16_t mask) {
    // Read-only and archive bits do not filter. A hidden directory needs both its bits in the
    // mask, while a plain file passes with a mask of 0.
    return (attr & (attr_hidden | attr_system | attr_directory) & ~mask) == 0;
}

std::vector<std::string> matching_entries(const std::string& dir, const std::string& pattern_utf8) {
    std::vector<std::string> names;
    if (!has_wildcard(pattern_utf8)) {
        // A plain name gives one entry at most, matched as for open.
        if (auto entry = find_entry(dir, pattern_utf8); entry && !is_record_dir(*entry)) names.push_back(*entry);
        return names;
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    const std::string pattern = fold(pattern_utf8);
    while (const dirent* e = ::readdir(d)) {
        // readdir also returns "." and "..", which match "*"; being directories, they pass the
        // mask later if the caller asked for those.
        if (wildcard_match(pattern, fold(e->d_name)) && !is_record_dir(e->d_name)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    // readdir has no fixed order, so sorting makes the first match the same on each search of an
    // unchanged directory.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

int open(const std::string& name, OpenMode mode, Handle& out, Share share) {
    State& s = state();
    Guard guard(s.lock);
    // Set first, so each failure below leaves the caller with no usable handle.
    out = no_handle;
    // The exclusive hold is a write lock, and fcntl grants that on a descriptor open for writing
    // alone.
    if (share == Share::exclusive && mode == OpenMode::read) return invalid_access;
    Resolved r;
    if (int e = resolve(name, r)) return e;
    // A dangling link passes this test and is denied by the next, so it is not reported as
    // missing.
    if (!r.exists && !r.link) return file_not_found;
    // Nothing but a regular file is opened; one to write is not reached
    // through a link.
    if (!r.exists || !S_ISREG(r.st.st_mode) || (mode != OpenMode::read && (r.link || read_only(r.st))))
        return access_denied;
    int fd = -1;
    struct stat st {};
    if (int e = open_regular(r.path, flags_of(mode), st, fd)) return e;
    if (share == Share::exclusive) {
        // Until take_handle runs, the descriptor belongs to this function and must be closed on
        // failure.
        if (int e = hold(s, fd, st)) {
            ::close(fd);
            return e;
        }
    }
    return take_handle(fd, mode, r.path, st, share, out);
}

// The file is emptied only once it is held, so that a copy another
// handle holds keeps its bytes.
int create(const std::string& name, Handle& out, Share share) {
    State& s = state();
    Guard guard(s.lock);
    out = no_handle;
    Resolved r;
    if (int e = resolve(name, r)) return e;
    // An existing read-only file, directory or device is not replaced, and a link is not written
    // through even when it dangles.
    if (r.link || (r.exists && (!S_ISREG(r.st.st_mode) || read_only(r.st)))) return access_denied;
    int fd = -1;
    struct stat st {};
    // With O_CREAT a missing file is no error, so "not found" here means that the directory has
    // gone since it was resolved.
    if (int e = open_regular(r.path, O_RDWR | O_CREAT, st, fd)) return e == file_not_found ? path_not_found : e;
    int e = share == Share::exclusive ? hold(s, fd, st) : ok;
    if (e == ok && ::ftruncate(fd, 0) != 0) e = write_fault;
    // Stores the archive bit alone, so hidden and system bits of a replaced file are dropped.
    if (e == ok) e = store_attributes(r.path, attr_archive);
    if (e != ok) {
        ::close(fd);
        // Removes the new file of a failed create, but leaves one that existed before. After a
        // sharing violation another opener holds the file, so it stays as well.
        if (!r.exists && e != sharing_violation) ::unlink(r.path.c_str());
        return e;
    }
    if (int taken = take_handle(fd, OpenMode::read_write, r.path, st, share, out)) return taken;
    // The archive bit was stored above, so the first write need not look it up again.
    s.files[static_cast<size_t>(out)].archived = true;
    return ok;
}

// The bytes of a read or write of n bytes that just ended at the handle's
// position which lie beyond its reach, moving the reach there.
uint64_t advance_reach(const OpenFile& f, size_t n, uint64_t& reach) {
    const off_t end = ::lseek(f.fd, 0, SEEK_CUR);
    if (end < 0 || n == 0) return 0;
    const auto last = static_cast<uint64_t>(end);
    const uint64_t first = std::max(last - std::min<uint64_t>(last, n), reach);
    if (last <= first) return 0;
    reach = last;
    return last - first;
}

int read(Handle h, void* buf, size_t n, size_t& got) {
    Guard guard(state().lock);
    got = 0;
    OpenFile* f = file_of(h);
    if (!f) return invalid_handle;
    if (f->mode == OpenMode::write) return access_denied;
    auto* bytes = static_cast<uint8_t*>(buf);
    while (got < n) {
        const ssize_t k = ::read(f->fd, bytes + got, n - got);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return read_fault;
        if (k == 0) break;
        got += static_cast<size_t>(k);
    }
    state().read_total += got;
    state().new_read_total += advance_reach(*f, got, f->read_reach);
    return ok;
}

int write(Handle h, const void* buf, size_t n, size_t& written) {
    State& s = state();
    Guard guard(s.lock);
    written = 0;
    OpenFile* f = file_of(h);
    if (!f) return invalid_handle;
    if (f->mode == OpenMode::read) return access_denied;
    if (fault::write_fails()) return disk_full;
    if (mark_archived(*f) != ok) return write_fault;
    const auto* bytes = static_cast<const uint8_t*>(buf);
    while (written < n) {
        const ssize_t k = ::write(f->fd, bytes + written, n - written);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return errno == ENOSPC || errno == EDQUOT ? disk_full : write_fault;
        if (k == 0) return disk_full;
        written += static_cast<size_t>(k);
        s.written_total += static_cast<size_t>(k);
    }
    s.new_written_total += advance_reach(*f, written, f->write_reach);
    return ok;
}

uint64_t bytes_read() {
    Guard guard(state().lock);
    // A total over all handles since the process started; closing a file does not reset it.
    return state().read_total;
}

uint64_t bytes_written() {
    Guard guard(state().lock);
    return state().written_total;
}

uint64_t new_bytes_read() {
    Guard guard(state().lock);
    return state().new_read_total;
}

uint64_t new_bytes_written() {
    Guard guard(state().lock);
    return state().new_written_total;
}

int seek(Handle h, int64_t offset, Whence whence, uint64_t& pos) {
    Guard guard(state().lock);
    OpenFile* f = file_of(h);
    if (!f) return invalid_handle;
    const int how = whence == Whence::set ? SEEK_SET : whence == Whence::current ? SEEK_CUR : SEEK_END;
    const off_t at = ::lseek(f->fd, static_cast<off_t>(offset), how);
    // pos keeps its former value when the seek fails, as it does for a position before the start
    // of the file.
    if (at < 0) return seek_error;
    pos = static_cast<uint64_t>(at);
    return ok;
}

int truncate(Handle h) {
    Guard guard(state().lock);
    OpenFile* f = file_of(h);
    if (!f) return invalid_handle;
    if (f->mode == OpenMode::read) return access_denied;
    const off_t at = ::lseek(f->fd, 0, SEEK_CUR);
    // The file ends at the current position afterwards. With 100 bytes and the position at 40 it
    // keeps 40; at 150 it grows to 150, the new part reading as zeros.
    if (at < 0 || ::ftruncate(f->fd, at) != 0) return write_fault;
    return mark_archived(*f) == ok ? ok : write_fault;
}

int close(Handle h) {
    Guard guard(state().lock);
    OpenFile* f = file_of(h);
    if (!f) return invalid_handle;
    // A date set on the handle outlives the writes made after it, as DOS
    // records it at close.
    int result = f->stamp ? set_mtime(f->fd, *f->stamp) : ok;
    // The first error is the one reported, but the slot is freed in any case: the handle is
    // invalid after this call and must not be closed again.
    if (::close(f->fd) != 0 && result == ok) result = write_fault;
    *f = OpenFile{};
    return result;
}

int remove(const std::string& name) {
    State& s = state();
    Guard guard(s.lock);
    Resolved r;
    if (int e = resolve_existing(name, r)) return e;
    // Linux asks for write permission on the directory, not on the file, so the DOS rule for
    // read-only files has to be checked here.
    if (S_ISDIR(r.st.st_mode) || read_only(r.st)) return access_denied;
    if (::unlink(r.path.c_str()) != 0) return error_from_errno(errno);
    // The record goes with the file, and its removal does not affect the result. For a link only
    // the link was removed, so no record is touched.
    if (!r.link) write_record(r.path, 0);
    return ok;
}

int size(Handle h, uint64_t& out) {
    Guard guard(state().lock);
    OpenFile* f = file_of(h);
    if (!f) return invalid_handle;
    struct stat st {};
    // Asking the descriptor leaves the read and write position where it is, unlike a seek to the
    // end.
    if (::fstat(f->fd, &st) != 0) return error_from_errno(errno);
    out = static_cast<uint64_t>(st.st_size);
    return ok;
}

int get_attributes(const std::string& name, uint16_t& attr) {
    Guard guard(state().lock);
    Resolved r;
    if (int e = resolve_existing(name, r)) return e;
    attr = attributes_of(r.path, r.st);
    return ok;
}

// The directory bit follows the file type and is ignored; a volume label
// cannot be made this way.
int set_attributes(const std::string& name, uint16_t attr) {
    Guard guard(state().lock);
    if (attr & attr_volume) return access_denied;
    Resolved r;
    if (int e = resolve_existing(name, r)) return e;
    if (r.link || !(S_ISREG(r.st.st_mode) || S_ISDIR(r.st.st_mode))) return access_denied;
    // Only the owner's write bit changes; the permissions of group and others stay as they were.
    const mode_t mode = (attr & attr_readonly) ? (r.st.st_mode & ~S_IWUSR) : (r.st.st_mode | S_IWUSR);
    // st_mode also holds the file type, which the mask strips to leave the permission bits.
    if (::chmod(r.path.c_str(), mode & 07777) != 0) return error_from_errno(errno);
    return store_attributes(r.path, attr);
}

int get_file_datetime(Handle h, uint32_t& packed) {
    Guard guard(state().lock);
    OpenFile* f = file_of(h);
    if (!f) return invalid_handle;
    // A date set on this handle is reported in place of the file's own, which later writes may
    // have moved.
    if (f->stamp) {
        packed = pack_time(f->stamp->tv_sec);
        return ok;
    }
    struct stat st {};
    if (::fstat(f->fd, &st) != 0) return error_from_errno(errno);
    packed = pack_time(st.st_mtime);
    return ok;
}

int set_file_datetime(Handle h, uint32_t packed) {
    Guard guard(state().lock);
    OpenFile* f = file_of(h);
    if (!f) return invalid_handle;
    // Kept for close as well as applied now, because each later write makes Linux set the
    // modification time again.
    f->stamp = unpack_time(packed);
    return set_mtime(f->fd, *f->stamp);
}

int find_first(const std::string& pattern, uint16_t attr_mask, FindResult& out) {
    Guard guard(state().lock);
    SplitName split;
    if (int e = split_name(pattern, split)) return e;
    // A bare drive or root has no last component to search for.
    if (split.parts.empty()) return no_more_files;
    std::string dir;
    if (int e = walk_directories(split, dir)) return e;
    for (const std::string& name : matching_entries(dir, split.parts.back())) {
        const std::string path = join(dir, name);
        struct stat st {};
        // A dangling link, or an entry deleted since the directory was read, is skipped and the
        // search goes on.
        if (::stat(path.c_str(), &st) != 0) continue;
        const uint16_t attr = attributes_of(path, st);
        if (!passes_mask(attr, attr_mask)) continue;
        out = found_entry(name, st, attr);
        return ok;
    }
    // Covers both an empty match and matches that the mask turned away.
    return no_more_files;
}

int free_space(const std::string& directory, uint64_t& bytes) {
    State& s = state();
    Guard guard(s.lock);
    bytes = 0;
    Resolved r;
    if (directory.empty()) {
        // An empty name asks about the current directory; resolve would refuse it.
        r.path = ".";
    } else if (resolve(directory, r) != ok || !r.exists || !S_ISDIR(r.st.st_mode)) {
        return path_not_found;
    }
    struct statvfs vfs {};
    if (::statvfs(r.path.c_str(), &vfs) != 0) return path_not_found;
    // A file system that gives no size (ramfs) sets no limit either.
    const uint64_t free = vfs.f_blocks == 0 ? UINT64_MAX : static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // A figure given by the fault hook replaces the real one.
    bytes = fault::free_space_figure().value_or(free);
    return ok;
}

void map_drive(char letter, const std::string& directory) {
    Guard guard(state().lock);
    // Stored in upper case, the form split_name looks up, so "c" and "C" are one drive. Mapping a
    // letter again replaces its directory.
    state().drives[static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))] = directory;
}

void clear_drives() {
    Guard guard(state().lock);
    state().drives.clear();
}

uint32_t pack_datetime(int year, int month, int day, int hour, int minute, int second) {
    // Seven bits of year reach from 1980 to 2107; dates outside become the nearest end of that
    // range instead of wrapping round.
    if (year < 1980) return pack_datetime(1980, 1, 1, 0, 0, 0);
    if (year > 2107) return pack_datetime(2107, 12, 31, 23, 59, 58);
    const auto date = static_cast<uint32_t>((year - 1980) << 9 | (month & 0xF) << 5 | (day & 0x1F));
    // Five bits cannot hold 60 seconds, so they count in twos. 31 December 1999 at 23:59:58 packs
    // to date 279Fh and time BF7Dh, and 23:59:59 gives the same value.
    const auto time = static_cast<uint32_t>((hour & 0x1F) << 11 | (minute & 0x3F) << 5 | ((second / 2) & 0x1F));
    return date << 16 | time;
}

DateTime unpack_datetime(uint32_t packed) {
    const uint32_t date = packed >> 16, time = packed & 0xFFFF;
    // The reverse of pack_datetime: from 279Fh, a shift by 9 gives 19 and so 1999, the next four
    // bits 12 and the last five 31. Fields are not checked, so a zero value gives month 0 and day
    // 0.
    return DateTime{static_cast<int>(1980 + (date >> 9)), static_cast<int>(date >> 5 & 0xF),
                    static_cast<int>(date & 0x1F), static_cast<int>(time >> 11),
                    static_cast<int>(time >> 5 & 0x3F), static_cast<int>((time & 0x1F) * 2)};
}

int commit(Handle h) {
    Guard guard(state().lock);
    OpenFile* f = file_of(h);
    if (!f) return invalid_handle;
    // Returns once the system has passed the file's data to the disk; a plain write may leave it
    // in memory. The handle stays open and its position does not move.
    return ::fsync(f->fd) == 0 ? ok : write_fault;
}

}  // namespace platform::dos
