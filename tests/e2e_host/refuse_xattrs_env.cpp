// Linked into the test build of razu: RAZU_REFUSE_XATTRS=1 in the
// environment makes it act, from its start, as on a file system that
// refuses extended attributes.
#include <cstdlib>
#include <string>

#include "platform/faults.h"

namespace {

const bool refusing_xattrs = [] {
    const char* v = std::getenv("RAZU_REFUSE_XATTRS");
    const bool on = v && std::string(v) == "1";
    platform::dos::refuse_extended_attributes(on);
    return on;
}();

}  // namespace
