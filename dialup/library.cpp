// Load-time start-up and the exit entry of libvededevu.so.
#include "contract/entries.h"
#include "dialup/lifecycle.h"

namespace {

__attribute__((constructor)) void load_vededevu() { dialup::start_up(); }

}  // namespace

extern "C" void WEP(void) { dialup::shut_down(); }
