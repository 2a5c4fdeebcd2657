#include "host/plugin.h"

#include <dlfcn.h>
#include <fstream>
#include <unistd.h>

#include <filesystem>

#include "host/errors.h"
#include "host/log.h"

namespace host {
namespace fs = std::filesystem;

const char* variant_name(Variant v) { return v == Variant::shunt ? "shunt" : "dial"; }
const char* plugin_file(Variant v) { return v == Variant::shunt ? "libvavudeda.so" : "libvededevu.so"; }

namespace {

// Runs the load in a scratch directory holding the configuration, then
// returns to the directory the user's paths are relative to.
class ScratchDirectory {
public:
    explicit ScratchDirectory(const std::string& zodida_cfg) {
        std::string tmpl = (fs::temp_directory_path() / "razu-cfg-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw HostError("cannot make a scratch directory for zodida.cfg");
        dir_ = tmpl;
        std::ofstream out(dir_ / "zodida.cfg", std::ios::binary);
        out << zodida_cfg;
        out.close();
        if (!out) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
            throw HostError("cannot write zodida.cfg for the plug-in in " + dir_.string());
        }
        back_ = fs::current_path();
        fs::current_path(dir_);
    }
    ~ScratchDirectory() {
        std::error_code ec;
        fs::current_path(back_, ec);
        fs::remove_all(dir_, ec);
    }

private:
    fs::path dir_, back_;
};

fs::path binary_directory() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // Falls back to the current directory when the link cannot be read.
    return ec ? fs::path(".") : self.parent_path();
}

// "libvavudeda.so (line shunt)": the library, as the host's notes name it.
std::string library_name(Variant v) {
    return std::string(plugin_file(v)) + (v == Variant::shunt ? " (line shunt)" : " (dial-up)");
}

template <class T>
T entry(void* handle, const char* name) {
    return reinterpret_cast<T>(::dlsym(handle, name));
}

}  // namespace

Plugin::Plugin(Variant v, void* handle, Note note) : variant_(v), handle_(handle), note_(std::move(note)) {}

std::unique_ptr<Plugin> Plugin::load(Variant v, const std::string& dir, const std::string& zodida_cfg, Note note) {
    const std::string path = (fs::path(dir) / plugin_file(v)).string();
    if (!fs::exists(path)) throw HostError("plug-in " + path + " not found (see --plugins)");
    if (note) note("loading " + library_name(v));
    void* handle = nullptr;
    {
        ScratchDirectory scratch(zodida_cfg);
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!handle) throw HostError(std::string("cannot load ") + path + ": " + ::dlerror());
    log::detail("razu: plug-in " + path + " loaded");
    std::unique_ptr<Plugin> p(new Plugin(v, handle, std::move(note)));
    p->razu_ = entry<RazuEntry>(handle, "RAZU");
    p->wep_ = entry<WepEntry>(handle, "WEP");
    if (v == Variant::dial) p->racc_ = entry<RazuEntry>(handle, "RACC");
    if (!p->razu_ || !p->wep_ || (v == Variant::dial && !p->racc_))
        throw HostError(path + " lacks one of its entries RAZU, WEP" + (v == Variant::dial ? ", RACC" : ""));
    return p;
}

Plugin::~Plugin() {
    if (note_) note_("unloading " + library_name(variant_));
    if (wep_) wep_();
    ::dlclose(handle_);
}

std::string default_plugin_directory() {
    const fs::path bin = binary_directory();
    std::error_code ec;
    if (fs::exists(bin / plugin_file(Variant::shunt), ec)) return bin.string();
    return (bin / RAZU_INSTALLED_PLUGINS).lexically_normal().string();
}

}  // namespace host
