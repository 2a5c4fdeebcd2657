/*
 * Finds the plug-in beside the running binary, loads it and resolves its entries, so that a
 * constructed Plugin is ready to call.
 */
#include "tests/support/plugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <stdexcept>

namespace testhost {

const char* library_name(Variant v) { return v == Variant::lineshunt ? "libvavudeda.so" : "libvededevu.so"; }

std::string binary_dir() {
    char buf[PATH_MAX];
    // readlink adds no terminating zero; the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
    std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

namespace {

void* entry(void* handle, const char* name, bool required) {
    void* sym = dlsym(handle, name);
    if (!sym && required) throw std::runtime_error(std::string("entry ") + name + " not exported");
    return sym;
}

}  // namespace

Plugin::Plugin(Variant v) : variant_(v) {
    std::string path = binary_dir() + "/" + library_name(v);
    // RTLD_NOW makes an unresolved symbol fail here and not at a later call; RTLD_LOCAL keeps the
    // same entry names of two loaded variants apart.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    try {
        razu_ = reinterpret_cast<RazuEntry>(entry(handle_, "RAZU", true));
        wep_ = reinterpret_cast<WepEntry>(entry(handle_, "WEP", true));
        racc_ = reinterpret_cast<RazuEntry>(entry(handle_, "RACC", v == Variant::dialup));
    } catch (...) {
        dlclose(handle_);
        throw;
    }
}

Plugin::~Plugin() {
    wep_();
    dlclose(handle_);
}

}  // namespace testhost
