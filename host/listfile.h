// The list file of a batch: m file names, one unused line, then the m
// directories that hold them, one a line.
#pragma once

#include <string>
#include <vector>

namespace host {

// The plug-in takes at most 11 files per list (23 counted lines).
inline constexpr size_t max_batch_files = 11;

// The list file text for the given paths (UTF-8, as the user gave them).
// Throws UsageError for more than 11 files or a name the plug-ins cannot
// take (see dos_name).
std::string make_list_file(const std::vector<std::string>& paths);

}  // namespace host
