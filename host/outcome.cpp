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

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool same_name(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

bool starts_like(const std::string& name, const std::string& shown) {
    return !shown.empty() && upper(name).rfind(upper(shown), 0) == 0;
}

}  // namespace

const char* result_name(FileOutcome::Result r) {
    switch (r) {
    case FileOutcome::Result::completed: return "completed";
    case FileOutcome::Result::skipped: return "skipped";
    case FileOutcome::Result::not_sent: return "not sent";
    }
    return "completed";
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
    return {};
}

FileTracker::FileTracker(std::vector<std::string> to_send, std::vector<std::string> sources, std::string directory)
    : to_send_(std::move(to_send)), sources_(std::move(sources)), directory_(std::move(directory)) {}

std::optional<FileOutcome> FileTracker::on_text(const std::string& t) {
    const status::Event e = status::read_status(t);
    if (e.kind == status::Kind::progress && !e.name.empty()) shown_ = e.name;
    if (!e.completes()) return std::nullopt;
    std::string name = e.name;
    if (name.empty()) name = full_name(shown_);
    done_.push_back(name);
    FileOutcome f;
    f.name = platform::console::cp437_to_utf8(name);
    f.path = path_on_disk(f.name);
    return f;
}

// A file found whole by the block check is named by no text: the latest
// progress record shows its first 12 characters.
std::string FileTracker::full_name(const std::string& shown) const {
    for (const auto& n : to_send_)
        if (starts_like(n, shown) &&
            std::none_of(done_.begin(), done_.end(), [&](const std::string& d) { return same_name(d, n); }))
            return n;
    if (directory_.empty() || shown.empty()) return shown;
    std::string found;
    std::error_code ec;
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
    for (size_t i = 0; i < to_send_.size() && i < sources_.size(); ++i)
        if (same_name(platform::console::cp437_to_utf8(to_send_[i]), name)) return sources_[i];
    if (directory_.empty()) return {};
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
