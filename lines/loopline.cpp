// The in-process null modem. Each direction is a queue of bytes that become
// readable at given times of the platform clock, so a throttled line runs at
// its baud rate on the real clock and on the virtual one alike.
#include "lines/loopline.h"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <random>

#include "platform/clock.h"

namespace lines {
namespace {

// A direction accepts no more while this much is queued.
constexpr size_t direction_capacity = size_t{1} << 20;
constexpr size_t longest_duplicate = 8;

uint64_t now_ns() { return platform::clock::monotonic_us() * 1000; }

// Bytes that become readable one byte time apart, the first at first_ns.
struct Run {
    uint64_t first_ns;
    size_t count;
};

class Direction {
public:
    Direction(const FaultConfig& faults, uint64_t byte_ns)
        : faults_(faults), byte_ns_(byte_ns), rng_(faults.seed),
          fault_rate_(faults.corrupt_rate + faults.drop_rate + faults.insert_rate +
                      faults.duplicate_rate + faults.stall_rate + faults.hangup_rate) {}

    // Queues what fits; returns the bytes accepted. Sets hung_up when the
    // fault injection drops the line, the rest of the bytes being lost.
    size_t write(const uint8_t* buf, size_t n, bool& hung_up) {
        const uint64_t now = now_ns();
        size_t accepted = 0;
        while (accepted < n && bytes_.size() < direction_capacity) {
            uint8_t b = buf[accepted++];
            if (faults_.renumber_rate > 0) b = renumbered(b);
            if (fault_rate_ == 0) {
                enqueue(b, now);
                continue;
            }
            send_with_faults(b, now, hung_up);
            if (hung_up) return n;
        }
        return accepted;
    }

    size_t read(uint8_t* buf, size_t n) {
        const uint64_t now = now_ns();
        size_t got = 0;
        while (got < n && !runs_.empty()) {
            Run& run = runs_.front();
            if (now < run.first_ns) break;
            const size_t ready =
                byte_ns_ == 0 ? run.count
                              : static_cast<size_t>(std::min<uint64_t>(run.count, (now - run.first_ns) / byte_ns_ + 1));
            const size_t take = std::min(ready, n - got);
            std::copy_n(bytes_.begin(), take, buf + got);
            bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(take));
            got += take;
            run.first_ns += take * byte_ns_;
            run.count -= take;
            if (run.count > 0) break;
            runs_.pop_front();
        }
        return got;
    }

    void discard() {
        bytes_.clear();
        runs_.clear();
        last_ready_ns_ = 0;
    }

    uint64_t carried() const { return carried_; }

private:
    // Sends one byte through the fault injection: one event at most per
    // byte, drawn from a single uniform number so a seed replays exactly.
    void send_with_faults(uint8_t b, uint64_t now, bool& hung_up) {
        double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
        if ((u -= faults_.corrupt_rate) < 0) {
            enqueue(static_cast<uint8_t>(b ^ (1 + rng_() % 255)), now);
        } else if ((u -= faults_.drop_rate) < 0) {
            return;
        } else if ((u -= faults_.insert_rate) < 0) {
            enqueue(static_cast<uint8_t>(rng_()), now);
            enqueue(b, now);
        } else if ((u -= faults_.duplicate_rate) < 0) {
            enqueue(b, now);
            repeat_recent(now);
        } else if ((u -= faults_.stall_rate) < 0) {
            last_ready_ns_ = std::max(last_ready_ns_, now) + uint64_t{faults_.stall_ms} * 1'000'000;
            enqueue(b, now);
        } else if ((u -= faults_.hangup_rate) < 0) {
            hung_up = true;
        } else {
            enqueue(b, now);
        }
    }

    // Counts down to the digit of a block number to change: the third or
    // fourth byte after an FF, replaced only when it is a hex digit.
    uint8_t renumbered(uint8_t b) {
        static constexpr char digits[] = "0123456789ABCDEF";
        if (b == 0x0C) {
            const bool hit = std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < faults_.renumber_rate;
            digit_countdown_ = hit ? static_cast<int>(3 + rng_() % 2) : 0;
            return b;
        }
        if (digit_countdown_ == 0 || --digit_countdown_ != 0) return b;
        const char* at = std::find(digits, digits + 16, static_cast<char>(b));
        if (at == digits + 16) return b;
        return static_cast<uint8_t>(digits[(at - digits + 1 + static_cast<long>(rng_() % 15)) % 16]);
    }

    void repeat_recent(uint64_t now) {
        const size_t held = std::min(recent_count_, longest_duplicate);
        const size_t length = 1 + rng_() % held;
        std::array<uint8_t, longest_duplicate> run{};
        for (size_t i = 0; i < length; ++i)
            run[i] = recent_[(recent_count_ - length + i) % longest_duplicate];
        for (size_t i = 0; i < length; ++i) enqueue(run[i], now);
    }

    void enqueue(uint8_t b, uint64_t now) {
        const uint64_t ready = std::max(now, last_ready_ns_) + byte_ns_;
        if (!runs_.empty() && runs_.back().first_ns + runs_.back().count * byte_ns_ == ready)
            ++runs_.back().count;
        else
            runs_.push_back(Run{ready, 1});
        last_ready_ns_ = ready;
        bytes_.push_back(b);
        recent_[recent_count_++ % longest_duplicate] = b;
        ++carried_;
    }

    FaultConfig faults_;
    uint64_t byte_ns_;
    std::mt19937_64 rng_;
    double fault_rate_;
    std::deque<uint8_t> bytes_;
    std::deque<Run> runs_;
    uint64_t last_ready_ns_ = 0;
    std::array<uint8_t, longest_duplicate> recent_{};
    size_t recent_count_ = 0;
    int digit_countdown_ = 0;
    uint64_t carried_ = 0;
};

struct PairState {
    PairState(const LoopOptions& o)
        : a_to_b(o.faults_a_to_b, byte_time_ns(o.baud)), b_to_a(o.faults_b_to_a, byte_time_ns(o.baud)) {}

    static uint64_t byte_time_ns(uint32_t baud) { return baud == 0 ? 0 : 10'000'000'000ULL / baud; }

    void drop_carrier() {
        carrier = false;
        a_to_b.discard();
        b_to_a.discard();
    }

    std::mutex lock;
    bool carrier = true;
    Direction a_to_b, b_to_a;
};

class LoopEnd : public Line {
public:
    LoopEnd(std::shared_ptr<PairState> state, bool is_a) : state_(std::move(state)), is_a_(is_a) {}

    size_t read(uint8_t* buf, size_t n) override {
        std::lock_guard guard(state_->lock);
        if (!state_->carrier) return 0;
        return incoming().read(buf, n);
    }

    // Without carrier the bytes go nowhere, as on a modem that hung up.
    size_t write(const uint8_t* buf, size_t n) override {
        std::lock_guard guard(state_->lock);
        if (!state_->carrier) return n;
        bool hung_up = false;
        const size_t accepted = outgoing().write(buf, n, hung_up);
        if (hung_up) state_->drop_carrier();
        return accepted;
    }

    bool carrier() const override {
        std::lock_guard guard(state_->lock);
        return state_->carrier;
    }

    void hangup() override {
        std::lock_guard guard(state_->lock);
        state_->drop_carrier();
    }

    bool moves_in_calls() const override { return true; }
    std::string describe() const override { return "loop"; }

private:
    Direction& incoming() { return is_a_ ? state_->b_to_a : state_->a_to_b; }
    Direction& outgoing() { return is_a_ ? state_->a_to_b : state_->b_to_a; }

    std::shared_ptr<PairState> state_;
    bool is_a_;
};

class LoopPairImpl : public LoopPair {
public:
    explicit LoopPairImpl(const LoopOptions& opts)
        : state_(std::make_shared<PairState>(opts)), a_(std::make_shared<LoopEnd>(state_, true)),
          b_(std::make_shared<LoopEnd>(state_, false)) {}

    std::shared_ptr<Line> a() override { return a_; }
    std::shared_ptr<Line> b() override { return b_; }

    void raise_carrier() override {
        std::lock_guard guard(state_->lock);
        state_->carrier = true;
    }

    uint64_t bytes_a_to_b() const override {
        std::lock_guard guard(state_->lock);
        return state_->a_to_b.carried();
    }
    uint64_t bytes_b_to_a() const override {
        std::lock_guard guard(state_->lock);
        return state_->b_to_a.carried();
    }

private:
    std::shared_ptr<PairState> state_;
    std::shared_ptr<Line> a_, b_;
};

}  // namespace

std::shared_ptr<LoopPair> make_loop_pair(const LoopOptions& opts) {
    return std::make_shared<LoopPairImpl>(opts);
}

}  // namespace lines
