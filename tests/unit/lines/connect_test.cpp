// Outgoing connects (tcp:, ws://, wss://) against peers that never answer:
// each gives up at its deadline, and at once when a stop is asked for.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "lines/endpoints.h"
#include "lines/websocket_line.h"
#include "tests/support/sockets.h"

using namespace lines;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using Open = std::function<void(uint16_t port, uint32_t timeout_ms, const std::function<bool()>& stop)>;

struct Case {
    const char* name;
    Open open;
};

const Case cases[] = {
    {"tcp", [](uint16_t port, uint32_t ms, const std::function<bool()>& stop) { connect_tcp("127.0.0.1", port, ms, stop); }},
    {"ws",
     [](uint16_t port, uint32_t ms, const std::function<bool()>& stop) {
         connect_websocket(false, "127.0.0.1", port, "/", ms, {}, stop);
     }},
    {"wss",
     [](uint16_t port, uint32_t ms, const std::function<bool()>& stop) {
         connect_websocket(true, "127.0.0.1", port, "/", ms, {}, stop);
     }},
};

// How long the open took, and what it said when it gave up.
std::pair<Clock::duration, std::string> time_failing(const Case& c, uint16_t port, uint32_t timeout_ms,
                                                     const std::function<bool()>& stop) {
    const auto t0 = Clock::now();
    std::string why = "connected";
    try {
        c.open(port, timeout_ms, stop);
    } catch (const LineError& e) {
        why = e.what();
    }
    return {Clock::now() - t0, why};
}

std::function<bool()> stop_after(Clock::duration d) {
    const auto at = Clock::now() + d;
    return [at] { return Clock::now() >= at; };
}

}  // namespace

TEST(OutgoingConnect, GivesUpAtItsDeadlineWhenNobodyAnswers) {
    const testhost::SilentListener hole(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [took, why] = time_failing(c, hole.port(), 300, {});
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 3s);
        EXPECT_NE(why.find("cannot connect"), std::string::npos) << why;
        EXPECT_NE(why.find(std::to_string(hole.port())), std::string::npos) << why;
    }
}

// While reaching the peer, and while waiting for its handshake, a stop
// ends the open well before any limit.
TEST(OutgoingConnect, StopsWhenAskedWhileConnectingOrInTheHandshake) {
    const testhost::SilentListener hole(true), mute(false);
    for (const auto& c : cases) {
        for (const testhost::SilentListener* peer : {&hole, &mute}) {
            if (peer == &mute && std::string(c.name) == "tcp") continue;  // no handshake on tcp:
            SCOPED_TRACE(std::string(c.name) + (peer == &hole ? " to a black hole" : " to a mute server"));
            const auto [took, why] = time_failing(c, peer->port(), 60000, stop_after(200ms));
            EXPECT_LT(took, 2s);
            EXPECT_NE(why.find("interrupted"), std::string::npos) << why;
        }
    }
}
