#include "host/outcome.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/console.h"
#include "status/status.h"

namespace host {
namespace fs = std::filesystem;

namespace {

// Only a to z change, whatever the locale, so the high bytes of code page 437 and UTF-8 pass
// through untouched.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool same_name(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

// An empty shown must match nothing; without the test it would be a prefix of every name.
bool starts_like(const std::string& name, const std::string& shown) {
    return !shown.empty() && upper(name).rfind(upper(shown), 0) == 0;
}

// A sender's failure text for what the receiver answered, for a person.
std::string receiver_refusal(status::Kind kind) {
    switch (kind) {
    case status::Kind::disk_full: return "the receiver has no room for the file";
    case status::Kind::disk_problem: return "the receiver could not write the file";
    case status::Kind::refused: return "the receiver refused the file";
    default: return {};
    }
}

uint64_t size_on_disk(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

constexpr char soh = 0x01, eot = 0x04, dc3 = 0x13;
constexpr size_t longest_header = 128;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The name of a whole header (SOH name EOT, kind, last-file flag, 16 to
// 24 digits of size and date, DC3 "A"), or "" for bytes that are none.
std::string header_name(const std::string& h) {
    const size_t end = h.find(eot);
    if (end == std::string::npos || end < 2 || h.size() < end + 3 + 16 + 2) return {};
    const std::string name = h.substr(1, end - 1);
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<uint8_t>(c) < 0x20; })) return {};
    const char kind = h[end + 1], last = h[end + 2];
    if ((kind != 'C' && kind != '@') || (last != 'A' && last != '@')) return {};
    const size_t digits = h.size() - 2 - (end + 3);
    if (digits > 24 || !std::all_of(h.begin() + static_cast<std::ptrdiff_t>(end + 3), h.end() - 2, is_hex)) return {};
    return name;
}

}  // namespace

// Each byte is looked at once: from an SOH the bytes are kept until a
// DC3 "A" ends them (then they are a header or not) or there are more than
// a header holds.
void HeaderWatch::take(const uint8_t* bytes, size_t n) {
    const char* p = reinterpret_cast<const char*>(bytes);
    const char* const end = p + n;
    while (p < end) {
        if (tail_.empty()) {
            p = static_cast<const char*>(std::memchr(p, soh, static_cast<size_t>(end - p)));
            if (!p) return;
        }
        const char c = *p++;
        if (c == soh) tail_.clear();
        tail_.push_back(c);
        if (tail_.size() > longest_header) {
            tail_.clear();
        } else if (c == 'A' && tail_.size() >= 2 && tail_[tail_.size() - 2] == dc3) {
            if (const std::string name = header_name(tail_); !name.empty()) latest_ = name;
            tail_.clear();
        }
    }
}

const char* result_name(FileOutcome::Result r) {
    switch (r) {
    case FileOutcome::Result::completed: return "completed";
    case FileOutcome::Result::skipped: return "skipped";
    case FileOutcome::Result::not_sent: return "not sent";
    case FileOutcome::Result::failed: return "failed";
    }
    return "completed";
}

std::string how_text(const FileOutcome& f) {
    if (f.result != FileOutcome::Result::completed) return result_name(f.result);
    switch (f.how) {
    case FileOutcome::How::whole: return "new";
    case FileOutcome::How::resumed: return "resumed from byte " + std::to_string(f.resumed_from);
    case FileOutcome::How::verified: return "verified";
    case FileOutcome::How::found_whole: return "found whole";
    }
    return "new";
}

std::string system_reason(const std::string& text, const std::string& directory,
                          const std::vector<std::string>& sources) {
    if (!directory.empty()) {
        if (::access(directory.c_str(), W_OK | X_OK) != 0)
            return "receiving directory " + directory + ": " + std::strerror(errno);
        const status::Kind kind = status::read_status(text).kind;
        const bool disk = kind == status::Kind::disk_full || kind == status::Kind::disk_problem;
        struct statvfs vfs {};
        if (disk && ::statvfs(directory.c_str(), &vfs) == 0)
            return "receiving directory " + directory + ": " +
                   std::to_string(static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize) + " bytes free";
        return {};
    }
    for (const auto& f : sources) {
        struct stat st {};
        if (::stat(f.c_str(), &st) != 0) return f + ": " + std::strerror(errno);
        if (st.st_size == 0) return f + ": empty";
    }
    return receiver_refusal(status::read_status(text).kind);
}

FileTracker::FileTracker(std::vector<std::string> to_send, std::vector<std::string> sources, std::string directory)
    : to_send_(std::move(to_send)), sources_(std::move(sources)), directory_(std::move(directory)) {}

std::optional<FileOutcome> FileTracker::on_text(const std::string& t, uint64_t file_bytes, const std::string& announced) {
    const status::Event e = status::read_status(t);
    if (e.kind == status::Kind::progress && !e.name.empty()) {
        if (e.name != shown_ || announced_.empty()) announced_ = announced;
        shown_ = e.name;
    }
    if (e.kind == status::Kind::reconstructing) copy_checked_ = true;
    if (e.kind == status::Kind::stored_under) stored_under_ = e.name;
    if (!e.completes()) return std::nullopt;
    std::string name = e.name;
    if (name.empty()) name = full_name(shown_);
    done_.push_back(name);
    FileOutcome f;
    f.name = platform::console::cp437_to_utf8(name);
    f.path = path_on_disk(f.name);
    const std::string sent = announced_.empty() ? announced : announced_;
    if (!directory_.empty() && !sent.empty() && !same_name(sent, name)) f.sent_as = platform::console::cp437_to_utf8(sent);
    if (directory_.empty()) f.stored_as = platform::console::cp437_to_utf8(stored_under_);
    stored_under_.clear();
    describe_transfer(f, file_bytes - bytes_at_last_file_, e.kind == status::Kind::found_whole);
    bytes_at_last_file_ = file_bytes;
    copy_checked_ = false;
    announced_.clear();
    return f;
}

// The file's size at the receiver, and what this end moved for it: a
// receiver writes only the bytes after those its copy already held, a
// sender reads the whole file whether it sends its blocks or their checks.
void FileTracker::describe_transfer(FileOutcome& f, uint64_t moved, bool found_whole) const {
    f.size = size_on_disk(f.path);
    if (found_whole) {
        f.how = FileOutcome::How::found_whole;
        f.moved = 0;
    } else if (!directory_.empty()) {
        f.moved = moved;
        if (moved < f.size) {
            f.how = FileOutcome::How::resumed;
            f.resumed_from = f.size - moved;
        }
    } else if (copy_checked_) {
        f.how = FileOutcome::How::verified;
    } else {
        f.moved = std::min(moved, f.size);  // not the reads of a list file
    }
}

std::optional<FileOutcome> FileTracker::unfinished(uint64_t file_bytes) const {
    if (shown_.empty()) return std::nullopt;
    const std::string name = full_name(shown_);
    if (std::any_of(done_.begin(), done_.end(), [&](const std::string& d) { return same_name(d, name); }))
        return std::nullopt;
    FileOutcome f;
    f.result = FileOutcome::Result::failed;
    f.name = platform::console::cp437_to_utf8(name);
    f.path = path_on_disk(f.name);
    f.reason = "the transfer ended during it";
    f.moved = file_bytes - bytes_at_last_file_;
    if (!directory_.empty()) f.size = size_on_disk(f.path);
    return f;
}

// A file found whole by the block check is named by no text: the latest
// progress record shows its first 12 characters.
std::string FileTracker::full_name(const std::string& shown) const {
    // Takes the first match in sending order that is not done yet, so two names that begin alike
    // are closed one after the other.
    for (const auto& n : to_send_)
        if (starts_like(n, shown) &&
            std::none_of(done_.begin(), done_.end(), [&](const std::string& d) { return same_name(d, n); }))
            return n;
    if (directory_.empty() || shown.empty()) return shown;
    std::string found;
    std::error_code ec;
    // With ec, a directory that cannot be opened gives an empty loop, and the shown name is used.
    for (const auto& e : fs::directory_iterator(directory_, ec)) {
        const std::string n = platform::console::utf8_to_cp437(e.path().filename().string());
        if (!starts_like(n, shown)) continue;
        if (!found.empty()) return shown;  // more than one: say only what was shown
        found = n;
    }
    return found.empty() ? shown : found;
}

std::string FileTracker::path_on_disk(const std::string& name) const {
    if (name.empty()) return {};
    // The two lists run in parallel, entry i of one belonging to entry i of the other; the second
    // bound covers a shorter sources.
    for (size_t i = 0; i < to_send_.size() && i < sources_.size(); ++i)
        if (same_name(platform::console::cp437_to_utf8(to_send_[i]), name)) return sources_[i];
    if (directory_.empty()) return {};
    // The exact spelling is tried first, so NAME.TXT wins over name.txt when both exist; only then
    // does the search ignore case.
    const fs::path exact = fs::path(directory_) / name;
    std::error_code ec;
    if (fs::exists(exact, ec)) return exact.string();
    for (const auto& e : fs::directory_iterator(directory_, ec))
        if (same_name(e.path().filename().string(), name)) return e.path().string();
    return {};
}

std::vector<FileOutcome> FileTracker::unsent(bool completed, const std::string& final_text) const {
    // The plug-in skips a file that is missing or empty by its turn, and
    // ends saying the file is unknown when that was the last one.
    const bool plugin_skipped = completed || status::read_status(final_text).kind == status::Kind::unknown_file;
    std::vector<FileOutcome> out;
    for (const auto& n : to_send_) {
        if (std::any_of(done_.begin(), done_.end(), [&](const std::string& d) { return same_name(d, n); })) continue;
        FileOutcome f;
        f.name = platform::console::cp437_to_utf8(n);
        f.path = path_on_disk(f.name);
        if (plugin_skipped) {
            f.result = FileOutcome::Result::skipped;
            f.reason = "left out of the batch: missing or empty when its turn came";
        } else {
            f.result = FileOutcome::Result::not_sent;
            f.reason = "not sent: the transfer ended before it";
        }
        out.push_back(f);
    }
    return out;
}

}  // namespace host
