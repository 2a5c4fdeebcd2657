// What every end-to-end test needs: a fresh working directory, the test host
// on the virtual clock, source files with a known date, and the checks on
// received files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "lines/loopline.h"
#include "platform/dosfile.h"
#include "tests/support/files.h"
#include "tests/support/test_host.h"
#include "tests/support/workdir.h"

namespace e2e {

inline constexpr size_t MiB = 1024 * 1024;

// The date every source file carries, so the receiver's copy can be checked.
inline uint32_t source_date() { return platform::dos::pack_datetime(2021, 3, 4, 5, 6, 8); }

struct Source {
    std::string dos_path;  // as RegistreA names it
    std::string name;
    std::string data;
};

// Writes SRC/<name> with random bytes and the source date.
inline Source make_source(const std::string& name, size_t size, uint64_t seed) {
    Source s{"SRC\\" + name, name, testhost::random_bytes(size, seed)};
    testhost::write_file("SRC/" + name, s.data);
    testhost::set_dos_datetime(s.dos_path, source_date());
    return s;
}

inline ::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << "; first difference at offset " << i;
}

// A file the line-shunt variant received and marked complete: same bytes,
// the sender's date, no attribute left.
inline ::testing::AssertionResult received_complete(const std::string& linux_path, const std::string& dos_path,
                                                    const std::string& want) {
    if (!testhost::exists(linux_path)) return ::testing::AssertionFailure() << linux_path << " missing";
    auto same = same_bytes(testhost::read_file(linux_path), want);
    if (!same) return same;
    uint16_t attr = testhost::dos_attributes(dos_path);
    if (attr != 0) return ::testing::AssertionFailure() << dos_path << " attributes 0x" << std::hex << attr;
    uint32_t date = testhost::dos_datetime(dos_path);
    if (date != source_date())
        return ::testing::AssertionFailure()
               << dos_path << " date 0x" << std::hex << date << ", want 0x" << source_date();
    return ::testing::AssertionSuccess();
}

// A 7-bit line carries no byte of 0x80 or above.
inline ::testing::AssertionResult seven_bit(const std::string& traffic) {
    for (size_t i = 0; i < traffic.size(); ++i)
        if (static_cast<unsigned char>(traffic[i]) >= 0x80)
            return ::testing::AssertionFailure()
                   << "byte 0x" << std::hex << (traffic[i] & 0xFF) << " at offset " << std::dec << i;
    return ::testing::AssertionSuccess();
}

inline bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

inline bool saw(const testhost::ChannelReport& r, const std::string& text) {
    for (const auto& t : r.history)
        if (t == text) return true;
    return false;
}

inline std::string history_of(const testhost::ChannelReport& r) {
    std::string out;
    for (const auto& t : r.history) out += "[" + t + "] ";
    return out;
}

// Every test starts in a fresh directory holding an empty receiving
// directory "DST" for the line-shunt receivers.
class E2E : public ::testing::Test {
protected:
    E2E() { std::filesystem::create_directory("DST"); }

    testhost::Workdir dir;  // before the host: the host goes first at the end
    std::unique_ptr<testhost::Host> host = std::make_unique<testhost::Host>();
};

// Which deliverable plays a side of a transfer.
enum class Side { lineshunt, dialup };

inline const char* side_name(Side s) { return s == Side::lineshunt ? "LS" : "DU"; }

// Names and texts that depend on which deliverable sends and receives.
struct Roles {
    Side tx_side, rx_side;

    // Where the receiver puts a file: its directory for the line-shunt
    // variant, the current directory for the dial-up one.
    std::string received_path(const std::string& name) const {
        return rx_side == Side::lineshunt ? "DST/" + name : name;
    }
    std::string received_dos(const std::string& name) const {
        return rx_side == Side::lineshunt ? "DST\\" + name : name;
    }
    std::string sent_text(const std::string& name) const {
        return tx_side == Side::lineshunt ? " " + name + " émis" : name + " envoyé";
    }
    std::string received_text(const std::string& name) const {
        return rx_side == Side::lineshunt ? " " + name + " reçu" : name + " reçu";
    }
    // The receiver's text when it finds an incomplete copy to check block
    // by block, and when the check finds the first block that differs.
    std::string verify_text(char version = '3') const {
        return rx_side == Side::lineshunt ? std::string("R") + version + " reconst. dyn." : "Reconstruction fiable";
    }
    std::string resume_text(int block, char version = '3') const {
        return rx_side == Side::lineshunt ? std::string("R") + version + " reprise bloc " + std::to_string(block)
                                          : "Reprise au bloc ";
    }
};

// A sender on channel 1 and a receiver on channel 2 joined by a null modem.
// Line-shunt channels k use driver port k - 1, as channels_on_own_ports
// writes them in "zodida.cfg".
struct Link : Roles {
    std::shared_ptr<lines::LoopPair> pair;
    int tx = -1, rx = -1;

    Link(testhost::Host& host, Side tx_s, Side rx_s, const lines::LoopOptions& opts = {})
        : Roles{tx_s, rx_s}, pair(lines::make_loop_pair(opts)) {
        tx = tx_s == Side::lineshunt ? host.add_lineshunt(1, pair->a(), 0) : host.add_dialup(1, pair->a());
        rx = rx_s == Side::lineshunt ? host.add_lineshunt(2, pair->b(), 1) : host.add_dialup(2, pair->b());
    }
    void start(testhost::Host& host, const Source& src) const {
        host.start(rx, 'R', rx_side == Side::lineshunt ? "DST" : "");
        host.start(tx, 'E', src.dos_path);
    }
};

}  // namespace e2e
