/*
 * Makes a uniquely named directory and removes it when the object dies, with the current directory
 * saved beforehand and restored before the removal.
 */
#include "tests/support/workdir.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testhost {

namespace fs = std::filesystem;

Workdir::Workdir(Cwd cwd, const fs::path& under) : previous_(fs::current_path()) {
    std::string tmpl = (under / "razu-test-XXXXXX").string();
    // mkdtemp fills in the six X's in tmpl itself, so path_ can take the name only afterwards.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("cannot make a temporary directory under " + under.string() + ": " +
                                 std::strerror(errno));
    path_ = tmpl;
    if (cwd == Cwd::enter) fs::current_path(path_);
}

Workdir::~Workdir() {
    std::error_code ec;
    // The error_code overload keeps a failure here from throwing out of the destructor.
    fs::current_path(previous_, ec);
    if (std::getenv("RAZU_KEEP_WORKDIR"))
        std::fprintf(stderr, "kept %s\n", path_.c_str());
    else
        fs::remove_all(path_, ec);
}

}  // namespace testhost
