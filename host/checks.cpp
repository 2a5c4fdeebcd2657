#include "host/checks.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "host/errors.h"

namespace host {
namespace fs = std::filesystem;

namespace {

std::string ascii_upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The entry the DOS file layer finds for the upper-cased name the
// line-shunt plug-in asks for: that exact name, else the first entry in
// byte order that differs from it only in case.
std::string entry_found_for(const fs::path& dir, const std::string& upper) {
    // lstat does not follow links, so a symbolic link counts as an entry even when its target is
    // missing.
    struct stat st {};
    if (::lstat((dir / upper).c_str(), &st) == 0) return upper;
    std::string best;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        // With Data.txt and data.txt present and DATA.TXT asked for, Data.txt wins, because D
        // sorts before d in byte order.
        if (ascii_lower(name) == ascii_lower(upper) && (best.empty() || name < best)) best = name;
    }
    return best;
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

std::optional<FileToSend> check_file_to_send(const std::string& path, Variant v, DriveMap& drives,
                                             Problems& problems, uint64_t largest) {
    const auto bad = [&](const std::string& why) {
        problems.push_back(path + ": " + why);
        return std::nullopt;
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return bad(errno_text());
    if (!S_ISREG(st.st_mode)) return bad("not a regular file");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bad("cannot be read: " + errno_text());
    ::close(fd);
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size == 0) return bad("empty: the protocol sends no empty file");
    if (size > largest)
        return bad(std::to_string(size) + " bytes: larger than the " + std::to_string(largest_file) +
                   " bytes (65535 blocks) versions 1 to 4 can carry; version 5 carries it, on a channel whose "
                   "line carries 8 bits and whose version is not capped below 5");
    if (v == Variant::dial && (st.st_mode & S_IWUSR) == 0)
        return bad("read-only: the dial-up plug-in opens the file to send for writing too");
    FileToSend f{path, {}, size};
    try {
        f.dos = drives.file_name(path);
    } catch (const UsageError& e) {
        return bad(e.what());
    }
    const fs::path p(path);
    const std::string name = p.filename().string();
    if (v == Variant::shunt) {
        const fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
        const std::string found = entry_found_for(dir, ascii_upper(name));
        if (found != name)
            return bad("the line-shunt plug-in upper-cases names and would send " + found +
                       ", which differs from it only in case");
    }
    return f;
}

void check_receiving_directory(const std::string& dir, Problems& problems) {
    const std::string d = dir.empty() ? "." : dir;
    std::error_code ec;
    if (fs::exists(d, ec) && !fs::is_directory(d, ec)) {
        problems.push_back("receiving directory " + d + ": not a directory");
        return;
    }
    // Missing parents are made too, and a directory that already exists is no error.
    fs::create_directories(d, ec);
    if (ec) {
        problems.push_back("receiving directory " + d + ": cannot be made: " + ec.message());
        return;
    }
    // Making a file in a directory takes search permission as well as write permission.
    if (::access(d.c_str(), W_OK | X_OK) != 0)
        problems.push_back("receiving directory " + d + ": not writable: " + errno_text());
}

void refuse_if_any(const Problems& problems) {
    if (problems.empty()) return;
    if (problems.size() == 1) throw UsageError(problems.front());
    std::string text = std::to_string(problems.size()) + " problems, nothing was sent or received:";
    for (const auto& p : problems) text += "\n  " + p;
    throw UsageError(text);
}

}  // namespace host
