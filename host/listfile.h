// The list file of a batch: m file names, one unused line, then the m
// directories that hold them, one a line.
#pragma once

#include <string>
#include <vector>

namespace host {

// The plug-in takes at most 11 files per list (23 counted lines).
inline constexpr size_t max_batch_files = 11;

// A list file for the given Linux paths, with Linux directories, as a
// user writes one for `razu batch`. Throws UsageError for more than 11
// files or a path that names no file.
std::string make_list_file(const std::vector<std::string>& paths);

// The Linux paths a list file names, counted by the plug-in's own rules
// (the first word of each line; a line that is empty, blank or starts
// with a tab does not count). A directory may use "\" or "/". Throws
// UsageError naming the list and what is wrong with it.
std::vector<std::string> read_list_file(const std::string& text, const std::string& list_name);

// The list the plug-in reads: the names, "-", then each file's drive
// ("X:\"); dos_files are "X:\NAME" names from DriveMap::file_name.
std::string plugin_list_file(const std::vector<std::string>& dos_files);

// The lists of a batch of any size, in order: 11 files each, the last
// one the rest. The plug-in runs one list a command, a session each.
std::vector<std::string> plugin_list_files(const std::vector<std::string>& dos_files);

}  // namespace host
