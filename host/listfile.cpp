#include "host/listfile.h"

#include <filesystem>

#include "host/dosname.h"
#include "host/errors.h"

namespace host {

std::string make_list_file(const std::vector<std::string>& paths) {
    if (paths.empty()) throw UsageError("a batch needs at least one file");
    if (paths.size() > max_batch_files)
        throw UsageError("a batch holds at most " + std::to_string(max_batch_files) + " files, " +
                         std::to_string(paths.size()) + " given; send them in several batches");
    std::string names, dirs;
    for (const auto& p : paths) {
        const std::filesystem::path path(p);
        const std::string file = path.filename().string();
        if (file.empty()) throw UsageError("\"" + p + "\" names no file");
        std::string dir = path.parent_path().string();
        if (dir.empty()) dir = ".";
        // The plug-in joins directory and name and keeps 80 characters;
        // the channel's file handle keeps 79.
        const std::string full = dos_name(dir + "/" + file);
        names += dos_name(file) + "\r\n";
        dirs += full.substr(0, full.size() - dos_name(file).size()) + "\r\n";
    }
    return names + "-\r\n" + dirs;
}

}  // namespace host
