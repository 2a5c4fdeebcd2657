// Loading and unloading the real libvavudeda.so: banner, hooks, WEP, and the
// missing configuration file.
#include <dlfcn.h>

#include <cstdio>
#include <fstream>

#include "tests/unit/engine/channel_fixture.h"

namespace enginetest {
namespace {

const std::string banner = "DLL VEDEDEVU SHUNT Version \xE1" "3.10 install\x82" "e";
const std::string goodbye = "DLL VEDEDEVU d\x82" "sinstall\x82" "e";

class LibraryTest : public ChannelTest {
protected:
    testhost::Workdir cwd;
    platform::Handler fossil_before = nullptr, keyboard_before = nullptr;

    void SetUp() override {
        ChannelTest::SetUp();
        fossil_before = platform::getvect(platform::int_fossil);
        keyboard_before = platform::getvect(platform::int_keyboard);
    }
    void write_config(const std::string& text) { std::ofstream(cwd.path() / "zodida.cfg") << text; }

public:
    bool vectors_untouched() const {
        return platform::getvect(platform::int_fossil) == fossil_before &&
               platform::getvect(platform::int_keyboard) == keyboard_before;
    }
};

TEST_F(LibraryTest, LoadAnnouncesAndHooksUnloadSaysGoodbyeAndUnhooks) {
    write_config("NOMBRE=1\nVOIE=1 X 4\n");
    void* lib = dlopen(VAVUDEDA_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_EQ(platform::console::recorded_lines(), (std::vector<std::string>{"", banner}));
    ASSERT_EQ(platform::console::recorded_tones().size(), 1u);
    EXPECT_EQ(platform::console::recorded_tones()[0].hz, 700);
    EXPECT_EQ(platform::console::recorded_tones()[0].ms, 2000);
    EXPECT_EQ(platform::console::color(), 7);
    EXPECT_FALSE(vectors_untouched());

    // A transfer still running at unload gives its port back.
    auto line = wire(1, 3);
    auto razu = reinterpret_cast<RazuEntry>(dlsym(lib, "RAZU"));
    auto wep = reinterpret_cast<WepEntry>(dlsym(lib, "WEP"));
    ASSERT_NE(razu, nullptr);
    ASSERT_NE(wep, nullptr);
    auto p = make_tpar(1, "", {"R"});
    razu(p.get());
    ASSERT_EQ(p->Etat_Sortie, Reviens);
    platform::Regs host_send;
    host_send.ax = 0x0B00 | 'x';
    host_send.dx = 3;  // the configured port of channel 1, now shunted
    platform::intr(platform::int_fossil, host_send);
    EXPECT_EQ(host_send.ax, 1);
    platform::fossil::pump();
    uint8_t byte;
    EXPECT_EQ(line->b()->read(&byte, 1), 0u);

    platform::console::clear_recording();
    wep();
    EXPECT_TRUE(vectors_untouched());
    EXPECT_EQ(platform::console::recorded_lines(), (std::vector<std::string>{"", goodbye}));
    ASSERT_EQ(platform::console::recorded_tones().size(), 1u);
    EXPECT_EQ(platform::console::recorded_tones()[0].hz, 440);
    EXPECT_EQ(platform::console::recorded_tones()[0].ms, 100);

    wep();  // a second unload call changes nothing
    EXPECT_EQ(platform::console::recorded_lines().size(), 2u);
    dlclose(lib);
}

using LibraryDeathTest = LibraryTest;

TEST_F(LibraryDeathTest, MissingConfigurationEndsTheProcessWithNoHookLeft) {
    EXPECT_EXIT(
        {
            static LibraryTest* self = this;
            std::atexit([] { std::fputs(self->vectors_untouched() ? "no hook left\n" : "hooked\n", stderr); });
            dlopen(VAVUDEDA_SO, RTLD_NOW | RTLD_LOCAL);
        },
        ::testing::ExitedWithCode(5), "fichier ZODIDA.CFG introuvable\n(.|\n)*no hook left");
}

}  // namespace
}  // namespace enginetest
