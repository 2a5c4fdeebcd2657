// The one temporary directory of the C++ tests and fuzz targets.
#pragma once

#include <filesystem>

namespace testhost {

// A fresh directory, by default made the current directory (the line-shunt
// variant reads "zodida.cfg" from there when it loads). On destruction the
// directory current at construction is current again and the directory is
// removed, unless RAZU_KEEP_WORKDIR is set: then it stays for a look and
// its path goes to stderr.
class Workdir {
public:
    enum class Cwd { enter, keep };
    explicit Workdir(Cwd cwd = Cwd::enter,
                     const std::filesystem::path& under = std::filesystem::temp_directory_path());
    ~Workdir();
    Workdir(const Workdir&) = delete;
    Workdir& operator=(const Workdir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

}  // namespace testhost
