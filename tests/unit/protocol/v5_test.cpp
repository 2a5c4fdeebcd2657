// Version "5" messages and the file exchange between a sender and a
// receiver over a simulated line: a delay each way, lost and damaged
// bytes, partial copies kept or checked, and peers that lie.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <random>
#include <string>

#include "protocol/v5_stream.h"
#include "protocol/v5_wire.h"
#include "tests/support/memory_files.h"

namespace protocol::v5 {
namespace {

std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& ch : s) ch = static_cast<char>(g());
    return s;
}

using testhost::MemoryCopy;
using testhost::MemorySource;

// --- Messages ---------------------------------------------------------------

TEST(V5Wire, FileHeaderCarriesSixtyFourBitSizes) {
    const uint64_t sizes[] = {0, 1, 1680, (uint64_t{1} << 31), (uint64_t{1} << 40) + 5, max_size};
    for (uint64_t size : sizes) {
        const auto h = read_file_header("noise" + file_header("BIG.DAT", 'C', false, size, 0x5A21634B));
        ASSERT_TRUE(h) << size;
        EXPECT_EQ(h->name, "BIG.DAT");
        EXPECT_EQ(h->size, size);
        EXPECT_EQ(h->date, 0x5A21634Bu);
        EXPECT_FALSE(h->last);
    }
    std::string too_big = file_header("X", 'C', true, 0, 0);
    too_big.replace(too_big.size() - 26, 16, "8000000000000000");
    EXPECT_FALSE(read_file_header(too_big));
    std::string damaged = file_header("X", 'C', true, 77, 0);
    damaged[damaged.size() - 12] = 'g';
    EXPECT_FALSE(read_file_header(damaged));
}

TEST(V5Wire, HeaderAnswersReadBack) {
    struct Case {
        std::string message;
        HeaderAnswer::Kind kind;
        uint64_t held;
    };
    const Case cases[] = {
        {go_ahead(0), HeaderAnswer::Kind::go, 0},
        {go_ahead(0x123456789A), HeaderAnswer::Kind::go, 0x123456789A},
        {verify_request(60), HeaderAnswer::Kind::verify, 60},
        {header_again(), HeaderAnswer::Kind::again, 0},
        {refusal(Refusal::full), HeaderAnswer::Kind::refused, 0},
    };
    for (const Case& c : cases) {
        const auto a = read_header_answer(c.message);
        ASSERT_TRUE(a) << c.message;
        EXPECT_EQ(a->kind, c.kind);
        EXPECT_EQ(a->held, c.held);
    }
    EXPECT_EQ(read_header_answer(refusal(Refusal::full))->why, Refusal::full);
    for (std::string bad : {std::string("G12\x13H"), std::string("V000000000001\x13H"), std::string("XZ\x13" "E")})
        EXPECT_FALSE(read_header_answer(bad)) << bad;
}

// A copy kept under another name is named in front of the answer; what
// stands in front and does not read as a name is skipped, and the answer
// still read from its end, as a reader that knows no name does.
TEST(V5Wire, AnswerNamesTheOtherNameInFront) {
    EXPECT_EQ(go_ahead(0, "MID____1.DAT"), "\x01MID____1.DAT\x04G000000000000\x13H");
    EXPECT_EQ(verify_request(0x3C, "MID____1.DAT"), "\x01MID____1.DAT\x04V00000000003C\x13" "D");
    EXPECT_EQ(go_ahead(5, ""), go_ahead(5));
    EXPECT_EQ(go_ahead(5, "A\x13" "B"), go_ahead(5));  // a name that could not travel is left out
    EXPECT_EQ(go_ahead(5, std::string(256, 'N')), go_ahead(5));
    struct Case {
        std::string message;
        HeaderAnswer::Kind kind;
        uint64_t held;
        std::string stored_as;
    } cases[] = {
        {go_ahead(7, "MID____1.DAT"), HeaderAnswer::Kind::go, 7, "MID____1.DAT"},
        {verify_request(60, std::string(255, 'N')), HeaderAnswer::Kind::verify, 60, std::string(255, 'N')},
        {"noise" + go_ahead(7, "A.B"), HeaderAnswer::Kind::go, 7, "A.B"},
        {"\x01\x04" + go_ahead(7), HeaderAnswer::Kind::go, 7, ""},
        {"\x01NAME" + go_ahead(7), HeaderAnswer::Kind::go, 7, ""},
        {"NAME\x04" + go_ahead(7), HeaderAnswer::Kind::go, 7, ""},
        {"\x01NAME\x04-" + go_ahead(7), HeaderAnswer::Kind::go, 7, ""},
    };
    for (const Case& c : cases) {
        const auto a = read_header_answer(c.message);
        ASSERT_TRUE(a) << c.message;
        EXPECT_EQ(a->kind, c.kind);
        EXPECT_EQ(a->held, c.held);
        EXPECT_EQ(a->stored_as, c.stored_as) << c.message;
    }
}

TEST(V5Wire, BlockCheckCoversItsNumber) {
    const std::string data = random_bytes(1680, 3) + std::string("\x13" "A\x00\x7F\x0C", 5);
    const std::string m = block_message(0xABCDEF012, reinterpret_cast<const uint8_t*>(data.data()), 1685 - 5, 0x5D);
    const Message good = next_message(m + "tail");
    EXPECT_EQ(good.kind, Message::Kind::block);
    EXPECT_EQ(good.length, m.size());
    EXPECT_EQ(good.number, 0xABCDEF012u);
    EXPECT_TRUE(good.check_ok);
    EXPECT_EQ(good.data, data.substr(0, 1680));
    // One digit of the number changed: the block is still cut, but fails.
    std::string renumbered = m;
    renumbered[12] = renumbered[12] == '2' ? '3' : '2';
    const Message bad = next_message(renumbered);
    EXPECT_EQ(bad.kind, Message::Kind::block);
    EXPECT_FALSE(bad.check_ok);
    EXPECT_EQ(next_message(m.substr(0, m.size() - 1)).kind, Message::Kind::none);
}

TEST(V5Wire, ShortMessagesReadBack) {
    Digest d{};
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(next_message(digest_message(d)).digest, d);
    EXPECT_EQ(next_message(session_end()).kind, Message::Kind::session_end);
    const Message c = next_message(check_message(77, 0xDEADBEEF));
    EXPECT_EQ(c.kind, Message::Kind::check);
    EXPECT_EQ(c.number, 77u);
    EXPECT_EQ(c.crc, 0xDEADBEEFu);
    for (Answer a : {Answer::taken, Answer::go_back, Answer::differs, Answer::check_again}) {
        const Message m = next_message("\x05noise" + answer(a, 0x10000));
        EXPECT_EQ(m.kind, Message::Kind::answer);
        EXPECT_EQ(m.answer, a);
        EXPECT_EQ(m.number, 0x10000u);
    }
    EXPECT_EQ(next_message("0000001\x13H").kind, Message::Kind::junk);
    EXPECT_EQ(next_message(std::string(200, 'x')).kind, Message::Kind::junk);
}

// --- The exchange -----------------------------------------------------------

// One way of a line: bytes arrive `delay_ms` after they left, some lost or
// changed on the way.
struct Way {
    explicit Way(uint64_t delay, double loss = 0, double damage = 0)
        : delay_ms(delay), loss_rate(loss), damage_rate(damage) {}
    uint64_t delay_ms = 0;
    uint64_t bytes_per_ms = 0;  // the line's rate; 0: no limit
    uint64_t busy_until = 0;
    double loss_rate = 0;     // per byte: the byte does not arrive
    double damage_rate = 0;   // per byte: one bit flipped
    std::function<bool(uint64_t)> cut_off;  // no byte passes while true
    std::deque<std::pair<uint64_t, std::string>> in_flight;
    std::mt19937_64 g{5};

    void put(std::string bytes, uint64_t now) {
        if (bytes.empty() || (cut_off && cut_off(now))) return;
        std::uniform_real_distribution<double> u(0, 1);
        std::string kept;
        for (char ch : bytes) {
            if (loss_rate > 0 && u(g) < loss_rate) continue;
            if (damage_rate > 0 && u(g) < damage_rate) ch = static_cast<char>(ch ^ (1 << (g() % 8)));
            kept += ch;
        }
        if (bytes_per_ms == 0) {
            in_flight.emplace_back(now + delay_ms, std::move(kept));
            return;
        }
        // Each millisecond carries bytes_per_ms of it, after what went before.
        busy_until = std::max(busy_until, now);
        for (size_t at = 0; at < kept.size(); at += bytes_per_ms)
            in_flight.emplace_back(++busy_until + delay_ms, kept.substr(at, bytes_per_ms));
    }
    // Bytes put that have not left the sending end yet.
    uint64_t queued(uint64_t now) const { return busy_until > now ? (busy_until - now) * bytes_per_ms : 0; }
    std::string take(uint64_t now) {
        std::string out;
        while (!in_flight.empty() && in_flight.front().first <= now) {
            out += in_flight.front().second;
            in_flight.pop_front();
        }
        return out;
    }
};

struct Ends {
    Outcome sent = Outcome::running, received = Outcome::running;
    uint64_t ms = 0;
};

// Runs a sender and a receiver until both are done (or ten virtual
// minutes pass), in steps of a millisecond.
Ends exchange(MemorySource& src, MemoryCopy& copy, Way& to_rx, Way& to_tx, uint64_t held = 0, bool verify = false,
             uint16_t window = default_window) {
    Sender tx(src, src.data.size(), window, 0);
    tx.start({verify ? HeaderAnswer::Kind::verify : HeaderAnswer::Kind::go, held});
    Receiver rx(copy, src.data.size(), held, verify);
    std::string late_in;
    Ends r;
    for (uint64_t now = 0; now < 600000; ++now) {
        to_rx.put(tx.exchange(to_tx.take(now), 256 * 1024, true, now), now);
        if (rx.outcome() == Outcome::running) {
            to_tx.put(rx.exchange(to_rx.take(now)), now);
        } else if (rx.outcome() == Outcome::complete) {  // as the receiving program does until the next file
            late_in += to_rx.take(now);
            const LateInput late = read_late_input(late_in, blocks_of(src.data.size()));
            late_in.erase(0, late.used);
            to_tx.put(late.answer, now);
        }
        r.sent = tx.outcome();
        r.received = rx.outcome();
        r.ms = now;
        if (r.sent != Outcome::running && r.received != Outcome::running) break;
    }
    return r;
}

struct LineCase {
    const char* name;
    size_t size;
    uint64_t delay_ms;
    double loss, damage;
    uint16_t window;
};

class V5Exchange : public ::testing::TestWithParam<LineCase> {};

TEST_P(V5Exchange, CopyIsTheSourceAndBothEndsSaySo) {
    const LineCase& c = GetParam();
    MemorySource src(random_bytes(c.size, static_cast<uint32_t>(c.size)));
    MemoryCopy copy;
    Way to_rx(c.delay_ms, c.loss, c.damage), to_tx(c.delay_ms, c.loss, c.damage);
    to_tx.g.seed(9);
    const Ends r = exchange(src, copy, to_rx, to_tx, 0, false, c.window);
    EXPECT_EQ(r.sent, Outcome::complete);
    EXPECT_EQ(r.received, Outcome::complete);
    EXPECT_TRUE(copy.complete);
    EXPECT_TRUE(copy.data == src.data);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, V5Exchange,
    ::testing::Values(LineCase{"one_byte", 1, 0, 0, 0, default_window},
                      LineCase{"one_block", 1680, 0, 0, 0, default_window},
                      LineCase{"block_and_a_byte", 1681, 5, 0, 0, default_window},
                      LineCase{"window_of_two", 100000, 20, 0, 0, 2},
                      LineCase{"far_3MiB", 3 << 20, 50, 0, 0, default_window},
                      LineCase{"lossy", 400000, 10, 2e-5, 0, default_window},
                      LineCase{"damaging", 400000, 10, 0, 2e-5, 64},
                      LineCase{"both", 400000, 3, 1e-5, 1e-5, default_window}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(V5Exchange, WindowFillsTheRoundTrip) {
    // 5 MiB with a 100 ms round trip and no bandwidth limit: one window
    // covers the file, so it takes a few round trips, not thousands.
    MemorySource src(random_bytes(5 << 20, 11));
    MemoryCopy copy;
    Way to_rx(50), to_tx(50);
    const Ends r = exchange(src, copy, to_rx, to_tx);
    EXPECT_EQ(r.received, Outcome::complete);
    EXPECT_LT(r.ms, 500u);
}

TEST(V5Exchange, SlowLineHoldsFewBlocksInFlight) {
    // 2 bytes a millisecond (a 19,200-baud line) and 20 ms each way,
    // behind an output of 16 KiB: once the rate is known, what is in
    // flight is what the line carries in a round trip and a second, not
    // the window.
    MemorySource src(random_bytes(400000, 12));
    MemoryCopy copy;
    Way to_rx(20), to_tx(20);
    to_rx.bytes_per_ms = 2;
    Sender tx(src, src.data.size(), default_window, 0);
    tx.start({HeaderAnswer::Kind::go, 0});
    Receiver rx(copy, src.data.size(), 0, false);
    uint64_t most = 0;
    for (uint64_t now = 0; now < 400000 && tx.outcome() == Outcome::running; ++now) {
        const uint64_t queued = to_rx.queued(now);
        const size_t room = queued < 16384 ? 16384 - queued : 0;
        to_rx.put(tx.exchange(to_tx.take(now), room, queued == 0, now), now);
        to_tx.put(rx.exchange(to_rx.take(now)), now);
        if (now > 30000) most = std::max(most, tx.unconfirmed_blocks());
    }
    EXPECT_EQ(tx.outcome(), Outcome::complete);
    EXPECT_TRUE(copy.data == src.data);
    EXPECT_LE(most, 4u);  // 2 kB/s x (about 0.9 s + 1 s) is about two blocks: the floor of four holds
}

TEST(V5Exchange, LostAnswersAreSentAgainOnTheTimer) {
    // Every answer lost for two seconds, the final one included.
    MemorySource src(random_bytes(30000, 4));
    MemoryCopy copy;
    Way to_rx(5), to_tx(5);
    to_tx.cut_off = [](uint64_t now) { return now < 2000; };
    const Ends r = exchange(src, copy, to_rx, to_tx);
    EXPECT_EQ(r.sent, Outcome::complete);
    EXPECT_TRUE(copy.complete && copy.data == src.data);
}

TEST(V5Exchange, PartialCopyKeptOrCheckedBlockByBlock) {
    const std::string data = random_bytes(100 * 1680 + 99, 21);
    for (bool verify : {false, true}) {
        MemorySource src(data);
        MemoryCopy copy;
        copy.data = data.substr(0, 60 * 1680);
        if (verify) copy.data[39 * 1680 + 5] ^= 0x20;
        Way to_rx(20), to_tx(20);
        const Ends r = exchange(src, copy, to_rx, to_tx, 60, verify);
        EXPECT_EQ(r.sent, Outcome::complete) << verify;
        EXPECT_TRUE(copy.complete && copy.data == data) << verify;
    }
}

TEST(V5Exchange, CopyHoldingTheWholeFileStillSendsTheLastBlock) {
    // A copy of exact blocks that holds them all, and each end told of all
    // of them: both keep to all but the last, which carries the digest.
    const std::string data = random_bytes(60 * 1680, 22);
    for (bool verify : {false, true}) {
        MemorySource src(data);
        MemoryCopy copy;
        copy.data = data;
        Way to_rx(5), to_tx(5);
        const Ends r = exchange(src, copy, to_rx, to_tx, 60, verify);
        EXPECT_EQ(r.sent, Outcome::complete) << verify;
        EXPECT_TRUE(copy.complete && copy.data == data) << verify;
    }
}

TEST(V5Exchange, KeptPartThatDiffersIsRefusedAtTheDigest) {
    // A copy kept without checks whose kept part is not the sender's: the
    // digest catches it, and the copy stays incomplete.
    const std::string data = random_bytes(20 * 1680, 8);
    MemorySource src(data);
    MemoryCopy copy;
    copy.data = data.substr(0, 10 * 1680);
    copy.data[100] ^= 1;
    Way to_rx(1), to_tx(1);
    const Ends r = exchange(src, copy, to_rx, to_tx, 10, false);
    EXPECT_EQ(r.received, Outcome::refused);
    EXPECT_EQ(r.sent, Outcome::refused);
    EXPECT_FALSE(copy.complete);
}

TEST(V5Exchange, SourceChangingBeforeAResendIsNeverComplete) {
    const std::string data = random_bytes(50 * 1680, 6);
    MemorySource src(data);
    MemoryCopy copy;
    Sender tx(src, data.size(), default_window, 0);
    tx.start({HeaderAnswer::Kind::go, 0});
    Receiver rx(copy, data.size(), 0, false);
    tx.exchange("", 1 << 20, true, 0);  // every block and the digest, lost on the way
    src.data[5 * 1680] ^= 4;            // the file changes before they are sent again
    rx.exchange(tx.exchange(answer(Answer::go_back, 0), 1 << 20, true, 1));
    EXPECT_EQ(rx.outcome(), Outcome::refused);
    EXPECT_FALSE(copy.complete);
}

TEST(V5Exchange, ReceiverRefusesWhatNoHonestSenderSends) {
    const std::string data = random_bytes(10 * 1680, 2);
    struct Case {
        const char* name;
        std::string input;
    };
    const auto block = [&](uint64_t k, size_t n) {
        return block_message(k, reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint16_t>(n), 0x5D);
    };
    const Case cases[] = {
        {"ahead", block(3, 1680)},
        {"past_the_end", block(11, 1680)},
        {"short", block(1, 1000)},
        {"number_zero", block(0, 1680)},
    };
    for (const Case& c : cases) {
        MemoryCopy copy;
        Receiver rx(copy, data.size(), 0, false);
        EXPECT_EQ(rx.exchange(c.input), answer(Answer::go_back, 0)) << c.name;
        // The blocks after it in flight are not asked for again; one that
        // comes again (the sender went back) is.
        EXPECT_EQ(rx.exchange(block(12, 1680)), "") << c.name << ": one question per gap";
        EXPECT_EQ(rx.exchange(c.input), answer(Answer::go_back, 0)) << c.name;
        EXPECT_TRUE(copy.data.empty()) << c.name;
    }
    // A digest without the blocks marks nothing complete.
    MemoryCopy copy;
    Receiver rx(copy, data.size(), 0, false);
    rx.exchange(digest_message(Digest{}));
    EXPECT_EQ(rx.outcome(), Outcome::running);
}

TEST(V5Exchange, SenderIgnoresAnswersBeyondWhatWentOutAndGivesUpOnARefusingPeer) {
    MemorySource src(random_bytes(20 * 1680, 1));
    Sender tx(src, src.data.size(), 4, 0);
    tx.start({HeaderAnswer::Kind::go, 0});
    tx.exchange("", 1 << 20, true, 0);
    tx.exchange(answer(Answer::taken, 20), 1 << 20, true, 1);
    EXPECT_EQ(tx.outcome(), Outcome::running);
    EXPECT_EQ(tx.confirmed_bytes(), 0u);
    int rounds = 0;
    for (uint64_t now = 2; tx.outcome() == Outcome::running && rounds < 100; ++now, ++rounds)
        tx.exchange(answer(Answer::go_back, 0), 1 << 20, true, now);
    EXPECT_EQ(tx.outcome(), Outcome::given_up);
    EXPECT_LE(rounds, max_setbacks + 1);
}

// --- After the copy is complete --------------------------------------------

// A sender that missed the last acknowledgement: what it sends again is
// answered with it, stale bytes go, and the session end is reported with
// what follows it left for the next session.
TEST(V5Late, AnswersTheFilesEndAgainAndStopsAtTheSessionEnd) {
    const std::string data = random_bytes(2 * 1680 + 10, 30);
    const auto block = [&](uint64_t k) {
        return block_message(k, reinterpret_cast<const uint8_t*>(data.data()) + block_offset(k - 1),
                             block_length(data.size(), k), 0x5D);
    };
    std::string damaged = block(3);  // one digit of its check changed
    char& digit = damaged[damaged.size() - 3];
    digit = digit == '0' ? '1' : '0';
    const std::string digest = digest_message(Digest{0x12, 0x34});
    const std::string q = session_end();
    const std::string opening = "\x1B%VD5.0\x13" "A";
    const std::string header = file_header("NEXT.BIN", 'C', true, 5000, 0x5A21634B);
    const std::string noise = "\x7F~\x13" "1zz\x13" "E";
    const std::string taken = answer(Answer::taken, 3);
    struct Case {
        const char* name;
        std::string in;
        bool answered;
        size_t used;
        bool session_end;
    };
    const Case cases[] = {
        {"late_blocks", block(2) + block(3), true, block(2).size() + block(3).size(), false},
        {"late_block_damaged", damaged, true, damaged.size(), false},
        {"late_digest", digest, true, digest.size(), false},
        {"session_end_alone", q, false, q.size(), true},
        {"late_then_session_end", block(3) + digest + q, true, block(3).size() + digest.size() + q.size(), true},
        {"session_end_then_next_opening", q + opening, false, q.size(), true},
        {"session_end_then_more", q + digest, false, q.size(), true},
        {"noise_alone", noise, false, 0, false},
        {"noise_before_digest", noise + digest, true, noise.size() + digest.size(), false},
        {"stray_answer_before_session_end", answer(Answer::go_back, 1) + q, false, 14 + q.size(), true},
        {"next_file_header", header, false, 0, false},
        {"digest_then_next_file_header", digest + header, true, digest.size(), false},
        {"cut_digest", digest.substr(0, 40), false, 0, false},
        {"block_then_cut_block", block(3) + block(2).substr(0, 900), true, block(3).size(), false},
        {"nothing", "", false, 0, false},
    };
    for (const Case& c : cases) {
        const LateInput late = read_late_input(c.in, 3);
        EXPECT_EQ(late.answer, c.answered ? taken : "") << c.name;
        EXPECT_EQ(late.used, c.used) << c.name;
        EXPECT_EQ(late.session_end, c.session_end) << c.name;
    }
}

TEST(V5Late, MessageCutAnywhereIsReadWhenTheRestArrives) {
    // The file's end sent again, the session end and the next opening, in
    // two reads cut at every byte: the answer goes out, the session end is
    // seen once, and only the opening is left.
    const std::string data = random_bytes(900, 31);
    const std::string opening = "\x1B%VD5.0\x13" "A";
    const std::string stream = block_message(1, reinterpret_cast<const uint8_t*>(data.data()), 900, 0x5D) +
                               digest_message(Digest{}) + session_end() + opening;
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        std::string held;
        std::string answered;
        int ends = 0;
        for (const std::string& piece : {stream.substr(0, cut), stream.substr(cut)}) {
            held += piece;
            if (ends > 0) continue;  // the next session's bytes
            const LateInput late = read_late_input(held, 1);
            held.erase(0, late.used);
            answered += late.answer;
            ends += late.session_end ? 1 : 0;
        }
        const std::string taken = answer(Answer::taken, 1);
        ASSERT_TRUE(answered == taken || answered == taken + taken) << cut;
        ASSERT_EQ(ends, 1) << cut;
        ASSERT_EQ(held, opening) << cut;
    }
}

}  // namespace
}  // namespace protocol::v5
