// Many channels at once, and a seeded soak of transfers between random
// variant pairs and versions on faulty lines, with the invariants checked
// on every transfer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testhost::Host;

// Pads to two digits: "P", 1 and ".BIN" give "P01.BIN", and an empty extension gives a directory
// name such as "D01". snprintf cuts anything beyond the 31 characters that fit.
std::string numbered(const char* prefix, int n, const char* ext) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%02d%s", prefix, n, ext);
    return buf;
}

// 16 pairs of line-shunt channels, every other pair on 8-bit lines, each
// pair with its own file and receiving directory: all complete at once.
TEST_F(E2E, ThirtyTwoLineShuntChannelsAtOnce) {
    std::vector<int> bits;
    for (int k = 1; k <= 32; ++k) bits.push_back(((k - 1) / 2) % 2 ? 8 : 7);
    testhost::write_config(testhost::channels_on_own_ports(bits));
    std::vector<std::shared_ptr<lines::LoopPair>> pairs;
    std::vector<Source> files;
    std::vector<int> tx, rx;
    for (int p = 0; p < 16; ++p) {
        pairs.push_back(lines::make_loop_pair());
        files.push_back(make_source(numbered("P", p + 1, ".BIN"), 30000 + static_cast<size_t>(p) * 7919, 500 + p));
        tx.push_back(host->add_lineshunt(static_cast<uint8_t>(2 * p + 1), pairs[p]->a(), static_cast<uint16_t>(2 * p)));
        rx.push_back(
            host->add_lineshunt(static_cast<uint8_t>(2 * p + 2), pairs[p]->b(), static_cast<uint16_t>(2 * p + 1)));
        fs::create_directories(numbered("D", p + 1, ""));
        host->start(rx[p], 'R', numbered("D", p + 1, ""));
        host->start(tx[p], 'E', files[p].dos_path);
    }

    ASSERT_TRUE(host->run().finished);

    for (int p = 0; p < 16; ++p) {
        const std::string dir = numbered("D", p + 1, "");
        EXPECT_EQ(host->report(rx[p]).text, " " + files[p].name + " reçu") << history_of(host->report(rx[p]));
        EXPECT_EQ(host->report(tx[p]).text, " " + files[p].name + " émis") << history_of(host->report(tx[p]));
        EXPECT_TRUE(received_complete(dir + "/" + files[p].name, dir + "\\" + files[p].name, files[p].data));
        EXPECT_TRUE(saw(host->report(tx[p]), std::string("E") + (bits[2 * p] == 8 ? '4' : '3') + " emis. header"));
    }
}

// Both deliverables loaded, 32 channels: 8 pairs line-shunt to dial-up and
// 8 pairs dial-up to line-shunt.
TEST_F(E2E, ThirtyTwoChannelsAcrossBothVariants) {
    testhost::write_config(testhost::channels_on_own_ports(std::vector<int>(16, 7)));
    std::vector<std::shared_ptr<lines::LoopPair>> pairs;
    std::vector<Source> files;
    std::vector<int> tx, rx;
    for (int p = 0; p < 16; ++p) {
        pairs.push_back(lines::make_loop_pair());
        files.push_back(make_source(numbered("M", p + 1, ".BIN"), 20000 + static_cast<size_t>(p) * 6007, 900 + p));
        const uint8_t ls = static_cast<uint8_t>(p + 1), du = static_cast<uint8_t>(p + 17);
        if (p % 2 == 0) {
            tx.push_back(host->add_lineshunt(ls, pairs[p]->a(), static_cast<uint16_t>(p)));
            rx.push_back(host->add_dialup(du, pairs[p]->b()));
            host->start(rx[p], 'R', "");
        } else {
            tx.push_back(host->add_dialup(du, pairs[p]->a()));
            rx.push_back(host->add_lineshunt(ls, pairs[p]->b(), static_cast<uint16_t>(p)));
            host->start(rx[p], 'R', "DST");
        }
        host->start(tx[p], 'E', files[p].dos_path);
    }

    ASSERT_TRUE(host->run().finished);

    for (int p = 0; p < 16; ++p) {
        const std::string& name = files[p].name;
        if (p % 2 == 0) {
            EXPECT_EQ(host->report(rx[p]).text, name + " reçu") << history_of(host->report(rx[p]));
            EXPECT_TRUE(same_bytes(testhost::read_file(name), files[p].data)) << name;
        } else {
            EXPECT_EQ(host->report(rx[p]).text, " " + name + " reçu") << history_of(host->report(rx[p]));
            EXPECT_TRUE(received_complete("DST/" + name, "DST\\" + name, files[p].data));
        }
    }
}

// ---- soak ----

size_t open_descriptors() {
    size_t n = 0;
    // The listing itself holds a descriptor open and counts it. That happens on each call, so the
    // surplus cancels out when two counts are compared.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    // Unset and empty both give the fallback. Other text is read as decimal up to the first
    // character that is not a digit, so a value without leading digits gives 0.
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// A channel of the soak: which deliverable and, for the line-shunt one, the
// highest version its line gives ("5" on 8 bits, offered first; before
// the opening a sender's texts show "4").
struct Endpoint {
    Side side;
    char version;
    int id;
    char before_opening() const { return version == '5' ? '4' : version; }
};

struct Transfer {
    int n;
    Endpoint tx, rx;
    size_t size;
    // Overall fault rate, from 1e-5 to 1e-2, shared out among the kinds of fault by faults().
    double rate;
    bool hang_up;
    bool decoy;
};

class Soak : public E2E {
protected:
    void SetUp() override {
        host->set_step_ms(10);
        testhost::write_config(testhost::channels_on_own_ports({7, 7, 8, 8}));
        auto idle = lines::make_loop_pair();
        ls7_tx_ = {Side::lineshunt, '3', host->add_lineshunt(1, idle->a(), 0)};
        ls7_rx_ = {Side::lineshunt, '3', host->add_lineshunt(2, idle->b(), 1)};
        ls8_tx_ = {Side::lineshunt, '5', host->add_lineshunt(3, idle->a(), 2)};
        ls8_rx_ = {Side::lineshunt, '5', host->add_lineshunt(4, idle->b(), 3)};
        du_tx_ = {Side::dialup, '3', host->add_dialup(1, idle->a())};
        du_rx_ = {Side::dialup, '3', host->add_dialup(2, idle->b())};
    }

    Transfer draw(int n, std::mt19937_64& rng) {
        const Endpoint txs[] = {ls7_tx_, ls8_tx_, du_tx_};
        const Endpoint rxs[] = {ls7_rx_, ls8_rx_, du_rx_};
        // A braced initializer is evaluated from left to right, so sender, receiver and size
        // always take the random numbers in that order and a seed gives the same transfers again.
        // The size runs from 0 to 300000, with 0 meaning an empty file.
        Transfer t{n, txs[rng() % 3], rxs[rng() % 3], static_cast<size_t>(rng() % 300001), 0, false, false};
        // Uniform in the exponent, so light and heavy faults are equally frequent: a draw of 0.5
        // gives 10^-3.5, about 3.2e-4.
        t.rate = std::pow(10.0, -5.0 + 3.0 * std::uniform_real_distribution<double>(0, 1)(rng));
        // One transfer in ten, and only above 20000 bytes, so that there is a real half-way point
        // at which to cut.
        t.hang_up = rng() % 10 == 0 && t.size > 20000;
        // Only for a line-shunt receiver, the one expected to keep a complete file and take the
        // next name. For a dial-up receiver no random number is used here, which shifts the later
        // draws but stays repeatable.
        t.decoy = t.rx.side == Side::lineshunt && rng() % 10 == 0;
        return t;
    }

    lines::LoopOptions faults(const Transfer& t, std::mt19937_64& rng) {
        lines::LoopOptions o;
        for (auto* f : {&o.faults_a_to_b, &o.faults_b_to_a}) {
            f->seed = rng();
            f->corrupt_rate = t.rate / 2;
            f->drop_rate = t.rate / 4;
            f->insert_rate = t.rate / 4;
            f->duplicate_rate = t.rate / 20;
            f->stall_rate = t.rate / 1000;
        }
        return o;
    }

    // Runs one attempt of a transfer on a fresh line. Neither variant gives
    // up while bytes keep arriving, however damaged, so on a hopeless line a
    // transfer could run for hours: like a host with a session limit, the
    // test hangs up after a few minutes.
    testhost::RunResult attempt(const Transfer& t, const Source& src, const lines::LoopOptions& opts, bool hang_up) {
        auto pair = lines::make_loop_pair(opts);
        host->set_line(t.tx.id, pair->a());
        host->set_line(t.rx.id, pair->b());
        if (t.size > 0) host->start(t.rx.id, 'R', t.rx.side == Side::lineshunt ? "DST" : "");
        host->start(t.tx.id, 'E', src.dos_path);
        bool hung = false;
        const uint64_t started = host->now_ms();
        testhost::RunLimits limits;
        limits.max_virtual_ms = 30ull * 60 * 1000;
        return host->run(limits, [&](Host& h) {
            bool half_way = hang_up && h.tap(t.rx.id).bytes_in() > t.size / 2;
            if (!hung && (half_way || h.now_ms() - started > session_limit_ms)) {
                h.tap(t.tx.id).hangup();
                hung = true;
                if (!half_way) ++cut_;
            }
        });
    }

    static constexpr uint64_t session_limit_ms = 2 * 60 * 1000;
    int cut_ = 0;
    Endpoint ls7_tx_, ls7_rx_, ls8_tx_, ls8_rx_, du_tx_, du_rx_;
};

std::string describe(const Transfer& t) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "transfer %d: %s%c -> %s%c, %zu bytes, fault rate %.1e%s%s", t.n,
                  side_name(t.tx.side), t.tx.version, side_name(t.rx.side), t.rx.version, t.size, t.rate,
                  t.hang_up ? ", hang-up" : "", t.decoy ? ", complete file of the same name" : "");
    return buf;
}

TEST_F(Soak, RandomTransfersKeepTheInvariants) {
    const int count = static_cast<int>(env_number("RAZU_SOAK_COUNT", 200));
    std::mt19937_64 rng(env_number("RAZU_SOAK_SEED", 20260101));
    std::map<std::string, std::string> complete;  // every complete file and its bytes
    int failed_first = 0, resumed = 0;
    const size_t descriptors = open_descriptors();

    for (int n = 1; n <= count && !HasFatalFailure(); ++n) {
        const Transfer t = draw(n, rng);
        SCOPED_TRACE(describe(t));
        char name[16];
        std::snprintf(name, sizeof name, "S%04d.BIN", n);
        Source src = make_source(name, t.size, rng());
        const Roles link{t.tx.side, t.rx.side};
        std::string got_name = name;
        if (t.decoy) {
            testhost::write_file("DST/" + got_name, "decoy " + got_name);
            complete["DST/" + got_name] = "decoy " + got_name;
            got_name = std::string(name).substr(0, 5) + "__1.BIN";
        }
        const std::string path = link.received_path(got_name);

        auto first = attempt(t, src, faults(t, rng), t.hang_up);
        ASSERT_TRUE(first.finished) << "no end after " << first.virtual_ms
                                    << " ms: " << history_of(host->report(t.tx.id)) << " / "
                                    << history_of(host->report(t.rx.id));
        auto rx = host->report(t.rx.id);
        auto tx = host->report(t.tx.id);

        if (t.size == 0) {
            EXPECT_EQ(tx.text, t.tx.side == Side::lineshunt ? std::string("E") + t.tx.before_opening() + " FICHIER INCONNU"
                                                            : "Fichier Introuvable");
            EXPECT_FALSE(testhost::exists(path));
            continue;
        }
        bool done = rx.text == link.received_text(got_name);
        if (done) {
            ASSERT_TRUE(same_bytes(testhost::read_file(path), src.data)) << history_of(rx);
            if (t.rx.side == Side::lineshunt) {
                ASSERT_TRUE(received_complete(path, link.received_dos(got_name), src.data));
            }
            complete[path] = src.data;
            continue;
        }
        ++failed_first;
        EXPECT_FALSE(rx.text.empty()) << "the receiver failed without a status: " << history_of(rx);
        size_t partial = testhost::exists(path) ? fs::file_size(path) : 0;
        if (t.rx.side == Side::lineshunt && testhost::exists(path)) {
            ASSERT_NE(testhost::dos_attributes(link.received_dos(got_name)), 0)
                << "a failed transfer left a file marked complete: " << history_of(rx);
        }

        // The second attempt, on a clean line, completes by resuming.
        auto second = attempt(t, src, {}, false);
        ASSERT_TRUE(second.finished) << history_of(host->report(t.tx.id)) << " / " << history_of(host->report(t.rx.id));
        rx = host->report(t.rx.id);
        ASSERT_EQ(rx.text, link.received_text(got_name))
            << history_of(rx) << " / " << history_of(host->report(t.tx.id));
        ASSERT_TRUE(same_bytes(testhost::read_file(path), src.data));
        if (t.rx.side == Side::lineshunt) {
            ASSERT_TRUE(received_complete(path, link.received_dos(got_name), src.data));
        }
        if (partial >= 1680) {
            EXPECT_TRUE(saw(rx, link.verify_text(std::min(t.tx.version, t.rx.version)))) << history_of(rx);
            ++resumed;
        }
        complete[path] = src.data;
    }

    for (const auto& [path, data] : complete) EXPECT_TRUE(same_bytes(testhost::read_file(path), data)) << path;
    EXPECT_EQ(open_descriptors(), descriptors) << "file descriptors left open";
    RecordProperty("failed_first_attempts", failed_first);
    RecordProperty("resumed", resumed);
    RecordProperty("cut_by_session_limit", cut_);
}

}  // namespace
}  // namespace e2e
