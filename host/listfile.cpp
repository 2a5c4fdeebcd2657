#include "host/listfile.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "host/errors.h"

namespace host {
namespace fs = std::filesystem;

namespace {

void check_count(size_t n) {
    if (n == 0) throw UsageError("a batch needs at least one file");
    if (n > max_batch_files)
        throw UsageError("a batch holds at most " + std::to_string(max_batch_files) + " files, " +
                         std::to_string(n) + " given; send them in several batches");
}

// The plug-in's reading of a line: its first word, or nothing when the line
// does not count. A line of blanks then a tab counts, as an empty word.
bool first_word(const std::string& line, std::string& word) {
    // "  a.txt b" gives "a.txt". An empty line, blanks alone or a tab in first place do not count.
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos || line[start] == '\t') {
        word.clear();
        return start != std::string::npos && start > 0;
    }
    const size_t end = line.find_first_of(" \t", start);
    word = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}

}  // namespace

std::string make_list_file(const std::vector<std::string>& paths) {
    check_count(paths.size());
    std::string names, dirs;
    for (const auto& p : paths) {
        const fs::path path(p);
        const std::string file = path.filename().string();
        if (file.empty()) throw UsageError("\"" + p + "\" names no file");
        const std::string dir = path.parent_path().string();
        names += file + "\r\n";
        // A bare file name gets "." because an empty directory line would not count and would
        // shift the pairing.
        dirs += (dir.empty() ? "." : dir) + "\r\n";
    }
    return names + "-\r\n" + dirs;
}

std::vector<std::string> read_list_file(const std::string& text, const std::string& list_name) {
    std::vector<std::string> counted;
    std::istringstream in(text);
    std::string line, word;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The cut comes before the word is taken, so a word crossing byte 255 is shortened and one
        // starting beyond it is not seen.
        if (line.size() > 255) line.resize(255);
        if (!first_word(line, word)) continue;
        counted.push_back(word);
        // Stops while reading, so an overlong list is not collected in full first.
        if (counted.size() > 2 * max_batch_files + 1)
            throw UsageError("list " + list_name + ": more than " + std::to_string(2 * max_batch_files + 1) +
                             " lines that count (at most " + std::to_string(max_batch_files) + " files)");
    }
    if (counted.size() % 2 == 0)
        throw UsageError("list " + list_name + ": " + std::to_string(counted.size()) +
                         " lines count; a list holds m names, one unused line and m directories (an odd number)");
    // With 7 counted lines m is 3: names at 0 to 2, the unused line at 3, directories at 4 to 6. A
    // single line gives 0, which check_count() refuses.
    const size_t m = counted.size() / 2;
    check_count(m);
    std::vector<std::string> paths;
    for (size_t i = 0; i < m; ++i) {
        std::string name = counted[i], dir = counted[m + 1 + i];
        if (dir.empty()) throw UsageError("list " + list_name + ": the directory of " + name + " is empty");
        if (dir.size() >= 2 && dir[1] == ':')
            throw UsageError("list " + list_name + ": directory \"" + dir +
                             "\" names a DOS drive; write the Linux directory (razu maps it to a drive itself)");
        // Backslashes become slashes in both parts, so "a\b" is read as a Linux subdirectory.
        for (std::string* s : {&name, &dir})
            for (char& c : *s)
                if (c == '\\') c = '/';
        paths.push_back((fs::path(dir) / name).string());
    }
    return paths;
}

std::string plugin_list_file(const std::vector<std::string>& dos_files) {
    check_count(dos_files.size());
    std::string names, dirs;
    for (const auto& f : dos_files) {
        // Each entry must start with a three-character drive prefix: "D:\A.TXT" is split into
        // "A.TXT" and "D:\". An entry shorter than that makes substr() throw.
        names += f.substr(3) + "\r\n";
        dirs += f.substr(0, 3) + "\r\n";
    }
    return names + "-\r\n" + dirs;
}

std::vector<std::string> plugin_list_files(const std::vector<std::string>& dos_files) {
    std::vector<std::string> lists;
    auto from = dos_files.begin();
    do {  // an empty batch is refused by plugin_list_file
        const auto to = from + static_cast<std::ptrdiff_t>(
                                   std::min<size_t>(max_batch_files, static_cast<size_t>(dos_files.end() - from)));
        lists.push_back(plugin_list_file({from, to}));
        from = to;
    } while (from != dos_files.end());
    return lists;
}

}  // namespace host
