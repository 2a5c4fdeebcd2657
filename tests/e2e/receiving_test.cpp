// Where a received file lands when its name is already used: never through
// a link, a FIFO or a read-only file, and never into a copy another channel
// is receiving; in each case the file takes the next free name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testhost::Host;

// What already bears the incoming name in the receiving directory.
enum class Occupant { dangling_link, link_to_incomplete, fifo, read_only_complete };

// These names end up both in PrintTo output and in the generated test names, where gtest accepts
// only letters, digits and underscores.
const char* occupant_name(Occupant o) {
    switch (o) {
    case Occupant::dangling_link: return "dangling_link";
    case Occupant::link_to_incomplete: return "link_to_incomplete";
    case Occupant::fifo: return "fifo";
    case Occupant::read_only_complete: return "read_only_complete";
    }
    return "";
}

// One sender, receiver and occupant combination. gtest finds PrintTo by argument-dependent lookup,
// so a failing case is shown in words instead of as raw bytes.
struct OccupiedCase {
    Side tx, rx;
    Occupant occupant;
    friend void PrintTo(const OccupiedCase& c, std::ostream* os) {
        *os << side_name(c.tx) << " to " << side_name(c.rx) << ", " << occupant_name(c.occupant);
    }
};

class OccupiedName : public E2E, public ::testing::WithParamInterface<OccupiedCase> {
protected:
    // One entry for each channel: the sender and the receiver of a single Link.
    void SetUp() override { testhost::write_config(testhost::channels_on_own_ports({8, 8})); }
};

TEST_P(OccupiedName, FileTakesTheNextFreeNameAndNothingOutsideChanges) {
    const OccupiedCase c = GetParam();
    Source src = make_source("DATA.BIN", 5000, 21);
    Link link(*host, c.tx, c.rx);
    const fs::path here = fs::current_path();
    // A sibling of the working directory, named after it: from /tmp/run this is
    // /tmp/run-outside.txt. Anything written through a link therefore lands where the test can see
    // that it left the receiving directory.
    const fs::path outside = here.parent_path() / (here.filename().string() + "-outside.txt");
    const fs::path occupied = link.received_path("DATA.BIN");
    // 3 * 1680 = 5040 bytes of one letter, against 5000 generated bytes in the source, so received
    // data written through the link would show in the final comparison.
    const std::string outside_bytes(3 * 1680, 'o');
    switch (c.occupant) {
    // The target is never created here. If the receiver opened the link for creation, the file
    // would appear at `outside`, which is what the check after the run looks for.
    case Occupant::dangling_link: fs::create_symlink(outside, occupied); break;
    case Occupant::link_to_incomplete:
        // The attribute is set while the file still has a plain DOS name in the working directory,
        // and the rename then carries it along. The archive bit marks an incomplete copy, so the
        // link leads to something that looks ready to be resumed.
        testhost::write_file("OUT.TXT", outside_bytes);
        ASSERT_EQ(platform::dos::set_attributes("OUT.TXT", platform::dos::attr_archive), platform::dos::ok);
        fs::rename("OUT.TXT", outside);
        fs::create_symlink(outside, occupied);
        break;
    // A blocking open of a FIFO waits for the other end, so a receiver that tried to use it could
    // hang instead of reporting an error.
    case Occupant::fifo: ASSERT_EQ(::mkfifo(occupied.c_str(), 0666), 0); break;
    case Occupant::read_only_complete:
        // The content goes in before the read-only attribute is set, as the attribute could refuse
        // the write. With no archive bit, the file counts as complete.
        testhost::write_file(occupied.string(), "kept");
        ASSERT_EQ(platform::dos::set_attributes(link.received_dos("DATA.BIN"), platform::dos::attr_readonly),
                  platform::dos::ok);
        break;
    }

    link.start(*host, src);
    ASSERT_TRUE(host->run().finished);

    const auto rx = host->report(link.rx);
    // The free name pads the base to eight characters and ends in the number: DATA, three
    // underscores and 1. The sender's report below still says DATA.BIN, since the new name is the
    // receiver's own choice.
    EXPECT_EQ(rx.text, link.received_text("DATA___1.BIN")) << history_of(rx);
    EXPECT_EQ(host->report(link.tx).text, link.sent_text("DATA.BIN")) << history_of(host->report(link.tx));
    EXPECT_TRUE(same_bytes(testhost::read_file(link.received_path("DATA___1.BIN")), src.data));
    // Zero attributes mean a complete file; an archive bit left behind would mark it as still to
    // be resumed.
    EXPECT_EQ(testhost::dos_attributes(link.received_dos("DATA___1.BIN")), 0);
    switch (c.occupant) {
    case Occupant::dangling_link: EXPECT_FALSE(fs::exists(outside)); break;
    case Occupant::link_to_incomplete: EXPECT_EQ(testhost::read_file(outside.string()), outside_bytes); break;
    case Occupant::fifo: EXPECT_TRUE(fs::is_fifo(occupied)); break;
    case Occupant::read_only_complete: EXPECT_EQ(testhost::read_file(occupied.string()), "kept"); break;
    }
    // `outside` is not in the working directory, so it is removed here. The error code keeps
    // cleanup from throwing: once the target is gone, or was never there, changing permissions
    // through the link fails.
    std::error_code ec;
    fs::remove(outside, ec);
    fs::permissions(occupied, fs::perms::owner_write, fs::perm_options::add, ec);
}

// 2 senders * 2 receivers * 4 occupants = 16 cases.
std::vector<OccupiedCase> occupied_cases() {
    std::vector<OccupiedCase> out;
    for (Side tx : {Side::lineshunt, Side::dialup})
        for (Side rx : {Side::lineshunt, Side::dialup})
            for (Occupant o : {Occupant::dangling_link, Occupant::link_to_incomplete, Occupant::fifo,
                               Occupant::read_only_complete})
                out.push_back({tx, rx, o});
    return out;
}

// gtest needs a distinct name for each case, so all three fields go into it.
INSTANTIATE_TEST_SUITE_P(Pairs, OccupiedName, ::testing::ValuesIn(occupied_cases()), [](const auto& info) {
    return std::string(side_name(info.param.tx)) + "_to_" + side_name(info.param.rx) + "_" +
           occupant_name(info.param.occupant);
});

struct SameNameCase {
    Side tx, rx;
    friend void PrintTo(const SameNameCase& c, std::ostream* os) {
        *os << side_name(c.tx) << " to " << side_name(c.rx);
    }
};

class SameNameTwice : public E2E, public ::testing::WithParamInterface<SameNameCase> {
protected:
    // Four channels, for two senders and two receivers running at once.
    void SetUp() override { testhost::write_config(testhost::channels_on_own_ports({8, 8, 8, 8})); }
};

// Two callers upload SAME.BIN with different contents at once to two
// channels receiving into one directory: the second finds the first one's
// copy incomplete but held, and takes the next name; both arrive whole.
TEST_P(SameNameTwice, SecondChannelTakesTheNextNameWhileTheFirstReceives) {
    const SameNameCase c = GetParam();
    Source first = make_source("SAME.BIN", 200000, 31);
    Source second{"SRC2\\SAME.BIN", "SAME.BIN", testhost::random_bytes(150000, 32)};
    testhost::write_file("SRC2/SAME.BIN", second.data);
    testhost::set_dos_datetime(second.dos_path, source_date());

    auto pair1 = lines::make_loop_pair({});
    auto pair2 = lines::make_loop_pair({});
    const auto add = [&](Side s, uint8_t voie, std::shared_ptr<platform::Line> line) {
        return s == Side::lineshunt ? host->add_lineshunt(voie, std::move(line), voie - 1)
                                    : host->add_dialup(voie, std::move(line));
    };
    const int tx1 = add(c.tx, 1, pair1->a()), rx1 = add(c.rx, 2, pair1->b());
    const int tx2 = add(c.tx, 3, pair2->a()), rx2 = add(c.rx, 4, pair2->b());
    const Roles roles{c.tx, c.rx};
    const std::string dir = c.rx == Side::lineshunt ? "DST" : "";
    host->start(rx1, 'R', dir);
    host->start(rx2, 'R', dir);
    host->start(tx1, 'E', first.dos_path);
    bool second_started = false, second_file_seen = false, first_busy_then = false;
    auto result = host->run({}, [&](Host& h) {
        if (!second_started && h.tap(rx1).bytes_in() > 20000) {
            h.start(tx2, 'E', second.dos_path);
            second_started = true;
        }
        if (!second_file_seen && testhost::exists(roles.received_path("SAME___1.BIN"))) {
            second_file_seen = true;
            first_busy_then = h.running(rx1);
        }
    });
    ASSERT_TRUE(second_started);
    ASSERT_TRUE(result.finished);
    // The second upload was announced while the first was still arriving.
    EXPECT_TRUE(first_busy_then);

    EXPECT_EQ(host->report(rx1).text, roles.received_text("SAME.BIN")) << history_of(host->report(rx1));
    EXPECT_EQ(host->report(rx2).text, roles.received_text("SAME___1.BIN")) << history_of(host->report(rx2));
    EXPECT_EQ(host->report(tx1).text, roles.sent_text("SAME.BIN"));
    EXPECT_EQ(host->report(tx2).text, roles.sent_text("SAME.BIN"));
    EXPECT_TRUE(same_bytes(testhost::read_file(roles.received_path("SAME.BIN")), first.data));
    EXPECT_TRUE(same_bytes(testhost::read_file(roles.received_path("SAME___1.BIN")), second.data));
    EXPECT_EQ(testhost::dos_attributes(roles.received_dos("SAME.BIN")), 0);
    EXPECT_EQ(testhost::dos_attributes(roles.received_dos("SAME___1.BIN")), 0);
}

INSTANTIATE_TEST_SUITE_P(Pairs, SameNameTwice,
                         ::testing::Values(SameNameCase{Side::lineshunt, Side::lineshunt},
                                           SameNameCase{Side::dialup, Side::dialup},
                                           SameNameCase{Side::lineshunt, Side::dialup},
                                           SameNameCase{Side::dialup, Side::lineshunt}),
                         [](const auto& info) {
                             return std::string(side_name(info.param.tx)) + "_to_" + side_name(info.param.rx);
                         });

}  // namespace
}  // namespace e2e
