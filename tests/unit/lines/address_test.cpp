#include <gtest/gtest.h>

#include "lines/endpoints.h"

using lines::LineKind;

TEST(LineAddress, ParsesEachKind) {
    struct Case {
        const char* text;
        LineKind kind;
        const char* path_or_host;
        uint16_t port;
    };
    const Case cases[] = {
        {"serial:/dev/ttyS0", LineKind::serial, "/dev/ttyS0", 0},
        {"pty", LineKind::pty, "", 0},
        {"pty:/tmp/line", LineKind::pty, "/tmp/line", 0},
        {"tcp:127.0.0.1:5000", LineKind::tcp, "127.0.0.1", 5000},
        {"tcp:[::1]:23", LineKind::tcp, "::1", 23},
        {"tcp-listen:5000", LineKind::tcp_listen, "", 5000},
        {"tcp-listen:0.0.0.0:65535", LineKind::tcp_listen, "0.0.0.0", 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto a = lines::parse_line_address(c.text);
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(c.kind == LineKind::serial || c.kind == LineKind::pty ? a.path : a.host, c.path_or_host);
        EXPECT_EQ(a.port, c.port);
    }
}

TEST(LineAddress, SerialFrameAndSpeed) {
    const auto a = lines::parse_line_address("serial:/dev/ttyUSB0,2400,7e2");
    EXPECT_EQ(a.frame.speed, 2400u);
    EXPECT_EQ(a.frame.data_bits, 7);
    EXPECT_EQ(a.frame.parity, 'E');
    EXPECT_EQ(a.frame.stop_bits, 2);
    const auto d = lines::parse_line_address("serial:/dev/ttyS1");
    EXPECT_EQ(d.frame.speed, 9600u);
    EXPECT_EQ(d.frame.data_bits, 8);
    EXPECT_EQ(d.frame.parity, 'N');
}

TEST(LineAddress, LoopChannelAndBaud) {
    const auto a = lines::parse_line_address("loop:32,9600");
    EXPECT_EQ(a.kind, LineKind::loop);
    EXPECT_EQ(a.loop_channel, 32);
    EXPECT_EQ(a.loop_baud, 9600u);
    EXPECT_EQ(lines::parse_line_address("loop:1").loop_baud, 0u);
}

TEST(LineAddress, RefusesMalformedWithItsText) {
    const char* bad[] = {"",           "modem:1",          "serial:",        "serial:/dev/x,fast",
                         "serial:/dev/x,9600,9N1", "serial:/dev/x,9600,8X1", "serial:/dev/x,9600,8N3",
                         "tcp:5000",   "tcp::5000",        "tcp:h:0",        "tcp:h:70000",
                         "tcp:h:50x",  "tcp-listen:",      "loop:0",         "loop:33",
                         "loop:",      "loop:2,0",         "tcp:[::1:5"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        try {
            lines::parse_line_address(text);
            ADD_FAILURE() << "accepted";
        } catch (const lines::LineError& e) {
            EXPECT_NE(std::string(e.what()), "");
        }
    }
}
