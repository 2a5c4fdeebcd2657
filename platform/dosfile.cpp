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

namespace platform::dos {
namespace {

constexpr const char* attr_name = "user.DOSATTRIB";
// The bits kept in the extended attribute; read-only and directory come
// from the file itself.
constexpr uint16_t stored_bits = attr_archive | attr_hidden | attr_system;
// Handles 0 to 4 are the standard devices under DOS.
constexpr Handle first_handle = 5;
constexpr Handle handle_limit = 255;

struct OpenFile {
    int fd = -1;
    OpenMode mode = OpenMode::read;
    std::string path;
    bool archived = false;                 // archive bit already set by this handle
    std::optional<struct timespec> stamp;  // date given by set_file_datetime, kept at close
};

struct State {
    std::recursive_mutex lock;
    std::array<OpenFile, handle_limit> files{};
    std::map<char, std::string> drives;
    // Attributes of files on a file system without extended attributes,
    // by real path, so that they hold within the process.
    std::map<std::string, uint16_t> fallback_attrs;
    bool warned_no_xattr = false;
    std::optional<uint64_t> fail_from_write;
    uint64_t writes_seen = 0;
    std::optional<uint64_t> free_space_figure;
    bool refuse_xattrs = false;
};

State& state() {
    static State& s = *new State;
    return s;
}

using Guard = std::lock_guard<std::recursive_mutex>;

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool has_wildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

std::string join(const std::string& dir, const std::string& name) {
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
    return p == pattern.size();
}

// Finds the entry of dir whose name equals name ignoring case: the exact
// name first, else the first match in byte order.
std::optional<std::string> find_entry(const std::string& dir, const std::string& name) {
    struct stat st {};
    if (name == "." || name == ".." || ::lstat(join(dir, name).c_str(), &st) == 0) return name;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::nullopt;
    const std::string wanted = fold(name);
    std::optional<std::string> best;
    while (const dirent* e = ::readdir(d)) {
        const std::string entry = e->d_name;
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

int split_name(const std::string& name, SplitName& out) {
    if (name.empty()) return file_not_found;
    const size_t last_separator = name.find_last_of("\\/");
    for (size_t i = 0; i < name.size(); ++i) {
        if (static_cast<uint8_t>(name[i]) < 0x20)
            return last_separator != std::string::npos && i < last_separator ? path_not_found : file_not_found;
    }
    std::string rest = name;
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
        const auto& drives = state().drives;
        const auto it = drives.find(static_cast<char>(std::toupper(static_cast<unsigned char>(name[0]))));
        if (it == drives.end()) return path_not_found;
        out.base = it->second;
        rest = name.substr(2);
    } else {
        out.base.assign(1, is_separator(name[0]) ? '/' : '.');
    }
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = start;
        while (end < rest.size() && !is_separator(rest[end])) ++end;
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
        if (!entry || ::stat(join(dir, *entry).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return path_not_found;
        dir = join(dir, *entry);
    }
    return ok;
}

struct Resolved {
    std::string path;
    bool exists = false;
    struct stat st {};
};

// Resolves a name for the calls that take no wildcards: a wildcard in it
// is refused as DOS refuses it.
int resolve(const std::string& name, Resolved& out) {
    SplitName split;
    if (int e = split_name(name, split)) return e;
    for (size_t i = 0; i < split.parts.size(); ++i) {
        if (has_wildcard(split.parts[i])) return i + 1 < split.parts.size() ? path_not_found : file_not_found;
    }
    std::string dir;
    if (int e = walk_directories(split, dir)) return e;
    if (split.parts.empty()) {
        out.path = dir;
    } else {
        const auto entry = find_entry(dir, split.parts.back());
        out.path = join(dir, entry ? *entry : split.parts.back());
    }
    out.exists = ::stat(out.path.c_str(), &out.st) == 0;
    return ok;
}

int resolve_existing(const std::string& name, Resolved& out) {
    if (int e = resolve(name, out)) return e;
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
        default: return access_denied;
    }
}

bool read_only(const struct stat& st) { return (st.st_mode & S_IWUSR) == 0; }

std::string fallback_key(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string key = real;
    std::free(real);
    return key;
}

void warn_no_xattr_once(State& s) {
    if (s.warned_no_xattr) return;
    s.warned_no_xattr = true;
    console::write_line("DOS attributes are not kept by this file system: held in memory only");
}

uint16_t stored_attributes(const std::string& path) {
    State& s = state();
    std::array<char, 32> text{};
    const ssize_t n = s.refuse_xattrs ? -1 : ::getxattr(path.c_str(), attr_name, text.data(), text.size() - 1);
    if (n >= 0) return static_cast<uint16_t>(std::strtoul(text.data(), nullptr, 16)) & stored_bits;
    const auto it = s.fallback_attrs.find(fallback_key(path));
    return it == s.fallback_attrs.end() ? 0 : it->second;
}

void store_attributes(const std::string& path, uint16_t bits) {
    State& s = state();
    bits &= stored_bits;
    int rc = -1;
    if (s.refuse_xattrs) {
        errno = ENOTSUP;
    } else if (bits == 0) {
        rc = ::removexattr(path.c_str(), attr_name);
        if (rc != 0 && errno == ENODATA) rc = 0;
    } else {
        std::array<char, 16> text{};
        const int len = std::snprintf(text.data(), text.size(), "0x%x", bits);
        rc = ::setxattr(path.c_str(), attr_name, text.data(), static_cast<size_t>(len), 0);
    }
    const std::string key = fallback_key(path);
    if (rc == 0) {
        s.fallback_attrs.erase(key);
        return;
    }
    warn_no_xattr_once(s);
    if (bits == 0)
        s.fallback_attrs.erase(key);
    else
        s.fallback_attrs[key] = bits;
}

uint16_t attributes_of(const std::string& path, const struct stat& st) {
    uint16_t attr = stored_attributes(path);
    if (read_only(st)) attr |= attr_readonly;
    if (S_ISDIR(st.st_mode)) attr |= attr_directory;
    return attr;
}

OpenFile* file_of(Handle h) {
    if (h < first_handle || h >= handle_limit) return nullptr;
    OpenFile& f = state().files[static_cast<size_t>(h)];
    return f.fd >= 0 ? &f : nullptr;
}

int take_handle(int fd, OpenMode mode, const std::string& path, Handle& out) {
    auto& files = state().files;
    for (Handle h = first_handle; h < handle_limit; ++h) {
        OpenFile& f = files[static_cast<size_t>(h)];
        if (f.fd < 0) {
            f = OpenFile{fd, mode, path, false, std::nullopt};
            out = h;
            return ok;
        }
    }
    ::close(fd);
    return too_many_open_files;
}

int flags_of(OpenMode mode) {
    switch (mode) {
        case OpenMode::read: return O_RDONLY;
        case OpenMode::write: return O_WRONLY;
        case OpenMode::read_write: return O_RDWR;
    }
    return O_RDONLY;
}

void mark_archived(OpenFile& f) {
    if (f.archived) return;
    f.archived = true;
    const uint16_t bits = stored_attributes(f.path);
    if (!(bits & attr_archive)) store_attributes(f.path, bits | attr_archive);
}

bool write_fault_due(State& s) {
    ++s.writes_seen;
    return s.fail_from_write && s.writes_seen >= *s.fail_from_write;
}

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
    local.tm_isdst = -1;
    return timespec{std::mktime(&local), 0};
}

int set_mtime(int fd, const struct timespec& mtime) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
    return ::futimens(fd, times) == 0 ? ok : error_from_errno(errno);
}

FindResult found_entry(const std::string& name, const struct stat& st, uint16_t attr) {
    return FindResult{console::utf8_to_cp437(name), attr,
                      S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size), pack_time(st.st_mtime)};
}

// The entry passes the mask unless it has a hidden, system or directory
// bit the caller did not ask for.
bool passes_mask(uint16_t attr, uint16_t mask) {
    return (attr & (attr_hidden | attr_system | attr_directory) & ~mask) == 0;
}

std::vector<std::string> matching_entries(const std::string& dir, const std::string& pattern_utf8) {
    std::vector<std::string> names;
    if (!has_wildcard(pattern_utf8)) {
        if (auto entry = find_entry(dir, pattern_utf8)) names.push_back(*entry);
        return names;
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    const std::string pattern = fold(pattern_utf8);
    while (const dirent* e = ::readdir(d)) {
        if (wildcard_match(pattern, fold(e->d_name))) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

int open(const std::string& name, OpenMode mode, Handle& out) {
    Guard guard(state().lock);
    out = no_handle;
    Resolved r;
    if (int e = resolve_existing(name, r)) return e;
    if (S_ISDIR(r.st.st_mode)) return access_denied;
    if (mode != OpenMode::read && read_only(r.st)) return access_denied;
    const int fd = ::open(r.path.c_str(), flags_of(mode) | O_CLOEXEC);
    if (fd < 0) return error_from_errno(errno);
    return take_handle(fd, mode, r.path, out);
}

int create(const std::string& name, Handle& out) {
    Guard guard(state().lock);
    out = no_handle;
    Resolved r;
    if (int e = resolve(name, r)) return e;
    if (r.exists && (S_ISDIR(r.st.st_mode) || read_only(r.st))) return access_denied;
    const int fd = ::open(r.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errno == ENOENT ? path_not_found : error_from_errno(errno);
    if (int e = take_handle(fd, OpenMode::read_write, r.path, out)) return e;
    store_attributes(r.path, attr_archive);
    state().files[static_cast<size_t>(out)].archived = true;
    return ok;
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
    return ok;
}

int write(Handle h, const void* buf, size_t n, size_t& written) {
    State& s = state();
    Guard guard(s.lock);
    written = 0;
    OpenFile* f = file_of(h);
    if (!f) return invalid_handle;
    if (f->mode == OpenMode::read) return access_denied;
    if (write_fault_due(s)) return disk_full;
    mark_archived(*f);
    const auto* bytes = static_cast<const uint8_t*>(buf);
    while (written < n) {
        const ssize_t k = ::write(f->fd, bytes + written, n - written);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return errno == ENOSPC || errno == EDQUOT ? disk_full : write_fault;
        if (k == 0) return disk_full;
        written += static_cast<size_t>(k);
    }
    return ok;
}

int seek(Handle h, int64_t offset, Whence whence, uint64_t& pos) {
    Guard guard(state().lock);
    OpenFile* f = file_of(h);
    if (!f) return invalid_handle;
    const int how = whence == Whence::set ? SEEK_SET : whence == Whence::current ? SEEK_CUR : SEEK_END;
    const off_t at = ::lseek(f->fd, static_cast<off_t>(offset), how);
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
    if (at < 0 || ::ftruncate(f->fd, at) != 0) return write_fault;
    mark_archived(*f);
    return ok;
}

int close(Handle h) {
    Guard guard(state().lock);
    OpenFile* f = file_of(h);
    if (!f) return invalid_handle;
    // A date set on the handle outlives the writes made after it, as DOS
    // records it at close.
    int result = f->stamp ? set_mtime(f->fd, *f->stamp) : ok;
    if (::close(f->fd) != 0 && result == ok) result = write_fault;
    *f = OpenFile{};
    return result;
}

int remove(const std::string& name) {
    State& s = state();
    Guard guard(s.lock);
    Resolved r;
    if (int e = resolve_existing(name, r)) return e;
    if (S_ISDIR(r.st.st_mode) || read_only(r.st)) return access_denied;
    const std::string key = fallback_key(r.path);
    if (::unlink(r.path.c_str()) != 0) return error_from_errno(errno);
    s.fallback_attrs.erase(key);
    return ok;
}

int size(Handle h, uint64_t& out) {
    Guard guard(state().lock);
    OpenFile* f = file_of(h);
    if (!f) return invalid_handle;
    struct stat st {};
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
    const mode_t mode = (attr & attr_readonly) ? (r.st.st_mode & ~S_IWUSR) : (r.st.st_mode | S_IWUSR);
    if (::chmod(r.path.c_str(), mode & 07777) != 0) return error_from_errno(errno);
    store_attributes(r.path, attr);
    return ok;
}

int get_file_datetime(Handle h, uint32_t& packed) {
    Guard guard(state().lock);
    OpenFile* f = file_of(h);
    if (!f) return invalid_handle;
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
    f->stamp = unpack_time(packed);
    return set_mtime(f->fd, *f->stamp);
}

int find_first(const std::string& pattern, uint16_t attr_mask, FindResult& out) {
    Guard guard(state().lock);
    SplitName split;
    if (int e = split_name(pattern, split)) return e;
    if (split.parts.empty()) return no_more_files;
    std::string dir;
    if (int e = walk_directories(split, dir)) return e;
    for (const std::string& name : matching_entries(dir, split.parts.back())) {
        const std::string path = join(dir, name);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        const uint16_t attr = attributes_of(path, st);
        if (!passes_mask(attr, attr_mask)) continue;
        out = found_entry(name, st, attr);
        return ok;
    }
    return no_more_files;
}

uint64_t free_space() {
    State& s = state();
    Guard guard(s.lock);
    if (s.free_space_figure) return *s.free_space_figure;
    struct statvfs vfs {};
    if (::statvfs(".", &vfs) != 0) return 0;
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

void map_drive(char letter, const std::string& directory) {
    Guard guard(state().lock);
    state().drives[static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))] = directory;
}

void clear_drives() {
    Guard guard(state().lock);
    state().drives.clear();
}

void fail_writes_after(uint64_t n) {
    State& s = state();
    Guard guard(s.lock);
    s.fail_from_write = n;
    s.writes_seen = 0;
}

void report_free_space(uint64_t bytes) {
    State& s = state();
    Guard guard(s.lock);
    s.free_space_figure = bytes;
}

void refuse_extended_attributes(bool on) {
    State& s = state();
    Guard guard(s.lock);
    s.refuse_xattrs = on;
}

void clear_faults() {
    State& s = state();
    Guard guard(s.lock);
    s.refuse_xattrs = false;
    s.fail_from_write.reset();
    s.writes_seen = 0;
    s.free_space_figure.reset();
}

uint32_t pack_datetime(int year, int month, int day, int hour, int minute, int second) {
    if (year < 1980) return pack_datetime(1980, 1, 1, 0, 0, 0);
    if (year > 2107) return pack_datetime(2107, 12, 31, 23, 59, 58);
    const auto date = static_cast<uint32_t>((year - 1980) << 9 | (month & 0xF) << 5 | (day & 0x1F));
    const auto time = static_cast<uint32_t>((hour & 0x1F) << 11 | (minute & 0x3F) << 5 | ((second / 2) & 0x1F));
    return date << 16 | time;
}

DateTime unpack_datetime(uint32_t packed) {
    const uint32_t date = packed >> 16, time = packed & 0xFFFF;
    return DateTime{static_cast<int>(1980 + (date >> 9)), static_cast<int>(date >> 5 & 0xF),
                    static_cast<int>(date & 0x1F), static_cast<int>(time >> 11),
                    static_cast<int>(time >> 5 & 0x3F), static_cast<int>((time & 0x1F) * 2)};
}

}  // namespace platform::dos
