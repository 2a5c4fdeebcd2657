#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "lines/loopline.h"
#include "platform/clock.h"

namespace lines {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

Bytes read_all(Line& line) {
    Bytes out;
    uint8_t buf[4096];
    while (size_t k = line.read(buf, sizeof buf)) out.insert(out.end(), buf, buf + k);
    return out;
}

// Sends the bytes a to b in pieces, as the driver pump would, and returns
// what arrives.
Bytes carry(const LoopOptions& opts, const Bytes& data) {
    auto pair = make_loop_pair(opts);
    Bytes got;
    for (size_t at = 0; at < data.size();) {
        at += pair->a()->write(data.data() + at, std::min<size_t>(1000, data.size() - at));
        const Bytes part = read_all(*pair->b());
        got.insert(got.end(), part.begin(), part.end());
    }
    platform::clock::advance_ms(100'000'000);
    const Bytes rest = read_all(*pair->b());
    got.insert(got.end(), rest.begin(), rest.end());
    return got;
}

class Loop : public ::testing::Test {
protected:
    void SetUp() override { platform::clock::set_virtual(0); }
    void TearDown() override { platform::clock::set_real(); }
};

TEST_F(Loop, UnthrottledCarriesBothWaysAtOnce) {
    auto pair = make_loop_pair();
    const Bytes ab = {1, 2, 3}, ba = {9};
    EXPECT_EQ(pair->a()->write(ab.data(), ab.size()), 3u);
    EXPECT_EQ(pair->b()->write(ba.data(), ba.size()), 1u);
    EXPECT_EQ(read_all(*pair->b()), ab);
    EXPECT_EQ(read_all(*pair->a()), ba);
    EXPECT_EQ(pair->bytes_a_to_b(), 3u);
    EXPECT_EQ(pair->bytes_b_to_a(), 1u);
    EXPECT_EQ(pair->a()->describe(), "loop");
    EXPECT_EQ(pair->a()->fd(), -1);
}

TEST_F(Loop, ThrottledLineDeliversAtLineRateInClockTime) {
    LoopOptions opts;
    opts.baud = 9600;  // 960 bytes a second: one byte every 1.0417 ms
    auto pair = make_loop_pair(opts);
    const Bytes data = random_bytes(960, 7);
    ASSERT_EQ(pair->a()->write(data.data(), data.size()), data.size());
    EXPECT_TRUE(read_all(*pair->b()).empty());
    platform::clock::advance_ms(1);
    EXPECT_TRUE(read_all(*pair->b()).empty());
    platform::clock::advance_ms(1);
    EXPECT_EQ(read_all(*pair->b()).size(), 1u);
    platform::clock::advance_ms(498);
    EXPECT_EQ(read_all(*pair->b()).size(), 479u);  // 480 bytes by 500 ms
    platform::clock::advance_ms(499);
    EXPECT_EQ(read_all(*pair->b()).size(), 479u);
    platform::clock::advance_ms(1);
    EXPECT_EQ(read_all(*pair->b()).size(), 1u);
}

TEST_F(Loop, BytesWrittenLaterQueueBehindTheLineBacklog) {
    LoopOptions opts;
    opts.baud = 10000;  // one byte a millisecond
    auto pair = make_loop_pair(opts);
    const Bytes first(10, 'a'), second(5, 'b');
    pair->a()->write(first.data(), first.size());
    platform::clock::advance_ms(3);
    pair->a()->write(second.data(), second.size());
    platform::clock::advance_ms(9);
    EXPECT_EQ(read_all(*pair->b()).size(), 12u);
    platform::clock::advance_ms(3);
    EXPECT_EQ(read_all(*pair->b()), Bytes(3, 'b'));
}

TEST_F(Loop, NoFaultsIsLossless) {
    const Bytes data = random_bytes(300'000, 1);
    EXPECT_EQ(carry({}, data), data);
}

// Renumbering changes, after an FF, the third or fourth byte when it is a
// hex digit, into another hex digit; nothing else.
TEST_F(Loop, RenumberingChangesOneDigitOfABlockNumber) {
    const std::string header = "\x0C" "0A2F" "xyz";
    Bytes data;
    for (int i = 0; i < 200; ++i) data.insert(data.end(), header.begin(), header.end());
    data.insert(data.end(), {0x0C, '0', '0', 'G', 'G', 'z'});
    LoopOptions opts;
    opts.faults_a_to_b.renumber_rate = 1;
    const Bytes got = carry(opts, data);
    ASSERT_EQ(got.size(), data.size());
    int third = 0, fourth = 0;
    for (size_t at = 0; at + header.size() <= got.size() - 6; at += header.size()) {
        const std::string h(got.begin() + static_cast<long>(at), got.begin() + static_cast<long>(at + header.size()));
        EXPECT_EQ(h.substr(0, 3) + h.substr(5), "\x0C" "0A" "xyz");
        third += h[3] != '2';
        fourth += h[4] != 'F';
        EXPECT_EQ((h[3] != '2') + (h[4] != 'F'), 1) << h;
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(h[3])) && std::isxdigit(static_cast<unsigned char>(h[4])));
    }
    EXPECT_GT(third, 50);
    EXPECT_GT(fourth, 50);
    EXPECT_TRUE(std::equal(got.end() - 6, got.end(), data.end() - 6)) << "no digit there to change";
}

TEST_F(Loop, EachFaultKindChangesTheStreamAsItSays) {
    struct Case {
        const char* name;
        double FaultConfig::*rate;
        int length_change;  // sign of the change in length
    };
    const Case cases[] = {
        {"corrupt", &FaultConfig::corrupt_rate, 0},
        {"drop", &FaultConfig::drop_rate, -1},
        {"insert", &FaultConfig::insert_rate, 1},
        {"duplicate", &FaultConfig::duplicate_rate, 1},
    };
    const Bytes data = random_bytes(20'000, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopOptions opts;
        opts.faults_a_to_b.*c.rate = 0.01;
        const Bytes got = carry(opts, data);
        EXPECT_NE(got, data);
        const auto diff = static_cast<long>(got.size()) - static_cast<long>(data.size());
        EXPECT_EQ((diff > 0) - (diff < 0), c.length_change);
        if (c.length_change == 0) {
            size_t changed = 0;
            for (size_t i = 0; i < data.size(); ++i) changed += got[i] != data[i];
            EXPECT_NEAR(static_cast<double>(changed), 200, 100);
        } else {
            EXPECT_GE(std::abs(diff), 100);  // about 200 events on 20000 bytes
        }
    }
}

TEST_F(Loop, FaultsReplayBySeed) {
    const Bytes data = random_bytes(50'000, 3);
    LoopOptions opts;
    opts.faults_a_to_b = FaultConfig{42, 1e-3, 1e-3, 1e-3, 1e-3, 0, 3000, 0};
    const Bytes once = carry(opts, data), again = carry(opts, data);
    EXPECT_EQ(once, again);
    opts.faults_a_to_b.seed = 43;
    EXPECT_NE(carry(opts, data), once);
}

TEST_F(Loop, StallSilencesTheLineForItsTime) {
    LoopOptions opts;
    opts.faults_a_to_b.stall_rate = 1;
    opts.faults_a_to_b.stall_ms = 3000;
    auto pair = make_loop_pair(opts);
    const uint8_t byte = 'x';
    pair->a()->write(&byte, 1);
    platform::clock::advance_ms(2999);
    EXPECT_TRUE(read_all(*pair->b()).empty());
    platform::clock::advance_ms(1);
    EXPECT_EQ(read_all(*pair->b()), Bytes{'x'});
}

TEST_F(Loop, HangupDropsCarrierOnBothEndsUntilRaised) {
    auto pair = make_loop_pair();
    const Bytes data = {1, 2, 3};
    pair->a()->write(data.data(), data.size());
    pair->b()->hangup();
    EXPECT_FALSE(pair->a()->carrier());
    EXPECT_FALSE(pair->b()->carrier());
    EXPECT_EQ(pair->a()->write(data.data(), data.size()), 3u);  // swallowed
    pair->raise_carrier();
    EXPECT_TRUE(pair->a()->carrier());
    EXPECT_TRUE(pair->b()->carrier());
    EXPECT_TRUE(read_all(*pair->b()).empty());
    pair->a()->write(data.data(), data.size());
    EXPECT_EQ(read_all(*pair->b()), data);
}

TEST_F(Loop, InjectedHangupIsForGood) {
    LoopOptions opts;
    opts.faults_b_to_a.hangup_rate = 1;
    auto pair = make_loop_pair(opts);
    const uint8_t byte = 1;
    pair->b()->write(&byte, 1);
    EXPECT_FALSE(pair->a()->carrier());
    platform::clock::advance_ms(100'000);
    EXPECT_FALSE(pair->b()->carrier());
    EXPECT_TRUE(read_all(*pair->a()).empty());
}

TEST_F(Loop, QueueIsBounded) {
    auto pair = make_loop_pair();
    const Bytes data(3 << 20, 0x55);
    const size_t accepted = pair->a()->write(data.data(), data.size());
    EXPECT_GT(accepted, 0u);
    EXPECT_LE(accepted, size_t{1} << 20);
    EXPECT_EQ(pair->a()->write(data.data(), 1), 0u);
    EXPECT_EQ(read_all(*pair->b()).size(), accepted);
    EXPECT_EQ(pair->a()->write(data.data(), 1), 1u);
}

}  // namespace
}  // namespace lines
