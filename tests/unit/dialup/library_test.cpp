// Loading the real libvededevu.so in a process of its own: the banner it
// shows at load must not depend on the order in which the library's files
// were initialised.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/console.h"

namespace {

namespace console = platform::console;

// Loads the library and exits 0 when the load showed the banner, 1 if not.
[[noreturn]] void load_and_check_banner() {
    console::clear_recording();
    if (!dlopen(VEDEDEVU_SO, RTLD_NOW | RTLD_LOCAL)) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::_Exit(1);
    }
    const std::vector<std::string> banner{"", "DLL VEDEDEVU Version \xE1" "1.0 install\x82" "e"};
    const bool shown = console::recorded_lines() == banner;
    std::fputs(shown ? "banner shown\n" : "banner wrong\n", stderr);
    std::_Exit(shown ? 0 : 1);
}

TEST(LibraryDeathTest, LoadInAFreshProcessShowsTheBanner) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-executes: nothing loaded yet
    EXPECT_EXIT(load_and_check_banner(), ::testing::ExitedWithCode(0), "banner shown");
}

}  // namespace
