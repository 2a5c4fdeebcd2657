/*
 * Turns a plug-in's status texts into one outcome per file. FileTracker sees each text of a run: a
 * progress record leaves its short name behind, and a completion text closes a file under the name
 * it carries or, failing that, the one left behind. Closed names go into done_, and unsent later
 * reports the names to send that are not in it. Names to send and done names stay in code page
 * 437, while outcomes carry UTF-8; comparisons ignore the case of ASCII letters.
 */
#include "host/outcome.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/console.h"

namespace host {
namespace fs = std::filesystem;

namespace {

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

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

}  // namespace

const char* result_name(FileOutcome::Result r) {
    switch (r) {
    case FileOutcome::Result::completed: return "completed";
    case FileOutcome::Result::skipped: return "skipped";
    case FileOutcome::Result::not_sent: return "not sent";
    }
    return "completed";
}

std::string completed_name(const std::string& t) {
    // The tails are code page 437: 0x87 is ç and 0x82 is é. A hex escape takes in every hex digit
    // after it, so a tail with a letter from a to f right after one would need a split literal.
    for (const char* tail : {" re\x87u", " \x82mis", " envoy\x82"}) {
        const std::string suffix = tail;
        if (!ends_with(t, suffix)) continue;
        std::string name = t.substr(0, t.size() - suffix.size());
        // " A.TXT" with its tail removed still has the blank the text began with.
        if (!name.empty() && name.front() == ' ') name.erase(0, 1);
        return name;
    }
    return {};
}

std::string progress_name(const std::string& t) {
    // A progress record is exactly 19 characters and ends in "%"; its name field is the 14
    // characters from index 2.
    if (t.size() != 19 || t[18] != '%') return {};
    std::string name = t.substr(2, 14);
    const size_t a = name.find_first_not_of(' ');
    if (a == std::string::npos) return {};
    // Trims both ends: for "  AB.C  " the first letter is at 2 and the last at 5, so 5 - 2 + 1 = 4
    // characters are kept.
    return name.substr(a, name.find_last_not_of(' ') - a + 1);
}

std::string system_reason(const std::string& text, const std::string& directory,
                          const std::vector<std::string>& sources) {
    // A non-empty directory means a receiving command; the sources are then not looked at.
    if (!directory.empty()) {
        // Creating a file in a directory takes both write and search permission. errno is read in
        // the same statement, before another call can change it.
        if (::access(directory.c_str(), W_OK | X_OK) != 0)
            return "receiving directory " + directory + ": " + std::strerror(errno);
        const bool disk = text.find("DISQUE") != std::string::npos || text.find("disque") != std::string::npos;
        // The free space is given only when the failure text speaks of the disk. The cast makes
        // the product 64 bits wide: 1000 blocks of 4096 bytes give 4096000.
        struct statvfs vfs {};
        if (disk && ::statvfs(directory.c_str(), &vfs) == 0)
            return "receiving directory " + directory + ": " +
                   std::to_string(static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize) + " bytes free";
        return {};
    }
    // Stops at the first source with a problem, in sending order.
    for (const auto& f : sources) {
        struct stat st {};
        if (::stat(f.c_str(), &st) != 0) return f + ": " + std::strerror(errno);
        if (st.st_size == 0) return f + ": empty";
    }
    return {};
}

FileTracker::FileTracker(std::vector<std::string> to_send, std::vector<std::string> sources, std::string directory)
    : to_send_(std::move(to_send)), sources_(std::move(sources)), directory_(std::move(directory)) {}

std::optional<FileOutcome> FileTracker::on_text(const std::string& t, bool completion) {
    // Other texts leave shown_ alone, so the name survives until a completion text that carries
    // none.
    if (const std::string shown = progress_name(t); !shown.empty()) shown_ = shown;
    if (!completion) return std::nullopt;
    std::string name = completed_name(t);
    if (name.empty()) name = full_name(shown_);
    // Recorded before the next text, so that full_name and unsent pass over this file from now on.
    done_.push_back(name);
    // The result keeps its default, completed.
    FileOutcome f;
    f.name = platform::console::cp437_to_utf8(name);
    f.path = path_on_disk(f.name);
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
    // ends with "FICHIER INCONNU" when that was the last one.
    const bool plugin_skipped = completed || final_text.find("FICHIER INCONNU") != std::string::npos;
    std::vector<FileOutcome> out;
    for (const auto& n : to_send_) {
        // Matched by name, not by count, as a skipped file may lie between two completed ones.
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
