// The in-process null modem between two channels of one host, with seeded
// faults on the way for the tests.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/line.h"

namespace lines {

// The byte pipe the machine's FOSSIL ports hold, which every line here is.
using platform::Line;

// Seeded fault injection on an in-process line, per byte sent.
struct FaultConfig {
    uint64_t seed = 1;
    double corrupt_rate = 0;    // byte replaced by a random one
    double drop_rate = 0;       // byte lost
    double insert_rate = 0;     // random byte inserted before it
    double duplicate_rate = 0;  // a short run of recent bytes repeated
    double stall_rate = 0;      // line goes silent for stall_ms
    uint32_t stall_ms = 3000;
    double hangup_rate = 0;     // carrier dropped for good
    // A block number hit by noise: after an FF (a block header's start),
    // one of the next two-but-last hex digits replaced by another one, so
    // the number still reads but names another block.
    double renumber_rate = 0;
};

struct LoopOptions {
    uint32_t baud = 0;  // 0 = unthrottled; else 10 bits per byte in clock time
    FaultConfig faults_a_to_b{};
    FaultConfig faults_b_to_a{};
};

// The in-process null modem: what one end writes, the other reads.
// Carrier is up on both ends until either end hangs up.
class LoopPair {
public:
    virtual ~LoopPair() = default;
    virtual std::shared_ptr<Line> a() = 0;
    virtual std::shared_ptr<Line> b() = 0;
    // Brings the carrier back up after a hang-up (a new call on the line).
    virtual void raise_carrier() = 0;
    // Bytes each direction has carried so far (after faults).
    virtual uint64_t bytes_a_to_b() const = 0;
    virtual uint64_t bytes_b_to_a() const = 0;
};

std::shared_ptr<LoopPair> make_loop_pair(const LoopOptions& opts = {});

}  // namespace lines
