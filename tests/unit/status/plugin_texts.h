// Every text the two plug-ins leave in register A, built by their own
// tables and builders, with the reading each must get. Shared by the native
// test and the check the wasm build runs under node (no GoogleTest there).
#pragma once

#include <string>
#include <vector>

#include "status/status.h"

namespace statustest {

struct Case {
    std::string text;  // code page 437
    status::Kind kind;
    std::string name = {};
    int percent = -1;
    int block = -1;
    std::string detail = {};
};

std::vector<Case> every_plugin_text();

// One line for each case whose reading differs from what it expects, and
// for each engine code with words that the cases above give no kind.
std::vector<std::string> misreadings(const std::vector<Case>& cases);

}  // namespace statustest
