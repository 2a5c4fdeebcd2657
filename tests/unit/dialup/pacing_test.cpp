// The version 5 sender's pacing: what it may have in flight, when what it
// gave counts as gone, and a going back.
#include <gtest/gtest.h>

#include "dialup/pacing.h"

namespace dialup {
namespace {

constexpr size_t free_room = 4095;

// Sends blocks first..last of 1700 bytes each, one a call, at `ms`.
void send(Pacer& p, uint64_t first, uint64_t last, uint64_t ms, uint64_t confirmed = 0) {
    for (uint64_t k = first; k <= last; ++k) {
        p.sent(k, ms);
        p.after(1700, confirmed, ms);
    }
}

TEST(Pacer, InFlightFollowsWhatTheReceiverConfirms) {
    Pacer p;
    EXPECT_EQ(p.room(free_room, 1), free_room);
    send(p, 1, 2, 0);
    EXPECT_EQ(p.room(free_room, 3), 0u) << "two blocks, none confirmed";
    EXPECT_FALSE(p.output_left(Pacer::first_delay_ms - 1));
    EXPECT_TRUE(p.output_left(Pacer::first_delay_ms));

    p.after(0, 2, 400);  // both confirmed 400 ms after they went
    EXPECT_TRUE(p.output_left(400)) << "the time they took has passed";
    EXPECT_EQ(p.room(free_room, 3), free_room);
    send(p, 3, 3, 400);
    EXPECT_EQ(p.room(free_room, 4), free_room);
    send(p, 4, 4, 400);
    EXPECT_EQ(p.room(free_room, 5), 0u) << "as many bytes as were confirmed are in flight";
    EXPECT_FALSE(p.output_left(799));
    EXPECT_TRUE(p.output_left(800));
}

TEST(Pacer, GoingBackCountsWhatWentAfterAsGone) {
    Pacer p;
    send(p, 1, 4, 0);
    EXPECT_EQ(p.room(free_room, 5), 0u);
    EXPECT_EQ(p.room(free_room, 2), free_room) << "the sender goes back to block 2";
    send(p, 2, 2, 10);
    EXPECT_EQ(p.room(free_room, 3), 0u);
}

}  // namespace
}  // namespace dialup
