// Loading a plug-in library and calling its entries.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "contract/entries.h"

namespace host {

enum class Variant { shunt, dial };

const char* variant_name(Variant v);   // "shunt" / "dial"
const char* plugin_file(Variant v);    // "libvavudeda.so" / "libvededevu.so"

class Plugin {
public:
    // Loads the variant's library from dir. The line-shunt library reads
    // "zodida.cfg" from the current directory while it loads, so the host
    // writes zodida_cfg into a fresh directory, loads from there and comes
    // back. Throws HostError when the library or an entry is missing.
    // note, when given, gets the host's line naming the library just
    // before it loads and just before it unloads, for both plug-ins write
    // the same farewell.
    using Note = std::function<void(const std::string&)>;
    static std::unique_ptr<Plugin> load(Variant v, const std::string& dir, const std::string& zodida_cfg,
                                        Note note = {});
    ~Plugin();  // WEP, then unload
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    Variant variant() const { return variant_; }
    void razu(TPar& p) const { razu_(&p); }
    bool has_racc() const { return racc_ != nullptr; }
    void racc(TPar& p) const { racc_(&p); }

private:
    Plugin(Variant v, void* handle, Note note);
    Variant variant_;
    void* handle_;
    Note note_;
    RazuEntry razu_ = nullptr;
    RazuEntry racc_ = nullptr;
    WepEntry wep_ = nullptr;
};

// Where the plug-ins are unless --plugins names a directory: beside razu in
// a build tree, else lib/razu/ beside the bin/ of an installed razu.
std::string default_plugin_directory();

}  // namespace host
