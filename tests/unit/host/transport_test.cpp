#include <gtest/gtest.h>

#include "host/channel.h"
#include "host/plugin.h"
#include "host/report.h"
#include "lines/loopline.h"

namespace {

std::string drain(platform::Line& line) {
    std::string got;
    uint8_t buf[512];
    for (size_t k; (k = line.read(buf, sizeof buf)) > 0;) got.append(reinterpret_cast<char*>(buf), k);
    return got;
}

}  // namespace

// Line traffic for the buffer contract: more than one I_Buffer per cycle
// can hold, with NUL bytes (line noise) every `nul_every` bytes, or none.
struct LineCase {
    const char* name;
    size_t total;
    size_t nul_every;
    friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
};

class DialTransport : public ::testing::TestWithParam<LineCase> {};

// Every byte but the NULs reaches the plug-in once, in order, whatever
// NULs stood between them; O_Buffer is sent and emptied after each call.
TEST_P(DialTransport, HostFillsAndEmptiesTheBuffersAsAgreed) {
    const LineCase c = GetParam();
    std::string sent, kept;
    for (size_t i = 0; i < c.total; ++i) {
        const char b = c.nul_every && i % c.nul_every == c.nul_every - 1 ? '\0' : static_cast<char>('A' + i % 26);
        sent += b;
        if (b != 0) kept += b;
    }
    auto plugin = host::Plugin::load(host::Variant::dial, FAKE_PLUGIN_DIR, "");
    auto pair = lines::make_loop_pair();
    auto line = std::make_shared<host::CountingLine>(pair->a());
    host::Job job{1, host::Variant::dial, host::JobMode::send, "x", false, {}};
    host::Channel channel(1, job, std::to_string(kept.size()), *plugin, line, 0);
    ASSERT_EQ(pair->b()->write(reinterpret_cast<const uint8_t*>(sent.data()), sent.size()), sent.size());

    channel.start();
    std::string echoed;
    for (int cycle = 0; cycle < 100 && channel.running(); ++cycle) {
        channel.cycle();
        echoed += drain(*pair->b());
    }
    channel.flush();
    echoed += drain(*pair->b());

    ASSERT_FALSE(channel.running());
    EXPECT_TRUE(channel.completed()) << channel.text();
    EXPECT_EQ(channel.text(), " X.TXT envoy\x82");
    EXPECT_EQ(echoed, "HELLO" + kept);
    EXPECT_EQ(line->bytes_in(), c.total);
    EXPECT_EQ(line->bytes_out(), kept.size() + 5);
}

INSTANTIATE_TEST_SUITE_P(Lines, DialTransport,
                         ::testing::Values(LineCase{"clean", 3000, 0}, LineCase{"nul_every_7", 3000, 7},
                                           LineCase{"nul_at_each_buffer_end", 3000, 254},
                                           LineCase{"nul_runs", 3000, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A channel whose line has not had its caller yet is waiting, not failed,
// on the console; once its command has run, it shows how that ended.
TEST(DialTransport, ChannelBeforeItsFirstCommandIsWaiting) {
    auto plugin = host::Plugin::load(host::Variant::dial, FAKE_PLUGIN_DIR, "");
    auto line = std::make_shared<host::CountingLine>(lines::make_loop_pair()->a());
    host::Job job{1, host::Variant::dial, host::JobMode::send, "x", false, {}};
    host::Channel channel(1, job, "0", *plugin, line, 0);
    host::ChannelState state;
    state.channel = &channel;
    EXPECT_NE(host::channel_line(state, host::Clock::now()).find("waiting"), std::string::npos);
    EXPECT_EQ(host::channel_line(state, host::Clock::now()).find("FAILED"), std::string::npos);
    channel.give_up("TIME-OUT");
    EXPECT_NE(host::channel_line(state, host::Clock::now()).find("FAILED"), std::string::npos);
}

TEST(DialTransport, MissingPluginIsAClearError) {
    EXPECT_THROW(host::Plugin::load(host::Variant::dial, "/nonexistent", ""), std::exception);
}
