// The walk of every plug-in text, built with emscripten and run under node:
// the browser host reads the texts with the same table. Exits 1 on a
// misreading, naming each.
#include <cstdio>

#include "tests/unit/status/plugin_texts.h"

int main() {
    const auto cases = statustest::every_plugin_text();
    const auto bad = statustest::misreadings(cases);
    for (const auto& b : bad) std::printf("misread: %s\n", b.c_str());
    std::printf("%zu texts of both plug-ins walked, %zu misread\n", cases.size(), bad.size());
    return bad.empty() ? 0 : 1;
}
