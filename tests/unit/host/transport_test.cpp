#include <gtest/gtest.h>

#include "host/channel.h"
#include "host/plugin.h"
#include "platform/line.h"

namespace {

std::string drain(platform::Line& line) {
    std::string got;
    uint8_t buf[512];
    for (size_t k; (k = line.read(buf, sizeof buf)) > 0;) got.append(reinterpret_cast<char*>(buf), k);
    return got;
}

}  // namespace

TEST(DialTransport, HostFillsAndEmptiesTheBuffersAsAgreed) {
    auto plugin = host::Plugin::load(host::Variant::dial, FAKE_PLUGIN_DIR, "");
    auto pair = platform::make_loop_pair();
    auto line = std::make_shared<host::CountingLine>(pair->a());
    const size_t total = 3000;  // more than one I_Buffer per cycle can hold
    host::Job job{1, host::Variant::dial, host::JobMode::send, "x", false};
    host::Channel channel(1, job, std::to_string(total), *plugin, line, 0);

    std::string sent;
    for (size_t i = 0; i < total; ++i) sent += static_cast<char>('A' + i % 26);
    ASSERT_EQ(pair->b()->write(reinterpret_cast<const uint8_t*>(sent.data()), sent.size()), total);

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
    EXPECT_EQ(echoed, "HELLO" + sent);  // every byte, in order, sent once
    EXPECT_EQ(line->bytes_in(), total);
    EXPECT_EQ(line->bytes_out(), total + 5);
}

TEST(DialTransport, MissingPluginIsAClearError) {
    EXPECT_THROW(host::Plugin::load(host::Variant::dial, "/nonexistent", ""), std::exception);
}
