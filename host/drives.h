// Linux directories handed to the plug-ins as DOS drives, as DOS emulators
// mount folders: "D:\REPORT.TXT" stands for
// /srv/minitel/uploads/2026/REPORT.TXT whatever the length of the Linux
// path, so no Linux path length ever reaches a plug-in.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace host {

// "X:\" takes 3 of the 79 characters a plug-in keeps of a name.
inline constexpr size_t drive_prefix = 3;

class DriveMap {
public:
    // "X:\" for a directory; the same directory (once made absolute and
    // canonical) keeps its letter. Letters go from D to Z, then A to C.
    // Throws UsageError naming the directory when every letter is taken.
    std::string drive_of(const std::string& directory);
    // "X:\NAME" for a file: the drive of its directory and its name as
    // dos_file_name checks it.
    std::string file_name(const std::string& path);
    // Hands every letter to the platform's DOS file layer.
    void install() const;
    const std::vector<std::pair<char, std::string>>& drives() const { return drives_; }

private:
    std::vector<std::pair<char, std::string>> drives_;
};

}  // namespace host
