// Loads a deliverable the way the real host does: dlopen from the directory
// of the running binary, the entries looked up by name, WEP called before
// dlclose.
#pragma once

#include <string>

#include "contract/entries.h"

namespace testhost {

enum class Variant { lineshunt, dialup };

const char* library_name(Variant v);
// Directory of the running binary (all binaries and plug-ins share it).
std::string binary_dir();

class Plugin {
public:
    // Throws std::runtime_error when the library or an entry is missing.
    explicit Plugin(Variant v);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    Variant variant() const { return variant_; }
    RazuEntry razu() const { return razu_; }
    RazuEntry racc() const { return racc_; }  // null for the line-shunt variant

private:
    Variant variant_;
    void* handle_ = nullptr;
    RazuEntry razu_ = nullptr;
    RazuEntry racc_ = nullptr;
    WepEntry wep_ = nullptr;
};

}  // namespace testhost
